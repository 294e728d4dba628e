// The table models of the fifteen ZI-Zir practice tables under TMX\DATEN and DS\DATEN: for each,
// its file, its columns in reading order with the field each feeds and its reader, its key, and
// where it has one its row filter or memo file. All read through the one generic table reader;
// reads are blocking and share nothing, so any thread may run them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_model/dbf_read/reader.h"
#include "api_model/protocol/single_tables.h"
#include "api_model/rows.h"
#include "api_model/tb_tables.h"

namespace api_model {

// What the practice tables share: their log target, and a row list sized once from the record
// count (tables with a row filter keep the default, since most of their records may be dropped).
struct PracticeTable {
  // Every model that derives from PracticeTable shares this target. SpezDataTable, VoreinstTable
  // and WorkdaysTable do not derive from it, so each declares the same target itself.
  static constexpr std::string_view log_target = model_log_target;
  // The row list is reserved once for the file's record count before decoding. For example, a file
  // of 500 records reserves room for 500 rows, so appending never reallocates.
  static constexpr bool reserve_rows = true;
};

// Book numbers: two required unsigned columns. Rows are sorted and made unique by tb alone, so two
// records with the same tb leave a single row.
struct TbNumTable : PracticeTable {
  using Row = TbNum;
  // This is the same relative file text that the protocol's table entry for TbNum holds, so both
  // name one file.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<TbNum>::info.relative_file;
  // Each binding names the DBF column, the reader that decodes it and the row field it fills. The
  // second text names that field. Bindings run in array order.
  static constexpr auto columns = std::to_array<ColumnBinding<TbNum>>({
      bind<Reader::U32, &TbNum::tb>("TB", "tb"),
      bind<Reader::U32, &TbNum::anzeige>("ANZEIGE", "anzeige"),
  });
  // std::tie yields a tuple of references, so sorting compares the row's own field without copying
  // it.
  static auto key(const TbNum& row) { return std::tie(row.tb); }
};

// Rooms: the number is required. Colour and location may be absent, and kuerzel and mehrfach are
// read as atoms.
struct ZimmerTable : PracticeTable {
  using Row = Zimmer;
  // This is the relative file text from the protocol's entry for Zimmer.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Zimmer>::info.relative_file;
  // FARBE is read unsigned here, but STANDORT is read signed, so a negative location still
  // decodes.
  static constexpr auto columns = std::to_array<ColumnBinding<Zimmer>>({
      bind<Reader::U32, &Zimmer::nr>("NR", "nr"),
      bind<Reader::Text, &Zimmer::bez>("BEZ", "bez"),
      bind<Reader::OptU32, &Zimmer::farbe>("FARBE", "farbe"),
      bind<Reader::OptI32, &Zimmer::standort>("STANDORT", "standort"),
      bind<Reader::Atom, &Zimmer::kuerzel>("KUERZEL", "kuerzel"),
      bind<Reader::Atom, &Zimmer::mehrfach>("MEHRFACH", "mehrfach"),
  });
  // Only nr orders and deduplicates rooms. Two records that share nr but differ in bez leave a
  // single row.
  static auto key(const Zimmer& row) { return std::tie(row.nr); }
};

// The widest model here: 36 bindings, most of them optional signed numbers.
struct ArtBehaTable : PracticeTable {
  using Row = ArtBeha;
  // This is the relative file text from the protocol's entry for ArtBeha.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<ArtBeha>::info.relative_file;
  // Only PK, TB, DAUER and FARBE are required numbers. Every other numeric column may be absent,
  // and the CONTROL and GERAET columns are atoms.
  static constexpr auto columns = std::to_array<ColumnBinding<ArtBeha>>({
      bind<Reader::U32, &ArtBeha::pk>("PK", "pk"),
      bind<Reader::OptU32, &ArtBeha::row_number_legacy>("__row_number__", "row_number_legacy"),
      bind<Reader::U32, &ArtBeha::tb>("TB", "tb"),
      bind<Reader::OptU32, &ArtBeha::zi>("ZI", "zi"),
      bind<Reader::Text, &ArtBeha::artbeha>("ARTBEHA", "artbeha"),
      bind<Reader::I32, &ArtBeha::dauer>("DAUER", "dauer"),
      bind<Reader::OptI32, &ArtBeha::frist>("FRIST", "frist"),
      bind<Reader::OptI32, &ArtBeha::verber>("VORBER", "verber"),
      bind<Reader::OptI32, &ArtBeha::nachber>("NACHBER", "nachber"),
      bind<Reader::OptI32, &ArtBeha::abstand>("ABSTAND", "abstand"),
      bind<Reader::I32, &ArtBeha::farbe>("FARBE", "farbe"),
      bind<Reader::OptI32, &ArtBeha::recall>("RECALL", "recall"),
      bind<Reader::Text, &ArtBeha::recallpp>("RECALLPP", "recallpp"),
      bind<Reader::OptI32, &ArtBeha::ctrl1>("CTRL1", "ctrl1"),
      bind<Reader::OptI32, &ArtBeha::ctrl2>("CTRL2", "ctrl2"),
      bind<Reader::OptI32, &ArtBeha::ctrl3>("CTRL3", "ctrl3"),
      bind<Reader::OptI32, &ArtBeha::ctrl4>("CTRL4", "ctrl4"),
      bind<Reader::OptI32, &ArtBeha::ctrl5>("CTRL5", "ctrl5"),
      bind<Reader::OptI32, &ArtBeha::ctrl6>("CTRL6", "ctrl6"),
      bind<Reader::OptI32, &ArtBeha::ctrl7>("CTRL7", "ctrl7"),
      bind<Reader::OptI32, &ArtBeha::ctrl8>("CTRL8", "ctrl8"),
      bind<Reader::OptI32, &ArtBeha::ctrlk1>("CTRLK1", "ctrlk1"),
      bind<Reader::OptI32, &ArtBeha::ctrlk2>("CTRLK2", "ctrlk2"),
      bind<Reader::OptI32, &ArtBeha::ctrlk3>("CTRLK3", "ctrlk3"),
      bind<Reader::OptI32, &ArtBeha::ctrlk4>("CTRLK4", "ctrlk4"),
      bind<Reader::OptI32, &ArtBeha::ctrlk5>("CTRLK5", "ctrlk5"),
      bind<Reader::OptI32, &ArtBeha::ctrlk6>("CTRLK6", "ctrlk6"),
      bind<Reader::OptI32, &ArtBeha::ctrlk7>("CTRLK7", "ctrlk7"),
      bind<Reader::OptI32, &ArtBeha::ctrlk8>("CTRLK8", "ctrlk8"),
      bind<Reader::Atom, &ArtBeha::control>("CONTROL", "control"),
      bind<Reader::Atom, &ArtBeha::geraet1>("GERAET1", "geraet1"),
      bind<Reader::Atom, &ArtBeha::geraet2>("GERAET2", "geraet2"),
      bind<Reader::Atom, &ArtBeha::geraet3>("GERAET3", "geraet3"),
      bind<Reader::Atom, &ArtBeha::geraet4>("GERAET4", "geraet4"),
      bind<Reader::Atom, &ArtBeha::geraet5>("GERAET5", "geraet5"),
      bind<Reader::Text, &ArtBeha::thplan>("THPLAN", "thplan"),
  });
  // pk orders first and tb only breaks ties. For example, (5, 1) sorts before (5, 2), which sorts
  // before (6, 1). The same pk under two books gives two rows.
  static auto key(const ArtBeha& row) { return std::tie(row.pk, row.tb); }
};

// Special days, identified by tag_id alone. Their book number tb may be absent.
struct SpeztagTable : PracticeTable {
  using Row = Speztag;
  // This is the relative file text from the protocol's entry for Speztag.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Speztag>::info.relative_file;
  // VON and BIS are optional dates. START, ENDE and TYPE are optional unsigned numbers, with TYPE
  // feeding the field tpe.
  static constexpr auto columns = std::to_array<ColumnBinding<Speztag>>({
      bind<Reader::OptU32, &Speztag::tb>("TB", "tb"),
      bind<Reader::Text, &Speztag::tag>("TAG", "tag"),
      bind<Reader::U32, &Speztag::tag_id>("TAG_ID", "tag_id"),
      bind<Reader::OptDate, &Speztag::von>("VON", "von"),
      bind<Reader::OptDate, &Speztag::bis>("BIS", "bis"),
      bind<Reader::OptU32, &Speztag::repeat>("REPEAT", "repeat"),
      bind<Reader::OptU32, &Speztag::start>("START", "start"),
      bind<Reader::OptU32, &Speztag::ende>("ENDE", "ende"),
      bind<Reader::OptU32, &Speztag::tpe>("TYPE", "tpe"),
      bind<Reader::Atom, &Speztag::rate>("RATE", "rate"),
      bind<Reader::Atom, &Speztag::ftibl>("FTIBL", "ftibl"),
      bind<Reader::OptI32, &Speztag::status>("STATUS", "status"),
      bind<Reader::OptI32, &Speztag::mitstat>("MITSTAT", "mitstat"),
      bind<Reader::OptI32, &Speztag::farbe>("FARBE", "farbe"),
      bind<Reader::OptI32, &Speztag::tinr>("TINR", "tinr"),
      bind<Reader::Atom, &Speztag::kursnr>("KURSNR", "kursnr"),
      bind<Reader::Atom, &Speztag::enitnr>("EMITNR", "enitnr"),
      bind<Reader::Atom, &Speztag::mitnr>("MITNR", "mitnr"),
      bind<Reader::Atom, &Speztag::date>("DATE", "date"),
      bind<Reader::OptI32, &Speztag::time>("TIME", "time"),
  });
  // Records with the same tag_id collapse to one row, whatever their book or dates.
  static auto key(const Speztag& row) { return std::tie(row.tag_id); }
};

// Categories per book, with a required number and a name.
struct CategoryTable : PracticeTable {
  using Row = Category;
  // This is the relative file text from the protocol's entry for Category.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Category>::info.relative_file;
  // TB is optional, so a category may belong to no book. The key below puts such categories first.
  static constexpr auto columns = std::to_array<ColumnBinding<Category>>({
      bind<Reader::OptU32, &Category::tb>("TB", "tb"),
      bind<Reader::U32, &Category::nr>("NR", "nr"),
      bind<Reader::Text, &Category::name>("NAME", "name"),
  });
  // An absent tb sorts before every present one.
  static auto key(const Category& row) { return std::tie(row.tb, row.nr); }
};

// Room allocations per room and day id, with up to six slots. Each slot is an optional book plus
// optional from and to values.
struct ZiBelegTable : PracticeTable {
  using Row = ZiBeleg;
  // This is the relative file text from the protocol's entry for ZiBeleg.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<ZiBeleg>::info.relative_file;
  // Slot columns come in TBn, VONn, BISn triples for n from 1 to 6. Each is decoded independently,
  // so a slot may have a book but no times.
  static constexpr auto columns = std::to_array<ColumnBinding<ZiBeleg>>({
      bind<Reader::U32, &ZiBeleg::zi>("ZI", "zi"),
      bind<Reader::U32, &ZiBeleg::tag_id>("TAG_ID", "tag_id"),
      bind<Reader::OptU32, &ZiBeleg::tb1>("TB1", "tb1"),
      bind<Reader::OptU32, &ZiBeleg::von1>("VON1", "von1"),
      bind<Reader::OptU32, &ZiBeleg::bis1>("BIS1", "bis1"),
      bind<Reader::OptU32, &ZiBeleg::tb2>("TB2", "tb2"),
      bind<Reader::OptU32, &ZiBeleg::von2>("VON2", "von2"),
      bind<Reader::OptU32, &ZiBeleg::bis2>("BIS2", "bis2"),
      bind<Reader::OptU32, &ZiBeleg::tb3>("TB3", "tb3"),
      bind<Reader::OptU32, &ZiBeleg::von3>("VON3", "von3"),
      bind<Reader::OptU32, &ZiBeleg::bis3>("BIS3", "bis3"),
      bind<Reader::OptU32, &ZiBeleg::tb4>("TB4", "tb4"),
      bind<Reader::OptU32, &ZiBeleg::von4>("VON4", "von4"),
      bind<Reader::OptU32, &ZiBeleg::bis4>("BIS4", "bis4"),
      bind<Reader::OptU32, &ZiBeleg::tb5>("TB5", "tb5"),
      bind<Reader::OptU32, &ZiBeleg::von5>("VON5", "von5"),
      bind<Reader::OptU32, &ZiBeleg::bis5>("BIS5", "bis5"),
      bind<Reader::OptU32, &ZiBeleg::tb6>("TB6", "tb6"),
      bind<Reader::OptU32, &ZiBeleg::von6>("VON6", "von6"),
      bind<Reader::OptU32, &ZiBeleg::bis6>("BIS6", "bis6"),
  });
  // Rows sort by room first, then day id. For example, (3, 7) sorts before (3, 9), which sorts
  // before (4, 1).
  static auto key(const ZiBeleg& row) { return std::tie(row.zi, row.tag_id); }
};

// Staff records keyed by the patnr text, not by a number. For example, "100" sorts before "20"
// because '1' is less than '2'.
struct DsAngestTable : PracticeTable {
  using Row = DsAngest;
  // This is the relative file text from the protocol's entry for DsAngest.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<DsAngest>::info.relative_file;
  // All columns but BEHANDLER are plain texts, AKTIV included. Only BEHANDLER is decoded as an
  // optional signed number.
  static constexpr auto columns = std::to_array<ColumnBinding<DsAngest>>({
      bind<Reader::Text, &DsAngest::patnr>("PATNR", "patnr"),
      bind<Reader::Text, &DsAngest::name>("NAME", "name"),
      bind<Reader::Text, &DsAngest::vorname>("VORNAME", "vorname"),
      bind<Reader::Text, &DsAngest::anrede>("ANREDE", "anrede"),
      bind<Reader::Text, &DsAngest::titel>("TITEL", "titel"),
      bind<Reader::Text, &DsAngest::aktiv>("AKTIV", "aktiv"),
      bind<Reader::OptI32, &DsAngest::behandler>("BEHANDLER", "behandler"),
      bind<Reader::Text, &DsAngest::praxis>("PRAXIS", "praxis"),
      bind<Reader::Text, &DsAngest::kuerzel>("KUERZEL", "kuerzel"),
      bind<Reader::Text, &DsAngest::userid>("USERID", "userid"),
      bind<Reader::Text, &DsAngest::praxen>("PRAXEN", "praxen"),
  });
  // Texts order by their UTF-8 bytes.
  static auto key(const DsAngest& row) { return std::tie(row.patnr); }
};

// Practice hours per day id and book, with practice, staff, pause, six reserved ranges and three
// pp ranges.
struct PraxzeitTable : PracticeTable {
  using Row = Praxzeit;
  // This is the relative file text from the protocol's entry for Praxzeit.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Praxzeit>::info.relative_file;
  // Only TAG_ID and TB are required. Every time and colour column is an optional unsigned number,
  // and PP is text.
  static constexpr auto columns = std::to_array<ColumnBinding<Praxzeit>>({
      bind<Reader::OptU32, &Praxzeit::praxvon>("PRAXVON", "praxvon"),
      bind<Reader::OptU32, &Praxzeit::praxbis>("PRAXBIS", "praxbis"),
      bind<Reader::U32, &Praxzeit::tag_id>("TAG_ID", "tag_id"),
      bind<Reader::U32, &Praxzeit::tb>("TB", "tb"),
      bind<Reader::OptU32, &Praxzeit::mitvon>("MITVON", "mitvon"),
      bind<Reader::OptU32, &Praxzeit::mitbis>("MITBIS", "mitbis"),
      bind<Reader::OptU32, &Praxzeit::pausevon>("PAUSEVON", "pausevon"),
      bind<Reader::OptU32, &Praxzeit::pausebis>("PAUSEBIS", "pausebis"),
      bind<Reader::OptU32, &Praxzeit::res1von>("RES1VON", "res1von"),
      bind<Reader::OptU32, &Praxzeit::res1bis>("RES1BIS", "res1bis"),
      bind<Reader::OptU32, &Praxzeit::res1farbe>("RES1FARBE", "res1farbe"),
      bind<Reader::OptU32, &Praxzeit::res2von>("RES2VON", "res2von"),
      bind<Reader::OptU32, &Praxzeit::res2bis>("RES2BIS", "res2bis"),
      bind<Reader::OptU32, &Praxzeit::res2farbe>("RES2FARBE", "res2farbe"),
      bind<Reader::OptU32, &Praxzeit::res3von>("RES3VON", "res3von"),
      bind<Reader::OptU32, &Praxzeit::res3bis>("RES3BIS", "res3bis"),
      bind<Reader::OptU32, &Praxzeit::res3farbe>("RES3FARBE", "res3farbe"),
      bind<Reader::OptU32, &Praxzeit::res4von>("RES4VON", "res4von"),
      bind<Reader::OptU32, &Praxzeit::res4bis>("RES4BIS", "res4bis"),
      bind<Reader::OptU32, &Praxzeit::res4farbe>("RES4FARBE", "res4farbe"),
      bind<Reader::OptU32, &Praxzeit::res5von>("RES5VON", "res5von"),
      bind<Reader::OptU32, &Praxzeit::res5bis>("RES5BIS", "res5bis"),
      bind<Reader::OptU32, &Praxzeit::res5farbe>("RES5FARBE", "res5farbe"),
      bind<Reader::OptU32, &Praxzeit::res6von>("RES6VON", "res6von"),
      bind<Reader::OptU32, &Praxzeit::res6bis>("RES6BIS", "res6bis"),
      bind<Reader::OptU32, &Praxzeit::res6farbe>("RES6FARBE", "res6farbe"),
      bind<Reader::Text, &Praxzeit::pp>("PP", "pp"),
      bind<Reader::OptU32, &Praxzeit::pp1von>("PP1VON", "pp1von"),
      bind<Reader::OptU32, &Praxzeit::pp1bis>("PP1BIS", "pp1bis"),
      bind<Reader::OptU32, &Praxzeit::pp2von>("PP2VON", "pp2von"),
      bind<Reader::OptU32, &Praxzeit::pp2bis>("PP2BIS", "pp2bis"),
      bind<Reader::OptU32, &Praxzeit::pp3von>("PP3VON", "pp3von"),
      bind<Reader::OptU32, &Praxzeit::pp3bis>("PP3BIS", "pp3bis"),
  });
  // The key orders by tag_id before tb, unlike the column order. Example: (1, 9) sorts before (2,
  // 1).
  static auto key(const Praxzeit& row) { return std::tie(row.tag_id, row.tb); }
};

// Special-day data, kept only for the dates of the run's window (from_date included, to_date
// excluded), as for the appointment books.
struct SpezDataTable {
  using Row = SpezData;
  using Filter = DateWindow;
  // This is the relative file text from the protocol's entry for SpezData.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<SpezData>::info.relative_file;
  // Declared here because the model does not derive from PracticeTable. Without reserve_rows it
  // keeps the default, since the window may drop most records.
  static constexpr std::string_view log_target = model_log_target;
  // DATE uses the required Date reader, so keep always has a day number to compare.
  static constexpr auto columns = std::to_array<ColumnBinding<SpezData>>({
      bind<Reader::U32, &SpezData::tb>("TB", "tb"),
      bind<Reader::Date, &SpezData::date>("DATE", "date"),
      bind<Reader::U32, &SpezData::id>("ID", "id"),
      bind<Reader::I32, &SpezData::color>("COLOR", "color"),
      bind<Reader::I32, &SpezData::bcolor>("BCOLOR", "bcolor"),
      bind<Reader::Text, &SpezData::frame>("FRAME", "frame"),
      bind<Reader::Text, &SpezData::praxzeit>("PRAXZEIT", "praxzeit"),
  });
  // The window is half-open. With from_date 100 and to_date 107, days 100 to 106 are kept and day
  // 107 is dropped. Equal bounds keep no row.
  static bool keep(const SpezData& row, const DateWindow& window) {
    return window.from_date <= row.date && row.date < window.to_date;
  }
  // Rows sort by book, then day, then id. Records differing only in colour or frame collapse to
  // one row.
  static auto key(const SpezData& row) { return std::tie(row.tb, row.date, row.id); }
};

// Book changes per book and date, with a required date and a FOLGE text.
struct SwechselTable : PracticeTable {
  using Row = Swechsel;
  // This is the relative file text from the protocol's entry for Swechsel.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Swechsel>::info.relative_file;
  // DATUM is required, so every row has a date for the key.
  static constexpr auto columns = std::to_array<ColumnBinding<Swechsel>>({
      bind<Reader::U32, &Swechsel::tb>("TB", "tb"),
      bind<Reader::Date, &Swechsel::datum>("DATUM", "datum"),
      bind<Reader::Text, &Swechsel::folge>("FOLGE", "folge"),
  });
  // A book can hold one row per date. For example, (2, day 50) sorts before (2, day 51), which
  // sorts before (3, day 10).
  static auto key(const Swechsel& row) { return std::tie(row.tb, row.datum); }
};

// Colours keyed by a signed FARBE value.
struct TmxColorTable : PracticeTable {
  using Row = TmxColor;
  // This is the relative file text from the protocol's entry for TmxColor.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<TmxColor>::info.relative_file;
  // FARBE is read signed, so negative colour values decode.
  static constexpr auto columns = std::to_array<ColumnBinding<TmxColor>>({
      bind<Reader::I32, &TmxColor::farbe>("FARBE", "farbe"),
      bind<Reader::Text, &TmxColor::bez>("BEZ", "bez"),
      bind<Reader::Text, &TmxColor::exclusive>("EXCLUSIVE", "exclusive"),
  });
  // FARBE is signed, so negative values sort before zero and before all positive values.
  static auto key(const TmxColor& row) { return std::tie(row.farbe); }
};

// True when the first three characters of `text`, lower-cased, are "tmx". Only ASCII letters
// lower-case to 't', 'm' or 'x', so any other character there fails the test.
bool is_tmx_ignore_case(std::string_view text);

// Presets: only those for this appointment system (index beginning "tmx" in any case) are rows.
// Memo cells give the memo block's bytes as lower-case hex.
struct VoreinstTable {
  using Row = Voreinst;
  using Filter = NoFilter;
  // This is the relative file text from the protocol's entry for Voreinst.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Voreinst>::info.relative_file;
  // Declared here because the model does not derive from PracticeTable, and so it does not ask for
  // rows to be reserved.
  static constexpr std::string_view log_target = model_log_target;
  // Turns on memo reading. Per the read function's note, a missing memo file fails the whole read
  // rather than leaving memo cells empty.
  static constexpr bool reads_memo = true;
  // Chooses the UpperCased form of the memo file's name.
  static constexpr MemoName memo_name = MemoName::UpperCased;
  // Every column is bound as text, the memo columns and the ERSTELL/GEAENDERT columns included.
  static constexpr auto columns = std::to_array<ColumnBinding<Voreinst>>({
      bind<Reader::Text, &Voreinst::index>("INDEX", "index"),
      bind<Reader::Text, &Voreinst::praxis>("PRAXIS", "praxis"),
      bind<Reader::Text, &Voreinst::voreinst>("VOREINST", "voreinst"),
      bind<Reader::Text, &Voreinst::memo1>("MEMO1", "memo1"),
      bind<Reader::Text, &Voreinst::memo2>("MEMO2", "memo2"),
      bind<Reader::Text, &Voreinst::erstelltd>("ERSTELLD", "erstelltd"),
      bind<Reader::Text, &Voreinst::erstelltu>("ERSTELLU", "erstelltu"),
      bind<Reader::Text, &Voreinst::geaendertd>("GEAENDERTD", "geaendertd"),
      bind<Reader::Text, &Voreinst::geaendertu>("GEAENDERTU", "geaendertu"),
  });
  // NoFilter carries nothing, so the test depends on the row alone. For example, "TMX1" and "tmxA"
  // pass, while "xtmx" and "tm" fail.
  static bool keep(const Voreinst& row, const NoFilter&) { return is_tmx_ignore_case(row.index); }
  // index orders first and praxis only breaks ties. The same index in two practices gives two
  // rows.
  static auto key(const Voreinst& row) { return std::tie(row.index, row.praxis); }
};

// The calendar year of a day number (days since 1970-01-01).
std::int32_t calendar_year(Date day);

// Working days per book and year, kept only for the calendar years the run's window touches, both
// end years included. YEAR compares as a signed 32-bit number, so a value above 2147483647 counts
// as negative and falls below every window of positive years.
struct WorkdaysTable {
  using Row = Workdays;
  using Filter = DateWindow;
  // This is the relative file text from the protocol's entry for Workdays.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Workdays>::info.relative_file;
  // Declared here because the model does not derive from PracticeTable, and so it does not ask for
  // rows to be reserved.
  static constexpr std::string_view log_target = model_log_target;
  // YEAR is decoded unsigned and only compared as signed in keep.
  static constexpr auto columns = std::to_array<ColumnBinding<Workdays>>({
      bind<Reader::U32, &Workdays::tb>("TB", "tb"),
      bind<Reader::U32, &Workdays::year>("YEAR", "year"),
      bind<Reader::Text, &Workdays::workdays>("WORKDAYS", "workdays"),
  });
  // For example, with from_date in 2023 and to_date in 2024, rows for 2023 and 2024 pass. The year
  // of to_date counts even when to_date is that year's first day.
  static bool keep(const Workdays& row, const DateWindow& window) {
    // The cast makes both comparisons below signed-to-signed against calendar_year's int32 result.
    const auto year = static_cast<std::int32_t>(row.year);
    // calendar_year runs for both window ends on every record.
    return calendar_year(window.from_date) <= year && year <= calendar_year(window.to_date);
  }
  // Rows sort by book, then year, giving at most one row per book and year.
  static auto key(const Workdays& row) { return std::tie(row.tb, row.year); }
};

// A Behandprax row is its own key: all four fields, absent values first.
struct BehandpraxTable : PracticeTable {
  using Row = Behandprax;
  // This is the relative file text from the protocol's entry for Behandprax.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<Behandprax>::info.relative_file;
  // Three optional unsigned columns and the AKTIV text, all of which form the key.
  static constexpr auto columns = std::to_array<ColumnBinding<Behandprax>>({
      bind<Reader::OptU32, &Behandprax::behapk>("BEHAPK", "behapk"),
      bind<Reader::OptU32, &Behandprax::praxis>("PRAXIS", "praxis"),
      bind<Reader::OptU32, &Behandprax::behanr>("BEHANR", "behanr"),
      bind<Reader::Text, &Behandprax::aktiv>("AKTIV", "aktiv"),
  });
  // With every field in the key, only records that match in all four collapse to one row. Records
  // differing only in AKTIV stay separate.
  static auto key(const Behandprax& row) {
    return std::tie(row.behapk, row.praxis, row.behanr, row.aktiv);
  }
};

// Practitioners keyed by an unsigned pk, each with a signed MITNR.
struct DsBehandlerTable : PracticeTable {
  using Row = DsBehandler;
  // This is the relative file text from the protocol's entry for DsBehandler.
  static constexpr std::string_view relative_path =
      protocol::SingleTableOf<DsBehandler>::info.relative_file;
  // MITNR is read signed and PK unsigned. Both are required.
  static constexpr auto columns = std::to_array<ColumnBinding<DsBehandler>>({
      bind<Reader::U32, &DsBehandler::pk>("PK", "pk"),
      bind<Reader::I32, &DsBehandler::mitnr>("MITNR", "mitnr"),
      bind<Reader::Text, &DsBehandler::behaname>("BEHANAME", "behaname"),
      bind<Reader::Text, &DsBehandler::prophylaxe>("PROPHYLAXE", "prophylaxe"),
  });
  // One row per pk, sorted ascending.
  static auto key(const DsBehandler& row) { return std::tie(row.pk); }
};

// Lists the fifteen practice table models once, so a one-argument macro passed as X is applied to
// each in turn. A new model added here gets that expansion too.
#define API_MODEL_PRACTICE_TABLES(X) \
  X(TbNumTable)                      \
  X(ZimmerTable)                     \
  X(ArtBehaTable)                    \
  X(SpeztagTable)                    \
  X(CategoryTable)                   \
  X(ZiBelegTable)                    \
  X(DsAngestTable)                   \
  X(PraxzeitTable)                   \
  X(SpezDataTable)                   \
  X(SwechselTable)                   \
  X(TmxColorTable)                   \
  X(VoreinstTable)                   \
  X(WorkdaysTable)                   \
  X(BehandpraxTable)                 \
  X(DsBehandlerTable)
// List entries carry no semicolon, so this helper appends the one each use of
// API_MODEL_EXTERN_TABLE_READ needs at namespace scope.
#define API_MODEL_EXTERN_PRACTICE_TABLE_READ_(Table) API_MODEL_EXTERN_TABLE_READ(Table);
// Expands to fifteen uses of API_MODEL_EXTERN_TABLE_READ, one per listed model.
API_MODEL_PRACTICE_TABLES(API_MODEL_EXTERN_PRACTICE_TABLE_READ_)
#undef API_MODEL_EXTERN_PRACTICE_TABLE_READ_

// Each table read from the DBF file at `path` (the data path joined with the table's
// relative_path): the rows sorted by the table's key, one per key, or the whole-file error text.
platform::Result<std::vector<TbNum>> read_tbnum_table(const std::filesystem::path& path);
// Reads ZimmerTable's columns, sorted by nr.
platform::Result<std::vector<Zimmer>> read_zimmer_table(const std::filesystem::path& path);
// Reads ArtBehaTable's 36 columns, sorted by pk and then tb.
platform::Result<std::vector<ArtBeha>> read_artbeha_table(const std::filesystem::path& path);
// Reads SpeztagTable's columns, with one row per tag_id.
platform::Result<std::vector<Speztag>> read_speztag_table(const std::filesystem::path& path);
// Reads CategoryTable's columns. Rows without a tb come first.
platform::Result<std::vector<Category>> read_category_table(const std::filesystem::path& path);
// Reads ZiBelegTable's columns, sorted by room and day id.
platform::Result<std::vector<ZiBeleg>> read_zibeleg_table(const std::filesystem::path& path);
// Reads DsAngestTable's columns, sorted by the patnr text's bytes.
platform::Result<std::vector<DsAngest>> read_dsangest_table(const std::filesystem::path& path);
// Reads PraxzeitTable's columns, sorted by tag_id and then tb.
platform::Result<std::vector<Praxzeit>> read_praxzeit_table(const std::filesystem::path& path);
// Takes the DateWindow that SpezDataTable uses as its filter. Only days from from_date up to, but
// not including, to_date appear.
platform::Result<std::vector<SpezData>> read_spezdata_table(const std::filesystem::path& path,
                                                            const DateWindow& window);
// Reads SwechselTable's columns, with one row per book and date.
platform::Result<std::vector<Swechsel>> read_swechsel_table(const std::filesystem::path& path);
// Reads TmxColorTable's columns, sorted by signed FARBE.
platform::Result<std::vector<TmxColor>> read_tmxcolor_table(const std::filesystem::path& path);
// Also reads VOREINST.FPT beside the DBF file; a missing memo file fails the read.
platform::Result<std::vector<Voreinst>> read_voreinst_table(const std::filesystem::path& path);
// Takes the DateWindow that WorkdaysTable uses as its filter. Rows for every calendar year from
// from_date's to to_date's pass.
platform::Result<std::vector<Workdays>> read_workdays_table(const std::filesystem::path& path,
                                                            const DateWindow& window);
// Reads BehandpraxTable's columns, with duplicates removed only where all four fields match.
platform::Result<std::vector<Behandprax>> read_behandprax_table(const std::filesystem::path& path);
// Reads DsBehandlerTable's columns, with one row per pk.
platform::Result<std::vector<DsBehandler>> read_dsbehandler_table(
    const std::filesystem::path& path);

}  // namespace api_model
