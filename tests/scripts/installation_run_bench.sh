#!/usr/bin/env bash
# The installation run on the simulated live medium: the engine test
# binary's "TestbedInstallationRun*" tests (the other bench tests run in
# script.blockdev_testbed), which partition loop disks through the bench's
# systemd-repart and libfdisk and hand the result to a recording pipeline;
# afterwards nothing may stay mounted or left in /run/zox.
# ctest-labels: testbed
# ctest-timeout: 1200
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
: "${ZOX_BUILD_DIR:?ZOX_BUILD_DIR is set by ctest}"
binary=$ZOX_BUILD_DIR/installer/engine/zox_engine_test

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  output=$("$binary" --gtest_filter='TestbedInstallationRun*' --gtest_brief=1 2>&1) && status=0 || status=$?
  check "exit status" 0 "$status"
  ((status == 0)) || echo "$output"
  check_contains "the bench tests ran" "PASSED" "$output"
  check "none skipped" "" "$(grep -F '[  SKIPPED ]' <<<"$output" || true)"
  check "nothing mounted below /run/zox" "" "$(findmnt -rn -o TARGET | grep '^/run/zox' || true)"
  check "/run/zox is empty" "" "$(ls -A /run/zox 2>/dev/null)"
  finish
  exit
fi

[[ -x $binary ]] || skip "zox_engine_test not built"
in_testbed
