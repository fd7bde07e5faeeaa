# A private tmux server for a script test: sourced after common.sh (and after
# in_private_run). Sets $work (a scratch folder removed at exit) and $sock.
command -v tmux >/dev/null || skip "needs tmux"

work=$(mktemp -d)
sock=$work/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
t() { tmux -S "$sock" "$@"; }

# wait_for_pane TARGET TEXT: waits for the text to show in the pane; on a
# timeout prints the pane and fails. The bound is only there to end a run
# that went wrong: a machine at a load of 50 can take many seconds to start
# a program and draw its first screen.
wait_for_pane() {
  local deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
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

# demo_accounts TARGET NAME USER_PASSWORD ROOT_PASSWORD: on the installer's
# administrator name screen, enters the name and both passwords, each after
# its screen shows, and waits for the disk screen.
demo_accounts() {
  local target=$1 name=$2 user_password=$3 root_password=$4
  enter_on() {  # enter_on TEXT: types the text and Enter
    t send-keys -t "$target" -l "$1"
    sleep 0.25
    send_keys "$target" Enter
  }
  enter_on "$name"
  wait_for_pane "$target" "ADMINISTRATOR PASSWORD" || return 1
  enter_on "$user_password"
  wait_for_pane "$target" "SEPARATE ROOT PASSWORD" || return 1
  enter_on "$root_password"
  wait_for_pane "$target" "SELECT INSTALLATION SCOPE"
}
