#!/usr/bin/env bash
# The real zox-installer binary: usage and exit status for bad invocations,
# the runtime directory's safety checks and the single-instance lock, run in
# a private mount namespace with a tmpfs on /run.
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
in_private_run "$@"

installer=$ZOX_BIN/zox-installer
usage='Usage: zox-installer (--media|--demo|--debug)'

for args in "" "--media --demo" "--MEDIA" "--media=1" "-demo" "--debugx"; do
  set +e
  # shellcheck disable=SC2086
  err=$("$installer" $args 2>&1 >/dev/null)
  rc=$?
  set -e
  check "status for '$args'" 1 "$rc"
  check "stderr for '$args'" "$usage"$'\n'"error: InvalidInvocation" "$err"
done
check "no runtime dir after bad invocations" "absent" "$([[ -e /run/zox ]] && echo present || echo absent)"

run_media() {
  set +e
  err=$("$installer" --media 2>&1 >/dev/null)
  rc=$?
  set -e
}

# A directory left behind with group/other bits is refused.
mkdir -m 0755 /run/zox
run_media
check "0755 status" 1 "$rc"
check_contains "0755 error" "error: UnsafeRuntime" "$err"
rmdir /run/zox

# A symbolic link in place of the directory is refused, even to a 0700 one.
mkdir -m 0700 /run/elsewhere
ln -s /run/elsewhere /run/zox
run_media
check "symlink status" 1 "$rc"
check_contains "symlink error" "error: UnsafeRuntime" "$err"
check "nothing created through the link" "" "$(ls -A /run/elsewhere)"
rm /run/zox

# A read-only runtime directory says so by its own name.
mkdir -m 0700 /run/zox
mount -t tmpfs -o ro,mode=0700 tmpfs /run/zox
run_media
check "read-only status" 1 "$rc"
check_contains "read-only error" "error: ReadOnlyFileSystem" "$err"
umount /run/zox
rmdir /run/zox

# Normal start: directory 0700, lock file 0600; the media run starts its log
# after taking the lock (and ends, without a terminal, with a fatal line).
run_media
check "runtime mode" 700 "$(stat -c %a /run/zox)"
check "lock mode" 600 "$(stat -c %a /run/zox/media-task.lock)"
check_contains "media run reached" "INFO lifecycle=start mode=media soundtrack_enabled=true" "$err"

# Another holder of the lock: MediaTaskBusy, and the demo still runs past it.
# The holder execs into sleep, so killing it releases the lock at once.
(exec 8>>/run/zox/media-task.lock && flock -n 8 && exec sleep 5) &
holder=$!
sleep 0.3
run_media
check "busy status" 1 "$rc"
check "busy error" "error: MediaTaskBusy" "$err"
set +e
demo_err=$("$installer" --demo 2>&1 >/dev/null </dev/null)
set -e
check "demo ignores the lock" "" "$(grep -c MediaTaskBusy <<<"$demo_err" | grep -v '^0$' || true)"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

# After the installer exits the lock is free again.
run_media
check_contains "lock free after exit" "INFO lifecycle=start mode=media" "$err"
flock -n /run/zox/media-task.lock true
check "flock after exit" 0 "$?"

finish
