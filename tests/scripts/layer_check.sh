#!/usr/bin/env bash
# The layer check passes on this tree and, on a small fixture tree, reports
# exactly the one include (or link) that goes against the declared edges.
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
check_layers=$ZOX_SOURCE_DIR/scripts/layer-check

out=$("$check_layers" "$ZOX_SOURCE_DIR" 2>&1) && rc=0 || rc=$?
check "this tree passes" 0 "$rc"
[[ $rc -eq 0 ]] || echo "$out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# low <- mid <- top, and a side library beside mid; fakes for low and for top.
make_fixture() {
  local tree=$1
  mkdir -p "$tree"/{low,mid,side,top,tests/fakes,tests/tools}
  echo 'zox_library(zox_low)' >"$tree/low/CMakeLists.txt"
  echo 'zox_library(zox_mid DEPS zox_low TEST_DEPS zox_fakes_low)' >"$tree/mid/CMakeLists.txt"
  echo 'zox_library(zox_side DEPS zox_low)' >"$tree/side/CMakeLists.txt"
  printf 'zox_library(zox_top DEPS zox_mid zox_side\n            TEST_DEPS zox_fakes_top)\n' \
    >"$tree/top/CMakeLists.txt"
  cat >"$tree/tests/fakes/CMakeLists.txt" <<'CMAKE'
# Fakes by layer.
zox_test_support(zox_fakes_low FILES fake_low DEPS zox_low)
zox_test_support(zox_fakes_top FILES fake_top DEPS zox_top zox_fakes_low)
CMAKE
  echo '#pragma once' >"$tree/low/low.h"
  printf '#include "low/low.h"\n' >"$tree/low/low.cpp"
  printf '#pragma once\n#include "low/low.h"\n' >"$tree/mid/mid.h"
  printf '#include "mid/mid.h"\n#include "low/low.h"\n' >"$tree/mid/mid.cpp"
  printf '#include "mid/mid.h"\n#include "tests/fakes/fake_low.h"\n' >"$tree/mid/mid_test.cpp"
  printf '#pragma once\n#include "low/low.h"\n' >"$tree/side/side.h"
  printf '#pragma once\n#include "mid/mid.h"\n#include "side/side.h"\n' >"$tree/top/top.h"
  printf '#include "top/top.h"\n#include "tests/fakes/fake_top.h"\n' >"$tree/top/top_mt_test.cpp"
  printf '#pragma once\n#include "low/low.h"\n' >"$tree/tests/fakes/fake_low.h"
  printf '#pragma once\n#include "top/top.h"\n#include "tests/fakes/fake_low.h"\n' \
    >"$tree/tests/fakes/fake_top.h"
  # A header the tools share that needs no library.
  printf '#pragma once\n#include <atomic>\n' >"$tree/tests/tools/plain.h"
  printf '// deps: zox_mid\n#include "mid/mid.h"\n#include <vector>\n#include "vterm.h"\n#include "tests/tools/plain.h"\n' \
    >"$tree/tests/tools/probe.cpp"
}

make_fixture "$work/clean"
out=$("$check_layers" "$work/clean" 2>&1) && rc=0 || rc=$?
check "the fixture passes" "0 layer check: 6 libraries, 12 files, no faults" "$rc $out"

# Each case: a name, a change to a fresh fixture, and the one fault expected.
against_edges() {
  local name=$1 change=$2 fault=$3
  local tree=$work/case$((++cases))
  make_fixture "$tree"
  (cd "$tree" && eval "$change")
  local rc=0
  out=$("$check_layers" "$tree" 2>&1) || rc=$?
  check "$name: fails" 1 "$rc"
  check "$name: names the fault" "$fault"$'\n'"layer check: 1 fault(s)" "$out"
}
cases=0
against_edges "a library includes a layer above it" \
  'printf "#include \"mid/mid.h\"\n" >>low/low.cpp' \
  'low/low.cpp:2: includes "mid/mid.h" of zox_mid, which zox_low does not link'
against_edges "a library includes a library beside it" \
  'printf "#include \"side/side.h\"\n" >mid/extra.h' \
  'mid/extra.h:1: includes "side/side.h" of zox_side, which zox_mid does not link'
against_edges "a test includes a fake it does not link" \
  'printf "#include \"tests/fakes/fake_top.h\"\n" >>mid/mid_test.cpp' \
  'mid/mid_test.cpp:3: includes "tests/fakes/fake_top.h" of zox_fakes_top, which zox_mid does not link'
against_edges "library code includes its tests' fake" \
  'printf "#include \"tests/fakes/fake_low.h\"\n" >>mid/mid.cpp' \
  'mid/mid.cpp:3: includes "tests/fakes/fake_low.h" of zox_fakes_low, which zox_mid does not link'
against_edges "a fake includes above its layer" \
  'printf "#include \"mid/mid.h\"\n" >>tests/fakes/fake_low.h' \
  'tests/fakes/fake_low.h:3: includes "mid/mid.h" of zox_mid, which zox_fakes_low does not link'
against_edges "a tool includes beyond its deps line" \
  'printf "#include \"top/top.h\"\n" >>tests/tools/probe.cpp' \
  'tests/tools/probe.cpp:6: includes "top/top.h" of zox_top, which its "// deps:" line does not link'
against_edges "a program without a deps line" \
  'printf "#include \"low/low.h\"\n" >tests/tools/bare.cpp' \
  'tests/tools/bare.cpp:1: includes "low/low.h" of zox_low, but the file belongs to no library and has no "// deps:" line'
against_edges "a program includes a shared header that needs more than it links" \
  'printf "// deps: zox_top\n#pragma once\n#include \"top/top.h\"\n" >tests/tools/shared.h && printf "#include \"tests/tools/shared.h\"\n" >>tests/tools/probe.cpp' \
  'tests/tools/probe.cpp:6: includes "tests/tools/shared.h", which needs zox_side, zox_top, beyond what its "// deps:" line links'
against_edges "a header outside every library" \
  'mkdir -p loose && echo "#pragma once" >loose/loose.h && printf "#include \"loose/loose.h\"\n" >>low/low.cpp' \
  'low/low.cpp:2: includes "loose/loose.h", which belongs to no library'
against_edges "a test links the fakes of a layer above" \
  'echo "zox_library(zox_mid DEPS zox_low TEST_DEPS zox_fakes_top)" >mid/CMakeLists.txt' \
  'mid/CMakeLists.txt:1: the tests of zox_mid use zox_fakes_top, which stands in for zox_side, zox_top, beyond what zox_mid links'
against_edges "a link to a library that does not exist" \
  'echo "zox_library(zox_side DEPS zox_low zox_gone)" >side/CMakeLists.txt' \
  'side/CMakeLists.txt:1: zox_side links zox_gone, which no CMakeLists.txt declares'
against_edges "libraries that link in a cycle" \
  'echo "zox_library(zox_low DEPS zox_side)" >low/CMakeLists.txt' \
  'side/CMakeLists.txt:1: libraries link in a cycle: zox_low -> zox_side -> zox_low'

finish
