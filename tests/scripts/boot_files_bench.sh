#!/usr/bin/env bash
# The boot files written and verified with the real tools: Debian's bootctl
# (through the bench's shim) and the GRUB stand-in install into an ESP
# stand-in mounted at <root>/boot; the kernel image, loader files, GRUB menu
# and provisioning keys are checked with sha256sum, grub-script-check and
# ssh-keygen; then each way the medium's key file or the ESP can be wrong.
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
tool=$ZOX_BIN/zox-boot-files
[[ -x $tool ]] || skip "zox-boot-files not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  uki=/boot/EFI/Zox/zox.efi
  keys=/boot/provision/authorized_keys
  uki_sha=$(sha256sum "$uki" | cut -c1-64)
  fs_uuid=0FC63DAF-8483-4772-8E79-3D69D8477DE4
  esp_uuid=c12a7328-f81f-11d2-ba4b-00a0c93ec93b
  luks_uuid=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
  identity=(--fs-uuid "$fs_uuid" --esp-partuuid "$esp_uuid" --luks-uuid "$luks_uuid")
  cp "$keys" /run/testbed/medium-keys

  new_root() {  # a fresh installed root with its ESP stand-in mounted at /boot
    root=$(mktemp -d /run/testbed/root.XXXXXX)
    esp=$root/boot
    mkdir -p "$esp" "$root/etc" "$root/usr/lib/systemd/boot/efi"
    cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi "$root/usr/lib/systemd/boot/efi/"
    cp /etc/machine-id "$root/etc/machine-id"
    mount -t tmpfs -o mode=0755 esp "$esp"
  }
  boot_files() {  # boot_files ARGS... -> $out
    out=$("$tool" --root "$root" --esp "$esp" --uki "$uki" "$@" 2>>/run/testbed/boot-files.log) || true
  }
  medium_keys() {  # medium_keys TEXT: the medium's key file holds TEXT
    printf '%s' "$1" >"$keys"
  }
  sha() { sha256sum "$1" | cut -c1-64; }

  # ---- systemd-boot alone, the entry naming an encrypted root ----
  new_root
  boot_files --configure --verify "$uki_sha" "${identity[@]}" --nvidia \
    --console "console=tty0  console=ttyS0,115200n8"
  check "direct: configured and verified" $'configure=ok\nverify=ok' "$out"
  check "direct: systemd-boot is the root's" "$(sha "$root/usr/lib/systemd/boot/efi/systemd-bootx64.efi")" \
    "$(sha "$esp/EFI/systemd/systemd-bootx64.efi")"
  check "direct: the kernel image is the medium's" "$uki_sha" "$(sha "$esp/EFI/Zox/zox.efi")"
  check "direct: nothing left under a .new name" "" "$(find "$esp" -name '*.new')"
  check "direct: the loader entry" "title Zox
uki /EFI/Zox/zox.efi
options root=UUID=$fs_uuid rw rd.systemd.gpt_auto=0 systemd.gpt_auto=0 systemd.unit=graphical.target console=tty0  console=ttyS0,115200n8 log_buf_len=4M quiet logo.nologo vt.global_cursor_default=0 systemd.show_status=error rd.luks.name=$luks_uuid=zox-root nvidia_drm.modeset=1" \
    "$(cat "$esp/loader/entries/zox.conf")"
  check "direct: loader.conf" $'default zox.conf\ntimeout 0\nconsole-mode keep\neditor no' \
    "$(cat "$esp/loader/loader.conf")"
  check "direct: no GRUB" "" "$(ls "$esp/grub" 2>/dev/null || true)"
  cmp -s "$keys" "$esp/provision/authorized_keys" && same=yes || same=no
  check "direct: the key file is copied byte for byte" yes "$same"
  listed=$(ssh-keygen -l -f "$esp/provision/authorized_keys" | awk '{print $2}')
  check "direct: ssh-keygen lists every copied key" "$(ssh-keygen -l -f "$keys" | awk '{print $2}')" "$listed"
  check "direct: two keys listed" 2 "$(grep -c . <<<"$listed")"

  # One changed byte in loader.conf: the verification alone finds it.
  sed -i 's/timeout 0/timeout 1/' "$esp/loader/loader.conf"
  boot_files --verify "$uki_sha" "${identity[@]}" --nvidia --console "console=tty0  console=ttyS0,115200n8"
  check "changed loader.conf" "verify=BootVerificationFailed" "$out"
  # The same files against another expected entry (the gpt-auto form).
  boot_files --configure --verify "$uki_sha" "${identity[@]}" --nvidia --console "console=tty0  console=ttyS0,115200n8"
  check "rewritten after the change" $'configure=ok\nverify=ok' "$out"
  boot_files --verify "$uki_sha" --nvidia --console "console=tty0  console=ttyS0,115200n8"
  check "an entry of another form" "verify=BootVerificationFailed" "$out"
  boot_files --verify "$(printf '%064d' 0)" "${identity[@]}" --nvidia --console "console=tty0  console=ttyS0,115200n8"
  check "another kernel image expected" "verify=UkiVerificationFailed" "$out"

  # ---- GRUB in front of systemd-boot, with the Windows entry ----
  new_root
  boot_files --configure --verify "$uki_sha" --grub --windows 1A2B-3C4D --record-windows 1A2B-3C4D
  check "grub: configured and verified" $'configure=ok\nverify=ok' "$out"
  check "grub: the loader GRUB installed" yes "$([[ -s $esp/EFI/Zox/grubx64.efi ]] && echo yes || echo no)"
  grub-script-check "$esp/grub/grub.cfg" && accepted=yes || accepted=no
  check "grub: grub-script-check accepts grub.cfg" yes "$accepted"
  check_contains "grub: the Windows ESP by its volume id" "--set=windows 1A2B-3C4D" "$(cat "$esp/grub/grub.cfg")"
  check "grub: nothing left under a .new name" "" "$(find "$esp" -name '*.new')"
  boot_files --verify "$uki_sha" --grub
  check "grub: no Windows identity in the retry record" "verify=MissingWindowsIdentity" "$out"
  boot_files --verify "$uki_sha" --grub --record-windows 1A2B-3C4E
  check "grub: another Windows identity recorded" "verify=BootVerificationFailed" "$out"
  new_root
  boot_files --configure --grub
  check "grub: configure without a Windows identity" "configure=MissingWindowsIdentity" "$out"

  # ---- the medium's key file ----
  new_root
  ln -sf /run/testbed/medium-keys "$keys"
  boot_files --configure
  check "symbolic link: refused" "configure=UnsafeProvisioningSource" "$out"
  check "symbolic link: no /provision" no "$([[ -e $esp/provision ]] && echo yes || echo no)"

  new_root
  rm -f "$keys"
  boot_files --configure --verify "$uki_sha"
  check "no key file: configured and verified" $'configure=ok\nverify=ok' "$out"
  check "no key file: no /provision" no "$([[ -e $esp/provision ]] && echo yes || echo no)"

  key=$(head -n 1 /run/testbed/medium-keys)
  key_case() {  # key_case NAME ERROR TEXT
    new_root
    medium_keys "$3"
    boot_files --configure
    check "key file $1" "configure=$2" "$out"
    check "key file $1: no /provision" no "$([[ -e $esp/provision ]] && echo yes || echo no)"
  }
  key_case "only comments" NoKeys $'# no keys yet\n\n   \n'
  key_case "65 keys" TooManyKeys "$(for _ in $(seq 65); do echo "$key"; done)"
  key_case "a long line" LineTooLong "ssh-ed25519 $(head -c 16400 /dev/zero | tr '\0' A)"
  key_case "an unknown type" InvalidKey $'ssh-dss AAAAB3NzaC1kc3M=\n'
  key_case "past 64 KiB" FileTooLarge "$key
#$(head -c 65536 /dev/zero | tr '\0' x)"

  finish
fi

# The medium's files are enough: no loop disk is needed.
in_testbed --no-live
