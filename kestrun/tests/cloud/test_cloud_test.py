#!/usr/bin/python3
"""Tests of the test tooling itself: the sample practice generator (cross-read with python3-dbfread)
and the local test cloud (driven over HTTP with hand-built messages).

    /usr/bin/python3 test_cloud_test.py --hash-tool PATH [unittest arguments]
"""

import argparse
import datetime
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sample_practice  # noqa: E402
import test_cloud  # noqa: E402

HASH_TOOL = None
BASE_DATE = datetime.date(2025, 3, 3)
SIZES = {"books": 3, "appointments_per_book": 12, "patients": 25}


def setUpModule():
    global WORK, DATA, MANIFEST, PB, SERVER, BASE
    WORK = tempfile.mkdtemp(prefix="lumarel-cloud-test-")
    DATA = os.path.join(WORK, "data")
    MANIFEST = sample_practice.generate(DATA, seed=7, base_date=BASE_DATE, **SIZES)
    PB = test_cloud.load_proto()
    state_dir = os.path.join(WORK, "cloud")
    SERVER = subprocess.Popen([sys.executable, os.path.join(HERE, "test_cloud.py"), "serve", "--state-dir",
                               state_dir, "--hash-tool", HASH_TOOL], stdout=subprocess.DEVNULL)
    info_path = os.path.join(state_dir, "server.json")
    deadline = time.monotonic() + 60  # it compiles its .proto files first, slowly on a busy machine
    while not os.path.exists(info_path):
        if time.monotonic() > deadline or SERVER.poll() is not None:
            raise RuntimeError("test cloud did not start")
        time.sleep(0.02)
    with open(info_path, encoding="utf-8") as info:
        BASE = json.load(info)
    BASE["state_dir"] = state_dir


def tearDownModule():
    SERVER.terminate()
    SERVER.wait(timeout=5)
    shutil.rmtree(WORK, ignore_errors=True)


def request(method, path, body=b"", headers=()):
    connection = http.client.HTTPConnection("127.0.0.1", BASE["port"], timeout=10)
    connection.putrequest(method, path, skip_accept_encoding=True)
    for name, value in headers:
        connection.putheader(name, value)
    connection.putheader("content-length", str(len(body)))
    connection.endheaders(body)
    response = connection.getresponse()
    answer = response.read()
    connection.close()
    return response.status, dict((k.lower(), v) for k, v in response.getheaders()), answer


def control(what, payload=None):
    status, _, body = request("POST" if payload is not None else "GET", f"/_control/{what}",
                              json.dumps(payload).encode() if payload is not None else b"")
    assert status == 200, body
    return json.loads(body) if body and body[:1] in b"[{" else body


def server_state():
    status, headers, body = request("GET", "/api/zi-zir/v2/server-state", headers=[("accept-encoding", "zstd")])
    assert status == 200, (status, body)
    if headers.get("content-encoding") == "zstd":
        body = test_cloud_zstd().ZstdDecompressor().decompressobj().decompress(body)
    state = PB.ServerState()
    state.ParseFromString(body)
    return state


def test_cloud_zstd():
    import zstandard
    return zstandard


def upload(sync_set):
    body = test_cloud_zstd().ZstdCompressor().compress(sync_set.SerializeToString())
    return request("POST", "/api/zi-zir/v2/data", body)


def empty_sync_set():
    sync_set = PB.SyncSet()
    for name, _, _ in test_cloud.table_fields(PB):
        getattr(sync_set, name).SetInParent()
    return sync_set


def tool_hash(bodies):
    return test_cloud.content_hashes(HASH_TOOL, {"t": bodies})["t"]


def dbf_rows(relative_path):
    import dbfread
    return list(dbfread.DBF(os.path.join(DATA, *relative_path.split("/")), encoding="cp1252"))


def tbnum_row(record):
    return PB.TbNum(tb=record["TB"], anzeige=record["ANZEIGE"])


def tb_row(record):
    row = PB.Tb(inr=record["INR"], tb=record["TB"], von=record["VON"], bis=record["BIS"],
                patient=record["PATIENT"], artbeha=record["ARTBEHA"], recno=0)
    row.datum.epoch_days = (record["DATUM"] - datetime.date(1970, 1, 1)).days
    for name in ("geraet1", "geraet2", "geraet3", "geraet4", "geraet5"):
        setattr(row, name, record[name.upper()])
    return row


class SamplePracticeTest(unittest.TestCase):
    def test_every_table_reads_back_with_its_columns_and_records(self):
        import dbfread
        self.assertEqual(len(sample_practice.TABLES), 99 + 18)
        self.assertEqual(sum(t.path.startswith("TMX/") for t in sample_practice.TABLES), 99 + 13)
        sync_fields = {name for name, _, _ in test_cloud.table_fields(PB)}
        for table in sample_practice.TABLES:
            with self.subTest(table=table.path):
                self.assertIn(table.sync_field, sync_fields)
                dbf = dbfread.DBF(os.path.join(DATA, *table.path.split("/")), encoding="cp1252", load=True)
                declared = [(name, column_type[0],
                             int(column_type[2:-1].split(",")[0]) if "(" in column_type else None)
                            for name, column_type, _ in table.columns]
                read = [(f.name, f.type, f.length if "(" in column_type else None)
                        for f, (_, column_type, _) in zip(dbf.fields, table.columns)]
                self.assertEqual(read, declared)
                counts = MANIFEST[table.path]
                self.assertEqual(len(dbf.records) + len(dbf.deleted), counts["records"])
                self.assertEqual(len(dbf.deleted), counts["deleted"])
                for record in dbf.records:  # a blank required cell would cost the connector the row
                    for name, _, required in table.columns:
                        if required:
                            self.assertNotIn(record[name], (None, ""), name)

    def test_sizes_follow_the_arguments(self):
        books = [t for t in sample_practice.TABLES if t.path.startswith("TMX/DATEN/TERMIN")]
        populated = [t.path for t in books if MANIFEST[t.path]["records"]]
        self.assertEqual(populated, [f"TMX/DATEN/TERMIN{n:02d}.DBF" for n in range(1, SIZES["books"] + 1)])
        self.assertEqual(MANIFEST["TMX/DATEN/TERMIN02.DBF"]["records"], SIZES["appointments_per_book"])
        self.assertEqual(MANIFEST["DS/DATEN/Patient.DBF"]["records"], SIZES["patients"])

    def test_directly_encoded_records_equal_python3_dbf_appends(self):
        through_dbf = os.path.join(WORK, "through-dbf")
        manifest = sample_practice.generate(through_dbf, seed=7, base_date=BASE_DATE, direct=False, **SIZES)
        self.assertEqual(manifest, MANIFEST)
        for table in sample_practice.TABLES:
            with self.subTest(table=table.path):
                relative = table.path.split("/")
                with open(os.path.join(DATA, *relative), "rb") as direct, \
                        open(os.path.join(through_dbf, *relative), "rb") as appended:
                    self.assertEqual(direct.read(), appended.read())

    def test_memo_texts_come_back_from_the_fpt_file(self):
        rows = dbf_rows("DS/DATEN/VOREINST.DBF")
        self.assertTrue(os.path.exists(os.path.join(DATA, "DS", "DATEN", "VOREINST.FPT")))
        self.assertTrue(all(row["MEMO1"].startswith("Notiz ") for row in rows))
        self.assertTrue(any(row["INDEX"].startswith("TMX") for row in rows))
        self.assertTrue(any(not row["INDEX"].startswith("TMX") for row in rows))


class TestCloudTest(unittest.TestCase):
    def setUp(self):
        control("reset", {})
        control("config", {"endpoints": {}, "hash_overrides": {}, "zstd": True, "hashes": "copy"})

    def test_an_unchanged_sync_set_has_the_documented_size(self):
        # Every table field written empty: 15 one-byte keys, 3 two-byte keys, 198 two-byte keys.
        self.assertEqual(len(empty_sync_set().SerializeToString()), 633)
        status, _, _ = upload(empty_sync_set())
        self.assertEqual(status, 200)
        last = control("summary")["uploads"][-1]
        self.assertEqual({entry["kind"] for entry in last["tables"].values()}, {"unchanged"})
        self.assertEqual(last["missing_fields"], [])

    def test_server_state_carries_all_hashes_and_the_configured_lists(self):
        control("config", {"from_date": "2025-01-01", "to_date": "2025-12-31", "orvane_patient_write": True,
                           "read_recno_white_list": [{"tb": 2, "recno": [1, 5]}], "patnr_whitelist": [3, 4],
                           "tmp_patnr_whitelist": ["N1"], "hash_overrides": {"beha": "abcd"}})
        state = server_state()
        self.assertEqual(state.from_date.epoch_days, 20089)
        self.assertEqual(state.to_date.epoch_days, 20453)
        for name, _, _ in test_cloud.table_fields(PB):
            self.assertEqual(len(getattr(state.remote_hash, name)), 2 if name == "beha" else 16, name)
        self.assertTrue(state.HasField("orvane_patient_write"))
        self.assertFalse(state.HasField("orvane_patient_search"))
        self.assertEqual([(e.tb, list(e.recno)) for e in state.read_recno_white_list], [(2, [1, 5])])
        self.assertEqual(list(state.patnr_whitelist), [3, 4])
        self.assertEqual(list(state.tmp_patnr_whitelist), ["N1"])

    def test_full_then_incremental_updates_keep_the_copy_and_its_hash(self):
        tbnum = [tbnum_row(r) for r in dbf_rows("TMX/DATEN/TBNUM.DBF")]
        book = [tb_row(r) for r in dbf_rows("TMX/DATEN/TERMIN01.DBF")]
        sync_set = empty_sync_set()
        sync_set.full_tb_update = True
        sync_set.tbnum.full = True
        sync_set.tbnum.rows.extend(reversed(tbnum))  # the cloud keeps its copy in key order
        sync_set.tb1.full = True
        sync_set.tb1.rows.extend(random.Random(3).sample(book, len(book)))
        self.assertEqual(upload(sync_set)[0], 200)

        hashes = server_state().remote_hash
        self.assertEqual(hashes.tbnum, tool_hash([r.SerializeToString() for r in tbnum]))
        by_key = sorted(book, key=lambda r: (r.tb, r.inr))
        self.assertEqual(hashes.tb1, tool_hash([r.SerializeToString() for r in by_key]))
        self.assertEqual(hashes.tb2, bytes(16))  # never received

        # Incremental: one book row changed, one deleted; one TbNum row deleted, one added.
        changed = PB.Tb()
        changed.CopyFrom(by_key[0])
        changed.von += 5
        incremental = empty_sync_set()
        incremental.tb1.upserted.append(changed)
        incremental.tb1.deleted.add(tb=by_key[1].tb, inr=by_key[1].inr)
        incremental.tbnum.deleted.add(tb=tbnum[0].tb)
        incremental.tbnum.upserted.add(tb=50, anzeige=7)
        self.assertEqual(upload(incremental)[0], 200)

        expected_book = [changed] + by_key[2:]
        expected_tbnum = tbnum[1:] + [PB.TbNum(tb=50, anzeige=7)]
        hashes = server_state().remote_hash
        self.assertEqual(hashes.tb1, tool_hash([r.SerializeToString() for r in expected_book]))
        self.assertEqual(hashes.tbnum, tool_hash([r.SerializeToString() for r in expected_tbnum]))
        self.assertEqual([row["von"] for row in control("table/tb1")][:1], [changed.von])

        summary = control("summary")
        first, second = summary["uploads"]
        self.assertTrue(first["full_tb_update"])
        self.assertEqual((first["tables"]["tb1"]["kind"], first["tables"]["tb1"]["rows"]), ("full", len(book)))
        self.assertEqual(first["tables"]["tb2"]["kind"], "unchanged")
        self.assertEqual(second["tables"]["tb1"], {"kind": "incremental", "rows": 0, "upserted": 1, "deleted": 1,
                                                   "copy_rows": len(book) - 1})
        self.assertEqual(second["anomalies"], [])
        self.assertEqual(summary["tables"]["tbnum"]["rows"], len(expected_tbnum))
        text = subprocess.run([sys.executable, os.path.join(HERE, "test_cloud.py"), "summary", "--state-dir",
                               BASE["state_dir"]], capture_output=True, text=True, check=True).stdout
        self.assertIn("upload 2: 216 tables: full 0, incremental 2, unchanged 214", text)

    def test_a_deleted_key_the_copy_lacks_is_reported(self):
        sync_set = empty_sync_set()
        sync_set.tbnum.deleted.add(tb=77)
        upload(sync_set)
        self.assertEqual(control("summary")["uploads"][-1]["anomalies"],
                         ["tbnum: incremental update of a table the cloud never received",
                          "tbnum: deleted key (77,) not in the copy"])

    def test_configured_failures(self):
        cases = [  # endpoint, behaviour, expected status, expected body (None: any)
            ("server-state", {"status": 500, "body": "boom"}, 500, b"boom"),
            ("server-state", {"status": 404, "body": "nope"}, 404, b"nope"),
            ("server-state", {"garbage": True}, 200, test_cloud.GARBAGE_BODY),
            ("data", {"status": 500, "body": "down"}, 500, b"down"),
        ]
        for endpoint, behaviour, status, body in cases:
            with self.subTest(endpoint=endpoint, behaviour=behaviour):
                control("config", {"endpoints": {endpoint: behaviour}})
                method, sent = ("GET", b"") if endpoint == "server-state" else ("POST", b"x")
                got_status, headers, got_body = request(method, f"/api/zi-zir/v2/{endpoint}", sent)
                self.assertEqual((got_status, got_body), (status, body))
        self.assertEqual(control("summary")["uploads"], [])  # a refused upload changes nothing

        control("config", {"endpoints": {"server-state": {"delay": 0.3}}})
        started = time.monotonic()
        server_state()
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

        control("config", {"endpoints": {}, "zstd": False})
        status, headers, body = request("GET", "/api/zi-zir/v2/server-state")
        self.assertNotIn("content-encoding", headers)
        PB.ServerState().ParseFromString(body)

    def test_every_request_is_logged_with_its_headers_in_order(self):
        log = os.path.join(BASE["state_dir"], "requests.jsonl")
        before = 0
        if os.path.exists(log):
            with open(log, encoding="utf-8") as lines:
                before = sum(1 for _ in lines)
        headers = [("authorization", "key"), ("X-OsVersion", "Linux"), ("X-LumarelVersion", "v")]
        request("POST", "/api/zi-zir/v2/data?x=1", b"payload", headers)
        with open(log, encoding="utf-8") as lines:
            entry = [json.loads(line) for line in lines][before]
        self.assertEqual((entry["method"], entry["target"], entry["body_size"]), ("POST", "/api/zi-zir/v2/data?x=1", 7))
        self.assertEqual([h for h in entry["headers"] if h[0] in dict(headers)], [list(h) for h in headers])
        with open(os.path.join(BASE["state_dir"], entry["body_file"]), "rb") as body:
            self.assertEqual(body.read(), b"payload")

    def test_booking_requests_are_served_in_batches_and_replies_recorded(self):
        control("config", {"dsrequest_batches": [[{"request_id": 7, "payload": {"call": "x"}},
                                                  {"request_id": -2, "payload": "text"}]]})
        batches = []
        for _ in range(2):
            status, _, body = request("POST", "/api/zi-zir/v2/poll-dsrequest", b"{}")
            batch = PB.DsRequestBatch()
            batch.ParseFromString(body)
            batches.append([(r.request_id, r.payload) for r in batch.requests])
        self.assertEqual(batches, [[(7, b'{"call":"x"}'), (-2, b"text")], []])
        replies = PB.DsRequestBatch()
        replies.requests.add(payload=b'{"ok":true}', request_id=7)
        self.assertEqual(request("PUT", "/api/zi-zir/v2/put-dsrequest-response", replies.SerializeToString())[0], 200)
        self.assertEqual(control("summary")["dsrequest_replies"], [[{"request_id": 7, "payload": '{"ok":true}'}]])


def main():
    global HASH_TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--hash-tool", required=True)
    args, rest = parser.parse_known_args()
    HASH_TOOL = args.hash_tool
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)


if __name__ == "__main__":
    main()
