#!/usr/bin/env bash
# Terminal capability detection from a table of environments, through the
# real probe started with nothing but the listed variables.
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
probe=$ZOX_BIN/zox-render-probe

# caps ENV... : the probe's key=value lines on one line
caps() { env -i "$@" "$probe" --print-caps | tr '\n' ' '; }

row() {
  local name=$1 want=$2
  shift 2
  check_contains "$name" "$want" "$(caps "$@")"
}

row "empty env" "rgb=false ansi256=false width_method=1 explicit_width=false hyperlinks=false reposition_after_cluster=false multiplexer=0"
row "xterm-256color" "rgb=false ansi256=true" TERM=xterm-256color
row "truecolor" "rgb=true ansi256=true" COLORTERM=truecolor
row "TrueColor is not truecolor" "rgb=false" COLORTERM=TrueColor
row "ghostty 1.4.0" "width_method=3" TERM_PROGRAM=ghostty TERM_PROGRAM_VERSION=1.4.0
row "ghostty 1.3.0-dev" "width_method=1" TERM_PROGRAM=ghostty TERM_PROGRAM_VERSION=1.3.0-dev
row "ghostty in tmux" "width_method=0 explicit_width=false hyperlinks=false reposition_after_cluster=true multiplexer=1" \
  TERM_PROGRAM=ghostty TERM_PROGRAM_VERSION=1.4.0 TMUX=/tmp/t,1,0
row "ghostty in zellij" "width_method=1" TERM_PROGRAM=ghostty TERM_PROGRAM_VERSION=1.4.0 ZELLIJ=0
row "screen by TERM" "ansi256=true width_method=0 explicit_width=false hyperlinks=false reposition_after_cluster=true multiplexer=3" \
  TERM=screen.xterm-256color
row "kitty links" "hyperlinks=true" TERM=xterm-kitty
row "forced nozwj wins" "width_method=2" ZOXTUI_FORCE_UNICODE=1 ZOXTUI_FORCE_NOZWJ=1
row "forced explicit width" "explicit_width=true" ZOXTUI_FORCE_EXPLICIT_WIDTH=1
row "explicit width TRUE ignored" "explicit_width=false" ZOXTUI_FORCE_EXPLICIT_WIDTH=TRUE
row "windows terminal in WSL" "rgb=true ansi256=true width_method=1 explicit_width=false hyperlinks=true" \
  TERM=xterm-256color WT_SESSION=1 WSL_DISTRO_NAME=Debian
row "alacritty by socket" "reposition_after_cluster=true multiplexer=0 terminal_name=Alacritty" ALACRITTY_SOCKET=/tmp/a

finish
