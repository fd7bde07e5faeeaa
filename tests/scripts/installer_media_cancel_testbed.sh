#!/usr/bin/env bash
# Ctrl-C while an installation runs from the --media screens, on the
# simulated live medium: the screens end towards the live system, the
# teardown stops the backend worker, whose cancel flag reaches the pipeline
# while the root mount has taken effect but not yet answered. The mount is
# never cut short: the run ends at the next command, the pipeline's recovery
# releases the target, root mount included, and the process ends with
# status 10. Nothing stays mounted, mapped, locked or in /run/zox.
# ctest-labels: testbed
# ctest-timeout: 900
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  media_bench
  disk=$("$ZOX_SOURCE_DIR/tests/testbed/mkdisk" --size 20G --serial CANCEL-DISK empty)

  media_start "$installer"
  walk_to_summary "cancel user secret" "cancel root secret" "Testbed Disk - 20 GiB - $disk"
  # The root mount answers only 20 seconds after it took effect, so the run
  # is there when the user leaves.
  echo '[{"match": "/usr/bin/mount --types=ext4 --options=rw,*", "delay_after": 20}]' >/run/testbed/faults.json
  keys Down Enter
  root_mounted() { grep -qE ' /run/zox/target-[0-9a-f]+ ' /proc/self/mountinfo; }
  until root_mounted || walk_expired; do sleep 0.2; done
  root_mounted || { screen_text; cat "$work/installer.log"; stop_at progress; }

  keys C-c
  check "exit status" 10 "$(wait_for_status)"
  echo '[]' >/run/testbed/faults.json
  log=$(cat "$work/installer.log")
  check_contains "the run ended with the cancel" "cause=Canceled" \
    "$(grep -F 'ERROR installation=operation_failed stage=target_open_check_resize_mount' <<<"$log" || true)"
  check_contains "the recovery released the target" "INFO stage=completed id=target_sync_cleanup recovery=true" "$log"
  check "no release failed" "" "$(grep -F 'target_cleanup=operation_failed' <<<"$log" || true)"
  # The stop was honoured at the command after the root mount, before the ESP's.
  check "no ESP mount" "" "$(grep -F '["/usr/bin/mount", "--types=vfat", "--options=rw,' /run/testbed/transcript || true)"
  check_contains "exit line" "INFO lifecycle=exit action=enter_live_system exit_code=10" "$log"
  check_released "$disk"
  finish
  exit
fi

need_root
in_testbed
