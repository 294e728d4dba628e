#!/usr/bin/python3
"""What the cloud should hold after a full upload of some tables, read straight from the DBF files with
python3-dbfread (written independently of the connector's DBF reader and row models).

    /usr/bin/python3 dbfread_oracle.py DATA_PATH CONFIG.json TABLE...

CONFIG.json is the test cloud's configuration (from_date, to_date, read_recno_white_list,
patnr_whitelist, tmp_patnr_whitelist). TABLE is a SyncSet field: tb<n>, tbrecno<n>, patient,
temp_patient, beha or zimmer. Prints one JSON object {field: {"fields": [...], "rows": [...]}}: the rows
in the form of the test cloud's /_control/table/<field> (protobuf's JSON mapping with the proto field
names, sorted by the table's key), each holding only the listed fields. A test compares them with the
cloud's rows cut down to those fields.

The row rules, as the ZI-Zir tables are meant to be read: appointments (tb) are the live records whose
DATUM lies in [from_date, to_date); tbrecno rows are the records, deleted ones included, whose 1-based
position is asked for; patients are the records whose trimmed PATNR is in the whitelist (as a number
for patient, as a trimmed text for temp_patient).

Needs python3-dbfread, which Debian installs for /usr/bin/python3 only.
"""

import datetime
import json
import os
import sys

import dbfread

EPOCH = datetime.date(1970, 1, 1)

# Field kinds, after how protobuf's JSON mapping shows them:
#   num   plain number: left out when 0          opt    optional number: left out when blank
#   text  plain string: left out when empty      atom   optional string, always present ("" for blank)
#   date  Date that is always set                optdate  Date, left out when blank
#   row   the record's 1-based position (always present)
# Each entry: (proto field, DBF column, kind).
TB_FIELDS = [
    ("inr", "INR", "num"), ("tb", "TB", "num"), ("ds4id", "DS4ID", "opt"),
    ("firsttb", "FIRSTTB", "opt"), ("artbeha", "ARTBEHA", "text"),
    ("artbehapat", "ARTBEHAPAT", "text"), ("patient", "PATIENT", "text"),
    ("datum", "DATUM", "date"), ("von", "VON", "num"), ("bis", "BIS", "num"),
    ("vorher", "VORBER", "opt"), ("abgesagt", "ABGESAGT", "text"), ("mitnr", "MITNR", "text"),
    ("enimnr", "EMITNR", "text"), ("date", "DATE", "optdate"), ("first", "FRIST", "opt"),
    ("pp", "PP", "text"), ("geraet1", "GERAET1", "atom"), ("recno", None, "row"),
]
PATIENT_FIELDS = [
    ("patnr", "PATNR", "text"), ("name", "NAME", "text"), ("vorname", "VORNAME", "text"),
    ("gebdatp", "GEBDATP", "optdate"), ("gebdatv", "GEBDATV", "optdate"),
    ("telefon", "TELEFON", "text"), ("handy", "HANDY", "text"), ("email", "EMAIL", "atom"),
    ("mailrecall", "MAILRECALL", "atom"),
]
BEHA_FIELDS = [
    ("beha", "BEHA", "num"), ("behandler", "BEHANDLER", "opt"), ("mitnr", "MITNR", "text"),
    ("name", "NAME", "text"), ("kuerzel", "KUERZEL", "text"), ("farbe", "FARBE", "opt"),
    ("zi", "ZI", "opt"), ("status", "SW_STATUS", "opt"), ("allgemeintermin", "ALLGTERMIN", "text"),
    ("zi1", "ZI1", "text"), ("zi50", "ZI50", "text"), ("palm", "PALM", "text"),
]
ZIMMER_FIELDS = [
    ("nr", "NR", "num"), ("bez", "BEZ", "text"), ("farbe", "FARBE", "opt"),
    ("standort", "STANDORT", "opt"), ("kuerzel", "KUERZEL", "atom"), ("mehrfach", "MEHRFACH", "atom"),
]


def records(path):
    """(position, deleted, record) of every record in file order; dbfread hands out live and deleted
    records separately, so the positions come from the deletion flags in the file."""
    table = dbfread.DBF(path, load=True, char_decode_errors="strict")
    with open(path, "rb") as raw:
        data = raw.read()
    header, length = table.header.headerlen, table.header.recordlen
    flags = [data[header + i * length:header + i * length + 1] for i in range(table.header.numrecords)]
    live, deleted = iter(table.records), iter(table.deleted)
    out = []
    for index, flag in enumerate(flags):
        if flag == b"*":
            out.append((index + 1, True, next(deleted)))
        else:
            out.append((index + 1, False, next(live)))
    return out


def shaped(position, record, fields):
    row = {}
    for name, column, kind in fields:
        value = position if kind == "row" else record[column]
        if isinstance(value, str):
            value = value.rstrip(" ")
        if kind in ("date", "optdate"):
            if value is None:
                continue
            days = (value - EPOCH).days
            value = {"epoch_days": days} if days else {}
        elif kind in ("num", "text") and not value:
            continue
        elif kind == "opt" and value is None:
            continue
        elif kind == "atom" and value is None:
            value = ""
        row[name] = value
    return row


def table_rows(data_path, field, config):
    tmx = os.path.join(data_path, "TMX", "DATEN")
    ds = os.path.join(data_path, "DS", "DATEN")
    if field.startswith("tbrecno"):
        book = int(field[len("tbrecno"):])
        entry = next((e for e in config.get("read_recno_white_list", []) if e["tb"] == book), None)
        wanted = set(entry["recno"]) if entry else set()
        rows = [{"tb": book, "recno": position, **({"deleted": True} if deleted else {})}
                for position, deleted, _ in records(os.path.join(tmx, f"TERMIN{book:02d}.DBF"))
                if position in wanted]
        return ["tb", "recno", "deleted"], rows
    if field.startswith("tb"):
        book = int(field[len("tb"):])
        low = datetime.date.fromisoformat(config["from_date"])
        high = datetime.date.fromisoformat(config["to_date"])
        rows = [shaped(position, record, TB_FIELDS)
                for position, deleted, record in records(os.path.join(tmx, f"TERMIN{book:02d}.DBF"))
                if not deleted and low <= record["DATUM"] < high]
        rows.sort(key=lambda row: (row.get("tb", 0), row.get("inr", 0)))
        return [name for name, _, _ in TB_FIELDS], rows
    if field in ("patient", "temp_patient"):
        if field == "patient":
            path, wanted = os.path.join(ds, "Patient.DBF"), set(config["patnr_whitelist"])
            number = lambda text: int(text) if text.lstrip("-").isdigit() else None  # noqa: E731
        else:
            path = os.path.join(tmx, "TMXNEPAT.DBF")
            wanted = {text.strip() for text in config["tmp_patnr_whitelist"]}
            number = lambda text: text  # noqa: E731
        rows = [shaped(position, record, PATIENT_FIELDS) for position, deleted, record in records(path)
                if not deleted and number(record["PATNR"].strip()) in wanted]
        rows.sort(key=lambda row: row["patnr"].encode("utf-8"))
        return [name for name, _, _ in PATIENT_FIELDS], rows
    fields, path, key = {
        "beha": (BEHA_FIELDS, os.path.join(tmx, "BEHA.DBF"), "beha"),
        "zimmer": (ZIMMER_FIELDS, os.path.join(tmx, "ZIMMER.DBF"), "nr"),
    }[field]
    rows = [shaped(position, record, fields) for position, deleted, record in records(path) if not deleted]
    rows.sort(key=lambda row: row.get(key, 0))
    return [name for name, _, _ in fields], rows


def main(argv):
    data_path, config_path, *fields = argv
    with open(config_path, encoding="utf-8") as source:
        config = json.load(source)
    out = {}
    for field in fields:
        names, rows = table_rows(data_path, field, config)
        out[field] = {"fields": names, "rows": rows}
    json.dump(out, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
