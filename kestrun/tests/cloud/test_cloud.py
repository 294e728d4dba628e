#!/usr/bin/python3
"""A local stand-in for the Orvane cloud, for tests and the README's first command.

    /usr/bin/python3 test_cloud.py serve --state-dir DIR [--port 0] [--config CONFIG.json]
                                         [--hash-tool PATH]
    /usr/bin/python3 test_cloud.py summary --state-dir DIR [--json]

`serve` listens on 127.0.0.1 (port 0 picks a free one) and writes DIR/server.json ({"port", "base_url",
"pid"}) once it listens. It serves the four endpoints of the connector:

    GET  /api/zi-zir/v2/server-state          a ServerState (zstd-compressed with content-encoding zstd
                                              unless "zstd" is false), always with all 216 hashes
    POST /api/zi-zir/v2/data                  a zstd-compressed SyncSet; the cloud applies every table's
                                              update to its copy (full: replace, incremental: upsert and
                                              delete by key, empty: unchanged)
    POST /api/zi-zir/v2/poll-dsrequest        the next configured DsRequestBatch (empty when none left)
    PUT  /api/zi-zir/v2/put-dsrequest-response  a DsRequestBatch of replies, recorded

Every request to these endpoints is appended to DIR/requests.jsonl (method, target, headers in their
order, body size; the body itself goes to DIR/bodies/<seq>.bin). The copy of each table, its content
hash (computed by the C++ tool orvane-test-content-hash over the rows sorted by key) and a record of
every upload live in DIR/state.json and DIR/tables/, so `summary` can print them from another process.

Configuration (a JSON object; --config gives the start value, POST /_control/config merges an object
into it at run time):
    from_date, to_date          ISO dates of the appointment window (default today - 30, today + 365)
    hashes                      "copy" (default): hash of the cloud's copy, 16 zero bytes for a table
                                never received; "zero": 16 zero bytes for every table
    hash_overrides              {"tb1": "hex", ...}: served as given, any length ("" for an empty field)
    orvane_patient_search, orvane_patient_write   true, false or null (left out)
    read_recno_white_list       [{"tb": 1, "recno": [1, 2]}, ...]
    patnr_whitelist             [1, 2, ...];  tmp_patnr_whitelist  ["N1", ...]
    zstd                        compress the server state (default true)
    endpoints                   {"server-state" | "data" | "poll-dsrequest" | "put-dsrequest-response":
                                 {"status": 500, "body": "text", "delay": 2.5, "garbage": true,
                                 "cut_body": true}}
                                status: answer with it (body text) and do nothing else; delay: seconds
                                before answering; garbage: answer 200 with bytes that are neither zstd
                                nor protobuf; cut_body: answer the status (200 by default) with a
                                content-length of 100, send 3 bytes and close the connection
    dsrequest_batches           [[{"request_id": 7, "payload": {...} or "text"}, ...], ...]: one batch
                                per poll, in order

Control endpoints (not recorded): GET /_control/summary, GET /_control/config, POST /_control/config,
GET /_control/hashes, GET /_control/table/<field> (the copy as JSON rows), GET /_control/tables (every
table received, {field: rows}), POST /_control/reset
(forget copies, uploads and replies).

Needs python3-protobuf, python3-zstandard and protoc (the tests' own .proto files in api_model/tests are
compiled at start: rows.proto for the rows and the sync set, protocol.proto for the server state and the
booking batch).
"""

import argparse
import datetime
import http.server
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "..", "api_model", "tests"))
PROTO_FILES = ("rows.proto", "protocol.proto")
API_PREFIX = "/api/zi-zir/v2/"
ENDPOINTS = {("GET", "server-state"), ("POST", "data"), ("POST", "poll-dsrequest"),
             ("PUT", "put-dsrequest-response")}
HASH_LENGTH = 16
UNKNOWN_HASH = bytes(HASH_LENGTH)
# Neither a zstd frame nor a protobuf message: 0xFF bytes make an endless varint.
GARBAGE_BODY = b"\xff" * 24 + b"not a message"


def load_proto():
    """Compiles the .proto files with protoc into a temporary directory and imports them, as one namespace
    of message classes (their names do not overlap but for the identical `Date`)."""
    # The generated modules are needed only until they are imported: the directory goes with them.
    with tempfile.TemporaryDirectory(prefix="lumarel-proto-") as out:
        subprocess.run(["protoc", f"--python_out={out}", f"-I{PROTO_DIR}", *PROTO_FILES], check=True)
        sys.path.insert(0, out)
        try:
            import protocol_pb2  # noqa: E402  (generated above)
            import rows_pb2  # noqa: E402
        finally:
            sys.path.remove(out)
    messages = {}
    for module in (rows_pb2, protocol_pb2):
        messages.update({name: value for name, value in vars(module).items()
                         if not name.startswith("_") and name != "DESCRIPTOR"})
    return types.SimpleNamespace(**messages)


def table_fields(pb):
    """The 216 table fields of SyncSet in tag order: (field name, row class, key class)."""
    fields = []
    for field in sorted(pb.SyncSet.DESCRIPTOR.fields, key=lambda f: f.number):
        if field.message_type is None:
            continue  # full_tb_update
        update = field.message_type
        row = getattr(pb, update.fields_by_name["rows"].message_type.name)
        key = getattr(pb, update.fields_by_name["deleted"].message_type.name)
        fields.append((field.name, row, key))
    return fields


def key_of(message, key_descriptor):
    """The sort and identity key of a row or key message: the key message's fields, in its order, taken
    from `message` by name. An absent optional value sorts before every present one, and a plain field
    counts as present, so that a row and its key message give the same key; texts compare by their UTF-8
    bytes; dates by their day number."""
    parts = []
    for key_field in key_descriptor.fields:
        field = message.DESCRIPTOR.fields_by_name[key_field.name]
        value = getattr(message, field.name)
        if field.message_type is not None:  # Date
            parts.append((1, value.epoch_days))
        elif field.has_presence and not message.HasField(field.name):
            parts.append((0,))
        else:
            parts.append((1, value.encode("utf-8") if isinstance(value, str) else value))
    return tuple(parts)


def shown_key(key):
    """A key of key_of() as a report shows it: the present values, None for an absent one."""
    return tuple(part[1] if len(part) == 2 else None for part in key)


def content_hashes(hash_tool, tables):
    """{name: hash bytes} for {name: [row bodies]} in one run of the hash tool."""
    names = list(tables)
    payload = bytearray()
    for name in names:
        payload += struct.pack("<I", len(tables[name]))
        for body in tables[name]:
            payload += struct.pack("<I", len(body)) + body
    done = subprocess.run([hash_tool], input=bytes(payload), capture_output=True, check=True)
    lines = done.stdout.decode().split()
    if len(lines) != len(names):
        raise RuntimeError(f"hash tool gave {len(lines)} hashes for {len(names)} tables")
    return {name: bytes.fromhex(line) for name, line in zip(names, lines)}


def default_config():
    today = datetime.date.today()
    return {
        "from_date": (today - datetime.timedelta(days=30)).isoformat(),
        "to_date": (today + datetime.timedelta(days=365)).isoformat(),
        "hashes": "copy", "hash_overrides": {},
        "orvane_patient_search": None, "orvane_patient_write": None,
        "read_recno_white_list": [], "patnr_whitelist": [], "tmp_patnr_whitelist": [],
        "zstd": True, "endpoints": {}, "dsrequest_batches": [],
    }


def epoch_days(iso):
    return (datetime.date.fromisoformat(iso) - datetime.date(1970, 1, 1)).days


class Cloud:
    """The cloud's state: configuration, the copy of each table, uploads and replies. Shared by the
    server's request threads under one lock."""

    def __init__(self, pb, state_dir, hash_tool, config):
        import zstandard  # only /usr/bin/python3 sees python3-zstandard

        self.zstd = zstandard
        self.pb = pb
        self.state_dir = state_dir
        self.hash_tool = hash_tool
        self.lock = threading.Lock()
        self.config = default_config()
        self.config.update(config)
        self.fields = table_fields(pb)
        self.key_descriptors = {name: key.DESCRIPTOR for name, _, key in self.fields}
        self.row_classes = {name: row for name, row, _ in self.fields}
        self.seq = 0
        for sub in ("bodies", "tables"):
            os.makedirs(os.path.join(state_dir, sub), exist_ok=True)
        self.reset()

    def reset(self):
        self.copies = {}  # name -> {key: row message}, only tables ever received
        self.hashes = {}
        self.uploads = []
        self.dsrequest_replies = []
        self.polls = 0
        self.save()

    # --- recording -------------------------------------------------------------------------------

    def record(self, method, target, headers, body):
        self.seq += 1
        body_file = os.path.join("bodies", f"{self.seq:05d}.bin")
        with open(os.path.join(self.state_dir, body_file), "wb") as out:
            out.write(body)
        entry = {"seq": self.seq, "time": time.time(), "method": method, "target": target,
                 "headers": headers, "body_size": len(body), "body_file": body_file}
        with open(os.path.join(self.state_dir, "requests.jsonl"), "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def save(self):
        state = {"uploads": self.uploads, "dsrequest_replies": self.dsrequest_replies, "polls": self.polls,
                 "tables": {name: {"rows": len(rows), "hash": self.hashes[name].hex()}
                            for name, rows in self.copies.items()}}
        path = os.path.join(self.state_dir, "state.json")
        with open(path + ".tmp", "w", encoding="utf-8") as out:
            json.dump(state, out, indent=1)
        os.replace(path + ".tmp", path)

    # --- server state ------------------------------------------------------------------------------

    def server_state(self):
        pb, config = self.pb, self.config
        state = pb.ServerState()
        state.from_date.SetInParent()
        state.from_date.epoch_days = epoch_days(config["from_date"])
        state.to_date.SetInParent()
        state.to_date.epoch_days = epoch_days(config["to_date"])
        state.remote_hash.SetInParent()
        for name, _, _ in self.fields:
            value = UNKNOWN_HASH if config["hashes"] == "zero" else self.hashes.get(name, UNKNOWN_HASH)
            if name in config["hash_overrides"]:
                value = bytes.fromhex(config["hash_overrides"][name])
            setattr(state.remote_hash, name, value)
        for flag in ("orvane_patient_search", "orvane_patient_write"):
            if config[flag] is not None:
                setattr(state, flag, bool(config[flag]))
        for entry in config["read_recno_white_list"]:
            state.read_recno_white_list.add(tb=entry["tb"], recno=entry.get("recno", []))
        state.patnr_whitelist.extend(config["patnr_whitelist"])
        state.tmp_patnr_whitelist.extend(config["tmp_patnr_whitelist"])
        body = state.SerializeToString()
        if config["zstd"]:
            return self.zstd.ZstdCompressor().compress(body), [("content-encoding", "zstd")]
        return body, []

    # --- upload ------------------------------------------------------------------------------------

    def apply_upload(self, body):
        """Applies a compressed SyncSet; returns (status, text)."""
        try:
            raw = self.zstd.ZstdDecompressor().decompressobj().decompress(body)
        except self.zstd.ZstdError as error:
            return 400, f"body is not zstd: {error}"
        sync_set = self.pb.SyncSet()
        try:
            sync_set.ParseFromString(raw)
        except Exception as error:  # protobuf's DecodeError
            return 400, f"body is not a SyncSet: {error}"
        upload = {"body_size": len(body), "decoded_size": len(raw),
                  "full_tb_update": sync_set.full_tb_update, "missing_fields": [], "anomalies": [],
                  "tables": {}}
        changed = {}
        for name, _, _ in self.fields:
            if not sync_set.HasField(name):
                upload["missing_fields"].append(name)
            update = getattr(sync_set, name)
            upload["tables"][name] = self.apply_table(name, update, upload["anomalies"], changed)
        if changed:
            bodies = {name: [row.SerializeToString(deterministic=True)
                             for _, row in sorted(self.copies[name].items())] for name in changed}
            self.hashes.update(content_hashes(self.hash_tool, bodies))
            for name in changed:
                self.write_table_copy(name, bodies[name])
        for name, entry in upload["tables"].items():
            entry["copy_rows"] = len(self.copies.get(name, {}))
        self.uploads.append(upload)
        self.save()
        return 200, "ok"

    def apply_table(self, name, update, anomalies, changed):
        descriptor = self.key_descriptors[name]
        entry = {"rows": len(update.rows), "upserted": len(update.upserted), "deleted": len(update.deleted)}
        if update.full:
            entry["kind"] = "full"
            if update.upserted or update.deleted:
                anomalies.append(f"{name}: full update with upserted or deleted entries")
            copy = {}
            for row in update.rows:
                key = key_of(row, descriptor)
                if key in copy:
                    anomalies.append(f"{name}: full update repeats key {key}")
                copy[key] = row
            self.copies[name] = copy
            changed[name] = True
        elif update.upserted or update.deleted:
            entry["kind"] = "incremental"
            if update.rows:
                anomalies.append(f"{name}: rows in an update that is not full")
            if name not in self.copies:
                anomalies.append(f"{name}: incremental update of a table the cloud never received")
            copy = self.copies.setdefault(name, {})
            for key_message in update.deleted:
                key = key_of(key_message, descriptor)
                if copy.pop(key, None) is None:
                    anomalies.append(f"{name}: deleted key {shown_key(key)} not in the copy")
            for row in update.upserted:
                copy[key_of(row, descriptor)] = row
            changed[name] = True
        else:
            entry["kind"] = "unchanged"
            if update.rows:
                anomalies.append(f"{name}: rows in an update that is not full")
        return entry

    def write_table_copy(self, name, bodies):
        with open(os.path.join(self.state_dir, "tables", f"{name}.bin"), "wb") as out:
            for body in bodies:
                out.write(struct.pack("<I", len(body)) + body)

    def table_json(self, name):
        from google.protobuf import json_format

        rows = self.copies.get(name, {})
        return [json_format.MessageToDict(row, preserving_proto_field_name=True)
                for _, row in sorted(rows.items())]

    # --- booking requests --------------------------------------------------------------------------

    def next_batch(self):
        self.polls += 1
        batch = self.pb.DsRequestBatch()
        if self.config["dsrequest_batches"]:
            for request in self.config["dsrequest_batches"].pop(0):
                payload = request.get("payload", "")
                if not isinstance(payload, str):
                    payload = json.dumps(payload, separators=(",", ":"))
                batch.requests.add(payload=payload.encode("utf-8"), request_id=request.get("request_id", 0))
        self.save()
        return batch.SerializeToString()

    def take_replies(self, body):
        batch = self.pb.DsRequestBatch()
        try:
            batch.ParseFromString(body)
        except Exception as error:
            return 400, f"body is not a DsRequestBatch: {error}"
        self.dsrequest_replies.append([{"request_id": reply.request_id,
                                        "payload": reply.payload.decode("utf-8", "replace")}
                                       for reply in batch.requests])
        self.save()
        return 200, "ok"

    def summary(self):
        with open(os.path.join(self.state_dir, "state.json"), encoding="utf-8") as state:
            return json.load(state)


def read_body(handler):
    if handler.headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return bytes(body)
            body += handler.rfile.read(size)
            handler.rfile.readline()
    length = int(handler.headers.get("content-length", "0") or 0)
    return handler.rfile.read(length) if length else b""


def make_handler(cloud):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # An answer goes out as two writes, the head and then the body. With Nagle's algorithm a
        # short body waits for the client's acknowledgement of the head, which a client delays by
        # up to 40 ms: every small answer would take that long.
        disable_nagle_algorithm = True

        def log_message(self, fmt, *args):  # the request log is requests.jsonl
            pass

        def reply(self, status, body=b"", headers=()):
            if isinstance(body, str):
                body = body.encode("utf-8")
            try:
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client gave up waiting (timeout tests)

        def do_GET(self):
            self.dispatch("GET")

        def do_POST(self):
            self.dispatch("POST")

        def do_PUT(self):
            self.dispatch("PUT")

        def dispatch(self, method):
            path = self.path.split("?", 1)[0].split("#", 1)[0]
            body = read_body(self)
            if path.startswith("/_control/"):
                with cloud.lock:
                    self.control(method, path[len("/_control/"):], body)
                return
            endpoint = path[len(API_PREFIX):] if path.startswith(API_PREFIX) else None
            if (method, endpoint) not in ENDPOINTS:
                self.reply(404, f"no endpoint {method} {path}")
                return
            with cloud.lock:
                cloud.record(method, self.path, [[k, v] for k, v in self.headers.items()], body)
                behaviour = dict(cloud.config["endpoints"].get(endpoint, {}))
            if behaviour.get("delay"):
                time.sleep(float(behaviour["delay"]))
            if behaviour.get("cut_body"):
                self.send_response(int(behaviour.get("status", 200)))
                self.send_header("content-length", "100")
                self.end_headers()
                self.wfile.write(b"cut")
                self.close_connection = True
                return
            if behaviour.get("status"):
                self.reply(int(behaviour["status"]), behaviour.get("body", ""))
                return
            if behaviour.get("garbage"):
                zstd_header = [("content-encoding", "zstd")] if (
                    endpoint == "server-state" and cloud.config["zstd"]) else []
                self.reply(200, GARBAGE_BODY, zstd_header)
                return
            with cloud.lock:
                if endpoint == "server-state":
                    answer, headers = cloud.server_state()
                    self.reply(200, answer, headers)
                elif endpoint == "data":
                    self.reply(*cloud.apply_upload(body))
                elif endpoint == "poll-dsrequest":
                    self.reply(200, cloud.next_batch())
                else:
                    self.reply(*cloud.take_replies(body))

        def control(self, method, what, body):
            if what == "summary" and method == "GET":
                self.reply(200, json.dumps(cloud.summary()))
            elif what == "config" and method == "GET":
                self.reply(200, json.dumps(cloud.config))
            elif what == "config" and method == "POST":
                cloud.config.update(json.loads(body or b"{}"))
                self.reply(200, json.dumps(cloud.config))
            elif what == "hashes" and method == "GET":
                self.reply(200, json.dumps({name: value.hex() for name, value in cloud.hashes.items()}))
            elif what == "tables" and method == "GET":
                self.reply(200, json.dumps({name: cloud.table_json(name) for name in cloud.copies}))
            elif what.startswith("table/") and method == "GET":
                self.reply(200, json.dumps(cloud.table_json(what[len("table/"):])))
            elif what == "reset" and method == "POST":
                cloud.reset()
                self.reply(200, "ok")
            else:
                self.reply(404, f"no control {method} {what}")

    return Handler


def find_hash_tool():
    candidates = []
    if os.environ.get("ORVANE_BINARY_DIR"):
        candidates.append(os.environ["ORVANE_BINARY_DIR"])
    candidates.append(os.path.join(HERE, "..", "..", "..", "build"))
    for build in candidates:
        path = os.path.join(build, "kestrun", "tests", "cloud", "orvane-test-content-hash")
        if os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise SystemExit("orvane-test-content-hash not found: build first or pass --hash-tool")


def serve(args):
    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as source:
            config = json.load(source)
    os.makedirs(args.state_dir, exist_ok=True)
    cloud = Cloud(load_proto(), args.state_dir, args.hash_tool or find_hash_tool(), config)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(cloud))
    server.daemon_threads = True
    port = server.server_address[1]
    info = {"port": port, "base_url": f"http://127.0.0.1:{port}", "pid": os.getpid()}
    with open(os.path.join(args.state_dir, "server.json.tmp"), "w", encoding="utf-8") as out:
        json.dump(info, out)
    os.replace(os.path.join(args.state_dir, "server.json.tmp"), os.path.join(args.state_dir, "server.json"))
    print(f"test cloud listening on {info['base_url']} (state in {args.state_dir})", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def summary_text(state):
    lines = [f"uploads received: {len(state['uploads'])}"]
    for number, upload in enumerate(state["uploads"], 1):
        kinds = {"full": 0, "incremental": 0, "unchanged": 0}
        for entry in upload["tables"].values():
            kinds[entry["kind"]] += 1
        lines.append(f"upload {number}: {len(upload['tables'])} tables: full {kinds['full']}, incremental "
                     f"{kinds['incremental']}, unchanged {kinds['unchanged']}; full_tb_update "
                     f"{str(upload['full_tb_update']).lower()}; body {upload['body_size']} bytes "
                     f"({upload['decoded_size']} decoded)")
        empty_full = 0
        for name, entry in upload["tables"].items():
            if entry["kind"] == "full" and entry["rows"]:
                lines.append(f"  {name:<14} full         {entry['rows']:>7} rows")
            elif entry["kind"] == "full":
                empty_full += 1
            elif entry["kind"] == "incremental":
                lines.append(f"  {name:<14} incremental  {entry['upserted']:>7} upserted, "
                             f"{entry['deleted']} deleted")
        if empty_full:
            lines.append(f"  ({empty_full} more full tables without rows)")
        if upload["missing_fields"]:
            lines.append(f"  ! {len(upload['missing_fields'])} table fields missing from the SyncSet: "
                         + ", ".join(upload["missing_fields"][:10]))
        for problem in upload["anomalies"][:20]:
            lines.append(f"  ! {problem}")
    tables = state["tables"]
    lines.append(f"cloud copy: {len(tables)} tables, {sum(t['rows'] for t in tables.values())} rows")
    lines.append(f"booking-request polls: {state['polls']}, reply batches: {len(state['dsrequest_replies'])}")
    return "\n".join(lines)


def summary(args):
    with open(os.path.join(args.state_dir, "state.json"), encoding="utf-8") as source:
        state = json.load(source)
    print(json.dumps(state, indent=1) if args.json else summary_text(state))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    serve_parser = commands.add_parser("serve", help="run the test cloud")
    serve_parser.add_argument("--state-dir", required=True)
    serve_parser.add_argument("--port", type=int, default=0)
    serve_parser.add_argument("--config")
    serve_parser.add_argument("--hash-tool")
    summary_parser = commands.add_parser("summary", help="print what the cloud received")
    summary_parser.add_argument("--state-dir", required=True)
    summary_parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    return serve(args) if args.command == "serve" else summary(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
