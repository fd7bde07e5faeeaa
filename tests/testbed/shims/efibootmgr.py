#!/usr/bin/python3
"""efibootmgr over a simulated firmware.

This machine has no EFI variables, so Debian's efibootmgr cannot run. The
firmware's state lives in /run/testbed/firmware.json:

  {"boot_current": 1, "boot_next": null, "timeout": 1,
   "boot_order": [0, 1],          # a list (maybe empty) or null when unset
   "entries": [{"number": 0, "active": true, "label": "...",
                "path": "HD(...)/File(...)", "data": "optional text"}],
   "empty_order": "blank",        # an empty order prints "BootOrder: " or,
                                  # with "omit", no order line at all
   "faults": {"exit": 5, "stderr": "text", "no_change": true,
              "after_change": {"boot_next": 3}, "read_only": true}}

Output follows the newer efibootmgr: "BootCurrent: ", "BootNext: ",
"Timeout: N seconds", "BootOrder: ..." or the no-order sentence, then
"Boot%04X%c label<TAB>device path" lines. The BootOrder variable's file in
efivars is kept in step with the order. The "faults" apply to commands that
change something: an exit status, extra error text, a command that changes
nothing, a change of its own after the command, read-only variables."""

import json
import os
import sys

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402

OPTIONS_WITH_VALUE = {
    "-b": "bootnum", "--bootnum": "bootnum",
    "-d": "disk", "--disk": "disk",
    "-p": "part", "--part": "part",
    "-l": "loader", "--loader": "loader",
    "-L": "label", "--label": "label",
    "-o": "bootorder", "--bootorder": "bootorder",
    "-n": "bootnext", "--bootnext": "bootnext",
    "-t": "timeout", "--timeout": "timeout",
}
FLAGS = {
    "-C": "create_only", "--create-only": "create_only",
    "-c": "create", "--create": "create",
    "-B": "delete_bootnum", "--delete-bootnum": "delete_bootnum",
    "-N": "delete_bootnext", "--delete-bootnext": "delete_bootnext",
    "-O": "delete_bootorder", "--delete-bootorder": "delete_bootorder",
    "-a": "active", "--active": "active",
    "-A": "inactive", "--inactive": "inactive",
    "-v": "verbose", "--verbose": "verbose",
    "-q": "quiet", "--quiet": "quiet",
}


class Usage(testbed.ShimError):
    pass


def parse(args):
    options = {}
    i = 0
    while i < len(args):
        arg = args[i]
        name, _, inline = arg.partition("=")
        if name in OPTIONS_WITH_VALUE:
            if inline:
                options[OPTIONS_WITH_VALUE[name]] = inline
            elif i + 1 < len(args):
                i += 1
                options[OPTIONS_WITH_VALUE[name]] = args[i]
            else:
                raise Usage(f"option {name} needs a value", 1)
        elif arg in FLAGS:
            options[FLAGS[arg]] = True
        else:
            raise Usage(f"unknown option {arg}", 1)
        i += 1
    return options


def number(text):
    try:
        value = int(text, 16)
    except ValueError:
        raise Usage(f"invalid boot number {text}", 1)
    if not 0 <= value <= 0xFFFF:
        raise Usage(f"invalid boot number {text}", 1)
    return value


def listing(state):
    lines = []
    if state.get("boot_current") is not None:
        lines.append(f"BootCurrent: {state['boot_current']:04X}")
    if state.get("boot_next") is not None:
        lines.append(f"BootNext: {state['boot_next']:04X}")
    if state.get("timeout") is not None:
        lines.append(f"Timeout: {state['timeout']} seconds")
    order = state.get("boot_order")
    if order is None:
        lines.append("No BootOrder is set; firmware will attempt recovery")
    elif order or state.get("empty_order", "blank") != "omit":
        lines.append("BootOrder: " + ",".join(f"{n:04X}" for n in order))
    for entry in state.get("entries", []):
        mark = "*" if entry.get("active", True) else " "
        lines.append(f"Boot{entry['number']:04X}{mark} {entry['label']}\t{entry['path']}"
                     f"{entry.get('data', '')}")
    return "".join(line + "\n" for line in lines)


def find(state, wanted):
    return next((e for e in state.get("entries", []) if e["number"] == wanted), None)


def hd_path(disk, part, loader):
    """The device path a kernel's efibootmgr builds from the disk's GPT."""
    table = json.loads(testbed.run(["sfdisk", "--json", disk]).stdout)["partitiontable"]
    if table.get("label") != "gpt":
        raise testbed.ShimError(f"{disk} has no GPT", 5)
    for partition in table.get("partitions", []):
        node = partition["node"]
        digits = node[len(node.rstrip("0123456789")):]
        if digits and int(digits) == int(part):
            return (f"HD({int(part)},GPT,{partition['uuid'].lower()},0x{partition['start']:x},"
                    f"0x{partition['size']:x})/File({loader})")
    raise testbed.ShimError(f"{disk} has no partition {part}", 5)


def change(state, options):
    """Applies one changing command; returns its warnings."""
    warnings = ""
    if options.get("create_only") or options.get("create"):
        for key in ("disk", "part", "loader", "label"):
            if key not in options:
                raise Usage(f"--{key} is needed to create an entry", 1)
        wanted = number(options["bootnum"]) if "bootnum" in options else next(
            n for n in range(0x10000) if not find(state, n))
        if find(state, wanted):
            raise testbed.ShimError(f"Boot{wanted:04X} already exists", 5)
        for entry in state["entries"]:
            if entry["label"] == options["label"]:
                warnings += (f"efibootmgr: ** Warning ** : Boot{entry['number']:04X} has same "
                             f"label {options['label']}\n")
        state["entries"].append({"number": wanted, "active": True, "label": options["label"],
                                 "path": hd_path(options["disk"], options["part"],
                                                 options["loader"])})
        state["entries"].sort(key=lambda e: e["number"])
        if options.get("create"):
            state["boot_order"] = [wanted] + [n for n in state.get("boot_order") or []
                                              if n != wanted]
    elif options.get("delete_bootnum"):
        if "bootnum" not in options:
            raise Usage("--delete-bootnum needs --bootnum", 1)
        wanted = number(options["bootnum"])
        if not find(state, wanted):
            raise testbed.ShimError(f"Could not delete Boot{wanted:04X}: No such file or directory",
                                    5)
        state["entries"] = [e for e in state["entries"] if e["number"] != wanted]
        if state.get("boot_order") is not None:
            state["boot_order"] = [n for n in state["boot_order"] if n != wanted]
    elif "bootorder" in options:
        order = [number(n) for n in options["bootorder"].split(",") if n]
        if len(set(order)) != len(order):
            raise testbed.ShimError("duplicate entry in BootOrder", 5)
        state["boot_order"] = order
    elif options.get("delete_bootorder"):
        state["boot_order"] = None
    elif "bootnext" in options:
        state["boot_next"] = number(options["bootnext"])
    elif options.get("delete_bootnext"):
        state["boot_next"] = None
    elif "timeout" in options:
        state["timeout"] = int(options["timeout"])
    elif options.get("active") or options.get("inactive"):
        entry = find(state, number(options.get("bootnum", "zz")))
        if not entry:
            raise testbed.ShimError("no such entry", 5)
        entry["active"] = bool(options.get("active"))
    return warnings


CHANGING = ("create_only", "create", "delete_bootnum", "bootorder", "delete_bootorder",
            "bootnext", "delete_bootnext", "timeout", "active", "inactive")


def efibootmgr(argv, stdin):
    if not os.path.isdir(testbed.EFIVARS):
        return 2, "", "EFI variables are not supported on this system.\n"
    options = parse(argv[1:])
    changing = any(key in options for key in CHANGING)
    with testbed.Locked(testbed.FIRMWARE, {"entries": []}) as firmware:
        state = firmware.value
        faults = state.get("faults", {})
        if not changing:
            return 0, listing(state), ""
        if faults.get("read_only") or not os.access(testbed.EFIVARS, os.W_OK):
            return 5, "", "Could not set variable: Read-only file system\n"
        before = json.dumps(state, sort_keys=True)
        warnings = change(state, options)
        if faults.get("no_change"):
            state.clear()
            state.update(json.loads(before))
        else:
            state.update(faults.get("after_change", {}))
        testbed.write_boot_order_variable(state)
        out = "" if options.get("quiet") else listing(state)
        return int(faults.get("exit", 0)), out, warnings + faults.get("stderr", "")


testbed.shim_main(efibootmgr)
