#!/usr/bin/env bash
# Running the table generator again on its pinned packages reproduces the
# committed tui/text/unicode_tables.cpp byte for byte. The packages come from
# a fresh `npm ci` in a scratch copy; without a registry, from an existing
# tui/text/tables/node_modules; without either the test is skipped.
# ctest-timeout: 240
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"

command -v node >/dev/null || skip "node is not installed"
tables=$ZOX_SOURCE_DIR/tui/text/tables
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$tables/package.json" "$tables/package-lock.json" "$tables/generate.mjs" "$scratch/"

if command -v npm >/dev/null &&
   (cd "$scratch" && timeout 120 npm ci --ignore-scripts --no-audit --no-fund >npm.log 2>&1); then
  source_of_packages="npm ci"
elif [[ -d $tables/node_modules ]]; then
  cp -r "$tables/node_modules" "$scratch/"
  source_of_packages="existing node_modules"
else
  skip "no npm registry and no tui/text/tables/node_modules"
fi

node "$scratch/generate.mjs" "$scratch/unicode_tables.cpp"
check "generated tables ($source_of_packages) equal the committed file" "same" \
  "$(cmp -s "$scratch/unicode_tables.cpp" "$ZOX_SOURCE_DIR/tui/text/unicode_tables.cpp" && echo same || echo different)"
finish
