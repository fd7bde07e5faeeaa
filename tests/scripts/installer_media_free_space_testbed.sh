#!/usr/bin/env bash
# An encrypted installation into the free space beside a Windows-like disk,
# from the screens: zox-installer --media in a real terminal on the
# simulated live medium, wired, onto the unallocated area (about 20 GiB)
# behind Windows' partitions, with a passphrase and Zox started by default;
# the complete screen's Restart ends it with status 11. Then the disk from
# outside: the two new partitions in the gap and the others' bytes as they
# were, GRUB's menu with the Windows entry on the new ESP, the firmware's
# new entry in the order the run planned, the root a LUKS2 volume that takes
# the typed passphrase and refuses another, nothing left mounted, mapped or
# locked, and no secret in the log, on the terminal or in an argv.
# ctest-labels: testbed
# ctest-timeout: 900
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  media_bench
  windows_disk
  table() { sfdisk -J "$disk" | python3 -c "import json, sys; t = json.load(sys.stdin)['partitiontable']; $1"; }
  kept_before=$(table 'print("\n".join(" ".join(str(p[k]) for k in ("node", "start", "size", "type", "uuid")) for p in t["partitions"]))')
  gap_start=$(table 'p = t["partitions"][-1]; print(p["start"] + p["size"])')
  # (The SHA-256 of their bytes, read from the disk's sparse image.)
  hashes_before=$("$ZOX_SOURCE_DIR/tests/testbed/digest" "${disk}p1" "${disk}p2" "${disk}p3")
  user_password="free user secret"
  root_password="free root secret"
  passphrase="free disk passphrase"

  media_start "$installer"
  walk_free_space_encrypted "$user_password" "$root_password" "$passphrase"
  for row in "Action         Use 19 GiB unallocated space" "Encryption     On - LUKS2" \
    "Erase          Nothing - existing filesystems stay intact" "Create         p4 Zox ESP - 1 GiB" \
    "Create         p5 Zox root - 18 GiB" "Preserve       3 existing GPT partitions" \
    "Selected disk  Zox before existing routes" "Loader         Zox GRUB with verified Windows"; do
    check_contains "summary: $row" "$row" "$summary"
  done
  install_and_restart
  # The summary comes first and asks for the boot default once the review
  # found routes on the disk.
  check "every screen in order" "welcome loading network keyboard timezone hostname username user_password \
root_password disk encryption encryption_password summary boot_default summary progress complete" \
    "$(sed -n 's/.*INFO ui=screen_changed from=\([a-z_]*\) to=.*/\1/p' <<<"$log" | tr '\n' ' ')$(
      sed -n 's/.*INFO ui=screen_changed from=[a-z_]* to=\([a-z_]*\).*/\1/p' <<<"$log" | tail -n 1)"
  check_contains "the free-space form was asked for" "disk_mode=free_space encrypted=true" "$log"
  check "no failed stage" "" "$(grep -E 'stage=failed|installation=(failed|operation_failed)' <<<"$log" || true)"
  check_released "$disk"

  # The table: Windows' three partitions as they were, the new ESP and root
  # behind them in the gap.
  check "the existing partitions are unchanged" "$kept_before" \
    "$(table 'print("\n".join(" ".join(str(p[k]) for k in ("node", "start", "size", "type", "uuid")) for p in t["partitions"][:3]))')"
  check "their bytes are unchanged" "$hashes_before" "$("$ZOX_SOURCE_DIR/tests/testbed/digest" "${disk}p1" "${disk}p2" "${disk}p3")"
  read -r count esp_node esp_start esp_size esp_type esp_uuid root_node root_start root_size root_type end_ok < <(table '
e, r = t["partitions"][3], t["partitions"][4]
print(len(t["partitions"]), e["node"], e["start"], e["size"], e["type"], e["uuid"].lower(),
      r["node"], r["start"], r["size"], r["type"], r["start"] + r["size"] - 1 <= t["lastlba"])')
  check "two new partitions" 5 "$count"
  check "the new ESP" "${disk}p4 C12A7328-F81F-11D2-BA4B-00A0C93EC93B" "$esp_node $esp_type"
  check "the new root" "${disk}p5 4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709" "$root_node $root_type"
  ((esp_start >= gap_start && root_start >= esp_start + esp_size)) && in_gap=yes || in_gap="no: $esp_start $root_start"
  check "both in the gap, in order" yes "$in_gap"
  check "the root ends inside the disk" True "$end_ok"
  check "lsblk sees the new ESP's FAT and the root's LUKS header" "vfat crypto_LUKS" \
    "$(for node in "$esp_node" "$root_node"; do lsblk --nodeps --noheadings --output FSTYPE "$node"; done | paste -sd' ')"

  # The root: a LUKS2 volume that Debian's own cryptsetup opens with the
  # typed passphrase only.
  check "a LUKS2 root" "LUKS2" "$(/usr/sbin/cryptsetup luksDump "$root_node" | sed -n 's/^Version:[[:space:]]*2$/LUKS2/p')"
  status=0
  printf '%s' "$passphrase" | /usr/sbin/cryptsetup open --test-passphrase --key-file=- "$root_node" || status=$?
  check "the typed passphrase opens it" 0 "$status"
  status=0
  printf '%s' "wrong $passphrase" | /usr/sbin/cryptsetup open --test-passphrase --key-file=- "$root_node" 2>/dev/null ||
    status=$?
  check "another passphrase is refused" 2 "$status"

  # The new ESP through the bench's vfat stand-in, which shows what the run
  # wrote to it: GRUB's menu starts Zox and offers Windows by its ESP's id.
  mkdir -p /run/e2e/esp
  mount --types=vfat -o ro "$esp_node" /run/e2e/esp
  grub_cfg=$(cat /run/e2e/esp/grub/grub.cfg 2>/dev/null || true)
  check_contains "GRUB's Zox entry" "chainloader /EFI/systemd/systemd-bootx64.efi" "$grub_cfg"
  check_contains "GRUB's Windows entry" "menuentry 'Windows' {" "$grub_cfg"
  check_contains "found by the Windows ESP's id" "search --no-floppy --fs-uuid --set=windows 1A2B-3C4D" "$grub_cfg"
  check_contains "and its loader" "chainloader (\$windows)/EFI/Microsoft/Boot/bootmgfw.efi" "$grub_cfg"
  umount /run/e2e/esp

  # The firmware: one new entry on the new ESP, in the order the run
  # planned, which puts it first as chosen; the others stay.
  firmware=$(efibootmgr)
  entry=$(sed -nE 's/^Boot([0-9A-F]{4})\* Zox(\t.*)?$/\1/p' <<<"$firmware")
  check "one new entry" 4 "${#entry}"
  check_contains "on the new ESP" "$(printf 'HD(4,GPT,%s,0x%x,0x%x)/File(' "$esp_uuid" "$esp_start" "$esp_size")" \
    "$(efibootmgr -v | grep "^Boot$entry" || true)"
  wanted=$(sed -n 's/.*firmware=order_plan .* wanted=\([0-9A-F,]*\).*/\1/p' <<<"$log")
  check "the planned order" "$wanted" "$(sed -n 's/^BootOrder: //p' <<<"$firmware")"
  check "Zox first, then the order there was" "$entry,$(sed -n 's/^BootOrder: //p' <<<"$firmware_before")" "$wanted"
  check "the other entries stay" "$(grep -v '^BootOrder' <<<"$firmware_before")" \
    "$(grep -v -e '^BootOrder' -e "^Boot$entry" <<<"$firmware")"

  check_no_secret "$user_password" "$root_password" "$passphrase"
  finish
  exit
fi

need_root
in_testbed
