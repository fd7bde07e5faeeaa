#!/usr/bin/env bash
# scripts/test runs a failing test once more and names each test that passed
# only on that second run on its "flaky:" line; a test that fails twice still
# fails the run and is not called flaky. Driven over a small ctest project.
source "$ZOX_SOURCE_DIR/tests/lib/common.sh"
source "$ZOX_SOURCE_DIR/scripts/common.sh"
command -v cmake >/dev/null || skip "needs cmake"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(flaky_fixture NONE)
enable_testing()
add_test(NAME steady COMMAND true)
# Fails on its first run only: the first run leaves a mark.
add_test(NAME second_time_lucky
         COMMAND sh -c "test -e \"$1\" && exit 0; touch \"$1\"; echo first run fails; exit 1" sh
                 ${CMAKE_BINARY_DIR}/ran-once)
add_test(NAME always_broken COMMAND false)
add_test(NAME also_second_time COMMAND sh -c "test -e \"$1\" && exit 0; touch \"$1\"; exit 1" sh
                 ${CMAKE_BINARY_DIR}/also-ran-once)
PROJECT
cmake -S "$work/project" -B "$work/build" >/dev/null

rc=0
out=$(ZOX_JOBS=2 zox_ctest "$work/build" "$work/log") || rc=$?
check "a test failing twice fails the run" true "$([[ $rc -ne 0 ]] && echo true || echo false)"
check "flaky line names each test passing on its retry" "flaky: also_second_time second_time_lucky" "$out"
check_contains "the log keeps the first failure" "first run fails" "$(cat "$work/log")"

# Without a retried test there is no flaky line.
rm -f "$work/build/ran-once" "$work/build/also-ran-once"
rc=0
out=$(ZOX_JOBS=2 zox_ctest "$work/build" "$work/log" -R steady) || rc=$?
check "all passing first time" "0 " "$rc $out"

finish
