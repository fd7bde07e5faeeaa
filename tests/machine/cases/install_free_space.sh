#!/usr/bin/env bash
# Case 2, inside the live guest: the target is a Windows-like disk the host
# made (an ESP with Windows' loader, MSR, basic data, free space behind).
# The firmware gets Windows' entry first, as Windows leaves it; then
# zox-installer --media in tmux, wired, onto the unallocated area,
# unencrypted, Zox started by default, from the screens. Then the result as
# the machine has it: two new partitions, GRUB on the new ESP (a real FAT
# mount) with the Windows entry in its menu, and the firmware's new entry
# starting GRUB in the planned order. The host compares the old partitions'
# bytes and boots the disk afterwards.
source "$bench/media_case.sh"
windows_id=$(blkid -p -o value -s UUID "${disk}1")

efibootmgr --create --disk "$disk" --part 1 --loader '\EFI\Microsoft\Boot\bootmgfw.efi' \
  --label "Windows Boot Manager" >/dev/null
firmware_before=$(efibootmgr)
echo "$firmware_before" >"$out/firmware-before.txt"

media_start /usr/bin/zox-installer
walk_to_disk "$user_password" "$root_password"
# The cursor starts on the disk's row; the free area is listed last.
rows=$(screen_text | awk '/ > /{start = NR} /Unallocated .* \[FREE SPACE\]/{print NR - start; exit}')
[[ -n $rows ]] || { screen_text; stop_at disk; }
for ((i = 0; i < rows; i++)); do keys Down; done
keys Enter
wait_for "ENCRYPT INSTALLED SYSTEM" || stop_at disk
keys Enter
# The review finds Windows' route on the disk and asks which comes first.
wait_for "FIRMWARE BOOT DEFAULT" 300 || stop_at encryption
keys Up Enter
wait_for "Lines 1-" 300 || stop_at review
summary=$(screen_text)
for row in "Encryption     Off" "Erase          Nothing - existing filesystems stay intact" \
  "Preserve       3 existing GPT partitions" "Selected disk  Zox before existing routes" \
  "Loader         Zox GRUB with verified Windows"; do
  check_contains "summary: $row" "$row" "$summary"
done
check_contains "summary: the free area" "unallocated space" "$summary"
finish_completed_run
check_contains "the free-space form" "disk_mode=free_space encrypted=false" "$log"
check_contains "the GRUB form" "boot=configure strategy=zox_grub_windows grub=true windows=true" "$log"

# The table: Windows' three partitions, then the new ESP and root.
partitions=$(sfdisk -J "$disk")
echo "$partitions" >"$out/partitions.json"
check "two new partitions" "5 C12A7328-F81F-11D2-BA4B-00A0C93EC93B 4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709" \
  "$(python3 -c 'import json, sys; p = json.load(sys.stdin)["partitiontable"]["partitions"]
print(len(p), p[3]["type"], p[4]["type"])' <<<"$partitions")"
check "the new ESP" vfat "$(blkid -p -o value -s TYPE "${disk}4")"
check "the new root" ext4 "$(blkid -p -o value -s TYPE "${disk}5")"

# The new ESP: GRUB, which starts systemd-boot and offers Windows by its
# ESP's id.
mkdir -p /run/case/esp
mount -t vfat "${disk}4" /run/case/esp
check "the ESP is a real FAT mount" vfat "$(findmnt -n -o FSTYPE /run/case/esp)"
for file in EFI/Zox/grubx64.efi EFI/systemd/systemd-bootx64.efi EFI/Zox/zox.efi grub/grub.cfg \
  loader/entries/zox.conf; do
  [[ -s /run/case/esp/$file ]] && there=yes || there=no
  check "boot file $file" yes "$there"
done
grub_cfg=$(cat /run/case/esp/grub/grub.cfg)
echo "$grub_cfg" >"$out/grub.cfg"
check_contains "GRUB's Zox entry" "chainloader /EFI/systemd/systemd-bootx64.efi" "$grub_cfg"
check_contains "GRUB's Windows entry" "menuentry 'Windows' {" "$grub_cfg"
check_contains "found by the Windows ESP's id" "search --no-floppy --fs-uuid --set=windows $windows_id" "$grub_cfg"
check_contains "and its loader" "chainloader (\$windows)/EFI/Microsoft/Boot/bootmgfw.efi" "$grub_cfg"
check "the loader's entries" zox.conf "$(ls /run/case/esp/loader/entries)"
umount /run/case/esp

# The firmware: one new entry starting GRUB from the new ESP, first, in the
# order the run planned; Windows' entry stays.
firmware=$(efibootmgr -v)
echo "$firmware" >"$out/firmware-after.txt"
entry=$(sed -nE 's/^Boot([0-9A-F]{4})\* Zox(\t.*| .*)?$/\1/p' <<<"$firmware" | head -n 1)
check "one new entry named Zox" 4 "${#entry}"
check_contains "the entry starts GRUB" ')/\EFI\Zox\grubx64.efi' "$(grep "^Boot$entry" <<<"$firmware" | without_file_node)"
check_contains "on the new ESP" "HD(4,GPT," "$(grep "^Boot$entry" <<<"$firmware")"
wanted=$(sed -n 's/.*firmware=order_plan .* wanted=\([0-9A-F,]*\).*/\1/p' <<<"$log")
check "the planned order is the firmware's" "$wanted" "$(sed -n 's/^BootOrder: //p' <<<"$firmware")"
check "Zox first, then the order there was" "$entry,$(sed -n 's/^BootOrder: //p' <<<"$firmware_before")" "$wanted"
check_contains "Windows' entry stays" "Windows Boot Manager" "$firmware"

t capture-pane -p -S - -E - -t media >"$work/scrollback"
for secret in "$user_password" "$root_password"; do
  for file in installer.log raw scrollback; do
    check "no secret in $file" 0 "$(grep -c -F "$secret" "$work/$file" || true)"
  done
done
finish
