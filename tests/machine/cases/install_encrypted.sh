#!/usr/bin/env bash
# Case 1, inside the live guest: zox-installer --media in tmux, over Wi-Fi
# through the real iwd (simulated radios, an access point in a network
# namespace: cases/wifi_access_point.sh), onto the whole target disk,
# encrypted with a passphrase, from the screens. iwd is not running at the
# start, only activatable on the bus. The walk gives a wrong Wi-Fi
# passphrase first, joins with the right one, leaves the installer and
# starts it again in the same live session, joins once more and installs.
# Then the result as the machine has it: the firmware's boot order, the ESP
# mounted as FAT, the LUKS2 header, the root opened with the passphrase and
# iwd's profile in it. The host boots the disk afterwards.
source "$bench/media_case.sh"
source "$bench/wifi_access_point.sh"
# The access point's side and the first run's log, beside the case's output.
case_evidence() {
  wifi_evidence
  cp "$work"/installer.log.* "$out/" 2>/dev/null || true
}
firmware_before=$(efibootmgr)
echo "$firmware_before" >"$out/firmware-before.txt"

wifi_access_point
check "iwd is not running before the installer" inactive "$(systemctl is-active iwd.service || true)"

# wifi_join PASSPHRASE: from the network mode's choice, Wi-Fi, the bench's
# network, PASSPHRASE; leaves the password screen with its outcome shown
# (or the keyboard's screen once the checks passed).
wifi_join() {
  local rows i
  keys Down Enter
  wait_for "SELECT A WI-FI NETWORK" || stop_at wifi_mode
  # Discovery scanned once; the bench's network is the only one on the air.
  rows=$(screen_text | awk -v ssid="$wifi_ssid" '/ > /{start = NR} index($0, ssid){print NR - start; exit}')
  [[ -n $rows ]] || { screen_text; stop_at wifi_list; }
  for ((i = 0; i < rows; i++)); do keys Down; done
  keys Enter
  wait_for "WI-FI PASSWORD" || stop_at wifi_network
  type_text "$1"
  keys Enter
}

# wifi_joined STEP: waits for the keyboard's screen after the association
# and says how long the address, name and HTTPS checks took; or stops the
# case at STEP with the screen.
wifi_joined() {
  local begun= now
  for _ in $(seq 900); do
    screen=$(screen_text)
    [[ -z $begun ]] && grep -q "connect_validation=stage name=address_route" "$work/installer.log" &&
      begun=${EPOCHREALTIME/./}
    [[ $screen == *"KEYBOARD LAYOUT"* || $screen == *"Could not"* || $screen == *"could not"* ]] && break
    sleep 0.2
  done
  [[ $screen == *"KEYBOARD LAYOUT"* ]] || { echo "$screen"; stop_at "$1"; }
  now=${EPOCHREALTIME/./}
  local tenths=$(((now - ${begun:-$now}) / 100000))
  echo "zox-machine: $1: the address, name and HTTPS checks took $((tenths / 10)).$((tenths % 10)) s"
}

media_start /usr/bin/zox-installer
walk_to_network
wifi_join "$wifi_wrong_passphrase"
wait_for "Could not authenticate or associate. Check the password and retry." 120 || stop_at wifi_wrong_passphrase
# Esc goes back to the list and forgets what was typed.
keys Escape
wait_for "SELECT A WI-FI NETWORK" || stop_at wifi_wrong_passphrase
keys Escape
wait_for "CHOOSE A NETWORK MODE" || stop_at wifi_wrong_passphrase
wifi_join "$wifi_passphrase"
wifi_joined wifi_join
profiles=$(cd /var/lib/iwd && ls -- *.psk)
echo "$profiles" >"$out/iwd-profiles.txt"
check "iwd keeps one profile" 1 "$(wc -w <<<"$profiles")"
check "iwd names it by the network's name in hexadecimal" \
  "=$(printf '%s' "$wifi_ssid" | od -An -tx1 | tr -d ' \n').psk" "$profiles"
check "iwd's profile directory" "0 700 directory" "$(stat -c '%u %a %F' /var/lib/iwd)"

# The installer left after the join and started again in the same live
# session, with iwd still connected to the network: it joins once more.
media_restart /usr/bin/zox-installer
walk_to_network
wifi_join "$wifi_passphrase"
wifi_joined wifi_join_again
walk_from_keyboard "$user_password" "$root_password"
walk_disk_to_summary "disk - 20 GiB - $disk" "$passphrase"
for row in "Network        $wifi_ssid - PSK - " "Keyboard       us-latin1" "Timezone       Europe/Berlin" \
  "Action         Erase the whole disk" "Encryption     On"; do
  check_contains "summary: $row" "$row" "$summary"
done
finish_completed_run
check_contains "the final Wi-Fi check" "connect_validation=result success mode=wifi final=true" "$log"
# systemd-repart reports its copy as it goes (progress datagrams on the
# installer's notify socket), so the bar moved while the copy ran: more
# than the one step the copy's start gives.
copy_steps=$(grep -o 'ui=progress work=copy_image completed=false percent=[0-9]*' <<<"$log" | sort -u | wc -l)
echo "zox-machine: the copy moved the bar in $copy_steps steps"
check "the bar moved during the copy" yes "$( ((copy_steps > 1)) && echo yes || echo no)"

# The firmware: a new entry for the ESP's systemd-boot, first in the order.
firmware=$(efibootmgr -v)
echo "$firmware" >"$out/firmware-after.txt"
entry=$(sed -nE 's/^Boot([0-9A-F]{4})\* Zox(\t.*| .*)?$/\1/p' <<<"$firmware" | head -n 1)
check "one new entry named Zox" 4 "${#entry}"
# The order the run planned and set: the new entry goes before the first
# route to this disk, and behind the others when the disk had none (as on
# this blank disk, beside OVMF's own entries).
wanted=$(sed -n 's/.*firmware=order_plan .* wanted=\([0-9A-F,]*\).*/\1/p' <<<"$log")
check "the planned order is the firmware's" "$wanted" "$(sed -n 's/^BootOrder: //p' <<<"$firmware")"
check "the new entry follows the old order" "$(sed -n 's/^BootOrder: //p' <<<"$firmware_before"),$entry" "$wanted"
check_contains "the entry starts systemd-boot" ')/\EFI\systemd\systemd-bootx64.efi' \
  "$(grep "^Boot$entry" <<<"$firmware" | without_file_node)"

# The disk: a FAT ESP with the loader, the entry and the image, and a LUKS2
# root that opens with the passphrase.
partitions=$(sfdisk -J "$disk")
echo "$partitions" >"$out/partitions.json"
check "two partitions" 2 "$(jq_count() { python3 -c 'import json,sys; print(len(json.load(sys.stdin)["partitiontable"]["partitions"]))'; }; jq_count <<<"$partitions")"
check "ESP type" vfat "$(blkid -p -o value -s TYPE "${disk}1")"
mkdir -p /run/case/esp /run/case/root
mount -t vfat -o ro "${disk}1" /run/case/esp
check "the ESP is a real FAT mount" vfat "$(findmnt -n -o FSTYPE /run/case/esp)"
for file in EFI/systemd/systemd-bootx64.efi EFI/BOOT/BOOTX64.EFI EFI/Zox/zox.efi loader/loader.conf \
  loader/entries/zox.conf; do
  [[ -s /run/case/esp/$file ]] && there=yes || there=no
  check "boot file $file" yes "$there"
done
# The disk boots through these files as the installer wrote them: the one
# entry, whose image systemd-boot starts by its "uki" key.
check "the loader's entries" zox.conf "$(ls /run/case/esp/loader/entries)"
check_contains "the entry names the image by its uki key" $'\nuki /EFI/Zox/zox.efi\n' "$(cat /run/case/esp/loader/entries/zox.conf)"$'\n'
check "the image is the live medium's" "$(sha256sum </boot/EFI/Zox/zox.efi)" "$(sha256sum </run/case/esp/EFI/Zox/zox.efi)"
entry_text=$(cat /run/case/esp/loader/entries/zox.conf)
echo "$entry_text" >"$out/zox.conf"
umount /run/case/esp
luks=$(cryptsetup luksDump "${disk}2")
check_contains "the root is LUKS2" "Version:       	2" "$luks"
luks_uuid=$(cryptsetup luksUUID "${disk}2")
check_contains "the entry unlocks the root" "rd.luks.name=$luks_uuid=zox-root" "$entry_text"
check_contains "the entry keeps the serial console" "console=ttyS0,115200" "$entry_text"
printf '%s' "$passphrase" | cryptsetup open --key-file=- "${disk}2" case-root
mount -o ro /dev/mapper/case-root /run/case/root
root=/run/case/root
check "host name" e2e-host "$(cat "$root/etc/hostname")"
check "the account" "ada:x:1000:1000" "$(grep '^ada:' "$root/etc/passwd" | cut -d: -f1-4)"
check "the live account is gone" "" "$(grep '^zox:' "$root/etc/passwd" || true)"
check "time zone" Europe/Berlin "$(readlink "$root/etc/localtime" | sed 's|.*/zoneinfo/||')"
# systemd-firstboot heads the file with a comment of its own.
check "keymap" KEYMAP=us-latin1 "$(grep -v '^#' "$root/etc/vconsole.conf")"
check_contains "the entry names the root" "root=UUID=$(blkid -p -o value -s UUID /dev/mapper/case-root)" "$entry_text"
# iwd's profile of the network, as the live system has it, 0600 in a 0700
# folder.
check "the profile folder" "0 700 directory" "$(stat -c '%u %a %F' "$root/var/lib/iwd")"
check "the profile" "0 600 regular file" "$(stat -c '%u %a %F' "$root/var/lib/iwd/$profiles")"
check "the profile is the live one" "$(sha256sum </var/lib/iwd/"$profiles")" \
  "$(sha256sum <"$root/var/lib/iwd/$profiles")"
umount "$root"
cryptsetup close case-root

# No secret anywhere it could leak: both runs' logs, the terminal's
# output and its scrollback.
t capture-pane -p -S - -E - -t media >"$work/scrollback"
for secret in "$user_password" "$root_password" "$passphrase" "$wifi_passphrase" "$wifi_wrong_passphrase"; do
  for file in installer.log installer.log.1 raw scrollback; do
    check "no secret in $file" 0 "$(grep -c -F "$secret" "$work/$file" || true)"
  done
done

# The next boot goes through the installer's entry, as a user picking Zox in
# the firmware's menu would; the host checks that the firmware started it.
efibootmgr --bootnext "$entry" >/dev/null
check "BootNext names the new entry" "$entry" "$(efibootmgr | sed -n 's/^BootNext: //p')"
echo "$entry" >"$out/zox-entry.txt"
finish
