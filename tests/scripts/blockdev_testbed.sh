#!/usr/bin/env bash
# The block-device tests that need the simulated live medium (its loop disks,
# its lsblk with disk sequence numbers, its private /dev/mapper) run inside
# it: the test binaries' "Testbed*" tests, which skip anywhere else.
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
: "${ZOX_BUILD_DIR:?ZOX_BUILD_DIR is set by ctest}"
binaries=(installer/blockdev/zox_blockdev_test installer/engine/zox_engine_test installer/diagnostics/collect/zox_collect_test)

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  for binary in "${binaries[@]}"; do
    output=$("$ZOX_BUILD_DIR/$binary" --gtest_filter='Testbed*' --gtest_brief=1 2>&1) && status=0 || status=$?
    check "$binary: exit status" 0 "$status"
    ((status == 0)) || echo "$output"
    check_contains "$binary: the bench tests ran" "PASSED" "$output"
    check "$binary: none skipped" "" "$(grep -F '[  SKIPPED ]' <<<"$output" || true)"
  done
  finish
  exit
fi

for binary in "${binaries[@]}"; do
  [[ -x $ZOX_BUILD_DIR/$binary ]] || skip "$binary not built"
done
in_testbed
