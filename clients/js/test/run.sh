#!/usr/bin/env bash
# The JavaScript client's tests (registered with CTest): `run.sh node` runs the Node
# tests (stub agent, real agent) and the type check, `run.sh browser` the headless
# Chromium tests. Skips, with exit status 77, when Node, Chromium or the package's
# development packages are missing; scripts/test installs them (npm ci in clients/js).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkg=$(dirname "$here")
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is missing (scripts/install-deps installs nodejs)"
  exit 77
fi
case "${1:-}" in
  node)
    # The answers of the real agent are checked against the API reference with ajv.
    for dep in ajv ajv-formats yaml; do
      if [[ ! -f $pkg/node_modules/$dep/package.json ]]; then
        echo "SKIP: $dep is missing (scripts/test runs npm ci in clients/js)"
        exit 77
      fi
    done
    node --test --test-concurrency=1 --test-reporter=tap "$here/client.test.mjs" "$here/reference.test.mjs" "$here/agent.test.mjs"
    if [[ -x $pkg/node_modules/.bin/tsc ]]; then
      echo "# type check of the declarations (tsc --noEmit)"
      "$pkg/node_modules/.bin/tsc" --noEmit -p "$here/types"
    else
      echo "# SKIP type check: typescript is missing (scripts/test runs npm ci in clients/js)"
    fi
    ;;
  browser)
    chromium=${PLOVEX_CHROMIUM:-/usr/bin/chromium}
    if [[ ! -x $chromium ]]; then
      echo "SKIP: $chromium is missing (scripts/install-deps installs the chromium package)"
      exit 77
    fi
    if [[ ! -f $pkg/node_modules/playwright-core/package.json ]]; then
      echo "SKIP: playwright-core is missing (scripts/test runs npm ci in clients/js)"
      exit 77
    fi
    exec node --test --test-concurrency=1 --test-reporter=tap "$here/browser.test.mjs"
    ;;
  *)
    echo "usage: run.sh node|browser" >&2
    exit 2
    ;;
esac
