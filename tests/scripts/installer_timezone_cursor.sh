#!/usr/bin/env bash
# The time-zone list of zox-installer --demo in a real terminal (tmux), in the
# wide layout with its side panel and in the narrow one: the ">" marker moves
# with Down and with type-to-find while the details keep the zone chosen so
# far, and Enter takes exactly the marked zone into the summary.
# ctest-timeout: 200
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
command -v tmux >/dev/null || skip "needs tmux"
in_private_run "$@"
source "$ZOX_SOURCE_DIR/tests/lib/tmux.sh"

screen_text() { t capture-pane -p -t "$pane"; }
wait_for() {  # wait_for TEXT
  wait_for_pane "$pane" "$1" || exit 1
}
keys() { send_keys "$pane" "$@"; }
type_text() { t send-keys -t "$pane" -l "$1"; sleep 0.25; }
# The zone the list marks: the row drawn with ">" and a blank before a name.
marked_zone() { screen_text | grep -oE '> [A-Z][A-Za-z_/]+' | head -1 | cut -c3-; }
# The first line naming a zone below the list, narrow layout: the details.
narrow_detail_zone() { screen_text | grep -A1 -E 'UP more|DOWN more' | tail -1 | grep -oE '[A-Z][A-Za-z_]+/[A-Za-z_/]+' | head -1; }

# start_demo COLUMNS ROWS: a fresh demo in its own window, left on the
# time-zone screen (offline, first keymap of the manual list).
start_demo() {
  # The new session starts before the old one goes: killing the server's
  # last session ends the server, and a session asked for meanwhile meets a
  # server on its way out.
  local old=${pane:-}
  demos=$((${demos:-0} + 1))
  pane=tz$demos
  t new-session -d -s "$pane" -x "$1" -y "$2" "$ZOX_BIN/zox-installer --demo; exec sleep 300"
  [[ -z $old ]] || t kill-session -t "$old"
  wait_for "WELCOME TO ZOX"
  keys Down Enter
  wait_for "CHOOSE A NETWORK MODE"
  keys Down Down Enter
  wait_for "KEYBOARD LAYOUT"
  keys Down Enter
  wait_for "Filter:"
  keys Enter
  wait_for "TIMEZONE"
}

# Wide: the side panel keeps the preselected Etc/UTC while the cursor moves.
start_demo 120 40
check "wide: marker starts on the chosen zone" "Etc/UTC" "$(marked_zone)"
keys Down Down
check "wide: Down twice moves the marker" "Africa/Ndjamena" "$(marked_zone)"
check_contains "wide: the panel keeps the chosen zone" "│ Etc/UTC " "$(screen_text)"
type_text "faroe"
wait_for "Find: faroe"
check "wide: type-to-find marks the match" "Atlantic/Faroe" "$(marked_zone)"
keys Down
check "wide: Down after a find" "Europe/Dublin" "$(marked_zone)"
keys Enter
wait_for " HOSTNAME "
keys Enter
wait_for "ADMINISTRATOR USERNAME"
demo_accounts "$pane" ada "user secret" "root secret" || exit 1
keys Enter
wait_for "USE THE WHOLE DISK?"
keys Down Enter
wait_for "ENCRYPT INSTALLED SYSTEM"
keys Enter
wait_for "Lines 1-"
check "the summary holds the marked zone" "1" "$(screen_text | grep -cE 'Timezone +Europe/Dublin')"

# Narrow: the same marker, the details below the list stay on the chosen zone.
start_demo 64 40
check "narrow: no side panel" "0" "$(screen_text | grep -c 'LOCAL TIME' || true)"
check "narrow: marker starts on the chosen zone" "Etc/UTC" "$(marked_zone)"
keys Down Down
check "narrow: Down twice moves the marker" "Africa/Ndjamena" "$(marked_zone)"
check "narrow: the details keep the chosen zone" "Etc/UTC" "$(narrow_detail_zone)"
type_text "faroe"
wait_for "Find: faroe"
check "narrow: type-to-find marks the match" "Atlantic/Faroe" "$(marked_zone)"
keys Enter
wait_for " HOSTNAME "
keys Escape
wait_for "TIMEZONE"
check "narrow: back on the list, the chosen zone is marked" "Atlantic/Faroe" "$(marked_zone)"
check "narrow: and detailed" "Atlantic/Faroe" "$(narrow_detail_zone)"
finish
