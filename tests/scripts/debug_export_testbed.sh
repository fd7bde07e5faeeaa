#!/usr/bin/env bash
# The export pipeline's tests that need the simulated live medium (its loop
# disks, the stand-ins of the medium's log and support programs, mount and
# findmnt on real ext4): the collect test binary's "TestbedExport" tests,
# which skip anywhere else. Together they run about thirty whole exports.
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
: "${ZOX_BUILD_DIR:?ZOX_BUILD_DIR is set by ctest}"
binary=installer/diagnostics/collect/zox_collect_test

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  run_gtests "$binary" 'TestbedExport*'
  finish
  exit
fi

[[ -x $ZOX_BUILD_DIR/$binary ]] || skip "$binary not built"
in_testbed
