#!/usr/bin/python3
"""Runs one Windows test program under Wine for ctest and test discovery, so that a failure of Wine
itself is not taken for a failure of the program:

    wine-test-run.py WINE64 PROGRAM.exe [ARGUMENTS...]

- A start that ends with an error before the program printed anything (Wine did not get as far as
  the program's main: a GoogleTest program's first line comes from there) is made once more.
- A program that printed GoogleTest's end of run and has not ended GRACE_SECONDS later (Wine's
  process exit waiting on threads still running) is stopped and judged by the result it printed.
Each such event is printed as a line starting "wine-test-run:", so it shows in ctest's log. A program
that ran and failed, or crashed after it began, fails as before: nothing else is ever repeated.

The program's output goes through files, never through ctest's pipes: a wineserver or a Wine service
that the program's start brings up lives on after it and would otherwise hold those pipes open, so
that ctest waited for them long after the test had ended. What the program prints is passed on as
it comes, so that a test ctest stops at its time limit still shows how far it got.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

# Well above the time a test program under Wine takes to end once it has printed its result (its
# own tests set it shorter).
GRACE_SECONDS = float(os.environ.get("WINE_TEST_RUN_GRACE_SECONDS", "10"))
POLL_SECONDS = 0.05

# GoogleTest's last lines: "[==========] N tests from M test suites ran. (T ms total)", then
# "[  PASSED  ] N tests." and, when any failed, "[  FAILED  ] ..." lines.
RUN_END = re.compile(rb"^\[==========\] \d+ tests? from \d+ test suites? ran\.", re.M)
PASSED = re.compile(rb"^\[  PASSED  \] ", re.M)
FAILED = re.compile(rb"^\[  FAILED  \] ", re.M)


def say(text):
    sys.stderr.write(f"wine-test-run: {text}\n")
    sys.stderr.flush()


class Attempt:
    """One start of the program, its output in two files passed on to ours as it grows."""

    def __init__(self, command, workdir):
        self.out = tempfile.TemporaryFile(dir=workdir)
        self.err = tempfile.TemporaryFile(dir=workdir)
        self.printed = b""  # all of the program's standard output so far
        self.err_bytes = 0
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=self.err)

    def forward(self):
        for src, dst, seen in ((self.out, sys.stdout.buffer, len(self.printed)),
                               (self.err, sys.stderr.buffer, self.err_bytes)):
            src.seek(seen)
            new = src.read()
            if not new:
                continue
            dst.write(new)
            dst.flush()
            if src is self.out:
                self.printed += new
            else:
                self.err_bytes += len(new)

    def stop(self):
        # The program's own process only: Wine's services, which it may have started, serve the
        # other tests of the prefix too.
        self.process.kill()
        self.process.wait()

    def run(self, program):
        """The exit code, or the code judged from the printed result when the program hangs at its
        end."""
        run_ended_at = None
        while True:
            code = self.process.poll()
            self.forward()
            if code is not None:
                return code
            if run_ended_at is None and RUN_END.search(self.printed):
                run_ended_at = time.monotonic()
            if run_ended_at is not None and time.monotonic() - run_ended_at > GRACE_SECONDS:
                self.stop()
                self.forward()
                passed = PASSED.search(self.printed) and not FAILED.search(self.printed)
                say(f"{program} printed its result but had not ended {GRACE_SECONDS:g} s later; "
                    f"stopped it and judged it by that result: {'passed' if passed else 'failed'}")
                return 0 if passed else 1
            time.sleep(POLL_SECONDS)


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: wine-test-run.py WINE64 PROGRAM.exe [ARGUMENTS...]\n")
        return 2
    command = sys.argv[1:]
    # The program and its arguments (the test's --gtest_filter) name the test in what is printed.
    program = " ".join([os.path.basename(command[1])] + command[2:])
    workdir = os.environ.get("TMPDIR") or None

    attempt = None

    def on_term(signum, _frame):
        # ctest's time limit: the program goes with us.
        if attempt is not None:
            attempt.stop()
            attempt.forward()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)

    attempt = Attempt(command, workdir)
    code = attempt.run(program)
    if code != 0 and not attempt.printed:
        say(f"{program} ended with exit code {code} before printing anything (Wine did not start "
            "it); starting it once more")
        attempt = Attempt(command, workdir)
        code = attempt.run(program)
    return code


if __name__ == "__main__":
    sys.exit(main())
