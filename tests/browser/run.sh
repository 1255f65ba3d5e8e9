#!/usr/bin/env bash
# The status page's browser test (registered with CTest). Skips, with exit status 77,
# when Chromium, Node or the Node packages are missing; scripts/test installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
chromium=${PLOVEX_CHROMIUM:-/usr/bin/chromium}
if [[ ! -x $chromium ]]; then
  echo "SKIP: $chromium is missing (scripts/install-deps installs the chromium package)"
  exit 77
fi
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is missing (scripts/install-deps installs nodejs)"
  exit 77
fi
if [[ ! -f $here/node_modules/playwright-core/package.json ]]; then
  echo "SKIP: playwright-core is missing (scripts/test runs npm ci in tests/browser)"
  exit 77
fi
exec node --test --test-concurrency=1 --test-reporter=tap "$here/status_page_test.mjs"
