"""A QEMU machine under OVMF for the machine bench: virtio disks, a fresh or
kept firmware variable store, the serial console as a pipe (read into a log,
waited on, typed into), a QMP socket, and a hard time limit for each boot
within the one of its case. QEMU dies with
the process that started it (PR_SET_PDEATHSIG), and a run folder whose
owner is gone is swept by the next run."""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
QEMU = "/usr/bin/qemu-system-x86_64"
PR_SET_PDEATHSIG = 1


class Failure(Exception):
    pass


def cannot_run():
    """Why no machine can run here, or None."""
    if not os.access(QEMU, os.X_OK):
        return "qemu-system-x86_64 is not installed"
    for path in (OVMF_CODE, OVMF_VARS):
        if not os.path.exists(path):
            return f"OVMF is not installed ({path})"
    return None


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    os.setpgid(0, 0)


def _start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


class RunFolder:
    """$TMPDIR/zox-machine.*: the run's disks and variable store, with an
    owner file (PID and start time); removed at the end, and swept by a
    later run when its owner is gone."""

    def __init__(self):
        base = tempfile.gettempdir()
        for old in os.listdir(base):
            if not old.startswith("zox-machine."):
                continue
            path = os.path.join(base, old)
            try:
                pid, started = open(os.path.join(path, "owner")).read().split()
            except (OSError, ValueError):
                continue
            if _start_time(int(pid)) != started:
                shutil.rmtree(path, ignore_errors=True)
        self.path = tempfile.mkdtemp(prefix="zox-machine.")
        with open(os.path.join(self.path, "owner"), "w") as f:
            f.write(f"{os.getpid()} {_start_time(os.getpid())}\n")

    def file(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


_accel = None
# Software emulation runs both virtual CPUs on one host thread. With a thread
# each (thread=multi), Debian 12's QEMU 7.2 let one CPU run code another had
# just patched: the 6.12 kernel died at boot with "Oops: int3" in
# sched_clock_cpu while switching a static key (text_poke_bp).
TCG = "tcg,thread=single"


def _kvm_usable():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
        return True
    except OSError:
        return False


class Machine:
    """One QEMU process. disks: (path, format, serial) tuples, in the
    firmware's default order; each disk's device id is "dev" followed by its
    place in DISKS. The disks named in UNPLUGGABLE (by serial) sit behind a
    PCIe root port of their own, where QMP's device_del can take them out of
    the running machine (the root complex's own slots cannot)."""

    def __init__(self, name, disks, variables, log_path, deadline, limit_name, unpluggable=()):
        self.name, self.disks, self.variables = name, disks, variables
        self.unpluggable = set(unpluggable)
        self.log_path, self.deadline, self.limit_name = log_path, deadline, limit_name
        self.qmp_path = os.path.join(os.path.dirname(variables), f"{name}.qmp")
        self.process = None
        self.output = bytearray()
        self.errors = bytearray()
        self.lock = threading.Condition()

    def argv(self, accel):
        argv = [QEMU, "-name", self.name, "-machine", "q35", "-accel", accel, "-cpu", "max", "-smp", "2",
                "-m", "2G", "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
                "-drive", f"if=pflash,format=raw,unit=1,file={self.variables}",
                "-serial", "stdio", "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
                "-device", "virtio-rng-pci"]
        for number, (path, kind, serial) in enumerate(self.disks):
            argv += ["-drive", f"file={path},format={kind},if=none,id=disk{number},cache=unsafe,discard=unmap"]
            port = ""
            if serial in self.unpluggable:
                argv += ["-device", f"pcie-root-port,id=port{number},chassis={number + 1}"]
                port = f",bus=port{number}"
            argv += ["-device", f"virtio-blk-pci,drive=disk{number},id=dev{number},serial={serial}{port}"]
        return argv

    def _reader(self, stream, into, log):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                if log:
                    with self.lock:
                        self.console_closed.set()
                        self.lock.notify_all()
                break
            with self.lock:
                into.extend(chunk)
                if log:
                    log.write(chunk)
                    log.flush()
                self.lock.notify_all()

    def start(self):
        global _accel
        if _accel is None:
            _accel = "kvm" if _kvm_usable() else TCG
        self._launch(_accel)
        if _accel == "kvm":
            # A /dev/kvm can exist and fail: OVMF stops at once with "KVM
            # internal error". One try, then software emulation for good.
            end = time.monotonic() + 20
            while time.monotonic() < end and self.process.poll() is None:
                with self.lock:
                    if b"KVM internal error" in self.errors or b"failed to initialize kvm" in self.errors.lower():
                        break
                    if self.output:
                        return
                    self.lock.wait(0.5)
            with self.lock:
                failed = not self.output
            if failed:
                print(f"machine: KVM did not run the firmware; software emulation from here on", flush=True)
                self.kill()
                _accel = TCG
                self.output.clear()
                self.errors.clear()
                self._launch(_accel)

    def _launch(self, accel):
        if os.path.exists(self.qmp_path):
            os.unlink(self.qmp_path)
        self.log = open(self.log_path, "ab")
        self.log.write(f"--- machine {self.name} ({accel})\n".encode())
        self.process = subprocess.Popen(self.argv(accel), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
        self.offset = 0
        self.console_closed = threading.Event()
        for stream, into, log in ((self.process.stdout, self.output, self.log),
                                  (self.process.stderr, self.errors, None)):
            threading.Thread(target=self._reader, args=(stream, into, log), daemon=True).start()

    def remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Failure(f"{self.name}: {self.limit_name} is over")
        return left

    def expect(self, text, timeout):
        """Waits for TEXT on the serial console after what was matched
        before; returns the output up to and including it."""
        needle = text.encode()
        end = time.monotonic() + min(timeout, self.remaining())
        with self.lock:
            while True:
                found = self.output.find(needle, self.offset)
                if found >= 0:
                    seen = bytes(self.output[self.offset:found + len(needle)])
                    self.offset = found + len(needle)
                    return seen.decode(errors="replace")
                left = end - time.monotonic()
                if left <= 0 or self.console_closed.is_set():
                    break
                self.lock.wait(min(left, 1))
        state = "exited" if self.process.poll() is not None else "still running"
        raise Failure(f"{self.name}: no '{text}' on the serial console (QEMU {state}){self._limit_note()}")

    def type(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def qmp(self, command, **arguments):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.qmp_path)
            stream = s.makefile("rwb")
            stream.readline()
            for message in ({"execute": "qmp_capabilities"}, {"execute": command, "arguments": arguments}):
                stream.write(json.dumps(message).encode() + b"\n")
                stream.flush()
                while True:
                    answer = json.loads(stream.readline())
                    if "return" in answer or "error" in answer:
                        break
            return answer

    def wait(self, timeout):
        """Waits for QEMU to end (the guest powered off); its status."""
        try:
            return self.process.wait(min(timeout, self.remaining()))
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name}: the machine did not power off in time{self._limit_note()}")

    def _limit_note(self):
        return f"; {self.limit_name} is over" if time.monotonic() >= self.deadline else ""

    def power_off(self, timeout=120):
        """An ACPI power button press, then the end of QEMU."""
        if self.process.poll() is None:
            try:
                self.qmp("system_powerdown")
            except OSError:
                pass
        return self.wait(timeout)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def tail(self, lines=60):
        with self.lock:
            text = self.output.decode(errors="replace").replace("\r\n", "\n")
        return "\n".join(text.splitlines()[-lines:])


class Bench:
    """The machines of one bench run, the run folder, the running case's
    deadline, and the signal handling that leaves nothing behind."""

    def __init__(self):
        self.folder = RunFolder()
        self.case_deadline = None
        self.machines = []
        self.serial_log = self.folder.file("serial.log")
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, self._signalled)

    def _signalled(self, number, _frame):
        self.close()
        os._exit(128 + number)

    def begin_case(self, seconds):
        """The case that starts now has SECONDS for all its boots."""
        self.case_deadline = time.monotonic() + seconds

    def machine(self, name, disks, variables, limit, unpluggable=()):
        """Starts a machine that may run LIMIT seconds, or until the case's
        deadline when that comes first."""
        deadline, limit_name = time.monotonic() + limit, f"the boot's limit of {limit:.0f} s"
        if self.case_deadline is not None and self.case_deadline < deadline:
            deadline, limit_name = self.case_deadline, "the case's time limit"
        machine = Machine(name, disks, variables, self.serial_log, deadline, limit_name, unpluggable)
        self.machines.append(machine)
        machine.start()
        return machine

    def close(self):
        for machine in self.machines:
            machine.kill()
        self.folder.remove()


def fat_put(target, files):
    """FILES (name in the file system -> host path) into the FAT file system
    at TARGET (an image, or IMAGE@@OFFSET), by mtools, without a mount."""
    made = set()
    for name, source in sorted(files.items()):
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            directory = "/".join(parts[:i])
            if directory not in made:
                subprocess.run(["mmd", "-D", "s", "-i", target, "::" + directory], check=False,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                made.add(directory)
        subprocess.run(["mcopy", "-o", "-i", target, source, "::" + name], check=True)


def fat_get(target, folder, destination):
    """FOLDER of the FAT file system at TARGET, with what it holds, into
    DESTINATION."""
    os.makedirs(destination, exist_ok=True)
    subprocess.run(["mcopy", "-s", "-n", "-i", target, "::" + folder, destination], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
