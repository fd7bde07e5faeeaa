#!/usr/bin/env bash
# A private message bus for one test. Sourced, it offers start_private_bus,
# which starts a dbus-daemon of its own (own socket directory, allow-all
# policy, no service directories), exports DBUS_SESSION_BUS_ADDRESS and stops
# that daemon by its pid when the shell exits; "start_private_bus system"
# starts a bus of type system that any user may join and exports
# DBUS_SYSTEM_BUS_ADDRESS instead. track_pid adds a process that is killed and
# reaped before the bus goes. Run as a program,
# "private_bus.sh [--system] -- command args..." runs the command on a fresh bus.
# Never point a test at a bus it did not start.

zox_bus_dir=""
zox_bus_pid=""
zox_tracked_pids=()

track_pid() { zox_tracked_pids+=("$1"); }

stop_private_bus() {
  local pid
  for pid in "${zox_tracked_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  zox_tracked_pids=()
  if [[ -n "$zox_bus_pid" ]]; then
    kill "$zox_bus_pid" 2>/dev/null || true
    wait "$zox_bus_pid" 2>/dev/null || true
    zox_bus_pid=""
  fi
  if [[ -n "$zox_bus_dir" ]]; then
    rm -rf "$zox_bus_dir"
    zox_bus_dir=""
  fi
}

start_private_bus() {
  local here conf variable=DBUS_SESSION_BUS_ADDRESS
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  conf=$here/private-bus.conf
  if [[ "${1:-}" == system ]]; then
    conf=$here/private-system-bus.conf
    variable=DBUS_SYSTEM_BUS_ADDRESS
  fi
  zox_bus_dir=$(mktemp -d "${TMPDIR:-/tmp}/zox-bus.XXXXXX")
  trap stop_private_bus EXIT
  # No --fork: the daemon stays our child, so it can be reaped after the kill.
  dbus-daemon --config-file="$conf" --address="unix:dir=$zox_bus_dir" --nofork \
    --print-address=3 3>"$zox_bus_dir/address" 2>"$zox_bus_dir/daemon.log" &
  zox_bus_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    if [[ -s "$zox_bus_dir/address" ]]; then
      export "$variable=$(head -n 1 "$zox_bus_dir/address")"
      return 0
    fi
    if ! kill -0 "$zox_bus_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "private bus did not start:" >&2
  cat "$zox_bus_dir/daemon.log" >&2
  return 1
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  kind=session
  [[ "${1:-}" == "--system" ]] && kind=system && shift
  [[ "${1:-}" == "--" ]] && shift
  if (($# == 0)); then
    echo "usage: private_bus.sh [--system] -- command [args...]" >&2
    exit 2
  fi
  start_private_bus "$kind" || exit 1
  "$@"
  status=$?
  stop_private_bus
  exit "$status"
fi
