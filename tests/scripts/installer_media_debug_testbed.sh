#!/usr/bin/env bash
# --debug over an encrypted installation, from the screens: after the same
# free-space installation beside a Windows-like disk as
# script.installer_media_free_space_testbed, zox-installer --media starts
# again and its "Debug an existing installation" row finds the installed
# root, unlocks it with the passphrase typed on its screen and exports the
# diagnostics to the medium's log program. The ZIP passes unzip -t, reads
# the installed system (no installed-system error), holds neither password
# nor the passphrase; both installed partitions keep their bytes, and
# nothing stays mounted, mapped, read-only or locked.
# ctest-labels: testbed
# ctest-timeout: 1200
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  media_bench
  windows_disk
  user_password="debug user secret"
  root_password="debug root secret"
  passphrase="debug disk passphrase"
  media_start "$installer"
  walk_free_space_encrypted "$user_password" "$root_password" "$passphrase"
  install_and_restart
  esp=${disk}p4 root=${disk}p5
  # The SHA-256 of their bytes, read from the disk's sparse image: the root is
  # 18 GiB, mostly never written.
  hashes_before=$("$ZOX_SOURCE_DIR/tests/testbed/digest" "$esp" "$root")

  # The installer again, as after the restart; the first one's terminal
  # stays aside.
  t rename-session -t media installed
  mv "$work/raw" "$work/raw-install"
  mv "$work/installer.log" "$work/installer-install.log"
  rm -f "$work/status"
  media_start "$installer"
  wait_for "WELCOME TO ZOX" || stop_at welcome
  keys Down Down Enter
  wait_for "DEBUG EXISTING INSTALLATION" || stop_at debug_discover
  check_contains "the installed root is the candidate" "$root" "$(screen_text)"
  check "only that one" 1 "$(screen_text | grep -c -F " / unverified" || true)"
  keys Enter
  wait_for "COLLECTION SCOPE AND PRIVACY" || stop_at debug_select
  check_contains "the medium's ZOXLOGS can take it" "Save to this boot USB's verified ZOXLOGS." "$(screen_text)"
  keys Down Enter
  wait_for "UNLOCK SELECTED INSTALLATION" || stop_at debug_confirm
  type_text "$passphrase"
  keys Enter
  wait_for "DIAGNOSTICS RESULT" || stop_at debug_progress
  wait_for "Collection: " || stop_at debug_result
  result=$(screen_text)
  # Windows' ESP and the new one share the disk: the export cannot tell
  # which one is the system's, so it leaves the boot files out and says so.
  check_contains "saved, partial" "SAVED / PARTIAL EVIDENCE" "$result"
  check_contains "partial and released" "Collection: partial   Cleanup: released" "$result"
  zip_name=$(grep -o -E 'zox-debug-[0-9a-f]{32}\.zip' <<<"$result" | head -1 || true)
  zip=/run/testbed/zoxlogs/$zip_name
  check "the ZIP the screen names was handed over" yes "$([[ -n $zip_name && -f $zip ]] && echo yes || echo no)"
  check_contains "its size" "ZOXLOGS / $(stat -c %s "$zip" 2>/dev/null) bytes / CRC and flush checked" "$result"
  digest=$(sed -n -E 's/.*SHA256 ([0-9a-f]{32}).*/\1/p' <<<"$result")$(
    sed -n -E 's/^[^0-9a-f]* {7}([0-9a-f]{32}) .*/\1/p' <<<"$result" | head -1)
  check "its SHA-256" "$(sha256sum "$zip" 2>/dev/null | cut -c1-64)" "$digest"
  keys Enter
  wait_for "WELCOME TO ZOX" || stop_at debug_result
  # Back towards the live system: the installer ends and lets go of its lock.
  keys C-c
  check "exit status" 10 "$(wait_for_status)"

  check_contains "unzip -t" "No errors detected" "$(unzip -t "$zip")"
  status_txt=$(unzip -p "$zip" status.txt)
  check "the installed system was read" "" "$(grep '^installed: ' <<<"$status_txt" || true)"
  check "its marks agree" "" "$(grep '^installed/identity' <<<"$status_txt" || true)"
  check_contains "its os-release" "IMAGE_ID=zox-intel-x86_64" "$(unzip -p "$zip" installed/os-release.txt)"
  check "no boot files from an ambiguous ESP" "boot: partial: ESP missing, busy or ambiguous; shared ESP labels are not required" \
    "$(grep '^boot' <<<"$status_txt" | paste -sd' ')"
  for secret in "$user_password" "$root_password" "$passphrase"; do
    check "no '$secret' in the ZIP" 0 "$(unzip -p "$zip" | grep -c -a -F "$secret" || true)"
  done

  check "both installed partitions keep their bytes" "$hashes_before" "$("$ZOX_SOURCE_DIR/tests/testbed/digest" "$esp" "$root")"
  check "nothing left read-only" "0 0 0" "$(blockdev --getro "$disk") $(blockdev --getro "$esp") $(blockdev --getro "$root")"
  check_released "$disk"
  # The debug run's log and terminal (the installation's are aside).
  check_no_secret "$user_password" "$root_password" "$passphrase"
  finish
  exit
fi

need_root
in_testbed
