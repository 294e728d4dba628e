#!/usr/bin/python3
"""scripts/wine-test-run.py against stand-ins for Wine: /bin/sh in Wine's place runs a script in the
test program's place, which behaves as Wine or the program did in each case and counts its starts."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine-test-run.py")

START = 'echo x >> "$STARTS"\n'
PASSED = textwrap.dedent("""\
    echo 'Running main() from gtest_main.cc'
    echo '[==========] 1 test from 1 test suite ran. (3 ms total)'
    echo '[  PASSED  ] 1 test.'
    """)
FAILED = textwrap.dedent("""\
    echo 'Running main() from gtest_main.cc'
    echo '[  FAILED  ] Hex.Encodes (1 ms)'
    echo '[==========] 1 test from 1 test suite ran. (3 ms total)'
    echo '[  PASSED  ] 0 tests.'
    echo '[  FAILED  ] 1 test, listed below:'
    echo '[  FAILED  ] Hex.Encodes'
    """)
HANG = "exec sleep 600\n"
# The first start ends before the program runs, as a Wine start that fails does; later ones pass.
FIRST_START_FAILS = textwrap.dedent("""\
    if [ "$(wc -l < "$STARTS")" -eq 1 ]; then exit 3; fi
    """) + PASSED


class WineTestRun(unittest.TestCase):
    def run_case(self, body):
        with tempfile.TemporaryDirectory() as tmp:
            program = os.path.join(tmp, "platform_test.exe")
            with open(program, "w") as f:
                f.write(START + body)
            starts = os.path.join(tmp, "starts")
            open(starts, "w").close()
            env = dict(os.environ, STARTS=starts, WINE_TEST_RUN_GRACE_SECONDS="1")
            done = subprocess.run([sys.executable, RUNNER, "/bin/sh", program,
                                   "--gtest_filter=Hex.Encodes"], env=env, capture_output=True,
                                  timeout=60)
            with open(starts) as f:
                count = len(f.readlines())
        return done.returncode, count, done.stdout.decode(), done.stderr.decode()

    def test_cases(self):
        # body, exit code, starts, what the runner says (None: nothing)
        cases = [
            ("passed", PASSED, 0, 1, None),
            ("failed", FAILED + "exit 1\n", 1, 1, None),
            ("crashed after it began", "echo 'Running main()'\nexit 3\n", 3, 1, None),
            ("start failed once", FIRST_START_FAILS, 0, 2, "before printing anything"),
            ("start failed twice", "exit 3\n", 3, 2, "before printing anything"),
            ("passed, then hung", PASSED + HANG, 0, 1, "judged it by that result: passed"),
            ("failed, then hung", FAILED + HANG, 1, 1, "judged it by that result: failed"),
        ]
        for name, body, code, starts, said in cases:
            with self.subTest(name):
                got_code, got_starts, out, err = self.run_case(body)
                self.assertEqual(got_code, code, err)
                self.assertEqual(got_starts, starts)
                events = [line for line in err.splitlines() if line.startswith("wine-test-run:")]
                if said is None:
                    self.assertEqual(events, [])
                else:
                    self.assertEqual(len(events), 1, err)
                    self.assertIn(said, events[0])
                    self.assertIn("platform_test.exe --gtest_filter=Hex.Encodes", events[0])
                # The program's output is passed on whole, also when it was stopped.
                if "[==========]" in body:
                    self.assertIn("[==========] 1 test from 1 test suite ran.", out)


if __name__ == "__main__":
    unittest.main()
