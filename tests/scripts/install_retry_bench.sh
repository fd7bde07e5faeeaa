#!/usr/bin/env bash
# The retry of a failed boot setup with the real tools on loop disks. One
# installation per target leaves a record (the firmware variables were
# read-only), and the same process then retries it as the failure screen
# would: refused while the cause lasts, when the live kernel image changed,
# without or with a wrong passphrase; successful once the variables are
# writable, or ended for good when the boot files fail their proof after the
# root was mounted. Nothing may stay mounted, mapped or in /run/zox.
# ctest-labels: testbed
# ctest-timeout: 1200
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
prepare=$ZOX_BIN/zox-prepare-target
[[ -x $prepare ]] || skip "zox-prepare-target not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  source "$ZOX_SOURCE_DIR/tests/lib/install_bench.sh"
  efivars=/sys/firmware/efi/efivars
  uki=/boot/EFI/Zox/zox.efi
  cp "$uki" /run/testbed/zox.efi.saved
  cp "$testbed/fixtures/firmware.json" /run/testbed/firmware.json

  transcript_has() {  # transcript_has PROGRAM: "yes" when the program ran
    grep -qF "\"$1\"" /run/testbed/transcript && echo yes || echo no
  }
  # start NAME DISK: the installation in the background as a coprocess whose
  # standard input asks for the retries; reads up to its retry status.
  start() {
    local name=$1 disk=$2
    local boot=($(esp_row "$disk"))
    : >/run/testbed/transcript
    coproc tool { "$prepare" --target "${disk}p2" --esp "${disk}p1" --raw-copy --source "$live" \
      --source-bytes "$source_bytes" --capacity "$(blockdev --getsize64 "${disk}p2")" --volume-id 1A2B3C4D \
      "${boot[@]}" --user ada --install --retries 2>"/run/testbed/$name.log"; }
    reply
  }
  # reply: the tool's lines up to its next retry status, in $out.
  reply() {
    out=""
    local line
    while IFS= read -r -t 1500 -u "${tool[0]}" line; do
      out+=$line$'\n'
      [[ $line == retry_status=* ]] && return 0
    done
    echo "the tool ended early: $out"
    return 1
  }
  ask() {  # ask REQUEST: one retry
    : >/run/testbed/transcript
    echo "$1" >&"${tool[1]}"
    reply
  }
  stop() {
    local pid=$tool_PID input=${tool[1]}
    eval "exec $input>&-"
    wait "$pid" || true
  }
  value() { sed -n "s/^$1=//p" <<<"$out"; }

  # ---- a plain target: the firmware refused the entry ----
  mount -o remount,ro "$efivars"
  disk=$("$testbed/mkdisk" --size 1G "script:$layout")
  start plain "$disk"
  check "plain: the run's error" FirmwareIncomplete "$(value install)"
  check "plain: boot files ready, retry possible, no passphrase" "1 1 0" "$(value retry_status)"
  check_contains "plain: the incomplete boot setup" \
    "boot_setup=incomplete files_ready=true cause=FirmwareRegistrationIncomplete" "$(cat /run/testbed/plain.log)"
  clean_after plain

  ask retry
  check "still read-only: refused" CauseNotCorrected "$(value retry)"
  check "still read-only: the record stays" "1 1 0" "$(value retry_status)"
  check "still read-only: nothing mounted" no "$(transcript_has /usr/bin/mount)"

  mount -o remount,rw "$efivars"
  printf 'changed' >>"$uki"
  ask retry
  check "changed image: refused" SourceChanged "$(value retry)"
  check "changed image: the record stays" "1 1 0" "$(value retry_status)"
  check "changed image: nothing mounted" no "$(transcript_has /usr/bin/mount)"
  cp /run/testbed/zox.efi.saved "$uki"

  ask retry
  check "writable: the retry succeeds" ok "$(value retry)"
  check "writable: no record left" "0 0 0" "$(value retry_status)"
  check "writable: the installed root was mounted" yes "$(transcript_has /usr/bin/mount)"
  check "writable: the ready boot files are not written again" no "$(transcript_has /usr/bin/bootctl)"
  check_contains "writable: the final clean-up reports" "progress=boot done
progress=sync_target begun" "$out"
  check_contains "writable: the own entry" "Boot0002* Zox" "$(efibootmgr)"
  check "writable: the own entry follows the order" "0000,0001,0002" "$(efibootmgr | sed -n 's/^BootOrder: //p')"
  clean_after writable
  stop

  # ---- an encrypted target ----
  mount -o remount,ro "$efivars"
  disk=$("$testbed/mkdisk" --size 1G "script:$layout")
  passphrase="retry bench passphrase"
  ZOX_PASSPHRASE=$passphrase start encrypted "$disk"
  check "encrypted: the run's error" FirmwareIncomplete "$(value install)"
  check "encrypted: a passphrase is required" "1 1 1" "$(value retry_status)"
  clean_after encrypted
  mount -o remount,rw "$efivars"

  ask retry
  check "no passphrase: refused" InvalidRequest "$(value retry)"
  check "no passphrase: the record stays" "1 1 1" "$(value retry_status)"
  # Only the firmware variables are looked at first, then the request is refused.
  check "no passphrase: the variables were looked at" '{"argv": ["/usr/bin/test", "-w", "'"$efivars"'"], "stdin": 0}' \
    "$(head -n 1 /run/testbed/transcript)"
  check "no passphrase: no directory made" no "$(transcript_has /usr/bin/mkdir)"
  check "no passphrase: nothing opened" no "$(transcript_has /usr/bin/cryptsetup)"

  ask "retry-passphrase not the passphrase"
  check "wrong passphrase: refused" RetryUnlockFailed "$(value retry)"
  check "wrong passphrase: the record stays" "1 1 1" "$(value retry_status)"
  check "wrong passphrase: nothing mounted" no "$(transcript_has /usr/bin/mount)"
  check "wrong passphrase: not in any argv" "" "$(grep -F 'not the passphrase' /run/testbed/transcript || true)"
  clean_after wrong-passphrase

  echo "[{\"match\": \"/usr/bin/sha256sum --binary /run/zox/target-*/boot/EFI/Zox/zox.efi\",
          \"stdout\": \"$(printf '0%.0s' {1..64})  x\\n\"}]" >/run/testbed/faults.json
  ask "retry-passphrase $passphrase"
  echo '[]' >/run/testbed/faults.json
  check "unproven boot files: the proof's error" UkiVerificationFailed "$(value retry)"
  check "unproven boot files: no further retry" "1 0 1" "$(value retry_status)"
  check "unproven boot files: the root was mounted" yes "$(transcript_has /usr/bin/mount)"
  clean_after unproven
  stop

  finish
fi

in_testbed --wrap
