#!/usr/bin/python3
"""Whole sync runs of orvane-lumarel over a large generated practice, against the local test cloud.

    /usr/bin/python3 bench/practice_run.py WORK_DIR [--repeat 5] [--build-dir build] [--binary PATH]
        [--books 99] [--appointments-per-book 5000] [--patients 50000] [--jobs N] [--keep-cloud]

Three kinds of run, each `orvane-lumarel run-once` as a whole process, repeated --repeat times in the
order cold, warm, one-edit:
    cold      empty cache and data directories, the cloud knows nothing: every table goes up Full
    warm      nothing changed and the cloud serves the hashes of its copy: every table Unchanged
    one-edit  one appointment of one book changed (python3-dbf): that book Incremental
Beside them, in the same repetitions, the floors they are measured against:
    file read     one process reading every table file once (cat of all .DBF/.FPT files)
    stat          stat of every table file (in this process)
    process start `orvane-lumarel --version` as a whole process
    bare process  /bin/true the same way: what measuring a process costs by itself
    body compress `zstd -3 -T1` of the encoded upload body of a cold run (the cloud's copy, decompressed
                  once) as a whole process
    cache read    the connector's per-table metadata cache files read once (in this process; after a
                  warm run)
    server state  one request of the server state as a run makes it (in this process, urllib, a new
                  connection): the one cloud round trip no run can do without, since the remote
                  hashes that make a table Unchanged come in it; shown beside the warm and one-edit
                  floors, not part of them
The cold run is measured against two floors: reading every table file, and that plus compressing the
encoded upload body twice (the work no cold run can skip: the data cache files and the upload body
each compress every row once, at zstd's default level). Wall times are medians; peak memory is the largest resident set (from /usr/bin/time) of the
repetitions. A run's wall time includes the test cloud's own work, which the connector waits for
(Python decoding every uploaded row): "cloud" is the CPU time the cloud process spent during the run
(10 ms steps), and "net" is the wall time without it.

The practice is generated once into WORK_DIR/practice-... and kept; every invocation copies it to
WORK_DIR/run/zi-zir, which the one-edit runs change. The connector's XDG cache and data directories
and HOME are under WORK_DIR/run as well. Needs a build (scripts/build.sh) and /usr/bin/time.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLOUD_DIR = os.path.join(ROOT, "kestrun", "tests", "cloud")
sys.path.insert(0, CLOUD_DIR)

import sample_practice  # noqa: E402

TABLE_FIELDS = 216  # 99 books as tbN and tbrecnoN, 18 single tables
PREFERRED_EDITED_BOOK = 7
WINDOW_BEFORE_DAYS = 30
WINDOW_AFTER_DAYS = 365
WHITELISTED_PATIENTS = 5000
WHITELISTED_NEW_PATIENTS = 500
WHITELISTED_RECNOS = 10
CLOUD_START_SECONDS = 30
SESSION_KEY = "bench"
MIB = 1024 * 1024


# --- the practice ------------------------------------------------------------------------------------

def practice_dir(args):
    """The generated practice for these sizes, generated once and kept."""
    name = f"practice-{args.books}x{args.appointments_per_book}-{args.patients}"
    path = os.path.join(args.work_dir, name)
    marker = os.path.join(path, "practice.json")
    if os.path.exists(marker):
        with open(marker, encoding="utf-8") as source:
            return path, json.load(source)
    staging = tempfile.mkdtemp(prefix=name + "-", dir=args.work_dir)
    started = time.monotonic()
    base_date = datetime.date.today()
    manifest = sample_practice.generate(os.path.join(staging, "zi-zir"), args.books, args.appointments_per_book,
                                        args.patients, base_date=base_date, jobs=args.jobs)
    info = {"base_date": base_date.isoformat(), "tables": manifest,
            "generated_seconds": round(time.monotonic() - started, 1)}
    with open(os.path.join(staging, "practice.json"), "w", encoding="utf-8") as out:
        json.dump(info, out, indent=1)
    shutil.rmtree(path, ignore_errors=True)
    os.replace(staging, path)
    print(f"generated the practice in {info['generated_seconds']} s: {path}", flush=True)
    return path, info


def table_files(data):
    files = []
    for folder, _, names in os.walk(data):
        files += [os.path.join(folder, n) for n in names if n.upper().endswith((".DBF", ".FPT"))]
    return sorted(files)


def edit_one_appointment(data, book, window, serial):
    """Changes the patient text of one live appointment inside the cloud's date window of the edited
    book; `serial` makes each edit new. Returns the record number."""
    import dbf

    path = os.path.join(data, "TMX", "DATEN", f"TERMIN{book:02d}.DBF")
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    try:
        start = (serial * 97) % len(table)
        for offset in range(len(table)):
            record = table[(start + offset) % len(table)]
            if dbf.is_deleted(record) or not window[0] <= record.datum <= window[1]:
                continue
            with record:
                record.patient = f"Bench, Edit {serial}"
            return dbf.recno(record) + 1
    finally:
        table.close()
    raise RuntimeError(f"no appointment inside the window in {path}")


# --- the cloud ---------------------------------------------------------------------------------------

class Cloud:
    def __init__(self, state_dir, config_path, hash_tool):
        self.state_dir = state_dir
        shutil.rmtree(state_dir, ignore_errors=True)
        os.makedirs(state_dir)
        self.log = open(os.path.join(state_dir, "..", "cloud.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(CLOUD_DIR, "test_cloud.py"), "serve", "--state-dir", state_dir,
             "--config", config_path, "--hash-tool", hash_tool], stdout=self.log, stderr=subprocess.STDOUT)
        info = os.path.join(state_dir, "server.json")
        deadline = time.monotonic() + CLOUD_START_SECONDS
        while not os.path.exists(info):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the test cloud did not start (see {self.log.name})")
            time.sleep(0.05)
        with open(info, encoding="utf-8") as source:
            self.base_url = json.load(source)["base_url"]

    def control(self, what, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(f"{self.base_url}/_control/{what}", data=data),
                                    timeout=60) as answer:
            return answer.read()

    def reset(self):
        self.control("reset", {})

    def last_upload(self):
        uploads = json.loads(self.control("summary"))["uploads"]
        return uploads[-1] if uploads else None

    def last_upload_body(self):
        """The file of the last upload's request body as the cloud received it (zstd-compressed)."""
        last = None
        with open(os.path.join(self.state_dir, "requests.jsonl"), encoding="utf-8") as source:
            for line in source:
                entry = json.loads(line)
                if entry["method"] == "POST" and entry["target"].endswith("/data"):
                    last = entry
        return os.path.join(self.state_dir, last["body_file"]) if last else None

    def server_state(self, session_key):
        """One request of the server state as the connector makes it; the whole answer is read."""
        request = urllib.request.Request(f"{self.base_url}/api/zi-zir/v2/server-state",
                                         headers={"authorization": session_key, "accept-encoding": "zstd"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.read()

    def cpu_seconds(self):
        """User and system time of the cloud process so far, its finished request threads included."""
        with open(f"/proc/{self.process.pid}/stat", encoding="ascii") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


def cloud_config(base_date):
    return {
        "from_date": (base_date - datetime.timedelta(days=WINDOW_BEFORE_DAYS)).isoformat(),
        "to_date": (base_date + datetime.timedelta(days=WINDOW_AFTER_DAYS)).isoformat(),
        "patnr_whitelist": list(range(1, WHITELISTED_PATIENTS + 1)),
        "tmp_patnr_whitelist": [f"N{n}" for n in range(1, WHITELISTED_NEW_PATIENTS + 1)],
        "read_recno_white_list": [{"tb": tb, "recno": list(range(1, WHITELISTED_RECNOS + 1))}
                                  for tb in range(1, sample_practice.BOOK_COUNT + 1)],
    }


def kinds_of(upload):
    kinds = {"full": [], "incremental": [], "unchanged": []}
    for name, entry in upload["tables"].items():
        kinds[entry["kind"]].append(name)
    return kinds


def describe(upload):
    if upload is None:
        return "no upload"
    kinds = kinds_of(upload)
    text = (f"full {len(kinds['full'])}, incremental {len(kinds['incremental'])}, unchanged "
            f"{len(kinds['unchanged'])}; full_tb_update {str(upload['full_tb_update']).lower()}; body "
            f"{upload['body_size']} bytes")
    if 0 < len(kinds["incremental"]) <= 4:
        text += "; incremental: " + ", ".join(
            f"{n} ({upload['tables'][n]['upserted']} upserted, {upload['tables'][n]['deleted']} deleted)"
            for n in kinds["incremental"])
    if 0 < len(kinds["full"]) <= 4:
        text += "; full: " + ", ".join(kinds["full"])
    if upload["anomalies"] or upload["missing_fields"]:
        text += f"; ANOMALIES {upload['anomalies'][:3]} missing {upload['missing_fields'][:3]}"
    return text


def expected(kind, upload, book):
    """Whether the cloud received what this kind of run should send."""
    if upload is None or upload["anomalies"] or upload["missing_fields"]:
        return False
    kinds = kinds_of(upload)
    if kind == "cold":
        return len(kinds["full"]) == TABLE_FIELDS
    if kind == "warm":
        return len(kinds["unchanged"]) == TABLE_FIELDS
    return kinds["incremental"] == [f"tb{book}"] and not kinds["full"]


# --- measuring ---------------------------------------------------------------------------------------

def timed_process(command, env=None):
    """Runs `command` under /usr/bin/time; returns (wall seconds, peak RSS bytes from /usr/bin/time, CPU
    seconds (user + system, from the kernel's accounting of the waited-for process tree), exit code,
    standard error)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report, tempfile.TemporaryFile() as errors:
        started = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, env=env,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        peak_kib = int(report.read().split()[-1])
        errors.seek(0)
        return wall, peak_kib * 1024, usage.ru_utime + usage.ru_stime, process.returncode, errors.read()


def timed_in_process(action):
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def read_all(paths):
    for path in paths:
        with open(path, "rb", buffering=0) as source:
            while source.read(1 << 20):
                pass


def files_under(*folders):
    return [os.path.join(folder, name) for top in folders for folder, _, names in os.walk(top) for name in names]


def metadata_cache_files(*folders):
    """The small per-table cache records a warm run reads; the row caches beside them are read only
    to diff a changed table."""
    return [path for path in files_under(*folders) if path.endswith(".metadata.cache")]


def ms(seconds):
    return seconds * 1000.0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("work_dir")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--binary", help="the orvane-lumarel to measure (default the build's)")
    parser.add_argument("--books", type=int, default=99)
    parser.add_argument("--appointments-per-book", type=int, default=5000)
    parser.add_argument("--patients", type=int, default=50000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="processes generating the practice")
    parser.add_argument("--keep-cloud", action="store_true", help="leave the test cloud running at the end")
    args = parser.parse_args(argv)
    args.work_dir = os.path.abspath(args.work_dir)
    os.makedirs(args.work_dir, exist_ok=True)
    binary = os.path.abspath(args.binary or os.path.join(args.build_dir, "kestrun", "orvane-lumarel"))
    hash_tool = os.path.join(args.build_dir, "kestrun", "tests", "cloud", "orvane-test-content-hash")
    for tool in (binary, hash_tool, "/usr/bin/time"):
        if not os.access(tool, os.X_OK):
            raise SystemExit(f"{tool} is missing: run scripts/build.sh (and install scripts/packages.txt)")

    pristine, info = practice_dir(args)
    base_date = datetime.date.fromisoformat(info["base_date"])
    run = os.path.join(args.work_dir, "run")
    data = os.path.join(run, "zi-zir")
    shutil.rmtree(data, ignore_errors=True)
    shutil.copytree(os.path.join(pristine, "zi-zir"), data)
    files = table_files(data)
    data_bytes = sum(os.path.getsize(f) for f in files)
    rows = sum(t["records"] for t in info["tables"].values())

    config = cloud_config(base_date)
    window = (datetime.date.fromisoformat(config["from_date"]), datetime.date.fromisoformat(config["to_date"]))
    config_path = os.path.join(run, "cloud-config.json")
    with open(config_path, "w", encoding="utf-8") as out:
        json.dump(config, out)
    cloud = Cloud(os.path.join(run, "cloud"), config_path, hash_tool)

    sign = os.path.join(ROOT, "scripts", "sign-token.sh")
    auth_token = subprocess.run([sign, json.dumps({"installation_id": 1, "medical_practice_id": 1,
                                                   "customer_name": "Bench Praxis", "session_key": SESSION_KEY})],
                                check=True, capture_output=True, text=True).stdout.strip()
    url_token = subprocess.run([sign, json.dumps({"base_url": cloud.base_url})],
                               check=True, capture_output=True, text=True).stdout.strip()
    home = os.path.join(run, "home")
    xdg = {"HOME": home, "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_DATA_HOME": os.path.join(home, "data")}
    env = dict(os.environ, **xdg)
    run_once = [binary, "run-once", "--auth-token", auth_token, "--service-base-url-token", url_token,
                "--zi-zir-data-path", data]
    book = min(PREFERRED_EDITED_BOOK, args.books)
    edited_book = os.path.join(data, "TMX", "DATEN", f"TERMIN{book:02d}.DBF")

    print(f"practice: {len(files)} table files, {data_bytes / MIB:.1f} MiB, {rows} records "
          f"(generated {info['base_date']}); {args.repeat} repetitions", flush=True)
    samples = {name: [] for name in ("cold", "warm", "one-edit", "file read", "stat", "process start",
                                     "cache read", "edited book read", "bare process", "body compress",
                                     "server state")}
    encoded_body = os.path.join(run, "upload-body.bin")  # the encoded upload body of a cold run
    summaries = {}
    failures = []

    def sync_run(kind):
        cloud_before = cloud.cpu_seconds()
        wall, peak, cpu, code, stderr = timed_process(run_once, env)
        cloud_share = cloud.cpu_seconds() - cloud_before
        upload = cloud.last_upload() if code == 0 else None
        samples[kind].append({"wall": wall, "peak": peak, "cpu": cpu, "cloud": cloud_share})
        summaries.setdefault(kind, describe(upload))
        if code != 0 or not expected(kind, upload, book):
            failures.append(f"{kind}: exit {code}: {describe(upload)}\n{stderr.decode(errors='replace')[-2000:]}")
        return upload

    try:
        for repetition in range(args.repeat):
            cloud.reset()
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            sync_run("cold")
            if repetition == 0:
                compressed = cloud.last_upload_body()
                if compressed is None:
                    raise SystemExit("the cold run uploaded nothing")
                subprocess.run(["zstd", "-q", "-f", "-d", compressed, "-o", encoded_body], check=True)
            sync_run("warm")
            cache_files = metadata_cache_files(xdg["XDG_CACHE_HOME"], xdg["XDG_DATA_HOME"])
            edit_one_appointment(data, book, window, repetition + 1)
            sync_run("one-edit")
            for kind, command in (("file read", ["cat"] + files), ("process start", [binary, "--version"]),
                                  ("bare process", ["/bin/true"]),
                                  ("body compress", ["zstd", "-q", "-3", "-T1", "-c", encoded_body])):
                wall, peak, cpu, code, _ = timed_process(command)
                samples[kind].append({"wall": wall, "peak": peak, "cpu": cpu, "cloud": 0.0})
            for kind, action in (("stat", lambda: [os.stat(f) for f in files]),
                                 ("cache read", lambda: read_all(cache_files)),
                                 ("edited book read", lambda: read_all([edited_book])),
                                 ("server state", lambda: cloud.server_state(SESSION_KEY))):
                seconds = timed_in_process(action)  # CPU-bound on the page cache: its CPU time is its wall time
                samples[kind].append({"wall": seconds, "peak": 0, "cpu": seconds, "cloud": 0.0})
            print(f"repetition {repetition + 1}: cold {ms(samples['cold'][-1]['wall']):.0f} ms, warm "
                  f"{ms(samples['warm'][-1]['wall']):.0f} ms, one-edit {ms(samples['one-edit'][-1]['wall']):.0f} ms",
                  flush=True)
    finally:
        if args.keep_cloud:
            print(f"the test cloud keeps running at {cloud.base_url} (pid {cloud.process.pid})")
        else:
            cloud.stop()

    def median(kind, what="wall"):
        return statistics.median(sample[what] for sample in samples[kind])

    def floor(*kinds):
        return tuple(sum(median(kind, what) for kind in kinds) for what in ("wall", "cpu"))

    floors = {"cold": ("file read", floor("file read")),
              "cold/zstd": ("file read + 2 body compress", floor("file read", "body compress", "body compress")),
              "warm": ("process start + stat + cache read", floor("process start", "stat", "cache read")),
              "one-edit": ("process start + stat + cache read + edited book read",
                           floor("process start", "stat", "cache read", "edited book read"))}
    print()
    print(f"{'run':<12}{'wall ms':>9}{'net ms':>9}{'cloud ms':>9}{'cpu ms':>9}{'peak MiB':>9}{'net/floor':>10}"
          f"{'cpu/floor':>10}  floor (wall ms, cpu ms)")
    # Beside the goals' floors: the same plus the server-state round trip every run makes.
    for kind in ("warm", "one-edit"):
        name, _ = floors[kind]
        floors[kind + "/rt"] = (name + " + server state",
                                floor(*name.split(" + "), "server state"))
    for row in ("cold", "cold/zstd", "warm", "one-edit", "warm/rt", "one-edit/rt"):
        kind = row.split("/")[0]
        floor_name, (floor_wall, floor_cpu) = floors[row]
        net = statistics.median(s["wall"] - s["cloud"] for s in samples[kind])
        cpu = median(kind, "cpu")
        peak = max(s["peak"] for s in samples[kind]) / MIB
        print(f"{row:<12}{ms(median(kind)):>9.0f}{ms(net):>9.0f}{ms(median(kind, 'cloud')):>9.0f}{ms(cpu):>9.0f}"
              f"{peak:>9.1f}{net / floor_wall:>10.1f}{cpu / floor_cpu:>10.1f}  {floor_name} "
              f"({ms(floor_wall):.1f}, {ms(floor_cpu):.1f})")
    print()
    print(f"{'floor':<18}{'wall ms':>9}{'cpu ms':>9}{'peak MiB':>9}")
    for kind in ("file read", "body compress", "process start", "bare process", "stat", "cache read",
                 "edited book read", "server state"):
        peak = max(s["peak"] for s in samples[kind]) / MIB
        print(f"{kind:<18}{ms(median(kind)):>9.2f}{ms(median(kind, 'cpu')):>9.2f}{peak:>9.1f}" if peak else
              f"{kind:<18}{ms(median(kind)):>9.2f}{ms(median(kind, 'cpu')):>9.2f}{'in this process':>18}")
    cache_count = len(metadata_cache_files(xdg["XDG_CACHE_HOME"], xdg["XDG_DATA_HOME"]))
    print(f"(medians of {args.repeat}; net = wall - cloud; stat over {len(files)} table files; cache read over the "
          f"{cache_count} metadata cache files; body compress over the {os.path.getsize(encoded_body)} bytes of "
          f"the encoded upload body)")
    print()
    for kind in ("cold", "warm", "one-edit"):
        print(f"cloud received ({kind}): {summaries.get(kind, 'nothing')}")
    if failures:
        print("\nUNEXPECTED:")
        for failure in failures:
            print(f"  {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
