#!/usr/bin/env bash
# The naming check's configuration works: clang-tidy 14 ignores option names it does not
# know, so a misspelt option in .clang-tidy would silently check nothing. Runs the check
# over planted.cc and expects exactly its `bad` names to be reported, one of each kind.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tidy=${CLANG_TIDY:-clang-tidy}
command -v "$tidy" >/dev/null 2>&1 || { echo "SKIP: $tidy not found"; exit 77; }
out=$("$tidy" --quiet --config-file="$root/.clang-tidy" "$here/planted.cc" -- -std=c++20 2>&1 || true)
reported=$(grep -o "invalid case style for [a-z ]* '[A-Za-z_]*'" <<<"$out" | sort)
expected=$(sort <<'LIST'
invalid case style for macro definition 'bad_macro'
invalid case style for namespace 'BadNamespace'
invalid case style for class 'bad_class'
invalid case style for struct 'bad_struct'
invalid case style for union 'bad_union'
invalid case style for enum 'bad_enum'
invalid case style for enum constant 'bad_enumerator'
invalid case style for type alias 'bad_alias'
invalid case style for typedef 'bad_typedef'
invalid case style for template parameter 'bad_template_parameter'
invalid case style for function 'bad_function'
invalid case style for parameter 'BadParameter'
invalid case style for variable 'BadVariable'
invalid case style for global constant 'bad_global_constant'
invalid case style for constexpr variable 'bad_constexpr'
invalid case style for global constant 'bad_static_constant'
invalid case style for public member 'BadPublicMember'
invalid case style for method 'badMethod'
invalid case style for class member 'bad_static_member'
invalid case style for protected member 'bad_protected_member'
invalid case style for private member 'badPrivateMember_'
invalid case style for local variable 'BadLocal'
invalid case style for local constant 'BadLocalConstant'
invalid case style for static constant 'bad_static_local_constant'
LIST
)
if [[ "$reported" != "$expected" ]]; then
  echo "naming check: reported names differ from the planted ones"
  diff <(echo "$expected") <(echo "$reported") || true
  echo "--- clang-tidy said:"
  echo "$out"
  exit 1
fi
echo "naming check: all $(wc -l <<<"$expected") planted kinds reported, no good name"
