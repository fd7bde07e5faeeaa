#!/usr/bin/python3
"""systemd-repart as the live medium's newer version answers it.

Debian's 252 plans and writes (Format=vfat and CopyBlocks= included) but
prints no "partno", sends no progress and knows no --defer-partitions. The
shim runs the real one and then:
- adds "partno" (the node's partition number - 1) to every JSON object;
- for --defer-partitions (phase 1, whose deferred partitions are all there
  are) writes only the empty GPT, which is what the newer tool leaves;
- on writes sends X_SYSTEMD_PHASE= / X_SYSTEMD_PHASE_PROGRESS= datagrams;
- Encrypt=key-file needs device-mapper, which is missing here: the real tool
  writes the partition plainly, then the root is made a LUKS2 volume with the
  key file and the CopyBlocks= source copied behind its header (what the
  cryptsetup stand-in's open maps);
- afterwards tells the kernel about the new table (partx) and refreshes the
  private /dev and udev records."""

import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, "/usr/lib/zox-testbed")
import testbed  # noqa: E402


def option(args, name):
    for arg in args:
        if arg.startswith(name + "="):
            return arg[len(name) + 1:]
    return None


def add_partno(text):
    try:
        partitions = json.loads(text)
    except ValueError:
        return text
    if not isinstance(partitions, list):
        return text
    for partition in partitions:
        match = re.search(r"(\d+)$", partition.get("node", ""))
        if match:
            items = list(partition.items())
            index = next((i for i, (k, _) in enumerate(items) if k == "uuid"), len(items) - 1) + 1
            items.insert(index, ("partno", int(match.group(1)) - 1))
            partition.clear()
            partition.update(items)
    return json.dumps(partitions, separators=(",", ":")) + "\n"


def stage_definitions(directory, work):
    """A copy of the definitions without Encrypt= and, for encrypted
    partitions, without CopyBlocks=; returns the copy and what the shim
    must do for each encrypted definition (file name -> copy source)."""
    encrypted = {}
    staged = os.path.join(work, "definitions")
    os.makedirs(staged)
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name)) as f:
            lines = f.read().splitlines()
        is_encrypted = any(re.match(r"Encrypt\s*=\s*(key-file|yes|tpm2|key-file\+tpm2)", l) for l in lines)
        source = None
        kept = []
        for line in lines:
            if re.match(r"Encrypt\s*=", line):
                continue
            if is_encrypted and re.match(r"CopyBlocks\s*=", line):
                source = line.split("=", 1)[1].strip()
                continue
            kept.append(line)
        if is_encrypted:
            encrypted[name] = source
        with open(os.path.join(staged, name), "w") as f:
            f.write("\n".join(kept) + "\n")
    return staged, encrypted


def encrypt(partitions, encrypted, key_file):
    for partition in partitions:
        if partition.get("file") not in encrypted:
            continue
        node = partition["node"]
        # The cheapest key derivation keeps the bench fast; nothing here
        # protects real data.
        testbed.run(["cryptsetup", "luksFormat", "--batch-mode", "--type", "luks2",
                     "--pbkdf", "pbkdf2", "--pbkdf-force-iterations", "1000",
                     "--key-file", key_file, node])
        dump = json.loads(testbed.run(["cryptsetup", "luksDump", "--dump-json-metadata", node]).stdout)
        offset = int(dump["segments"]["0"]["offset"])
        source = encrypted[partition["file"]]
        if source:
            testbed.run(["dd", f"if={source}", f"of={node}", "bs=1M", f"seek={offset}",
                         "oflag=seek_bytes", "conv=notrunc,fsync", "status=none"])


def repart(argv, stdin):
    args = argv[1:]
    dry_run = option(args, "--dry-run") not in ("no", "false", "0")
    deferred = option(args, "--defer-partitions")
    target = next((a for a in reversed(args) if not a.startswith("-")), None)
    real_args = [a for a in args if not a.startswith("--defer-partitions")]
    with tempfile.TemporaryDirectory(dir=testbed.BED) as work:
        encrypted = {}
        definitions = option(args, "--definitions")
        if deferred is not None:
            # Every partition is deferred: only the empty table is written.
            os.makedirs(os.path.join(work, "none"))
            real_args = [a for a in real_args if not a.startswith("--definitions=")]
            real_args.insert(0, "--definitions=" + os.path.join(work, "none"))
        elif definitions:
            staged, encrypted = stage_definitions(definitions, work)
            real_args = [("--definitions=" + staged) if a.startswith("--definitions=") else a
                         for a in real_args]
        if not dry_run:
            testbed.notify("X_SYSTEMD_PHASE=loading-definitions")
            testbed.notify("X_SYSTEMD_PHASE=placing")
            testbed.notify("X_SYSTEMD_PHASE=copying-partition", "X_SYSTEMD_PHASE_PROGRESS=0")
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        with testbed.SpareLoopNodes():
            result = testbed.run([testbed.real("systemd-repart")] + real_args, check=False, env=env)
        out = result.stdout.decode()
        if result.returncode == 0 and not dry_run:
            if target and target.startswith("/dev/"):
                testbed.refresh(testbed.disk_of(os.path.basename(target)))
            if encrypted:
                encrypt(json.loads(out or "[]"), encrypted, option(args, "--key-file"))
                testbed.refresh(testbed.disk_of(os.path.basename(target)))
            testbed.notify("X_SYSTEMD_PHASE=copying-partition", "X_SYSTEMD_PHASE_PROGRESS=100")
            testbed.notify("X_SYSTEMD_PHASE=formatting-partition")
            testbed.notify("X_SYSTEMD_PHASE=writing-table")
        err = result.stderr.decode(errors="replace")
        if definitions:
            err = err.replace(os.path.join(work, "definitions"), definitions)
        return result.returncode, add_partno(out) if out.strip() else out, err


testbed.shim_main(repart)
