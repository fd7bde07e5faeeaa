#!/usr/bin/env bash
# The installation with the real tools on loop disks: a raw copy of the live
# image with an explicit boot identity, configured into an installed system
# for the users "ada" and "zox" and checked with the system's own checkers,
# then whole installations with one injected failure each, every one of which
# must end with its error, its log lines and nothing mounted, mapped or left
# in /run/zox.
# ctest-labels: testbed
# ctest-timeout: 1800
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
prepare=$ZOX_BIN/zox-prepare-target
[[ -x $prepare ]] || skip "zox-prepare-target not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/install_bench.sh"
  profile=/run/testbed/Home.psk
  printf '[Security]\nPassphrase=bench\n' >"$profile"
  open_profile=/run/testbed/Cafe.open
  : >"$open_profile"

  run_tool() {  # run_tool NAME DISK [ARGS...] -> $out, $log
    local name=$1 disk=$2
    shift 2
    local boot=($(esp_row "$disk"))
    [[ -n ${auto_boot:-} ]] && boot=()
    out=$("$prepare" --target "${disk}p2" --esp "${disk}p1" --raw-copy --source "$live" \
      --source-bytes "$source_bytes" --capacity "$(blockdev --getsize64 "${disk}p2")" --volume-id 1A2B3C4D \
      "${boot[@]}" "$@" 2>/run/testbed/$name.log) || true
    log=$(cat /run/testbed/$name.log)
  }
  value() { sed -n "s/^$1=//p" <<<"$out"; }

  # ---- configured systems, looked at read-only ----
  for user in ada zox; do
    disk=$("$testbed/mkdisk" --size 1G "script:$layout")
    : >/run/testbed/transcript
    run_tool "configure-$user" "$disk" --user "$user" --profile "$profile" --configure
    root=$(value root_directory)
    esp=$(value esp_directory)
    check "$user: configured and verified" "" "$(value error)"
    [[ -n $root ]] || { echo "$log"; finish; exit 1; }
    mount -o remount,ro "$root"
    pwck -r -R "$root" >/dev/null 2>&1 && pw=clean || pw=$(pwck -r -R "$root" 2>&1 || true)
    check "$user: pwck is clean" clean "$pw"
    grpck -r -R "$root" >/dev/null 2>&1 && gr=clean || gr=$(grpck -r -R "$root" 2>&1 || true)
    check "$user: grpck is clean" clean "$gr"
    check "$user: the account" "$user:x:1000:1000:Zox:/home/$user:/usr/bin/fish" \
      "$(chroot "$root" /usr/bin/getent passwd "$user")"
    check "$user: the home is the user's" "1000:1000" "$(stat -c %u:%g "$root/home/$user")"
    for row in zox-installer.service:disabled zox-ci-report.service:disabled zox-kiosk.service:enabled \
      zox-import-authorized-keys.service:enabled sshd.service:enabled zox-sshd-keygen.service:enabled \
      zox-pacman-keyring.service:enabled systemd-networkd.service:enabled systemd-resolved.service:enabled \
      iwd.service:enabled seatd.service:enabled getty@tty2.service:enabled getty@tty1.service:disabled \
      zox-voice.service:disabled; do
      unit=${row%%:*}
      state=$(systemctl --root="$root" is-enabled "$unit" 2>/dev/null || true)
      # A disabled unit may also be static or gone with the live payload.
      [[ ${row#*:} == disabled && $state != enabled ]] && state=disabled
      check "$user: $unit" "${row#*:}" "$state"
    done
    visudo -c -f "$root/etc/sudoers.d/10-zox-wheel" >/dev/null 2>&1 && sudoers=ok || sudoers=refused
    check "$user: visudo accepts the sudoers file" ok "$sudoers"
    # This kernel has no vfat, which findmnt reports as an error of the ESP's
    # line; anything else it finds is a fault of the file.
    verify=$(findmnt --verify --tab-file "$root/etc/fstab" 2>&1 || true)
    check_contains "$user: findmnt parses fstab" "0 parse errors" "$verify"
    check "$user: findmnt finds nothing else in fstab" "" \
      "$(grep -F '[E]' <<<"$verify" | grep -v 'vfat seems unsupported by the current kernel' || true)"
    fs_uuid=$(blkid -p -o value -s UUID "${disk}p2")
    esp_partuuid=$(blkid -p -s PART_ENTRY_UUID -o value "${disk}p1")
    check "$user: fstab" "UUID=$fs_uuid / ext4 defaults 0 1
PARTUUID=$esp_partuuid /boot vfat umask=0077,nodev,nosuid,noexec 0 2" "$(cat "$root/etc/fstab")"
    check "$user: sudoers" "%wheel ALL=(ALL:ALL) ALL" "$(cat "$root/etc/sudoers.d/10-zox-wheel")"
    check "$user: sshd drop-in" "PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
PermitEmptyPasswords no
PubkeyAuthentication yes
AuthenticationMethods publickey
AuthorizedKeysFile /var/lib/zox/ssh/authorized_keys
AllowUsers $user" "$(cat "$root/etc/ssh/sshd_config.d/10-zox-installed.conf")"
    check "$user: modes" "440 600 644 644" "$(stat -c %a "$root/etc/sudoers.d/10-zox-wheel" \
      "$root/etc/ssh/sshd_config.d/10-zox-installed.conf" "$root/etc/fstab" \
      "$root/etc/systemd/system/getty@tty2.service.d/zz-installed-account.conf" | tr '\n' ' ' | sed 's/ $//')"
    check "$user: console autologin" "[Service]
ExecStart=
ExecStart=-/usr/bin/agetty --autologin $user --noclear %I \$TERM" \
      "$(cat "$root/etc/systemd/system/getty@tty2.service.d/zz-installed-account.conf")"
    check "$user: serial autologin" "[Service]
ExecStart=
ExecStart=-/usr/bin/agetty --autologin $user --keep-baud 115200,57600,38400,9600 - \$TERM" \
      "$(cat "$root/etc/systemd/system/serial-getty@.service.d/zz-installed-account.conf")"
    check "$user: kiosk" "[Unit]
After=user@1000.service
Wants=user@1000.service

[Service]
User=$user
Group=$user
Environment=PIPEWIRE_RUNTIME_DIR=/run/user/1000" \
      "$(cat "$root/etc/systemd/system/zox-kiosk.service.d/zz-installed-account.conf")"
    check "$user: first boot settings" "zox-bench Europe/Berlin KEYMAP=us" \
      "$(cat "$root/etc/hostname") $(readlink "$root/etc/localtime" | sed 's|.*/zoneinfo/||') $(cat "$root/etc/vconsole.conf")"
    left=""
    for p in /etc/ssh/ssh_host_ed25519_key /var/lib/systemd/random-seed /var/lib/dbus/machine-id \
      /usr/bin/zox-installer /usr/lib/zox/installer-log /etc/sudoers.d/10-wheel \
      /usr/lib/systemd/system-preset/90-zox.preset; do
      [[ -e $root$p ]] && left+=" $p"
    done
    check "$user: identity files and payload are gone" "" "$left"
    [[ -x $root/usr/bin/zox-support ]] && support=yes || support=no
    check "$user: zox-support stays executable" yes "$support"
    check "$user: the profile" "0:600:$(stat -c %s "$profile")" "$(stat -c %u:%a:%s "$root/var/lib/iwd/Home.psk")"
    check "$user: the linger marker" "$user" "$(ls "$root/var/lib/systemd/linger")"
    transcript=$(cat /run/testbed/transcript)
    if [[ $user == zox ]]; then
      check "zox: no groupmod" "" "$(grep -F '"/usr/bin/groupmod"' <<<"$transcript" || true)"
      check "zox: no linger move" "" "$(grep -F '"/usr/bin/mv"' <<<"$transcript" || true)"
    fi
    check "$user: no password in any argv" "" "$(grep -F 'bench user password' <<<"$transcript" || true)"
    umount "$esp" "$root" && rmdir "$root"
    # The formats came after the last udev trigger: the records are the
    # writers' own refresh, as udev's watch gives them.
    check "$user: lsblk sees the new file systems" "vfat ext4" \
      "$(lsblk --json --output FSTYPE "${disk}p1" "${disk}p2" | python3 -c '
import json, sys
print(" ".join(str(d["fstype"]) for d in json.load(sys.stdin)["blockdevices"]))')"
    clean_after "configure-$user"
  done

  # ---- whole installations, one fault each ----
  install_case() {  # install_case NAME ERROR FAULTS [TOOL ARGS...]
    local name=$1 error=$2 faults=$3
    shift 3
    disk=$("$testbed/mkdisk" --size 1G "script:$layout")
    echo "$faults" >/run/testbed/faults.json
    : >/run/testbed/transcript
    run_tool "$name" "$disk" --user ada "$@" --install
    check_faults_fired "$name"
    echo '[]' >/run/testbed/faults.json
    check "$name: the run's error" "$error" "$(value install)"
    if [[ $error != ok && $error != TargetCleanupFailed ]]; then
      check_contains "$name: recovery begins" "stage=start id=target_sync_cleanup recovery=true" "$log"
      check_contains "$name: recovery completes" \
        "stage=completed id=target_sync_cleanup recovery=true duration_ms=" "$log"
    else
      check "$name: no recovery" "" "$(grep -F 'recovery=true' <<<"$log" || true)"
    fi
    clean_after "$name"
  }
  # Without an explicit boot identity no firmware entry is made: the whole
  # installation, released through the final clean-up.
  auto_boot=1 install_case complete ok '[]' --profile "$profile"
  check "complete: no record" "0 0 0" "$(value retry_status)"
  check_contains "complete: the final clean-up reports" \
    "progress=sync_target begun
progress=sync_target done
progress=unmount_target begun
progress=unmount_target done
progress=cleanup begun
progress=cleanup done
install=ok" "$out"
  # A release the system refuses once (a busy unmount, a busy volume) is
  # tried again: the run completes and leaves nothing behind.
  auto_boot=1 install_case busy-unmounts ok \
    '[{"match": "/usr/bin/umount /run/zox/target-*/boot", "exit": 32, "stderr": "umount: busy\n", "times": 1},
      {"match": "/usr/bin/umount /run/zox/target-*[0-9a-f]", "exit": 32, "stderr": "umount: busy\n", "times": 1}]'
  for operation in target_unmount_esp target_unmount_root; do
    check_contains "busy-unmounts: $operation is tried again" \
      "target_cleanup=retry operation=$operation attempt=1 cause=CommandFailed" "$log"
  done
  check "busy-unmounts: no failed release" "" "$(grep -F 'operation_failed' <<<"$log" || true)"
  ZOX_PASSPHRASE="bench passphrase" auto_boot=1 install_case busy-volume ok \
    '[{"match": "/usr/bin/cryptsetup close zox-target-*", "exit": 5, "stderr": "Device busy\n", "times": 1}]'
  check_contains "busy-volume: the close is tried again" \
    "target_cleanup=retry operation=target_close_encryption attempt=1 cause=CommandFailed" "$log"
  check_contains "busy-volume: the final clean-up reports" "progress=close_encryption done" "$out"
  # One that stays refused is the run's answer after its retries, without a
  # recovery.
  disk=$("$testbed/mkdisk" --size 1G "script:$layout")
  echo '[{"match": "/usr/bin/umount /run/zox/target-*/boot", "exit": 32, "stderr": "umount: busy\n"}]' \
    >/run/testbed/faults.json
  auto_boot=1 run_tool final-umount "$disk" --user ada --install
  check_faults_fired final-umount
  echo '[]' >/run/testbed/faults.json
  check "final-umount: the run's error" TargetCleanupFailed "$(value install)"
  check "final-umount: no recovery" "" "$(grep -F 'recovery=true' <<<"$log" || true)"
  check "final-umount: four retries" 4 "$(grep -c 'target_cleanup=retry operation=target_unmount_esp' <<<"$log")"
  check_contains "final-umount: the failed release is logged" \
    "target_cleanup=operation_failed operation=target_unmount_esp" "$log"
  for directory in /run/zox/target-*; do
    umount "$directory/boot" 2>/dev/null || true
    umount "$directory" 2>/dev/null || true
    rmdir "$directory"
  done
  clean_after final-umount
  # With an explicit boot identity the firmware gets the system's own entry,
  # first in the order.
  cp "$testbed/fixtures/firmware.json" /run/testbed/firmware.json
  install_case verified ok '[]' --profile "$profile"
  check "verified: nothing to retry" "0 0 0" "$(value retry_status)"
  check "verified: the own entry follows the order" "0000,0001,0002" "$(efibootmgr | sed -n 's/^BootOrder: //p')"
  check_contains "verified: the own entry" "Boot0002* Zox" "$(efibootmgr)"
  install_case open-profile ok '[]' --profile "$open_profile"
  install_case profile-0644 ProfileVerificationFailed '[]' --profile "$profile" --profile-mode 0644
  install_case sshd UnitConfigurationFailed \
    '[{"match": "/usr/bin/systemctl --root=* --no-reload enable sshd.service", "exit": 1}]'
  install_case installer-unit ok \
    '[{"match": "/usr/bin/systemctl --root=* --no-reload disable zox-installer.service", "exit": 1}]'
  check_contains "installer-unit: the failed disable ran" '"disable", "zox-installer.service"' \
    "$(cat /run/testbed/transcript)"
  live_id=$(head -n 1 /etc/machine-id)
  install_case machine-id IdentityVerificationFailed \
    "[{\"match\": \"/usr/bin/head --lines=1 /run/zox/target-*/etc/machine-id\", \"stdout\": \"$live_id\\n\"}]"
  install_case shell AccountVerificationFailed \
    '[{"match": "/usr/bin/chroot /run/zox/target-* /usr/bin/getent passwd ada", "stdout": "ada:x:1000:1000:Zox:/home/ada:/bin/bash\n"}]'
  printf 'MZ second image\n' >/boot/EFI/Zox/second.efi
  install_case two-images AmbiguousSourceUki '[]'
  rm /boot/EFI/Zox/second.efi
  mv /boot/EFI/Zox/zox.efi /run/testbed/zox.efi
  install_case no-image SourceUkiNotFound '[]'
  mv /run/testbed/zox.efi /boot/EFI/Zox/zox.efi

  finish
fi

in_testbed --wrap
