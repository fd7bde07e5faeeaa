#!/usr/bin/env bash
# Our grapheme cluster boundaries and General_Category against ICU's, through
# Node's Intl.Segmenter and \p{gc=...} (Node 20 of this machine's image carries
# Unicode 17.0; Debian's own nodejs is older and no substitute).
# ctest-labels: sanitizers
# ctest-timeout: 300
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"

command -v node >/dev/null || skip "node is not installed"
unicode=$(node -p 'process.versions.unicode')
[[ $unicode == 17.0 ]] || skip "node carries Unicode $unicode, not 17.0"

node "$ZOX_SOURCE_DIR/tests/scripts/unicode_segmentation.mjs" "$ZOX_BIN/zox-text-probe"
