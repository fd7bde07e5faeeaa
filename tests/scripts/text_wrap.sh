#!/usr/bin/env bash
# Wrapping and drawing through the text probe. Char wrapping of printable
# ASCII (no TABs, backspaces or CRs, which fold treats specially) must cut
# exactly where fold -w does; word wrapping and drawing by table.
# ctest-labels: sanitizers
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
probe=$ZOX_BIN/zox-text-probe

sample=$(mktemp)
trap 'rm -f "$sample"' EXIT
{
  echo "The quick brown fox jumps over the lazy dog."
  echo
  echo "   indented line with  double  spaces and punctuation: a-b, c/d (e) [f] {g}!"
  echo "x"
  printf '%s' "$(seq -s '' 0 9 | tr -d '\n')"
  for i in $(seq 1 60); do printf '%s' "w$((i * 7919 % 1000)) "; done
  echo
  # Every printable ASCII character, in one line and then one per line.
  line=""
  for code in $(seq 32 126); do line+=$(printf "\\x$(printf %x "$code")"); done
  echo "$line"
  echo "$line" | fold -w 1
  echo "trailing spaces   "
} >"$sample"

for width in 1 2 3 4 5 7 10 13 17 40 80 200; do
  want=$(fold -w "$width" <"$sample" | sed 's/.*/|&|/')
  got=$("$probe" wrap --mode char --width "$width" <"$sample")
  check "char wrap = fold -w $width" "$want" "$got"
done

# word TEXT WIDTH WANT...: virtual lines of word wrapping
word() {
  local text=$1 width=$2
  shift 2
  check "word wrap '$text' at $width" "$(printf '|%s|\n' "$@")" \
    "$(printf '%s' "$text" | "$probe" wrap --mode word --width "$width")"
}
word "hello world foo bar" 10 "hello " "world foo " "bar"
word "aaaa bbbb" 5 "aaaa " "bbbb"
word "aaaa   bbbb" 4 "aaaa" "bbbb"
word "      x" 4 "    " "  x"
word "abcdefghijklmnop" 5 "abcde" "fghij" "klmno" "p"
word "foo-bar-baz qux" 5 "foo-" "bar-" "baz " "qux"
word "漢字かなabc" 5 "漢字" "かな" "abc"

check "no wrap" "$(printf '|%s|\n' "hello world" "")" \
  "$(printf 'hello world\n\n' | "$probe" wrap --mode none --width 3)"

# draw: the cell grid as text, rows of the given width
check "draw CJK scrolled by one column" "$(printf '%s\n' "字か  " "      ")" \
  "$(printf '漢字かな' | "$probe" draw --width 6 --height 2 --scroll-x 1)"
check "draw word-wrapped paragraph" "$(printf '%s\n' "hello " "world " "foo   ")" \
  "$(printf 'hello world foo bar' | "$probe" draw --width 6 --height 3 --mode word)"
check "draw drops ESC" "$(printf '%s\n' "a[31mb ")" \
  "$(printf 'a\033[31mb' | "$probe" draw --width 7 --height 1)"

finish
