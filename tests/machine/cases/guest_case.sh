# Sourced by every case inside the live guest: the test libraries, the
# secrets the host wrote and the target disk, and what a failing run needs
# to be understood: the installer's log and its last screen go to $out when
# the case ends, and every few seconds while it runs, synced to ZOXLOGS,
# because a case the host stops at its time limit runs no trap. The case
# names its tmux target in $pane and its log (in $work) in $installer_log
# before it sources this. Sets $out, $disk and $block.
export ZOX_BIN=/usr/bin ZOX_SOURCE_DIR=$bench/src
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"
source "$bench/secrets"
out=$bench/out
disk=$(readlink -f /dev/disk/by-id/virtio-ZOX-TARGET)
block=/sys/block/$(basename "$disk")

# Neither may fail (errexit holds here too): before the installer starts
# there is no log or pane yet, and a reporter or trap stopped by that keeps
# nothing.
keep_for_report() {
  cp "$work/$installer_log" "$out/installer.log" 2>/dev/null || true
  t capture-pane -p -S - -E - -t "$pane" >"$out/screen.txt" 2>/dev/null || true
}
(while sleep 10; do keep_for_report; sync -f "$out"; done) >/dev/null 2>&1 &
reporter=$!
# without_file_node: efibootmgr's entry lines with a device path's file
# written bare ("HD(…)/\EFI\…", as efibootmgr 18 over forky's libefivar 39
# writes it) where trixie's wrote "HD(…)/File(\EFI\…)"; both name the
# same file.
without_file_node() { sed 's|)/File(\([^)]*\))|)/\1|'; }
# udev_settled: waits until udev has handled every event so far. udev reads
# a disk again once its table changed or a writer closed it, and holds a
# shared lock on the disk while it does (as systemd's udev does for every
# block device it probes); that lock is udev's, not the run's, so the
# checks of what a run left wait for udev first.
udev_settled() { udevadm settle --timeout=120 || echo "zox-machine: udev did not settle in 120 s"; }
# A case that keeps more defines case_evidence.
trap 'kill $reporter 2>/dev/null || true; keep_for_report; ! declare -F case_evidence >/dev/null || case_evidence
  t kill-server; rm -rf "$work"' EXIT
