"""The bench's init: PID 1 of the private PID namespace and a child subreaper.

It starts the command, reaps every orphan as soon as it ends (the host's PID 1
does not), passes TERM, INT and HUP on to the command and exits with the
command's status. Its exit ends the namespace and with it every process the
command left behind.
"""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 5


def main() -> int:
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    command = sys.argv[1:]
    pid = os.fork()
    if pid == 0:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
            signal.signal(sig, signal.SIG_DFL)
        try:
            os.execvp(command[0], command)
        except OSError as error:
            print(f"testbed: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
            os._exit(127)

    grace = []

    def forward(sig, _frame):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass
        # A command that ignores the request is ended with the namespace,
        # counted from the first request.
        if not grace:
            grace.append(sig)
            signal.signal(signal.SIGALRM, lambda *_: os._exit(128 + sig))
            signal.alarm(GRACE_SECONDS)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, forward)

    while True:
        try:
            reaped, status = os.wait()
        except ChildProcessError:
            return 127
        if reaped == pid:
            return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
