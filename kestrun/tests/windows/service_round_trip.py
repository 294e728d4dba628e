#!/usr/bin/python3
"""The service's whole life in the Windows build, under Wine's own service manager: install-service
against the local test cloud uploads once, creates, registers and starts the service and registers
the restart task; the service, started by Wine's services.exe, runs a sync child that uploads again;
check-service reports it running; uninstall-service stops and removes service, event source and task,
after which the service is unknown to the manager.

    /usr/bin/python3 service_round_trip.py --wine WINE64 --exe ORVANE_LUMAREL_EXE --hash-tool HASH_EXE

Runs on Linux and drives wine64 in a Wine prefix of its own (removed afterwards, its wineserver
stopped), so it never disturbs the prefix of the other Windows tests. The cloud's hash tool is the
Windows build's, run under Wine too.

A fresh prefix is slow to come up on a busy machine: `wineboot --init` alone takes 20 s or more,
and the first start of its service manager, and of the Task Scheduler's service that install-service
registers its task with, some seconds each. The test waits for each of these states before the round
trip begins, each within a bound only a prefix that fails to come up reaches, and apart from the
round trip's own limit; a prefix that fails to come up is made again once, and the test says so.

The first Wine process of a session starts the wineserver and, through wineboot, services.exe; they
and every service services.exe starts later (ours included) keep that process's standard output and
error open. So the keeper, whose output goes nowhere, must be that first process: nothing else runs
in the prefix until its services.exe is there. And every Wine command's output goes through files,
the command waited for by its end rather than by the end of its output, which a process it started
on the way may hold open long after it ended.

What Wine 8 does with each step, and so what is asserted:
- The service manager, the service dispatcher, SetServiceStatus, ControlService and DeleteService are
  Wine's real ones (services.exe): all asserted, the service's registry configuration included.
- The event-log source is a registry key: asserted, with its one value and that value's type as
  `reg query` shows them. ReportEventW is a stub, so nothing the service or its child log is
  visible; the second upload is the evidence that the child ran.
- Task Scheduler 2.0: RegisterTaskDefinition is a stub that notes its parameters in a FIXME line
  (asserted: flags 6, the user "S-1-5-18" as a BSTR, empty password and security descriptor, logon
  type 4) and ignores all of them but the document; it accepts the group logon type, with or
  without a user. Wine keeps a registered task as a file under C:\\windows\\system32\\tasks but
  drops its triggers, principal and action when it reads the document (its IPrincipal answers
  E_NOTIMPL for the user, group and logon type); asserted are the task's presence, author and the
  settings Wine keeps, and its removal.
- schtasks.exe: Wine does not implement /query and answers every query with exit code 0, so the
  update task "already exists" and is never created; uninstall's /delete then fails (exit code 1, no
  text) and its line is a warning. Neither line's outcome is asserted.
- A Wine prefix shuts its services down when its last ordinary process ends, which a Windows
  machine never does: a console process stays open in the prefix for the test's duration.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
CLOUD_DIR = os.path.join(SOURCE_DIR, "kestrun", "tests", "cloud")
sys.path.insert(0, CLOUD_DIR)

import sample_practice  # noqa: E402

ARGS = None
SERVICE = "Orvane Lumarel"
RESTART_TASK = "Orvane Lumarel Service Restart"
SERVICE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + SERVICE
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
TASK_NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
OK = "\x1b[1;32mOK\x1b[0m"
# The service pauses 20 s before its first sync child.
SECOND_UPLOAD_LIMIT = 120
# One attempt at bringing a fresh prefix up, its service manager and Task Scheduler running.
PREFIX_LIMIT = 180
# Before the round trip: up to two attempts at the prefix, the sample practice and the test cloud.
SETUP_LIMIT = 2 * PREFIX_LIMIT + 120
# The round trip from install-service on. The two limits together stay within ctest's, so that the
# prefix is cleaned up even when a step hangs.
ROUND_TRIP_LIMIT = 240


class PrefixDown(Exception):
    """The Wine prefix did not come up."""


class WineProgramHung(Exception):
    """One of Wine's own programs that the connector runs (schtasks.exe) did not end: under Wine its
    start now and then never returns, which says nothing about the connector."""


# Wine's programs that the connector starts during the round trip.
WINE_PROGRAMS = (b"\\schtasks.exe",)


def windows_path(path):
    """The path under Wine's drive Z:, which maps the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def step_outcomes(out, steps):
    """{step text: what follows its progress line up to the first outcome}: "OK" or the failure text."""
    outcomes = {}
    for step in steps:
        at = out.find(step + " ...")
        if at < 0:
            outcomes[step] = None
            continue
        ends = [m for m in (out.find(marker, at) for marker in (OK, "\x1b[1;31m", "\x1b[1;33m")) if m >= 0]
        if not ends:
            outcomes[step] = "(no outcome)"
            continue
        outcomes[step] = "OK" if out.startswith(OK, min(ends)) else out[min(ends):].split("\n")[0]
    return outcomes


class ServiceRoundTrip(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="lumarel-service-wine-")
        self.prefix = os.path.join(self.work, "wine")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.keeper = None
        self.cloud = None
        self.addCleanup(self.clean_up)
        signal.alarm(SETUP_LIMIT)

        for attempt in (1, 2):
            try:
                self.bring_up_prefix(time.monotonic() + PREFIX_LIMIT)
                break
            except (PrefixDown, subprocess.SubprocessError, OSError) as why:
                if attempt == 2:
                    raise
                print(f"the Wine prefix did not come up ({why}); setting it up again", file=sys.stderr,
                      flush=True)
                self.stop_prefix()
                shutil.rmtree(self.prefix, ignore_errors=True)

        self.data = os.path.join(self.work, "zi-zir")
        sample_practice.generate(self.data, books=99, appointments_per_book=2, patients=5)
        hash_tool = os.path.join(self.work, "hash-tool")
        with open(hash_tool, "w", encoding="utf-8") as out:
            out.write(f"#!/bin/sh\nexec '{ARGS.wine}' '{ARGS.hash_tool}'\n")
        os.chmod(hash_tool, 0o755)
        self.state_dir = os.path.join(self.work, "cloud")
        self.cloud = subprocess.Popen(
            [sys.executable, os.path.join(CLOUD_DIR, "test_cloud.py"), "serve", "--state-dir", self.state_dir,
             "--hash-tool", hash_tool], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        info_path = os.path.join(self.state_dir, "server.json")
        deadline = time.monotonic() + 60  # it compiles its .proto files first
        while not os.path.exists(info_path):
            self.assertTrue(time.monotonic() < deadline and self.cloud.poll() is None,
                            "the test cloud did not start")
            time.sleep(0.05)
        with open(info_path, encoding="utf-8") as info:
            self.base_url = json.load(info)["base_url"]

    def wineserver(self):
        return os.path.join(os.path.dirname(ARGS.wine), "wineserver")

    def bring_up_prefix(self, deadline):
        """Makes the prefix and starts its keeper, its service manager and the Task Scheduler's
        service, each step waited for until `deadline` at most; PrefixDown (or the step's own error)
        when one does not come."""
        started = time.monotonic()

        def left():
            if time.monotonic() >= deadline:
                raise PrefixDown(f"not up after {PREFIX_LIMIT} s")
            return deadline - time.monotonic()

        subprocess.run([ARGS.wine, "wineboot", "--init"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=left(), check=True)
        # wineboot returns before everything it started in the prefix has ended and written its
        # registry: the wineserver ends only after the last of them.
        subprocess.run([self.wineserver(), "-w"], env=self.env, timeout=left(), check=True)
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            raise PrefixDown("wineboot --init left no system.reg")
        booted = time.monotonic()
        # The prefix's one ordinary process while the test runs: it starts the wineserver and
        # services.exe (with no terminal or pipe of ours), and keeps them, and the service, alive.
        self.keeper = subprocess.Popen([ARGS.wine, "cmd"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not self.prefix_processes(lambda words: words[0].lower().endswith(b"\\services.exe")):
            if self.keeper.poll() is not None:
                raise PrefixDown(f"its first process ended with {self.keeper.returncode}")
            time.sleep(min(0.1, left()))
        # Wine starts the Task Scheduler's service on the first use of its interface, which would be
        # install-service's task registration: started here instead, as it runs on Windows anyway.
        # An answer from `sc` also shows that the service manager answers.
        while self.service_state("Schedule", left()) != "RUNNING":
            if self.keeper.poll() is not None:
                raise PrefixDown(f"its first process ended with {self.keeper.returncode}")
            self.wine("sc", "start", "Schedule", timeout=left())
            time.sleep(min(0.5, left()))
        now = time.monotonic()
        print(f"Wine prefix up in {now - started:.0f} s (wineboot {booted - started:.0f} s, service "
              f"manager and Task Scheduler {now - booted:.0f} s)", file=sys.stderr, flush=True)

    def service_state(self, name, timeout):
        """The state `sc query` gives a service (e.g. "RUNNING"), None while there is no answer."""
        code, out, _ = self.wine("sc", "query", name, timeout=timeout)
        found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return found.group(1) if code == 0 and found else None

    def stop_prefix(self):
        """Ends every process of the prefix, the keeper with them."""
        if self.keeper is not None:
            self.keeper.stdin.close()
        subprocess.run([self.wineserver(), "-k"], env=self.env, timeout=30)
        if self.keeper is not None:
            self.keeper.wait(timeout=30)
            self.keeper = None

    def clean_up(self):
        signal.alarm(0)
        # Whatever the test left installed goes with the prefix: the wineserver ends every process
        # of the prefix, the service and its children included.
        self.stop_prefix()
        if self.cloud is not None:
            self.cloud.terminate()
            self.cloud.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)

    # --- helpers -----------------------------------------------------------------------------------

    def wine(self, *args, timeout, debug=None):
        """(exit code, stdout, stderr) of wine64 running `args` in the prefix; the exit code is None
        when it did not end within `timeout` (it is killed then). The output goes through files.
        `debug`: the WINEDEBUG channels of this command instead of none."""
        env = self.env if debug is None else dict(self.env, WINEDEBUG=debug)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                code = subprocess.run([ARGS.wine, *args], env=env, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=err, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                code = None
            out.seek(0)
            err.seek(0)
            return code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    def run_exe(self, *args, timeout=120, debug=None):
        """(exit code, stdout, stderr); a run past `timeout` fails with the steps it had printed."""
        code, out, err = self.wine(ARGS.exe, *args, timeout=timeout, debug=debug)
        if code is None:
            hung = self.prefix_processes(lambda words: words[0].lower().endswith(WINE_PROGRAMS))
            if hung:
                raise WineProgramHung(f"{args[0]} did not end within {timeout} s, waiting on Wine's "
                                      f"{self.process_names(hung)}", f"{out}{err}")
            self.fail(f"{args[0]} did not end within {timeout} s; it printed:\n{out}{err}")
        return code, out, err

    def process_names(self, pids):
        names = []
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    names.append(cmdline.read().split(b"\0")[0].decode("utf-8", "replace"))
            except OSError:
                pass
        return ", ".join(names)

    def registry_values(self, key):
        """{value name: (type, data)} of a registry key, None when the key does not exist."""
        code, out, _ = self.wine("reg", "query", key, timeout=60)
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            parts = re.split(r" {4}", line.strip("\r"))
            if len(parts) == 4 and parts[0] == "":
                values[parts[1]] = (parts[2], parts[3])
        return values

    def requests(self, endpoint):
        with open(os.path.join(self.state_dir, "requests.jsonl"), encoding="utf-8") as lines:
            return [r for r in map(json.loads, lines) if r["target"] == "/api/zi-zir/v2/" + endpoint]

    def uploads(self):
        with open(os.path.join(self.state_dir, "state.json"), encoding="utf-8") as state:
            return json.load(state)["uploads"]

    def service_processes(self):
        """The Linux pids of the prefix's running service processes (launched with `service`)."""
        return self.prefix_processes(
            lambda words: words[0].lower().endswith(b"orvane-lumarel.exe") and b"service" in words[1:2])

    def prefix_processes(self, wanted):
        """The Linux pids of the prefix's running processes whose command line words (bytes) are
        `wanted`."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as environ:
                    if b"WINEPREFIX=" + self.prefix.encode() + b"\0" not in environ.read() + b"\0":
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    words = cmdline.read().split(b"\0")
            except OSError:  # ended meanwhile, or a zombie
                continue
            if wanted(words):
                found.append(int(pid))
        return found

    def task_file(self, name):
        return os.path.join(self.prefix, "drive_c", "windows", "system32", "tasks", name)

    def sign(self, claims):
        return subprocess.run([os.path.join(SOURCE_DIR, "scripts", "sign-token.sh"), json.dumps(claims)],
                              capture_output=True, check=True, text=True).stdout.strip()

    # --- the round trip ----------------------------------------------------------------------------

    def test_install_run_check_uninstall(self):
        # A hang of Wine's own program is Wine's failure: the round trip is made once more, from a
        # fresh prefix and test cloud, and says so. Everything else fails at once.
        try:
            self.round_trip()
        except WineProgramHung as hung:
            what, printed = hung.args
            print(f"{printed}\nservice_round_trip: {what}; the round trip runs once more in a fresh "
                  "Wine prefix", file=sys.stderr, flush=True)
            self.doCleanups()
            self.setUp()
            self.round_trip()

    def round_trip(self):
        signal.alarm(ROUND_TRIP_LIMIT)
        exe = windows_path(ARGS.exe)
        auth = self.sign({"installation_id": 1, "medical_practice_id": 2, "customer_name": "c",
                          "session_key": "wine-session"})
        base = self.sign({"base_url": self.base_url})

        # Wine's Task Scheduler notes the parameters of RegisterTaskDefinition in a FIXME line.
        code, out, err = self.run_exe("install-service", "-t", auth, "-u", base, "-p",
                                      windows_path(self.data), debug="-all,fixme+taskschd")
        installed_at = time.monotonic()
        self.assertEqual(code, 0, out + err)
        steps = ["Synchronizing data to Orvane", f"Installing service '{SERVICE}'",
                 "Adding configuration for Windows Event Viewer", f"Starting service '{SERVICE}'",
                 f"Installing task '{RESTART_TASK}' in Windows Task Scheduler"]
        self.assertEqual(step_outcomes(out, steps), {step: "OK" for step in steps}, out + err)
        self.assertIn("Installing hourly update task 'Orvane Lumarel Update' in Windows Task Scheduler ...",
                      out)
        # The connection check and the first upload: every table, read from the practice under Z:.
        self.assertEqual(len(self.requests("server-state")), 1)
        uploads = self.uploads()
        self.assertEqual(len(uploads), 1)
        self.assertEqual([e["kind"] for e in uploads[0]["tables"].values()], ["full"] * 216)
        self.assertEqual((uploads[0]["anomalies"], uploads[0]["missing_fields"]), ([], []))

        service = self.registry_values(SERVICE_KEY)
        self.assertIsNotNone(service)
        self.assertEqual({name: service.get(name)
                          for name in ("Type", "Start", "ErrorControl", "DisplayName")},
                         {"Type": ("REG_DWORD", "0x10"), "Start": ("REG_DWORD", "0x2"),
                          "ErrorControl": ("REG_DWORD", "0x1"), "DisplayName": ("REG_SZ", SERVICE)})
        self.assertRegex(service["ImagePath"][1],
                         "^" + re.escape(exe) + " service --service-config [0-9a-f]+$")
        # The event-log source's one value: the executable's path as a plain string.
        self.assertEqual(self.registry_values(EVENT_SOURCE_KEY), {"EventMessageFile": ("REG_SZ", exe)})
        # The registration's parameters as Wine's Task Scheduler was handed them: create or update,
        # LocalSystem's SID, no password, group logon, no security descriptor. Wine notes them and
        # ignores all but the document.
        self.assertRegex(err, r'fixme:taskschd:TaskFolder_RegisterTaskDefinition [0-9A-F]+,L"'
                         + re.escape(RESTART_TASK) + r'",[0-9A-F]+,6,[0-9A-F]+ \{VT_BSTR: L"S-1-5-18"\},'
                         r'[0-9A-F]+ \{VT_EMPTY\},4,[0-9A-F]+ \{VT_EMPTY\},')
        # Wine keeps the document's registration info and settings of the task, not its triggers,
        # principal or action.
        task = ElementTree.parse(self.task_file(RESTART_TASK)).getroot()
        self.assertEqual(task.findtext("t:RegistrationInfo/t:Author", namespaces=TASK_NS), "Orvane GmbH")
        self.assertEqual(task.findtext("t:Settings/t:ExecutionTimeLimit", namespaces=TASK_NS), "PT10M")

        # The service started by services.exe runs its first sync child after its 20 s pause; the
        # child's requests carry the session key of the configuration on the service's command line.
        while len(self.uploads()) < 2 and time.monotonic() - installed_at < SECOND_UPLOAD_LIMIT:
            time.sleep(0.25)
        self.assertEqual(len(self.uploads()), 2)
        second = self.requests("data")[1]["headers"]
        self.assertIn(["authorization", "wine-session"], [[k.lower(), v] for k, v in second])

        code, out, err = self.run_exe("check-service")
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("Service Type: OWN_PROCESS\nStart Type: AutoStart\nCurrent State: Running\n"
                      "Controls Accepted: STOP\n", out)
        self.assertRegex(out, r"\nProcess ID: [1-9][0-9]*\n\n✓ Service is RUNNING and operational\n")
        self.assertEqual(len(self.service_processes()), 1)

        code, out, err = self.run_exe("uninstall-service")
        self.assertEqual(code, 0, out + err)
        steps = [f"Uninstalling service '{SERVICE}'", "Removing configuration for Windows Event Viewer",
                 f"Uninstalling task '{RESTART_TASK}' in Windows Task Scheduler"]
        self.assertEqual(step_outcomes(out, steps), {step: "OK" for step in steps}, out + err)
        # The stop reached the service's handler: its process has ended.
        deadline = time.monotonic() + 60
        while self.service_processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.service_processes(), [])
        self.assertIsNone(self.registry_values(SERVICE_KEY))
        self.assertIsNone(self.registry_values(EVENT_SOURCE_KEY))
        self.assertFalse(os.path.exists(self.task_file(RESTART_TASK)))

        # Opening the service now answers 1060: check-service's not-installed report.
        code, out, err = self.run_exe("check-service")
        self.assertEqual((code, err), (10, ""), out)
        self.assertIn("❌ Service is NOT INSTALLED\n", out)


class OutOfTime(Exception):
    pass


def out_of_time(signum, _frame):
    raise OutOfTime(f"signal {signum}: the round trip took too long or was stopped")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wine", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--hash-tool", required=True)
    ARGS, rest = parser.parse_known_args()
    # Ends the test with an error from wherever it waits; its cleanup still runs. The alarm is set
    # for the setup and again for the round trip.
    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, out_of_time)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
