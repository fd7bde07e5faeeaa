#!/usr/bin/env bash
# The block-device tests that need the simulated live medium (its loop disks,
# its lsblk with disk sequence numbers, its private /dev/mapper) run inside
# it: the test binaries' "Testbed*" tests, which skip anywhere else (the
# export's own run in debug_export_testbed.sh).
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
: "${ZOX_BUILD_DIR:?ZOX_BUILD_DIR is set by ctest}"
binaries=(installer/blockdev/zox_blockdev_test installer/engine/zox_engine_test installer/diagnostics/collect/zox_collect_test)

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  for binary in "${binaries[@]}"; do run_gtests "$binary" 'Testbed*:-TestbedExport*:TestbedInstallationRun*'; done
  finish
  exit
fi

for binary in "${binaries[@]}"; do
  [[ -x $ZOX_BUILD_DIR/$binary ]] || skip "$binary not built"
done
in_testbed
