#!/usr/bin/python3
"""localectl: the real one needs systemd as PID 1. "list-keymaps" prints the
bench's keymap fixture; anything else fails as localectl does here."""

import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def localectl(argv, stdin):
    if len(argv) > 1 and argv[1] == "list-keymaps":
        with open(testbed.BED + "/keymaps.txt") as f:
            return 0, f.read(), ""
    return 1, "", "System has not been booted with systemd as init system (PID 1). Can't operate.\n"


testbed.shim_main(localectl)
