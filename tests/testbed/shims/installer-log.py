#!/usr/bin/python3
"""/usr/lib/zox/installer-log stand-in: the medium's log program. The mode
comes from the knob "installer_log" in /run/testbed/knobs.json (the
diagnostics strip the environment): "ok" (default), "fail" (every request
exits 1), "full" (debug-info reports 0 free bytes), "bad-receipt" (the
receipt's size is one too many). Exported ZIPs land in /run/testbed/zoxlogs
with the mode they were handed over with."""

import hashlib
import os
import shutil
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

FREE_BYTES = 1 << 30
STORE = testbed.BED + "/zoxlogs"


def installer_log(argv, stdin):
    mode = testbed.knob("installer_log", "ok")
    args = argv[1:]
    if mode == "fail":
        return 1, "", "installer-log: the ZOXLOGS partition is not available\n"
    if args == ["debug-info"]:
        return 0, f"{0 if mode == 'full' else FREE_BYTES}\n", ""
    if len(args) == 2 and args[0] == "debug-snapshot":
        media = os.path.join(args[1], "installation-media")
        os.makedirs(media, exist_ok=True)
        with open(os.path.join(media, "medium.txt"), "w") as f:
            f.write("Zox live medium snapshot (bench)\n")
        return 0, "", ""
    if len(args) == 2 and args[0] == "debug-export":
        os.makedirs(STORE, exist_ok=True)
        stored = os.path.join(STORE, os.path.basename(args[1]))
        shutil.copyfile(args[1], stored)
        shutil.copymode(args[1], stored)
        with open(stored, "rb") as f:
            data = f.read()
        size = len(data) + (1 if mode == "bad-receipt" else 0)
        return 0, f"{size} {hashlib.sha256(data).hexdigest()}\n", ""
    return 2, "", "installer-log: unknown request\n"


testbed.shim_main(installer_log)
