#!/usr/bin/env bash
# Installs secretlint with its recommended preset, pinned, into a folder outside the
# repository (default: mask-npm beside it; QUOR_SECRETLINT_DIR moves it), for the
# comparison in bench/mask.cpp. Package install scripts are not run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${QUOR_SECRETLINT_DIR:-$(dirname "$root")/mask-npm}"
if [[ -x "$dir/node_modules/.bin/secretlint" ]]; then exit 0; fi
command -v npm >/dev/null || { echo "mask-secretlint: npm not found" >&2; exit 1; }
mkdir -p "$dir"
cd "$dir"
[[ -f package.json ]] || echo '{"name":"quor-mask-bench-tools","private":true}' > package.json
npm install --no-audit --no-fund --ignore-scripts \
  secretlint@13.1.0 @secretlint/secretlint-rule-preset-recommend@13.1.0
