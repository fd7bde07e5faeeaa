# A private tmux server for a script test: sourced after common.sh (and after
# in_private_run). Sets $work (a scratch folder removed at exit) and $sock.
command -v tmux >/dev/null || skip "needs tmux"

work=$(mktemp -d)
sock=$work/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
t() { tmux -S "$sock" "$@"; }

# wait_for_pane TARGET TEXT: waits up to ten seconds for the text to show in
# the pane; on a timeout prints the pane and fails.
wait_for_pane() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ "$(t capture-pane -p -t "$1")" == *"$2"* ]] && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $2"
  t capture-pane -p -t "$1"
  return 1
}

# send_keys TARGET KEY...: one key at a time, a quarter second apart, so a
# lone Esc is not joined to the key after it.
send_keys() {
  local target=$1 key
  shift
  for key in "$@"; do
    t send-keys -t "$target" "$key"
    sleep 0.25
  done
}
