#!/usr/bin/env bash
# An installer killed outright (SIGKILL, as the out-of-memory killer or a
# crash ends it) while it configures the installed system, on the simulated
# live medium, plain and then encrypted: the command it was running dies
# with it (systemd-firstboot, held by a fault rule, never runs, and no file
# of the mounted target changes after the kill), and the next start releases
# what the dead run left (the target's mounts, its volume, its attempt and
# target trees), logging each release, before it looks at the disks: the
# disk is offered again. A release that fails (the root's unmount, busy)
# keeps the disk from being offered, with the reason on the disk screen,
# until a later start succeeds. Then a command whose tool forked, killed
# while its child waits with the root partition open: the next start ends
# the dead run's recorded group, child included, and keeps the disk off the
# list while another program still holds the partition. The last start
# leaves nothing behind.
# ctest-labels: testbed
# ctest-timeout: 3000
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
installer=$ZOX_BIN/zox-installer
[[ -x $installer ]] || skip "zox-installer not built"
command -v dbus-daemon >/dev/null || skip "needs dbus-daemon"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"
  source "$ZOX_SOURCE_DIR/tests/dbus/private_bus.sh"
  source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"
  start_private_bus system
  add_live_account
  disk=$("$ZOX_SOURCE_DIR/tests/testbed/mkdisk" --size 20G --serial KILL-DISK empty)
  offer="Testbed Disk - 20 GiB - $disk"
  hold=40

  # Every file below the target's mount point (the ESP's mount inside it
  # included): name, type, size, time of change, mode and content.
  target_manifest() {
    (cd "$1" && find . -printf '%p %y %s %C@ %T@ %m\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) |
      sha256sum
  }

  # install_until PROGRAM RULE STEP: from the summary, installs with the
  # fault rule RULE until PROGRAM has been called, or stops the test at STEP.
  install_until() {
    : >/run/testbed/transcript
    echo "[$2]" >/run/testbed/faults.json
    keys Down Enter
    until grep -q "\"$1\"" /run/testbed/transcript || walk_expired; do sleep 0.2; done
    grep -q "\"$1\"" /run/testbed/transcript || { screen_text; cat "$work/installer.log"; stop_at "$3"; }
  }

  # kill_during_configuration FORM: starts the installation from the summary
  # with systemd-firstboot held, kills the installer while the command waits
  # and checks that nothing runs on after it.
  kill_during_configuration() {
    local form=$1 pid before deadline
    install_until /usr/bin/systemd-firstboot "{\"match\": \"/usr/bin/systemd-firstboot *\", \"delay\": $hold}" \
      "$form: configuration"
    local held_at=$SECONDS
    pid=$(pgrep -x zox-installer)
    kill -KILL "$pid"
    check "$form: killed" 137 "$(wait_for_status)"
    # What the dead run holds: the target's mounts and, encrypted, its volume.
    target=$(grep -oE ' /run/zox/target-[0-9a-f]{32} ' /proc/self/mountinfo | head -1 | tr -d ' ')
    check "$form: the target stays mounted after the kill" 1 "$([[ -n $target ]] && echo 1 || echo 0)"
    [[ -n $target ]] || stop_at "$form: kill"
    if [[ $form == encrypted ]]; then
      check "$form: its volume stays open" 1 "$(ls /dev/mapper | grep -cE '^zox-target-[0-9a-f]{32}$' || true)"
    fi
    before=$(target_manifest "$target")
    # The held command dies with the installer, not when its hold ends.
    deadline=$((SECONDS + 10))
    while pgrep -f /usr/bin/systemd-firstboot >/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    check "$form: the held command died with the installer" "" "$(pgrep -af /usr/bin/systemd-firstboot || true)"
    # Past the end of the hold, where the command would have written.
    while ((SECONDS < held_at + hold + 5)); do sleep 1; done
    check "$form: no file of the target changed after the kill" "$before" "$(target_manifest "$target")"
    check "$form: the real systemd-firstboot never ran" "" "$(pgrep -af systemd-firstboot || true)"
    echo '[]' >/run/testbed/faults.json
  }

  # check_released_at_start FORM: the new start's log names each release.
  check_released_at_start() {
    local form=$1 log
    log=$(cat "$work/installer.log")
    check_contains "$form: the root's mount released" \
      "$(printf 'startup_release=unmount target=%s result=released' "$target_dir")" "$log"
    check_contains "$form: the ESP's mount released" \
      "$(printf 'startup_release=unmount target=%s/boot result=released' "$target_dir")" "$log"
    check_contains "$form: the target's tree removed" \
      "startup_release=remove target=${target_dir#/run/zox/} result=released" "$log"
    if [[ $form == encrypted ]]; then
      check_contains "$form: the volume closed" \
        "startup_release=close target=zox-target-${target_dir#/run/zox/target-} result=released" "$log"
    fi
    check_contains "$form: nothing held" "INFO startup_release=completed" "$log"
    check "$form: no release failed" "" "$(grep -F 'result=held' <<<"$log" || true)"
    # Before discovery: the first command after the release is the start of
    # discovery's own queries, none of them ran before it.
    check "$form: released before discovery" "startup_release=completed" \
      "$(grep -oE 'startup_release=completed|operation=(source_device_query|storage_inventory)' <<<"$log" | head -1)"
  }

  media_start "$installer"
  walk_to_summary "kill user secret" "kill root secret" "$offer"
  kill_during_configuration plain
  target_dir=$target

  # The root's unmount fails as a busy one: the start releases what it can
  # (the ESP's mount inside the root), and the disk it holds is not offered.
  set_knob() { python3 -c 'import json, sys; p = "/run/testbed/knobs.json"; k = json.load(open(p)); k[sys.argv[1]] = json.loads(sys.argv[2]); json.dump(k, open(p, "w"))' "$@"; }
  set_knob umount_fail "[\"$target_dir\"]"
  media_restart "$installer"
  walk_to_disk "kill user secret" "kill root secret"
  log=$(cat "$work/installer.log")
  check_contains "plain, busy: the ESP's mount released" \
    "INFO startup_release=unmount target=$target_dir/boot result=released" "$log"
  check_contains "plain, busy: the root's unmount held" \
    "ERROR startup_release=unmount target=$target_dir result=held cause=CommandFailed" "$log"
  check_contains "plain, busy: its tree stays, mounted" \
    "ERROR startup_release=remove target=${target_dir#/run/zox/} result=held cause=UnsafePath" "$log"
  check_contains "plain, busy: the disk is refused with the reason" "Held by an earlier installer run" "$(screen_text)"
  keys C-c
  check "plain, busy: the start ends on request" 10 "$(wait_for_status)"
  set_knob umount_fail '[]'

  media_restart "$installer"
  # The walk itself shows the disk offered again.
  walk_to_summary "kill user secret" "kill root secret" "$offer" "kill disk secret"
  log=$(cat "$work/installer.log")
  check_contains "plain: the root's mount released" \
    "INFO startup_release=unmount target=$target_dir result=released" "$log"
  check_contains "plain: the target's tree removed" \
    "INFO startup_release=remove target=${target_dir#/run/zox/} result=released" "$log"
  check "plain: no release failed" "" "$(grep -F 'result=held' <<<"$log" || true)"
  check "plain: the old target's mount point is gone" "" "$(ls -d "$target_dir" 2>/dev/null || true)"
  check_contains "encrypted: the summary" "Encryption     On - LUKS2" "$summary"
  kill_during_configuration encrypted
  target_dir=$target

  media_restart "$installer"
  walk_to_summary "kill user secret" "kill root secret" "$offer"
  check_released_at_start encrypted
  # A command whose tool forked: the child, with the root partition open,
  # runs the real tune2fs only after the hold, and the parent-death signal
  # reaches only the tool.
  install_until /usr/bin/tune2fs "{\"match\": \"/usr/bin/tune2fs -U random *\", \"delay_child\": $hold}" \
    "forked: tune2fs"
  root_part=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    argv = json.loads(line)["argv"]
    if argv[0] == "/usr/bin/tune2fs": print(argv[-1])' /run/testbed/transcript)
  for ((i = 0; i < 100; i++)); do pgrep -f 'import os, sys, time' >/dev/null && break; sleep 0.1; done
  held_at=$SECONDS
  kill -KILL "$(pgrep -x zox-installer)"
  check "forked: killed" 137 "$(wait_for_status)"
  echo '[]' >/run/testbed/faults.json
  sleep 1
  forked=$(pgrep -f 'import os, sys, time' || true)
  check "forked: the tool's child outlives the installer" 1 "$(wc -w <<<"$forked")"
  before=$("$ZOX_SOURCE_DIR/tests/testbed/digest" "$root_part")
  # Someone else's program holds the partition too: the start cannot tell
  # it from the run's, and leaves it running.
  python3 -c 'import sys, os, time; os.open(sys.argv[1], os.O_RDONLY); time.sleep(600)' "$root_part" &
  other=$!
  for ((i = 0; i < 300; i++)); do
    find "/proc/$other/fd" -lname "$root_part" 2>/dev/null | grep -q . && break
    sleep 0.1
  done
  media_restart "$installer"
  walk_to_disk "kill user secret" "kill root secret"
  log=$(cat "$work/installer.log")
  group=$(grep -oE 'INFO startup_release=end_command target=group-[0-9]+ result=released' <<<"$log" || true)
  check "forked: the dead run's command group ended" 1 "$(grep -c . <<<"$group" || true)"
  check "forked: the tool's child is gone" "" "$(pgrep -f 'import os, sys, time' || true)"
  check_contains "forked: the other holder held" \
    "ERROR startup_release=holder target=$other result=held cause=DeviceInUse" "$log"
  check "forked: the other holder runs on" 1 "$(kill -0 "$other" 2>/dev/null && echo 1 || echo 0)"
  check_contains "forked: the disk is refused with the reason" "Held by an earlier installer run" "$(screen_text)"
  keys C-c
  check "forked: the start ends on request" 10 "$(wait_for_status)"
  kill "$other"
  wait "$other" 2>/dev/null || true

  media_restart "$installer"
  walk_to_summary "kill user secret" "kill root secret" "$offer"
  check "forked: nothing held now" "" "$(grep -F 'result=held' "$work/installer.log" || true)"
  keys C-c
  check "the last start ends on request" 10 "$(wait_for_status)"
  while ((SECONDS < held_at + hold + 5)); do sleep 1; done
  check "forked: the partition unchanged after the hold" "$before" \
    "$("$ZOX_SOURCE_DIR/tests/testbed/digest" "$root_part")"
  check_released "$disk"
  finish
  exit
fi

need_root
in_testbed --wrap
