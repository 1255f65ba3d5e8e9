#!/usr/bin/env bash
# Builds the .deb with cpack and checks it: control fields, file list, that apt would
# install it, and that the unpacked agent runs and answers /v1/health on a private port
# and HOME. Skips (77) without dpkg-deb/apt-get/cpack. Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in dpkg-deb apt-get cpack curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
tmp=$(mktemp -d)
agent_pid=
cleanup() {
  if [[ -n $agent_pid ]]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB >cpack.log 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/plovex-print-agent_*.deb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == plovex-print-agent ]] || fail "Package $(field Package)"
[[ $(field Version) == "$(grep -oP 'set\(PLOVEX_VERSION "\K[^"]+' "$PLOVEX_SOURCE_DIR/CMakeLists.txt")" ]] || fail "Version $(field Version)"
depends=$(field Depends)
for dep in cups-client libc6 libssl3 libqt6widgets6 libqt6webenginewidgets6 libqt6svg6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
[[ -z $(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm') ]] || fail "maintainer scripts present"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/plovex-print-agent ./usr/bin/plovex-print-agent-service \
         ./usr/bin/plovex-print-agent-window \
         ./usr/share/applications/plovex-print-agent.desktop \
         ./usr/share/icons/hicolor/scalable/apps/plovex-print-agent.svg \
         ./usr/lib/systemd/user/PlovexPrintAgent.service; do
  grep -qxF "$f" <<<"$files" || fail "missing $f"
done
apt-get -s install "$deb" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get -s install"; }
grep -q "^Inst plovex-print-agent" "$tmp/apt.log" || { cat "$tmp/apt.log"; fail "apt would not install it"; }

dpkg-deb -x "$deb" "$tmp/root"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$tmp/root/usr/share/applications/plovex-print-agent.desktop"
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/home"
HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config PLOVEX_AGENT_LISTEN=127.0.0.1:$port \
  CUPS_SERVER=$tmp/no-cups.sock "$tmp/root/usr/bin/plovex-print-agent-service" >"$tmp/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do
  if body=$(curl -sf "http://127.0.0.1:$port/v1/health"); then break; fi
  sleep 0.1
done
[[ ${body:-} == *'"status":"ok"'* ]] || { cat "$tmp/agent.log"; fail "health: ${body:-no answer}"; }
echo "unpacked agent answered: $body"
echo PASS
