#!/usr/bin/env bash
# An installation over Wi-Fi through the engine with the record of a real
# connection check (the fake iwd, systemd-networkd on a veth pair, an HTTPS
# server with a test CA) inside the simulated live medium: the engine test
# binary's "WifiInstallationPeers" tests. Like the connection check's own
# peer tests they move the test process into namespaces of their own, so
# they run by themselves; afterwards nothing may stay mounted or left in
# /run/zox.
# ctest-labels: testbed
# ctest-timeout: 1200
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
: "${ZOX_BUILD_DIR:?ZOX_BUILD_DIR is set by ctest}"
binary=installer/engine/zox_engine_test

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  output=$("$ZOX_BUILD_DIR/$binary" --gtest_filter='WifiInstallationPeers.*' --gtest_brief=1 2>&1) && status=0 ||
    status=$?
  check "$binary: exit status" 0 "$status"
  ((status == 0)) || echo "$output"
  check_contains "$binary: the Wi-Fi installation tests ran" "PASSED" "$output"
  check "$binary: none skipped" "" "$(grep -F '[  SKIPPED ]' <<<"$output" || true)"
  check "nothing mounted below /run/zox" "" "$(findmnt -rn -o TARGET | grep '^/run/zox' || true)"
  check "/run/zox is empty" "" "$(ls -A /run/zox 2>/dev/null)"
  finish
  exit
fi

[[ -x $ZOX_BUILD_DIR/$binary ]] || skip "$binary not built"
[[ -x $ZOX_BUILD_DIR/bin/fake-iwd ]] || skip "fake-iwd not built"
in_testbed
