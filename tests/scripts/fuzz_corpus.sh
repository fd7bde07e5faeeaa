#!/usr/bin/env bash
# A fuzz target's corpus folder is its regression suite: the replay in the
# test build and the bounded fuzzing in scripts/test both fail when the folder
# is missing or empty, rather than passing on nothing.
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
source "$ZOX_SOURCE_DIR/scripts/common.sh"

replay=$ZOX_BUILD_DIR/fuzz/fuzz-replay-key-decoder
[[ -x "$replay" ]] || skip "no replay binary at $replay"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty" "$work/corpus/nested" "$work/logs"
printf 'abc\x1b[A' >"$work/corpus/one"
printf '\x1b[200~x\x1b[201~' >"$work/corpus/nested/two"

# Replay: case name, expected status, arguments.
replay_case() {
  local name=$1 want=$2 rc=0
  shift 2
  "$replay" "$@" >"$work/out" 2>&1 || rc=$?
  check "replay: $name" "$want" "$rc"
}
replay_case "missing folder" 1 "$work/missing"
replay_case "empty folder" 1 "$work/empty"
replay_case "a file, not a folder" 1 "$work/corpus/one"
replay_case "good folder then a missing one" 1 "$work/corpus" "$work/missing"
replay_case "no folder named" 2
replay_case "folder with nested inputs" 0 "$work/corpus"
check "every input replayed" "replayed 2 inputs" "$(cat "$work/out")"
replay_case "the tree's own corpus" 0 "$ZOX_SOURCE_DIR/fuzz/corpus/key_decoder"

# Bounded fuzzing, with a stand-in target that records how it was called and,
# as libFuzzer does, adds a new input to the corpus folder it was given.
cat >"$work/fuzz-stand-in" <<'STANDIN'
#!/usr/bin/env bash
echo "called with $# arguments" >>"${0%/*}/calls"
echo new >"${!#}/found"
STANDIN
chmod +x "$work/fuzz-stand-in"
rc=0
out=$(zox_fuzz_bounded "$work/fuzz-stand-in" "$work/missing" "$work/logs") || rc=$?
check "bounded fuzzing: missing corpus fails" 1 "$rc"
check_contains "bounded fuzzing: missing corpus named" "no corpus at $work/missing" "$out"
rc=0
zox_fuzz_bounded "$work/fuzz-stand-in" "$work/empty" "$work/logs" >/dev/null || rc=$?
check "bounded fuzzing: empty corpus fails" 1 "$rc"
check "bounded fuzzing: target not started without a corpus" "" "$(cat "$work/calls" 2>/dev/null)"
rc=0
out=$(zox_fuzz_bounded "$work/fuzz-stand-in" "$work/corpus" "$work/logs") || rc=$?
check "bounded fuzzing: corpus present" "0 fuzz-stand-in: ok" "$rc $out"
check "bounded fuzzing: target started once" "called with 4 arguments" "$(cat "$work/calls")"
check "bounded fuzzing: new finds stay out of the corpus folder" "nested one" "$(ls "$work/corpus" | tr '\n' ' ' | sed 's/ $//')"

finish
