#!/usr/bin/env bash
# The firmware boot entry and order, registered against the bench's firmware
# simulator with routes from a real GPT loop disk: a fresh entry, the reuse
# of an existing one, the same-label warnings, both order choices, an entry
# that appeared since the review, a retry after the order, the removal of
# stale, duplicate and fallback entries, and a firmware that changes on its
# own, refuses writes or fails a delete.
# ctest-labels: testbed
# ctest-timeout: 600
source "$(dirname "${BASH_SOURCE[0]}")/../lib/common.sh"
testbed=$ZOX_SOURCE_DIR/tests/testbed
register=$ZOX_BIN/zox-firmware-register
[[ -x $register ]] || skip "zox-firmware-register not built"

if [[ -n ${ZOX_TESTBED_HOST:-} ]]; then
  mkdir -p -m 0700 /run/zox
  layout=$(mktemp)
  printf 'label: gpt\n,100MiB,U\n,,L\n' >"$layout"
  disk=$("$testbed/mkdisk" --size 1G "script:$layout")
  rm -f "$layout"

  # The ESP row as the review reads it: entry 0, its start and size from
  # sfdisk, its PARTUUID from blkid.
  uuid=$(blkid -p -s PART_ENTRY_UUID -o value "${disk}p1")
  read -r start size < <(sfdisk --json "$disk" | python3 -c '
import json, sys
p = json.load(sys.stdin)["partitiontable"]["partitions"][0]
print(p["start"], p["size"])')
  esp_hd=$(printf 'HD(1,GPT,%s,0x%x,0x%x)' "${uuid,,}" "$start" "$size")
  sd_boot='\EFI\systemd\systemd-bootx64.efi'
  own_line() { printf 'Boot%s* Zox\t%s/File(%s)' "$1" "$esp_hd" "$sd_boot"; }

  # fw_write JSON: the simulator's state. @ESP@ is the own ESP's HD route,
  # @SD@, @FB@ and @WIN@ the systemd-boot, fallback and Windows loaders.
  fw_write() {
    python3 - "$1" "$esp_hd" >/run/testbed/firmware.json <<'PY'
import json, sys
text = sys.argv[1]
for mark, value in (("@ESP@", sys.argv[2]), ("@SD@", r"\EFI\systemd\systemd-bootx64.efi"),
                    ("@FB@", r"\EFI\BOOT\BOOTX64.EFI"), ("@WIN@", r"\EFI\Microsoft\Boot\bootmgfw.efi")):
    text = text.replace(mark, json.dumps(value)[1:-1])
json.dump(json.loads(text), sys.stdout)
PY
    echo '[]' >/run/testbed/faults.json
    : >/run/testbed/transcript
  }
  windows='{"number": 0, "label": "Windows Boot Manager",
            "path": "HD(1,GPT,6d1a5c2e-8f0b-4a51-9c3e-2b7d4e9f1a60,0x800,0x32000)/File(@WIN@)"}'
  usb='{"number": 1, "label": "UEFI: Zox live", "path": "PciRoot(0x0)/Pci(0x14,0x0)/USB(16,0)"}'
  plain_state() {  # plain_state [FAULTS]
    local faults=${1:-'{}'}
    fw_write '{"boot_current": 1, "timeout": 1, "boot_order": [0, 1], "entries": ['"$windows, $usb"'],
               "faults": '"$faults"'}'
  }

  reg() {  # reg NAME [ARGS...] -> $out, $log
    local name=$1
    shift
    out=$("$register" --disk "$disk" --esp-entry 0 --esp-start "$start" --esp-size "$size" \
      --esp-partuuid "$uuid" "$@" 2>/run/testbed/$name.log) || true
    log=$(cat /run/testbed/$name.log)
  }
  order() { efibootmgr | sed -n 's/^BootOrder: //p'; }
  changes() {  # the changing efibootmgr commands of the transcript, one line each
    python3 -c '
import json
for line in open("/run/testbed/transcript"):
    argv = json.loads(line)["argv"]
    if argv[0].endswith("/efibootmgr") and len(argv) > 1:
        print(" ".join(argv[1:]))'
  }

  # ---- a fresh entry in front of the selected Windows route ----
  plain_state
  reg fresh --selected 0000
  check "fresh: registered" "result=ok boot_number=0002 entry_ready=1 order_ready=1" "$(echo $out)"
  check "fresh: the create and the order commands" \
    "--create-only --bootnum 0002 --disk $disk --part 1 --loader $sd_boot --label Zox
--bootorder 0002,0000,0001" "$(changes)"
  check "fresh: the entry efibootmgr lists" "$(own_line 0002)" "$(efibootmgr | grep '^Boot0002')"
  check "fresh: the order" "0002,0000,0001" "$(order)"
  check_contains "fresh: the order plan" \
    "INFO firmware=order_plan loader=$sd_boot choice=zox_first selected_routes=1 wanted=0002,0000,0001" "$log"
  check "fresh: no warning or error" "" "$(grep -E ' (WARN|ERROR) ' <<<"$log" | grep firmware= || true)"

  # ---- an existing entry of the own route is reused ----
  fw_write '{"boot_current": 1, "boot_order": [0, 1, 7], "entries": ['"$windows, $usb"',
             {"number": 7, "label": "Old Zox install", "path": "@ESP@/File(@SD@)"}]}'
  reg reuse --selected 0000
  check "reuse: registered as 0007" "result=ok boot_number=0007 entry_ready=1 order_ready=1" "$(echo $out)"
  check_contains "reuse: logged" "INFO firmware=own_entry_reused id=0007" "$log"
  check_contains "reuse: the label is cosmetic" \
    "WARN firmware=own_entry_cosmetic phase=after_order detail=label" "$log"
  check "reuse: only the order changed" "--bootorder 0007,0000,0001" "$(changes)"

  # ---- two entries already labelled Zox: exactly their warnings pass ----
  two_zox() {
    fw_write '{"boot_current": 1, "boot_order": [0, 1], "entries": ['"$windows, $usb"',
               {"number": 3, "label": "Zox", "path": "PciRoot(0x0)/Pci(0x1,0x0)"},
               {"number": 5, "label": "Zox", "path": "PciRoot(0x0)/Pci(0x2,0x0)"}]}'
  }
  two_zox
  reg same-label
  check "same label: registered" "result=ok boot_number=0002" "$(echo $out | cut -d' ' -f1,2)"
  check "same label: the order puts Zox last without selected routes" "0000,0001,0002" "$(order)"
  two_zox
  echo '[{"match": "/usr/bin/efibootmgr --create-only *",
          "append_stderr": "efibootmgr: ** Warning ** : Boot0009 has same label Zox\n"}]' >/run/testbed/faults.json
  reg same-label-extra
  check "same label, one warning more: refused" "error=FirmwareRegistrationIncomplete" "$(head -1 <<<"$out")"

  # ---- both order choices, and an entry that appeared since the review ----
  ordered() {
    fw_write '{"boot_current": 1, "boot_order": [3, 1, 0], "entries": ['"$windows, $usb"',
               {"number": 2, "label": "Linux", "path": "PciRoot(0x0)/Pci(0x3,0x0)"},
               {"number": 3, "label": "Network", "path": "PciRoot(0x0)/Pci(0x4,0x0)"}]}'
  }
  ordered
  reg zox-first --selected 0001,0000
  check "zox_first: own entry before the selected routes" "0003,0004,0001,0000" "$(order)"
  ordered
  reg keep --selected 0001,0000 --keep-existing
  check "keep_existing: own entry after the selected routes" "0003,0001,0000,0004" "$(order)"
  check_contains "keep_existing: the plan" \
    "firmware=order_plan loader=$sd_boot choice=keep_existing selected_routes=2 wanted=0003,0001,0000,0004" "$log"
  ordered
  efibootmgr >/run/testbed/review.txt
  python3 - <<'PY'
import json
state = json.load(open("/run/testbed/firmware.json"))
state["entries"].append({"number": 9, "label": "New", "path": "PciRoot(0x0)/Pci(0x9,0x0)"})
state["boot_order"].append(9)
json.dump(state, open("/run/testbed/firmware.json", "w"))
PY
  reg late --review /run/testbed/review.txt --selected 0001,0000
  check "0009 since the review: kept last" "0003,0004,0001,0000,0009" "$(order)"
  check "0009 since the review: registered" "result=ok" "$(head -1 <<<"$out")"

  # ---- a retry after the order only cleans up, and succeeds when that fails ----
  plain_state
  reg retry --order-ready --boot-number 0004
  check "retry: succeeds" "result=ok" "$(head -1 <<<"$out")"
  check_contains "retry: the clean-up failure is a warning" "WARN firmware=cleanup_skipped cause=OwnEntryMissing" "$log"
  check "retry: nothing changed" "" "$(changes)"

  # ---- stale, duplicate and fallback entries go, each confirmed ----
  with_leftovers() {
    fw_write '{"boot_current": 1, "boot_order": [4, 0, 1, 5, 6], "entries": ['"$windows, $usb"',
               {"number": 4, "label": "Zox", "path": "@ESP@/File(@SD@)"},
               {"number": 5, "label": "Zox (earlier)",
                "path": "HD(2,GPT,0e5f0000-0000-4000-8000-000000000002,0x32800,0x100000)/File(@SD@)"},
               {"number": 6, "label": "Zox copy", "path": "@ESP@/File(@SD@)"},
               {"number": 8, "label": "UEFI OS", "path": "@ESP@/File(@FB@)"}]}'
  }
  with_leftovers
  reg removals --boot-number 0004 --stale 0005 --selected 0000
  check "removals: registered" "result=ok boot_number=0004 entry_ready=1 order_ready=1" "$(echo $out)"
  check "removals: one delete each, nothing else" \
    "--bootnum 0005 --delete-bootnum
--bootnum 0006 --delete-bootnum
--bootnum 0008 --delete-bootnum" "$(changes)"
  for removed in "0005 reason=removed_target" "0006 reason=duplicate" "0008 reason=fallback"; do
    check_contains "removals: $removed" "INFO firmware=entry_removed id=$removed" "$log"
  done
  check "removals: the order without them" "0004,0000,0001" "$(order)"
  check "removals: the entries left" "Boot0000 Boot0001 Boot0004" "$(efibootmgr | grep -o '^Boot[0-9A-F]\{4\}' | xargs)"

  # ---- a delete that fails and changes nothing stops the clean-up only ----
  with_leftovers
  echo '[{"match": "/usr/bin/efibootmgr --bootnum 0005 --delete-bootnum", "exit": 5,
          "stderr": "Could not delete Boot0005: Input/output error\n"}]' >/run/testbed/faults.json
  reg delete-fails --boot-number 0004 --stale 0005 --selected 0000
  check "failing delete: registered" "result=ok boot_number=0004 entry_ready=1 order_ready=1" "$(echo $out)"
  check_contains "failing delete: a warning" "WARN firmware=cleanup_skipped cause=FirmwareDeleteFailed" "$log"
  check "failing delete: every entry still there" "Boot0000 Boot0001 Boot0004 Boot0005 Boot0006 Boot0008" \
    "$(efibootmgr | grep -o '^Boot[0-9A-F]\{4\}' | xargs)"

  # ---- a delete that complains but did its work is confirmed by the read ----
  with_leftovers
  echo '[{"match": "/usr/bin/efibootmgr --bootnum 0006 --delete-bootnum",
          "append_stderr": "efibootmgr: warning\n"}]' >/run/testbed/faults.json
  reg delete-complains --boot-number 0004 --stale 0005 --selected 0000
  check_contains "unclean delete: a warning" "WARN firmware=delete_command_unconfirmed id=0006" "$log"
  check_contains "unclean delete: still removed" "INFO firmware=entry_removed id=0006 reason=duplicate" "$log"
  check "unclean delete: the order" "0004,0000,0001" "$(order)"

  # ---- the firmware changing on its own ----
  plain_state '{"after_change": {"boot_next": 2}}'
  reg boot-next --selected 0000
  check "BootNext after the create: refused" "error=FirmwareChanged" "$(head -1 <<<"$out")"
  check_contains "BootNext after the create: logged" \
    "ERROR firmware=preservation_failed phase=after_create cause=next" "$log"
  plain_state
  efibootmgr >/run/testbed/review.txt
  efibootmgr --timeout 5 >/dev/null
  reg timeout-moved --review /run/testbed/review.txt --selected 0000
  check "timeout changed since the review: refused" "error=FirmwareChanged" "$(head -1 <<<"$out")"
  check_contains "timeout changed since the review: logged" \
    "ERROR firmware=preservation_failed phase=before_create cause=timeout" "$log"
  check "timeout changed since the review: nothing created" "--timeout 5" "$(changes)"

  # ---- read-only variables ----
  plain_state '{"read_only": true}'
  reg read-only --selected 0000
  check "read-only variables: refused" "error=FirmwareRegistrationIncomplete" "$(head -1 <<<"$out")"
  check "read-only variables: the order unchanged" "0000,0001" "$(order)"

  finish
fi

in_testbed
