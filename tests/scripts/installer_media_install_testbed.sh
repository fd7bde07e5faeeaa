#!/usr/bin/env bash
# One whole installation from the screens: zox-installer --media in a real
# terminal on the simulated live medium, wired, onto the only eligible disk
# (a loop disk), whole and unencrypted, with the real engine and pipeline;
# the complete screen's Restart ends it with status 11. Then the disk itself:
# the planned partitions, the accounts and boot files on the new root (the
# boot entry with the consoles of the live kernel's command line), the
# firmware's new entry, nothing left mounted, mapped or locked, and no
# password in the log or on the terminal.
# ctest-labels: testbed
# ctest-timeout: 900
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
source "$ZOX_SOURCE_DIR/tests/lib/media_walk.sh"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  testbed=$ZOX_SOURCE_DIR/tests/testbed
  media_bench
  disk=$("$testbed/mkdisk" --size 20G --serial E2E-DISK empty)
  firmware_before=$(efibootmgr)
  user_password="e2e user secret"
  root_password="e2e root secret"

  media_start "$installer"
  walk_to_summary "$user_password" "$root_password" "Testbed Disk - 20 GiB - $disk"
  for row in "Network        wired DHCP" "Keyboard       us" "Timezone       Europe/Berlin" \
    "Action         Erase the whole disk" "Encryption     Off" \
    "Create         p1 Zox ESP - 1 GiB" "Selected disk  Zox before existing routes" \
    "Loader         systemd-boot directly - no GRUB"; do
    check_contains "summary: $row" "$row" "$summary"
  done
  install_and_restart
  check_contains "restart chosen" "INFO ui=completion_action action=restart" "$log"
  check "every screen in order" "welcome loading network keyboard timezone hostname username user_password \
root_password disk disk_confirm encryption summary progress complete" \
    "$(sed -n 's/.*INFO ui=screen_changed from=\([a-z_]*\) to=.*/\1/p' <<<"$log" | tr '\n' ' ')$(
      sed -n 's/.*INFO ui=screen_changed from=[a-z_]* to=\([a-z_]*\).*/\1/p' <<<"$log" | tail -n 1)"
  check "no failed stage" "" "$(grep -E 'stage=failed|installation=(failed|operation_failed)' <<<"$log" || true)"

  check_released "$disk"

  # The partitions as planned: the ESP of 1 GiB at 1 MiB, the root right
  # behind it up to the end of the usable area.
  layout=$(sfdisk -J "$disk" | python3 -c '
import json, sys
t = json.load(sys.stdin)["partitiontable"]
print(t["label"], t["sectorsize"], len(t["partitions"]))
for p in t["partitions"]:
    print(p["node"], p["start"], p["size"], p["type"], p["uuid"].lower(), p["name"])
print("tail", t["lastlba"] + 1 - (t["partitions"][-1]["start"] + t["partitions"][-1]["size"]))')
  check "partition table" "gpt 512 2" "$(sed -n 1p <<<"$layout")"
  read -r node start size type esp_uuid name < <(sed -n 2p <<<"$layout")
  check "ESP" "${disk}p1 2048 2097152 C12A7328-F81F-11D2-BA4B-00A0C93EC93B Zox ESP" \
    "$node $start $size $type $name"
  read -r node start size type root_uuid name < <(sed -n 3p <<<"$layout")
  check "root" "${disk}p2 2099200 4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709 Zox" "$node $start $type $name"
  tail_sectors=$(sed -n 's/^tail //p' <<<"$layout")
  ((tail_sectors >= 0 && tail_sectors < 2048)) && to_end=yes || to_end="no: $tail_sectors sectors left"
  check "the root reaches the end of the disk" yes "$to_end"
  check_contains "the summary's root" "Create         p2 Zox root - $((size * 512 >> 30)) GiB" "$summary"

  # The new system: mounted read-only here, the ESP through the bench's vfat
  # stand-in, which shows what the run wrote to it.
  mkdir -p /run/e2e/root /run/e2e/esp
  mount -o ro "${disk}p2" /run/e2e/root
  mount --types=vfat -o ro "${disk}p1" /run/e2e/esp
  root=/run/e2e/root esp=/run/e2e/esp
  check "passwd" "root:x:0:0:root:/root:/bin/sh
ada:x:1000:1000:Zox:/home/ada:/usr/bin/fish" "$(cat "$root/etc/passwd")"
  check "the distribution's marks, copied from the live medium" "$marks_of_intel" "$(distribution_marks "$root")"
  check "the live account is gone" "" "$(grep -E '^zox:' "$root/etc/group" "$root/etc/shadow" || true)"
  check "the home is the user's" "1000:1000" "$(stat -c %u:%g "$root/home/ada")"
  # Each password is the one typed, hashed: crypt(3) of it gives the stored
  # hash back. The password goes through standard input only.
  matches() {  # matches ACCOUNT PASSWORD
    printf '%s' "$2" | python3 -W ignore -c '
import crypt, sys
stored = [l.split(":")[1] for l in open(sys.argv[1]) if l.startswith(sys.argv[2] + ":")][0]
print("yes" if stored.startswith("$") and crypt.crypt(sys.stdin.read(), stored) == stored else "no")' \
      "$root/etc/shadow" "$1"
  }
  check "ada's password" yes "$(matches ada "$user_password")"
  check "root's password" yes "$(matches root "$root_password")"
  check "ada is in wheel" yes \
    "$(grep -qE '^wheel:[^:]*:[0-9]+:(.*,)?ada(,|$)' "$root/etc/group" && echo yes || echo no)"
  zone=$(readlink "$root/etc/localtime" | sed 's|.*/zoneinfo/||')
  check "first boot settings" "e2e-host Europe/Berlin KEYMAP=us" \
    "$(cat "$root/etc/hostname") $zone $(cat "$root/etc/vconsole.conf")"
  check "networkd starts the wired link" enabled \
    "$(systemctl --root="$root" is-enabled systemd-networkd.service 2>/dev/null || true)"
  check "no Wi-Fi profile" "" "$(ls -A "$root/var/lib/iwd" 2>/dev/null || true)"
  fs_uuid=$(blkid -p -o value -s UUID "${disk}p2")
  check "fstab" "UUID=$fs_uuid / ext4 defaults 0 1
PARTUUID=$esp_uuid /boot vfat umask=0077,nodev,nosuid,noexec 0 2" "$(cat "$root/etc/fstab")"
  for file in EFI/systemd/systemd-bootx64.efi EFI/BOOT/BOOTX64.EFI EFI/Zox/zox.efi loader/loader.conf \
    loader/entries/zox.conf; do
    [[ -s $esp/$file ]] && there=yes || there=no
    check "boot file $file" yes "$there"
  done
  # The console options of the live system's command line reach the new
  # system's boot entry, which names its root by file system UUID; its other
  # options and what follows "--" (the init's) do not.
  options=$(sed -n 's/^options //p' "$esp/loader/entries/zox.conf")
  check_contains "the entry's root" "root=UUID=$fs_uuid rw " "$options"
  check_contains "the entry's consoles" " console=ttyS0,115200 console=tty1" "$options"
  check "no other live option" "" "$(grep -o -e e2e.live -e ttyS9 <<<"$options" || true)"
  check "the fallback loader is systemd-boot" "$(sha256sum <"$esp/EFI/systemd/systemd-bootx64.efi")" \
    "$(sha256sum <"$esp/EFI/BOOT/BOOTX64.EFI")"
  check "the system's image is the live one" "$(sha256sum </boot/EFI/Zox/zox.efi)" \
    "$(sha256sum <"$esp/EFI/Zox/zox.efi")"
  umount "$esp" "$root"

  # The firmware got the new ESP's loader as an entry of its own, in the
  # order the run planned: no route of the old order is on this disk, so the
  # new entry follows them. The entries that were there stay.
  firmware=$(efibootmgr)
  check_contains "the new entry" \
    "Zox	HD(1,GPT,$esp_uuid,0x800,0x200000)/File(\EFI\systemd\systemd-bootx64.efi)" "$(efibootmgr -v)"
  entry=$(sed -nE 's/^Boot([0-9A-F]{4})\* Zox(\t.*)?$/\1/p' <<<"$firmware")
  check "one new entry" 4 "${#entry}"
  wanted=$(sed -n 's/.*firmware=order_plan .* wanted=\([0-9A-F,]*\).*/\1/p' <<<"$log")
  check "the planned order" "$wanted" "$(sed -n 's/^BootOrder: //p' <<<"$firmware")"
  check "the new entry follows the old order" "$(sed -n 's/^BootOrder: //p' <<<"$firmware_before"),$entry" "$wanted"
  check "the other entries stay" "$(grep -v '^BootOrder' <<<"$firmware_before")" \
    "$(grep -v -e '^BootOrder' -e "^Boot$entry" <<<"$firmware")"

  check_no_secret "$user_password" "$root_password"
  finish
  exit
fi

need_root
in_testbed '--cmdline=e2e.live=1 console=ttyS0,115200 console=tty1 -- console=ttyS9'
