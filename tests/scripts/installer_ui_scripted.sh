#!/usr/bin/env bash
# The installer's screens in a real terminal (tmux) over a scripted backend,
# for the states the demonstration never reaches: discovery still running,
# a failed installation, a failed boot setup with a retry on offer, and a
# backend worker that cannot start. Each run ends with the action the last
# key asked for.
# ctest-timeout: 120
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
in_private_run "$@"
source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"

# start MODE [ARG]: the screens over the scripted backend, at welcome, then
# on to "Install Zox".
start() {
  t new-session -d -s "$1" -x 120 -y 40 \
    "$ZOX_BIN/zox-ui-scripted $1 ${2:-} 2>&1; echo status=\$?; exec sleep 120"
  wait_for_pane "$1" "WELCOME TO ZOX"
  send_keys "$1" Down Enter
}


# shows MODE TEXT...: every text is on the screen now.
shows() {
  local session=$1 screen text
  shift
  wait_for_pane "$session" "$1"
  screen=$(t capture-pane -p -t "$session")
  for text in "$@"; do check_contains "$session shows" "$text" "$screen"; done
}

# ends MODE ACTION: the run ended with the action and status 0.
ends() {
  wait_for_pane "$1" "status="
  local screen
  screen=$(t capture-pane -p -t "$1")
  check_contains "$1: action" "action=$2" "$screen"
  check_contains "$1: status" "status=0" "$screen"
  check "$1: alternate screen off" 0 "$(t display -p -t "$1" '#{alternate_on}')"
}

# Discovery runs until the script lets it finish: the loading screen stays
# while it runs, however long the machine takes to draw it, and then gives
# way to the network choice.
start loading "$work/discovered"
shows loading " DISCOVERING SYSTEM " "Discovering disks, networks, and system settings..." \
  "Esc or Ctrl-C opens the live Zox terminal."
touch "$work/discovered"
shows loading "CHOOSE A NETWORK MODE"
send_keys loading Escape Escape
ends loading enter_live_system

# The first poll on the network screen reports the installation failed.
start failure
shows failure " INSTALLATION FAILED " "Installation could not continue." \
  "Review your settings or check ZOXLOGS on this USB." "Return to Disk Selection" "ENTER RETURN TO REVIEW"
send_keys failure Enter
shows failure "SELECT INSTALLATION SCOPE"
send_keys failure C-c
ends failure enter_live_system

start retry
shows retry " INSTALLATION FAILED " "Root installed; boot setup is incomplete." \
  "Boot files verified; firmware registration incomplete." "Do not reinstall or remove the USB yet." \
  "Open live system" "Retry only Zox boot setup" "No repartitioning, root copy or account replay."
send_keys retry Enter
ends retry enter_live_system

start worker-fails
shows worker-fails " INSTALLATION FAILED " "System discovery could not continue." \
  "Open the live system and check ZOXLOGS on this USB." "Return to USB Menu" "ENTER USB MENU"
send_keys worker-fails Enter
shows worker-fails "WELCOME TO ZOX"
send_keys worker-fails Escape
ends worker-fails enter_live_system

finish
