#!/usr/bin/env bash
# The connection check against real peers (systemd-networkd on a veth pair,
# the fake iwd, getent, curl and an HTTPS server with a test CA) runs inside
# the simulated live medium for its pacman-conf stand-in. The suite moves its
# test process into namespaces of its own (read-only /sys among them), so it
# runs by itself; its name keeps it out of the other bench tests' "Testbed*".
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
: "${ZOX_BUILD_DIR:?ZOX_BUILD_DIR is set by ctest}"
binary=installer/engine/zox_engine_test

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  output=$("$ZOX_BUILD_DIR/$binary" --gtest_filter='ConnectValidationPeers.*' --gtest_brief=1 2>&1) && status=0 ||
    status=$?
  check "$binary: exit status" 0 "$status"
  ((status == 0)) || echo "$output"
  check_contains "$binary: the peer tests ran" "PASSED" "$output"
  check "$binary: none skipped" "" "$(grep -F '[  SKIPPED ]' <<<"$output" || true)"
  finish
  exit
fi

[[ -x $ZOX_BUILD_DIR/$binary ]] || skip "$binary not built"
[[ -x $ZOX_BUILD_DIR/bin/fake-iwd ]] || skip "fake-iwd not built"
in_testbed
