#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/, every file made here from our own generators: the
sample practice (kestrun/tests/cloud/sample_practice.py, python3-dbf), small python3-dbf tables of
every field type, the CDX seed writer (make_cdx_seed, built with the fuzz targets), protobuf
messages from the tests' protocol.proto and rows.proto (protoc, python3-protobuf) and hand-written texts.

Usage: fuzz/make_seeds.py BUILD_DIR   (BUILD_DIR holds fuzz/make_cdx_seed, e.g. build-asan)
Run with /usr/bin/python3, which sees the Debian python3-* modules.
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

import dbf
import zstandard

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
SPLIT = b"\xfe\xed\xfa\xce"  # fuzz_input.h's split marker
# The first records of a table are enough: mutations grow what the fuzzer needs.
MAX_RECORDS = 3


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def trimmed_dbf(data):
    """The table with at most MAX_RECORDS records, its record count set to match."""
    count = int.from_bytes(data[4:8], "little")
    header_length = int.from_bytes(data[8:10], "little")
    record_length = int.from_bytes(data[10:12], "little")
    keep = min(count, MAX_RECORDS)
    head = bytearray(data[:header_length])
    head[4:8] = keep.to_bytes(4, "little")
    return bytes(head) + data[header_length:header_length + keep * record_length]


def practice(work):
    path = os.path.join(work, "practice")
    subprocess.run([sys.executable, os.path.join(ROOT, "kestrun/tests/cloud/sample_practice.py"),
                    path, "--books", "1", "--appointments-per-book", "3", "--patients", "3",
                    "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
    return path


def sync_dbf_seeds(work, practice_dir):
    tmx = os.path.join(practice_dir, "TMX", "DATEN")
    ds = os.path.join(practice_dir, "DS", "DATEN")
    tables = {
        0: [os.path.join(tmx, "TERMIN01.DBF")], 1: [os.path.join(tmx, "TERMIN01.DBF")],
        2: [os.path.join(tmx, "BEHA.DBF")], 4: [os.path.join(ds, "Patient.DBF")],
        5: [os.path.join(ds, "Patient.DBF"), os.path.join(tmx, "TMXNEPAT.DBF")],
        6: [os.path.join(tmx, "WORKDAYS.DBF"), os.path.join(tmx, "SPEZDATA.DBF")],
        7: [os.path.join(tmx, "PRAXZEIT.DBF"), os.path.join(tmx, "SPEZTAG.DBF")],
        8: [os.path.join(tmx, "ZIBELEG.DBF"), os.path.join(ds, "ANGEST.DBF"),
            os.path.join(tmx, "TMXCOLOR.DBF")],
        9: [os.path.join(tmx, "ARTBEHA.DBF"), os.path.join(ds, "BEHANDLER.DBF"),
            os.path.join(tmx, "ZIMMER.DBF")],
    }
    for selector, paths in tables.items():
        for path in paths:
            name = os.path.basename(path).split(".")[0].lower()
            put("sync_dbf", f"{selector}_{name}", bytes([selector]) + trimmed_dbf(read(path)))
    voreinst = trimmed_dbf(read(os.path.join(ds, "VOREINST.DBF")))
    put("sync_dbf", "3_voreinst", bytes([3]) + voreinst + SPLIT +
        read(os.path.join(ds, "VOREINST.FPT")))


def table_library_seeds(work, practice_dir):
    layouts = {
        "vfp": ("vfp", "NAME C(10); CNT N(5,1); OK L; WHEN D; NOTE M; NUM I; PRICE Y; STAMP T;"
                       " VAL B; RATE F(8,2)"),
        "fp": ("fp", "NAME C(10); CNT N(5,1); OK L; WHEN D; NOTE M"),
        "db3": ("db3", "NAME C(10); CNT N(5,1); OK L; WHEN D; NOTE M"),
    }
    for label, (kind, layout) in layouts.items():
        path = os.path.join(work, f"{label}.dbf")
        table = dbf.Table(path, layout, dbf_type=kind, codepage="cp1252")
        table.open(dbf.READ_WRITE)
        row = {"name": "M\xfcller", "cnt": 12.5, "ok": True,
               "when": datetime.date(2024, 2, 29), "note": "a memo\r\nof two lines"}
        if kind == "vfp":
            row.update({"num": -7, "price": 3.25, "stamp": datetime.datetime(2024, 3, 5, 13, 45, 10),
                        "val": 0.1, "rate": 2.5})
        table.append(row)
        table.append()
        table.close()
        memo_ext = ".dbt" if kind == "db3" else ".fpt"
        put("dbf_table", label, read(path) + SPLIT + read(os.path.join(work, label + memo_ext)))
    ds = os.path.join(practice_dir, "DS", "DATEN")
    put("dbf_table", "voreinst", trimmed_dbf(read(os.path.join(ds, "VOREINST.DBF"))) + SPLIT +
        read(os.path.join(ds, "VOREINST.FPT")))
    put("dbf_table", "termin",
        trimmed_dbf(read(os.path.join(practice_dir, "TMX", "DATEN", "TERMIN01.DBF"))))


def cdx_seeds(work, build_dir):
    out = os.path.join(work, "cdx")
    os.makedirs(out)
    subprocess.run([os.path.join(build_dir, "fuzz", "make_cdx_seed"), out], check=True)
    for name in sorted(os.listdir(out)):
        put("cdx_reader", name.split(".")[0], read(os.path.join(out, name)))


def cdx_commit_seeds():
    """The damages the index upkeep must refuse, on the surgical road (one operation), the whole-tag
    rewrite (four) and the rebuild (forty). Page numbers are those of the target's own index: tag
    LONG (tree 1) has the root 36, the branch pages 32 to 35 and the leaves 12 to 31; the
    directory is page 8; the file is 19,456 bytes long."""
    def structural(tree, level, index, field, how, value):
        return bytes([tree, level, index, field, how]) + value.to_bytes(4, "little")
    damages = {
        "right_link_past_end": structural(1, 0, 8, 3, 0, 0x00400000),
        "chain_ends_early": structural(1, 0, 8, 3, 3, 0),
        "chain_cycle": structural(1, 0, 19, 3, 0, 12),
        "child_link_past_end": structural(1, 2, 0, 6, 0, 0x04000000),
        "child_link_cycle": structural(1, 2, 0, 6, 0, 36),
        "branch_marked_leaf": structural(1, 1, 0, 0, 0, 2),
        "child_into_directory": structural(1, 1, 3, 6, 0, 8),
        # Entry 1 of leaf 8: its first key byte set to "~" (above the next key), its record number
        # 0, past the table's records, or the next entry's.
        "key_out_of_order": structural(1, 0, 8, 6, 0, 0x7E00),
        "record_zero": structural(1, 0, 8, 7, 0, 0),
        "record_past_table": structural(1, 0, 8, 7, 1, 500),
        "record_twice": structural(1, 0, 8, 7, 2, 0),
    }
    for road, operations in ((0, 1), (2, 4), (3, 40)):
        for name, damage in damages.items():
            put("cdx_commit", f"{operations}_{name}", bytes([road, 7, 0, 0]) + damage)
        put("cdx_commit", f"{operations}_cut_last_page",
            bytes([road | 8, 7]) + (19456 - 100).to_bytes(2, "little"))
        put("cdx_commit", f"{operations}_cut_header", bytes([road | 8, 7]) + (20).to_bytes(2, "little"))
        # Raw: the right link of leaf 20 (page 20, byte 8) pointed far past the end.
        put("cdx_commit", f"{operations}_raw_link", bytes([road | 4, 7, 0, 0]) +
            (20 * 512 + 10).to_bytes(2, "little") + b"\x40")


def key_expression_seeds():
    texts = [
        "upper(NAME)+dtos(DATUM)", "str(PREIS,10,2)+strzero(INT,6)", "iif(AKTIV,'J','N')+left(NAME,3)",
        "padl(alltrim(VORNAME),12)", "substr(NAME,2,3)+right(VORNAME,2)+str(recno(),7)",
        "iif(PREIS>=100,\"A\",\"B\")", "lower(trim(NAME))+space(3)+ltrim(VORNAME)",
        ".not.deleted().and.PREIS>0", "!deleted() .and. NAME='Ab'", "DELETED()",
        "INT<>3 .AND. DATUM>=20240101", "iif(NAME=\"X\",padr(NAME,4),padc(NAME,4))",
    ]
    for i, text in enumerate(texts):
        put("key_expression", f"expr{i:02d}", bytes([40 + i]) + text.encode())


def load_protos(work):
    out = os.path.join(work, "proto")
    os.makedirs(out)
    tests = os.path.join(ROOT, "api_model", "tests")
    subprocess.run(["protoc", f"--python_out={out}", f"-I{tests}", "protocol.proto", "rows.proto"],
                   check=True)
    sys.path.insert(0, out)
    import protocol_pb2
    import rows_pb2
    return protocol_pb2, rows_pb2


def protocol_seeds(work):
    protocol, rows = load_protos(work)
    state = protocol.ServerState()
    state.from_date.epoch_days = 19700
    state.to_date.epoch_days = 19800
    state.remote_hash.tb1 = bytes(range(16))
    state.remote_hash.beha = bytes(16)
    state.orvane_patient_search = True
    state.orvane_patient_write = False
    state.read_recno_white_list.add(tb=1, recno=[1, 2, 300])
    state.patnr_whitelist.extend([1, 70000, -5])
    state.tmp_patnr_whitelist.extend(["A1", " 7 "])
    body = state.SerializeToString()
    put("server_state", "plain", b"\x00" + body)
    put("server_state", "zstd", b"\x01" + zstandard.ZstdCompressor().compress(body))
    put("server_state", "zstd_two_frames", b"\x01" + zstandard.ZstdCompressor().compress(body[:20]) +
        zstandard.ZstdCompressor().compress(body[20:]))

    batch = protocol.DsRequestBatch()
    batch.requests.add(payload=b'{"termin_save_list":[]}', request_id=7)
    batch.requests.add(payload=b"{}", request_id=-1)
    batch.requests.add()
    put("ds_request_batch", "three", batch.SerializeToString())

    # Cache files, as plain text (the fuzz target seals it under its test key, whose bytes these
    # are).
    key = bytes([0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0])
    meta = protocol.CachedMetadata(read_time=1700000000, dbf_file_last_modified=1690000000,
                                data_hash=bytes(range(16)), filter_hash_bytes=b"\x01\x02")
    container = protocol.CacheContainer(self_hash=key, payload=meta.SerializeToString())
    put("cache_file", "metadata", b"\x00" + container.SerializeToString())
    tbs = rows.TbMultiMessage()
    first = tbs.items.add(inr=1, tb=1, patient="Meier", artbeha="KONS")
    first.datum.epoch_days = 19750
    tbs.items.add(inr=2, tb=1, zi=3)
    container = protocol.CacheContainer(
        self_hash=key, payload=zstandard.ZstdCompressor().compress(tbs.SerializeToString()))
    put("cache_file", "tb_rows", b"\x00" + container.SerializeToString())
    put("cache_file", "empty_payload", b"\x00" + protocol.CacheContainer(self_hash=key).SerializeToString())


def json_seeds():
    call = (b'{"interface":"orvane","version":"1","terminSaveList":[{"patient":{"name":"Meier",'
            b'"vorname":"Anna","gebdat":"19800101","anrede":"Frau","mobil":"+49 30 1234567",'
            b'"abgleich":true,"email":null},"termin":{"idExtern":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",'
            b'"datum":"20240315","von":480,"dauer":30,"tb":1,"zi":2,"kategorie":3,'
            b'"beschreibung":"Kontrolle","bemerkung":"","farbe":5,"artbeha":7}}],'
            b'"terminDeleteList":[{"id":5}],"requestList":[{"request":-1}],'
            b'"terminChangeList":[{"termin":{"id":9,"tb":1,"datum":"20240316","von":540}}],'
            b'"terminCancelList":[]}')
    put("booking_request", "call", call)
    put("booking_request", "array_form", b'[[["x"]],[],null,[1e3,-0.5,18446744073709551615]]')
    put("booking_request", "date", b'"20240229"')
    put("booking_request", "minutes", b"1439")
    put("booking_request", "escapes", b'{"a":"\\u00e4\\ud83d\\ude00\\n","b":[true,false,null]}')
    put("dsrequest_metadata", "answer",
        b'Content-type: application/json; charset=UTF-8\n\n{"revision":"12345","anwnr":"00042",'
        b'"freigeschaltet":"1","probeablauf":"","dswinver":"7.1","ergebnis":[]}')
    put("dsrequest_metadata", "bare", b'{"revision":"1","anwnr":"2"}')
    put("dsrequest_metadata", "not_json", b"Fehler: keine Lizenz")
    put("run_config", "object",
        b'{"auth_token":{"installation_id":1,"medical_practice_id":2,"customer_name":"Praxis",'
        b'"session_key":"k","exp":1900000000},"log_level":"debug","service_base_url_token":'
        b'"http://127.0.0.1:8089/","zi_zir_data_path":"C:\\\\ZIZIR","wait_on_error":false}')
    put("run_config", "array", b'[{"installation_id":1,"medical_practice_id":2,"customer_name":"",'
                               b'"session_key":""},"info",null,"/data",true]')
    header = b'{"alg":"EdDSA","typ":"JWT"}'
    put("jwt", "signed_auth", b"\x01" + header + SPLIT +
        b'{"installation_id":1,"medical_practice_id":2,"customer_name":"Praxis","session_key":"k",'
        b'"iat":1690000000,"exp":1900000000,"aud":["a","b"],"iss":"orvane"}')
    put("jwt", "signed_base_url", b"\x01" + header + SPLIT +
        b'{"base_url":"https://cloud.example:8443/path/","nbf":1600000000}')
    put("jwt", "unsigned", b"\x00eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.eyJiYXNlX3VybCI6Imh0dHA6"
                          b"Ly8xMjcuMC4wLjE6ODA4OS8ifQ.GFBwYJaQDDuBWfY3S7_4hZ180K943Uzd4xW3_RFmP"
                          b"6VqtZ2zP8aktxw0rHm9u9mtmGComl81TETQfrValX6NBA")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    shutil.rmtree(CORPUS, ignore_errors=True)
    with tempfile.TemporaryDirectory(prefix="fuzz-seeds-") as work:
        practice_dir = practice(work)
        sync_dbf_seeds(work, practice_dir)
        table_library_seeds(work, practice_dir)
        cdx_seeds(work, os.path.abspath(argv[1]))
        cdx_commit_seeds()
        key_expression_seeds()
        protocol_seeds(work)
        json_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
