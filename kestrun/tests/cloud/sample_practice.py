#!/usr/bin/python3
"""Writes a synthetic ZI-Zir practice: the 99 appointment books TMX/DATEN/TERMIN01.DBF .. TERMIN99.DBF
and the 18 single tables under TMX/DATEN and DS/DATEN, with the columns the connector reads and
plausible, seeded random rows (names, times and dates are made up).

    /usr/bin/python3 sample_practice.py DATA_PATH [--books 5] [--appointments-per-book 40]
                                        [--patients 200] [--seed 1] [--base-date YYYY-MM-DD]
                                        [--jobs N] [--manifest FILE]

Books above --books exist but hold no records (ZI-Zir keeps all 99 files). TMX tables are written as
Visual FoxPro tables, DS tables as FoxPro 2 tables; VOREINST has its FPT memo file with decimal
block numbers. About 3 % of the appointment records are marked deleted. The layout of every table is
TABLES below; the tests import it to cross-check the written files.

Needs python3-dbf, which Debian installs for /usr/bin/python3 only.
"""

import argparse
import datetime
import json
import os
import random
import sys

BOOK_COUNT = 99
DELETED_SHARE = 0.03
BLANK_SHARE = 0.25  # share of blank cells in columns that may be blank

# Column layout: "NAME TYPE", TYPE in python3-dbf notation; a trailing "!" marks a column that is
# never blank (the connector drops a record whose required number or date cell is blank).
TB_COLUMNS = """
INR N(10,0)!; TB N(3,0)!; DS4ID N(10,0); FIRSTDS4ID N(10,0); FIRSTTB N(3,0); ZI N(3,0); ANZZI C(10);
ARTBEHA C(10); ARTBEHAPAT C(40); PATIENT C(40); DATUM D!; STATUS N(2,0); CATEGORY N(3,0); VON N(4,0)!;
BIS N(4,0)!; VORBER N(3,0); NACHBER N(3,0); ANKUNFT N(4,0); BEHASTART N(4,0); CHECKOUT N(4,0);
ABGESAGT C(1); ABGESAGT_T C(30); ISLATE C(1); FOLGE N(3,0); FOLGEID N(10,0); CONFERENCE N(3,0);
NR N(10,0); FOLGEINDEX N(3,0); ANZ N(3,0); NEXTREC N(10,0); FARBE N(10,0); DAYDATE N(8,0); MITNR C(10);
EMITNR C(10); DATE D; TIME N(6,0); SECOND N(2,0); EDATE D; ETIME N(6,0); TINR N(10,0); THNR N(10,0);
VNR N(10,0); PLANNEDINR N(10,0); TELINR N(10,0); TELINDEX N(5,0); REMIND N(2,0); RDAYS N(3,0);
RECALL N(3,0); FRIST N(3,0); ABSTAND N(3,0); CONTROL N(2,0); PP C(20); GERAET1 C(10); GERAET2 C(10);
GERAET3 C(10); GERAET4 C(10); GERAET5 C(10)
"""

BEHA_COLUMNS = (
    "BEHA N(5,0)!; BEHANDLER N(5,0); MITNR C(10); PRAXIS N(3,0); NAME C(30); KUERZEL C(5); FARBE N(10,0);"
    " ZI N(3,0); BULA N(2,0); INTERVALL N(3,0); SAMSTAGWT C(1); SAFETY C(1); KATLINKS C(10);"
    " KATRECHTS C(10); ALLGBEHA C(1); ALLGTERMIN C(1); FERIEN N(3,0); SPLIT C(1); ZIVERW C(1);"
    " FOLGE N(3,0); CONFERENCE N(3,0); SW_STATUS N(2,0); TELSERVER C(30); AUTOUPLOAD C(1); "
    + "; ".join(f"ZI{n} C(1)" for n in range(1, 51))
    + "; PALM C(10)")

PATIENT_COLUMNS = """
PATNR C(10)!; NAME C(30)!; VORNAME C(30)!; GEBDATP D; GEBDATV D; TELEFON C(20); NTEL C(20);
TELEFON2 C(20); NTEL2 C(20); NTEL3 C(20); NTEL4 C(20); NTEL5 C(20); NTEL6 C(20); TELARBEIT C(20);
TEL2 C(20); TEL3 C(20); HANDY C(20); EMAIL C(60); EMAILREG C(1); ASKEMAIL C(1); MAILRECALL C(1)
"""


def _parse_columns(text):
    columns = []
    for item in text.replace("\n", " ").split(";"):
        item = item.strip()
        if not item:
            continue
        name, column_type = item.split()
        required = column_type.endswith("!")
        columns.append((name, column_type.rstrip("!"), required))
    return columns


class Table:
    """One table file: relative path, its field in the upload (appointment books also go up as
    "tbrecno<n>"), python3-dbf table type, columns and a row rule."""

    def __init__(self, path, sync_field, dbf_type, columns, rows):
        self.path = path
        self.sync_field = sync_field
        self.dbf_type = dbf_type
        self.columns = _parse_columns(columns)
        self.rows = rows  # function (practice) -> list of {column: value} (other columns filled)


# --- Plausible values --------------------------------------------------------------------------------

LAST_NAMES = ["Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner", "Becker",
              "Schulz", "Hoffmann", "Koch", "Bauer", "Richter", "Klein", "Wolf", "Schröder",
              "Neumann", "Schwarz", "Zimmermann", "Braun", "Krüger", "Hofmann", "Hartmann", "Lange",
              "Groß", "Weiß", "Jäger", "Vogel", "Friedrich", "Keller", "Günther", "Frank"]
FIRST_NAMES = ["Anna", "Lena", "Marie", "Sophie", "Hannah", "Emma", "Jürgen", "Klaus", "Stefan",
               "Thomas", "Andreas", "Michael", "Sabine", "Petra", "Monika", "Jörg", "Uwe", "Ömer",
               "Lukas", "Felix", "Jonas", "Leonie", "Mia", "Paul", "Maximilian", "Greta"]
TREATMENTS = ["Kontrolle", "PZR", "Füllung", "Wurzelbeh.", "Extraktion", "Krone", "Brücke",
              "Implantat", "Beratung", "Schmerz", "Röntgen", "Bleaching", "KFO", "Prophylaxe"]
ROOMS = ["Behandlung 1", "Behandlung 2", "Behandlung 3", "Prophylaxe", "Röntgen", "OP",
         "Labor", "Beratung"]
COLOURS = ["Rot", "Grün", "Blau", "Gelb", "Orange", "Violett", "Grau", "Türkis"]
WORDS = ["Praxis", "Termin", "Notiz", "Recall", "Gerät", "Plan", "Zahn", "Stuhl", "Team", "Frei"]


class Practice:
    """The random source and the sizes shared by all table row rules."""

    def __init__(self, rng, books, appointments_per_book, patients, base_date):
        self.rng = rng
        self.books = books
        self.appointments_per_book = appointments_per_book
        self.patients = patients
        self.base_date = base_date

    def day(self, before=60, after=180):
        return self.base_date + datetime.timedelta(days=self.rng.randint(-before, after))

    def name(self):
        return self.rng.choice(LAST_NAMES), self.rng.choice(FIRST_NAMES)

    def phone(self):
        return f"0{self.rng.randint(30, 999)} {self.rng.randint(100000, 9999999)}"


def _filler(practice, name, column_type):
    """A plausible value for a column the row rule leaves open, from its name and type."""
    rng = practice.rng
    kind = column_type[0]
    if kind == "C":
        width = int(column_type[2:-1])
        if name.startswith(("TEL", "NTEL")) or name == "HANDY":
            return practice.phone()[:width]
        if width == 1:
            return rng.choice("JN")
        return rng.choice(WORDS)[:width]
    if kind == "N":
        digits = int(column_type[2:-1].split(",")[0])
        return rng.randint(0, min(10 ** min(digits, 4) - 1, 999))
    if kind == "D":
        return practice.day()
    raise ValueError(f"no filler for {column_type}")


# --- Row rules per table -------------------------------------------------------------------------------

def book_rows(practice, book):
    if book > practice.books:
        return []
    rng = practice.rng
    rows = []
    for inr in range(1, practice.appointments_per_book + 1):
        von = rng.randrange(7 * 60, 18 * 60, 5)
        last, first = practice.name()
        treatment = rng.choice(TREATMENTS)
        rows.append({
            "INR": inr, "TB": book, "DS4ID": rng.randint(1, 10 ** 8), "FIRSTTB": book,
            "ARTBEHA": treatment[:10], "ARTBEHAPAT": treatment, "PATIENT": f"{last}, {first}",
            "DATUM": practice.day(), "VON": von, "BIS": von + rng.choice([15, 20, 30, 45, 60, 90]),
            "ABGESAGT": rng.choice(["", "", "", "J"]), "MITNR": f"M{rng.randint(1, 30)}",
            "PP": rng.choice(["", "PZR", "KFO"]),
        })
    return rows


def beha_rows(practice):
    rows = []
    for beha in range(1, practice.books + 1):
        last, first = practice.name()
        rows.append({"BEHA": beha, "BEHANDLER": beha, "NAME": f"Dr. {first} {last}",
                     "KUERZEL": (first[0] + last[:3]).upper(), "PRAXIS": 1,
                     "FARBE": practice.rng.randint(0, 0xFFFFFF)})
    return rows


def patient_rows(prefix, count):
    def rows(practice):
        out = []
        for n in range(1, count(practice) + 1):
            last, first = practice.name()
            out.append({"PATNR": f"{prefix}{n}", "NAME": last, "VORNAME": first,
                        "GEBDATP": practice.day(before=365 * 90, after=-365),
                        "TELEFON": practice.phone(), "HANDY": practice.phone(),
                        "EMAIL": f"{first}.{last}@example.org".lower()})
        return out
    return rows


def numbered(count, key, extra=lambda practice, n: {}):
    """count(practice) rows with key column(s) holding 1..count."""
    def rows(practice):
        return [dict({key: n}, **extra(practice, n)) for n in range(1, count(practice) + 1)]
    return rows


def per_book(per, build):
    """per rows for every populated book; build(practice, book, i) gives the row."""
    def rows(practice):
        return [build(practice, book, i) for book in range(1, practice.books + 1)
                for i in range(1, per + 1)]
    return rows


def voreinst_rows(practice):
    rows = []
    for n in range(1, 9):
        index = f"TMX{n:03d}" if n <= 6 else f"DS{n:03d}"  # only the TMX settings are synced
        rows.append({"INDEX": index, "PRAXIS": "1", "VOREINST": f"Einstellung {n}",
                     "MEMO1": f"Notiz {n}: " + " ".join(practice.rng.choice(WORDS) for _ in range(8)),
                     "MEMO2": "" if n % 3 else "Zweite Notiz"})
    return rows


TABLES = [Table(f"TMX/DATEN/TERMIN{book:02d}.DBF", f"tb{book}", "vfp", TB_COLUMNS,
                lambda practice, book=book: book_rows(practice, book))
          for book in range(1, BOOK_COUNT + 1)] + [
    Table("TMX/DATEN/CATEGORY.DBF", "category", "vfp", "TB N(3,0); NR N(3,0)!; NAME C(30)",
          numbered(lambda p: 12, "NR", lambda p, n: {"NAME": p.rng.choice(TREATMENTS)})),
    Table("TMX/DATEN/SPEZTAG.DBF", "speztag", "vfp",
          "TB N(3,0); TAG C(30); TAG_ID N(10,0)!; VON D; BIS D; REPEAT N(3,0); START N(4,0);"
          " ENDE N(4,0); TYPE N(2,0); RATE C(10); FTIBL C(10); STATUS N(2,0); MITSTAT N(2,0);"
          " FARBE N(10,0); TINR N(10,0); KURSNR C(10); EMITNR C(10); MITNR C(10); DATE D; TIME N(6,0)",
          numbered(lambda p: 15, "TAG_ID", lambda p, n: {"TAG": f"Feiertag {n}"})),
    Table("TMX/DATEN/SWECHSEL.DBF", "swechsel", "vfp", "TB N(3,0)!; DATUM D!; FOLGE C(20)",
          per_book(3, lambda p, book, i: {"TB": book, "DATUM": p.base_date + datetime.timedelta(days=7 * i),
                                          "FOLGE": p.rng.choice(["A", "B", "AB"])})),
    Table("TMX/DATEN/PRAXZEIT.DBF", "praxzeit", "vfp",
          "PRAXVON N(4,0); PRAXBIS N(4,0); TAG_ID N(10,0)!; TB N(3,0)!; MITVON N(4,0); MITBIS N(4,0);"
          " PAUSEVON N(4,0); PAUSEBIS N(4,0); "
          + "; ".join(f"RES{n}VON N(4,0); RES{n}BIS N(4,0); RES{n}FARBE N(10,0)" for n in range(1, 7))
          + "; PP C(20); " + "; ".join(f"PP{n}VON N(4,0); PP{n}BIS N(4,0)" for n in range(1, 4)),
          per_book(5, lambda p, book, day: {"TAG_ID": day, "TB": book, "PRAXVON": 480, "PRAXBIS": 1080,
                                            "PAUSEVON": 720, "PAUSEBIS": 780})),
    Table("TMX/DATEN/TBNUM.DBF", "tbnum", "vfp", "TB N(3,0)!; ANZEIGE N(3,0)!",
          numbered(lambda p: p.books, "TB", lambda p, n: {"ANZEIGE": n})),
    Table("TMX/DATEN/BEHA.DBF", "beha", "vfp", BEHA_COLUMNS, beha_rows),
    Table("TMX/DATEN/ZIMMER.DBF", "zimmer", "vfp",
          "NR N(3,0)!; BEZ C(30); FARBE N(10,0); STANDORT N(3,0); KUERZEL C(5); MEHRFACH C(1)",
          numbered(lambda p: len(ROOMS), "NR", lambda p, n: {"BEZ": ROOMS[n - 1]})),
    Table("DS/DATEN/BEHANDLER.DBF", "dsbehandler", "fp",
          "PK N(10,0)!; MITNR N(10,0)!; BEHANAME C(30); PROPHYLAXE C(1)",
          numbered(lambda p: p.books, "PK", lambda p, n: {"MITNR": n, "BEHANAME": " ".join(p.name())})),
    Table("TMX/DATEN/ARTBEHA.DBF", "artbeha", "vfp",
          "PK N(10,0)!; TB N(3,0)!; ZI N(3,0); ARTBEHA C(30); DAUER N(4,0)!; FRIST N(4,0); VORBER N(3,0);"
          " NACHBER N(3,0); ABSTAND N(4,0); FARBE N(10,0)!; RECALL N(3,0); RECALLPP C(10); "
          + "; ".join(f"CTRL{n} N(3,0)" for n in range(1, 9)) + "; "
          + "; ".join(f"CTRLK{n} N(3,0)" for n in range(1, 9))
          + "; CONTROL C(10); " + "; ".join(f"GERAET{n} C(10)" for n in range(1, 6)) + "; THPLAN C(20)",
          per_book(2, lambda p, book, i: {"PK": 100 * book + i, "TB": book, "ARTBEHA": p.rng.choice(TREATMENTS),
                                          "DAUER": p.rng.choice([15, 30, 45, 60])})),
    Table("TMX/DATEN/TMXCOLOR.DBF", "tmxcolor", "vfp", "FARBE N(10,0)!; BEZ C(30); EXCLUSIVE C(1)",
          numbered(lambda p: len(COLOURS), "FARBE",
                   lambda p, n: {"FARBE": n if n % 4 else -n, "BEZ": COLOURS[n - 1]})),
    Table("TMX/DATEN/SPEZDATA.DBF", "spezdata", "vfp",
          "TB N(3,0)!; DATE D!; ID N(10,0)!; COLOR N(10,0)!; BCOLOR N(10,0)!; FRAME C(10); PRAXZEIT C(20)",
          per_book(4, lambda p, book, i: {"TB": book, "DATE": p.day(), "ID": i})),
    Table("TMX/DATEN/ZIBELEG.DBF", "zibeleg", "vfp",
          "ZI N(3,0)!; TAG_ID N(10,0)!; "
          + "; ".join(f"TB{n} N(3,0); VON{n} N(4,0); BIS{n} N(4,0)" for n in range(1, 7)),
          per_book(2, lambda p, book, day: {"ZI": book, "TAG_ID": day})),
    Table("DS/DATEN/ANGEST.DBF", "dsangest", "fp",
          "PATNR C(10); NAME C(30); VORNAME C(30); ANREDE C(10); TITEL C(10); AKTIV C(1); BEHANDLER N(5,0);"
          " PRAXIS C(5); KUERZEL C(5); USERID C(10); PRAXEN C(20)",
          numbered(lambda p: 10, "PATNR", lambda p, n: dict(zip(("NAME", "VORNAME"), p.name()),
                                                           PATNR=f"A{n}", ANREDE=p.rng.choice(["Frau", "Herr"])))),
    Table("DS/DATEN/VOREINST.DBF", "voreinst", "fp",
          "INDEX C(20); PRAXIS C(5); VOREINST C(40); MEMO1 M; MEMO2 M; ERSTELLD D; ERSTELLU C(8);"
          " GEAENDERTD D; GEAENDERTU C(8)", voreinst_rows),
    Table("TMX/DATEN/WORKDAYS.DBF", "workdays", "vfp", "TB N(3,0)!; YEAR N(4,0)!; WORKDAYS C(7)",
          per_book(2, lambda p, book, i: {"TB": book, "YEAR": p.base_date.year - 1 + i, "WORKDAYS": "1111100"})),
    Table("DS/DATEN/BEHANDPRAX.DBF", "behandprax", "fp", "BEHAPK N(10,0); PRAXIS N(3,0); BEHANR N(5,0); AKTIV C(1)",
          numbered(lambda p: p.books, "BEHAPK", lambda p, n: {"BEHANR": n, "PRAXIS": 1, "AKTIV": "J"})),
    Table("DS/DATEN/Patient.DBF", "patient", "fp", PATIENT_COLUMNS, patient_rows("", lambda p: p.patients)),
    Table("TMX/DATEN/TMXNEPAT.DBF", "temp_patient", "vfp", PATIENT_COLUMNS,
          patient_rows("N", lambda p: max(1, p.patients // 10))),
]


def _full_row(practice, table, given):
    rng = practice.rng
    values = []
    for name, column_type, required in table.columns:
        if name in given:
            values.append(given[name])
        elif required or column_type == "M" or rng.random() >= BLANK_SHARE:
            values.append("" if column_type == "M" else _filler(practice, name, column_type))
        else:
            values.append(None)
    return tuple(values)


def write_table(data_path, table, practice, direct=True):
    """Writes one table; returns (records, deleted records). python3-dbf lays out the table; with
    `direct` the records of a table without memo columns are then encoded here, byte for byte as
    python3-dbf would append them but many times faster (large practices hold half a million rows)."""
    import dbf  # only /usr/bin/python3 sees python3-dbf

    path = os.path.join(data_path, *table.path.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    field_list = "; ".join(f"{name} {column_type}" for name, column_type, _ in table.columns)
    dbf_type = table.dbf_type
    has_memo = any(column_type == "M" for _, column_type, _ in table.columns)
    if dbf_type == "fp" and not has_memo:
        dbf_type = "db3"  # FoxPro 2 writes a table without memo fields with the dBASE III version byte
    out = dbf.Table(path, field_list, dbf_type=dbf_type, codepage="cp1252")
    is_book = table.path.startswith("TMX/DATEN/TERMIN")
    rows = table.rows(practice)
    deleted = 0
    if direct and not has_memo:
        out.close()
        encode = _record_encoder(table.columns)
        records = bytearray()
        for given in rows:
            values = _full_row(practice, table, given)
            gone = is_book and practice.rng.random() < DELETED_SHARE
            deleted += gone
            records += encode(values, gone)
        _append_records(path, records, len(rows))
        return len(rows), deleted
    out.open(dbf.READ_WRITE)
    try:
        for given in rows:
            out.append(_full_row(practice, table, given))
            if is_book and practice.rng.random() < DELETED_SHARE:
                dbf.delete(out[-1])
                deleted += 1
    finally:
        out.close()
    return len(rows), deleted


# A DBF record is a deletion flag ("*" deleted, " " live) followed by every column at its fixed width:
# texts cp1252, left-aligned and space-padded; numbers as right-aligned decimal text; dates as
# YYYYMMDD; a blank cell is all spaces. The table header holds the record count as a little-endian
# 32-bit number at byte 4, the header size at byte 8 and the record size at byte 10; records follow
# the header, then whatever end marker the empty table had.
def _record_encoder(columns):
    def text(width):
        def encode(value):
            data = value.strip().encode("cp1252")
            if len(data) > width:
                raise ValueError(f"{value!r} does not fit {width} bytes")
            return data.ljust(width)
        return encode

    def number(width, decimals):
        def encode(value):
            data = b"%*.*f" % (width, decimals, float(value))
            if len(data) > width:
                raise ValueError(f"{value!r} does not fit {width} digits")
            return data
        return encode

    def date(value):
        return b"%04d%02d%02d" % (value.year, value.month, value.day)

    encoders = []
    for _, column_type, _ in columns:
        if column_type[0] == "C":
            encoders.append((int(column_type[2:-1]), text(int(column_type[2:-1]))))
        elif column_type[0] == "N":
            width, decimals = (int(part) for part in column_type[2:-1].split(","))
            encoders.append((width, number(width, decimals)))
        elif column_type[0] == "D":
            encoders.append((8, date))
        else:
            raise ValueError(f"no direct encoding for {column_type}")
    blanks = [b" " * width for width, _ in encoders]

    def encode_record(values, gone):
        parts = [b"*" if gone else b" "]
        for value, (_, encode), blank in zip(values, encoders, blanks):
            parts.append(blank if value is None else encode(value))
        return b"".join(parts)
    return encode_record


def _append_records(path, records, count):
    import struct

    with open(path, "r+b") as table_file:
        header = table_file.read(12)
        header_size, record_size = struct.unpack_from("<HH", header, 8)
        if len(records) != count * record_size:
            raise ValueError(f"{path}: encoded records do not match the record size {record_size}")
        table_file.seek(header_size)
        end_marker = table_file.read()  # dBASE III tables end in 0x1A, Visual FoxPro ones in nothing
        table_file.seek(4)
        table_file.write(struct.pack("<I", count))
        table_file.seek(header_size)
        table_file.write(records + end_marker)


def _write_one(job):
    data_path, index, sizes, seed, base_date, direct = job
    table = TABLES[index]
    # Each table has its own random source, so tables come out the same written in any order.
    practice = Practice(random.Random(f"{seed}:{table.path}"), *sizes, base_date)
    return table.path, write_table(data_path, table, practice, direct)


def generate(data_path, books=5, appointments_per_book=40, patients=200, seed=1, base_date=None, jobs=1,
             direct=True):
    """Writes every table (in `jobs` processes); returns {relative path: {"records": n, "deleted": d}}.
    direct=False appends every record through python3-dbf (slow; the tests compare both ways)."""
    if not 0 <= books <= BOOK_COUNT:
        raise ValueError(f"--books must lie in 0..{BOOK_COUNT}")
    base_date = base_date or datetime.date.today()
    work = [(data_path, index, (books, appointments_per_book, patients), seed, base_date, direct)
            for index in range(len(TABLES))]
    if jobs > 1:
        import multiprocessing
        with multiprocessing.Pool(jobs) as pool:
            written = pool.map(_write_one, work, chunksize=1)
    else:
        written = [_write_one(job) for job in work]
    return {path: {"records": records, "deleted": deleted} for path, (records, deleted) in written}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data_path")
    parser.add_argument("--books", type=int, default=5, help="appointment books with records (0..99)")
    parser.add_argument("--appointments-per-book", type=int, default=40)
    parser.add_argument("--patients", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--base-date", type=datetime.date.fromisoformat, default=None,
                        help="appointments lie from 60 days before to 180 days after it (default today)")
    parser.add_argument("--jobs", type=int, default=1, help="processes writing tables at once")
    parser.add_argument("--manifest", help="write the record counts per table to this JSON file")
    args = parser.parse_args(argv)
    counts = generate(args.data_path, args.books, args.appointments_per_book, args.patients, args.seed,
                      args.base_date, args.jobs)
    if args.manifest:
        with open(args.manifest, "w", encoding="utf-8") as out:
            json.dump(counts, out, indent=1, sort_keys=True)
    total = sum(c["records"] for c in counts.values())
    print(f"wrote {len(counts)} tables with {total} records under {args.data_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
