/*
 * Drives read_sync_set with FakeReads, a reader that records every table read and answers from a
 * script, and checks the plan the read follows. The tests cover the order of the calls, their
 * relative paths, row types, filter fingerprints and force flags, how outcomes become updates and
 * update flags, and where the first failure stops the read. The script is keyed by row type and
 * relative path, so a test can steer one table while every other table comes back Unchanged.
 * Fixture supplies the data directory, a date window, record-number whitelists and patient
 * numbers, which each run hands in through inputs().
 */
#include "sync/sync_set_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/utf8.h"

namespace kestrun {
namespace {

using protobuf_codec::Bytes;

// One call as the fake reader saw it.
struct Call {
  std::string path;  // relative to the data directory, with '/' between its components
  std::string row_type;
  // A copy of the request's filter hash bytes, kept so tests can compare fingerprints after the
  // read returns.
  Bytes filter_bytes;
  bool force;
  std::size_t filter_size;  // record numbers / patient numbers in the filter, 0 otherwise
};

// Answers every read from a script keyed by "<row type>:<path>"; records the calls.
struct FakeReads {
  std::string data_dir;
  std::vector<Call> calls;
  // "Full", "Unchanged", "Incremental" or an error text; Unchanged when not listed.
  std::map<std::string, std::string> script;

  // Chosen at compile time: a filter type with a size() member reports its count, and any other
  // filter counts 0, so Call can hold one number for every table's filter type.
  template <class Filter>
  static std::size_t size_of(const Filter& filter) {
    if constexpr (requires { filter.size(); }) {
      return filter.size();
    } else {
      return 0;
    }
  }

  // Stands in for the cached table reader. It checks and records the call, then maps the scripted
  // word to an outcome: Abandoned gives an empty optional, Unchanged gives Unchanged, Full gives
  // two default rows, Incremental gives one row and one deleted key, and any other text gives a
  // failure with that text.
  template <class Table>
  TableReadOutcome<typename Table::Row> read(TableRead<Table> request) {
    using Row = typename Table::Row;
    using Result = TableReadResult<Row>;
    const TableReadArgs& args = request.args;
    // The path's text is the data directory, a backslash and the table's relative path as ZI-Zir
    // spells it; the calls keep the relative path with '/' between its components.
    const std::string text = platform::path_to_utf8(args.table_path);
    // rfind from position 0 matches only at the start, so this checks that the path begins with
    // the data directory and a backslash.
    EXPECT_EQ(text.rfind(data_dir + "\\", 0), 0u) << text;
    // std::min keeps substr in range when the check above failed and the text is shorter than the
    // prefix.
    std::string path = text.substr(std::min(text.size(), data_dir.size() + 1));
    std::replace(path.begin(), path.end(), '\\', '/');
    calls.push_back({path, std::string(args.row_type_name),
                     Bytes(args.filter_hash_bytes.begin(), args.filter_hash_bytes.end()),
                     args.force, size_of(request.filter)});
    // Unlisted tables fall back to Unchanged, so only the scripted tables differ from a quiet run.
    auto it = script.find(std::string(args.row_type_name) + ":" + path);
    const std::string what = it == script.end() ? "Unchanged" : it->second;
    if (what == "Abandoned") return std::nullopt;
    if (what == "Unchanged") return Result{typename Result::Unchanged{}};
    // Force turns Incremental and error scripts into Full. Abandoned and Unchanged are returned
    // before force is looked at.
    if (what == "Full" || args.force) return Result{typename Result::Full{std::vector<Row>(2), {}}};
    if (what == "Incremental")
      return Result{typename Result::Incremental{std::vector<Row>(1), {typename Result::Key{}}}};
    return platform::Result<Result>(platform::fail(what));
  }
};

// Fills every hash slot of all three groups with `length` bytes of 7. The 15, 17 and 0 byte cases
// below fail conversion, while the default of 16 passes.
api_model::protocol::RemoteHashModel all_hashes(std::size_t length = 16) {
  api_model::protocol::RemoteHashModel model;
  for (auto& h : model.single) h.assign(length, 7);
  for (auto& h : model.tb) h.assign(length, 7);
  for (auto& h : model.tbrecno) h.assign(length, 7);
  return model;
}

struct Fixture {
  std::string data_dir = ::testing::TempDir() + "sync_set_read";
  std::vector<api_model::protocol::ReadRecnoWhiteList> recno_lists;
  // Non-empty patient lists give the Patient and TempPatient reads a 16-byte filter; emptying both
  // skips those reads.
  std::vector<std::int32_t> patnr = {5};
  std::vector<std::string> tmp_patnr = {"N1"};
  SyncSetInputs inputs() const {
    return {data_dir, {api_model::Date{0}, api_model::Date{1}}, recno_lists, patnr, tmp_patnr};
  }
};

// Runs once without force and once with it. Each run expects 216 calls: the 99 books as 198
// alternating Tb and TbRecno reads, then 18 single tables.
TEST(SyncSetRead, PlanOrderPathsFiltersAndForce) {
  Fixture f;
  // Book 7 has two entries, and only the first, {3, 1}, is used. Book 0 matches no read, and book
  // 3 has an empty list.
  f.recno_lists = {{7, {3, 1}}, {7, {9}}, {0, {1}}, {3, {}}};
  for (bool force : {false, true}) {
    FakeReads reads{f.data_dir, {}, {}};
    UpdateFlags flags;
    auto set = read_sync_set(reads, all_hashes(), f.inputs(), flags, force);
    ASSERT_TRUE(set) << set.error();
    ASSERT_EQ(reads.calls.size(), 216u);
    for (std::size_t book = 1; book <= 99; ++book) {
      // Book n's Tb read sits at index 2n-2 and its TbRecno read at 2n-1. For example, book 7 is
      // at 12 and 13.
      const Call& tb = reads.calls[2 * book - 2];
      const Call& recno = reads.calls[2 * book - 1];
      char expected[32];
      std::snprintf(expected, sizeof expected, "TMX/DATEN/TERMIN%02zu.DBF", book);
      EXPECT_EQ(tb.path, expected);
      EXPECT_EQ(recno.path, expected);
      EXPECT_EQ(tb.row_type, "Tb");
      EXPECT_EQ(recno.row_type, "TbRecno");
      EXPECT_EQ(tb.force, force);
      EXPECT_EQ(recno.force, force);
      EXPECT_EQ(tb.filter_bytes, (Bytes{0x3B, 0xF9, 0x0A, 0x00, 0x3C, 0xF9, 0x0A, 0x00}));
      // Book 7: the first entry decides; book 3: an empty list still has a fingerprint.
      const bool listed = book == 7 || book == 3;
      EXPECT_EQ(recno.filter_bytes.size(), listed ? 16u : 0u) << book;
      EXPECT_EQ(recno.filter_size, book == 7 ? 2u : 0u) << book;
    }
    // Index 13 is book 7's TbRecno read. Its filter is the fingerprint of {3, 1} in list order,
    // not sorted.
    EXPECT_EQ(reads.calls[13].filter_bytes,
              number_list_fingerprint(std::vector<std::int32_t>{3, 1}));
    const std::vector<std::pair<std::string, std::string>> singles = {
        {"TMX/DATEN/CATEGORY.DBF", "Category"}, {"TMX/DATEN/SPEZTAG.DBF", "Speztag"},
        {"TMX/DATEN/SWECHSEL.DBF", "Swechsel"}, {"TMX/DATEN/PRAXZEIT.DBF", "Praxzeit"},
        {"TMX/DATEN/TBNUM.DBF", "TbNum"},       {"TMX/DATEN/BEHA.DBF", "Beha"},
        {"TMX/DATEN/ZIMMER.DBF", "Zimmer"},     {"DS/DATEN/BEHANDLER.DBF", "DsBehandler"},
        {"DS/DATEN/ANGEST.DBF", "DsAngest"},    {"TMX/DATEN/ARTBEHA.DBF", "ArtBeha"},
        {"TMX/DATEN/TMXCOLOR.DBF", "TmxColor"}, {"TMX/DATEN/SPEZDATA.DBF", "SpezData"},
        {"TMX/DATEN/ZIBELEG.DBF", "ZiBeleg"},   {"DS/DATEN/VOREINST.DBF", "Voreinst"},
        {"TMX/DATEN/WORKDAYS.DBF", "Workdays"}, {"DS/DATEN/BEHANDPRAX.DBF", "Behandprax"},
        {"DS/DATEN/Patient.DBF", "Patient"},    {"TMX/DATEN/TMXNEPAT.DBF", "TempPatient"},
    };
    for (std::size_t i = 0; i < singles.size(); ++i) {
      // The single tables follow the 198 book reads, in the order listed above.
      const Call& call = reads.calls[198 + i];
      EXPECT_EQ(call.path, singles[i].first);
      EXPECT_EQ(call.row_type, singles[i].second);
      // The force argument reaches only book reads.
      EXPECT_FALSE(call.force) << call.row_type;
      const bool window = call.row_type == "SpezData" || call.row_type == "Workdays";
      const bool patients = call.row_type == "Patient" || call.row_type == "TempPatient";
      // SpezData and Workdays carry the 8-byte date window fingerprint. The two patient tables
      // carry 16 bytes, and the others carry none.
      EXPECT_EQ(call.filter_bytes.size(), window ? 8u : patients ? 16u : 0u) << call.row_type;
    }
  }
}

// Outcomes become updates; only book reads set the flags; a flag set on entry stays set.
TEST(SyncSetRead, UpdatesAndFlags) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> script;
    UpdateFlags on_entry;
    UpdateFlags expected;
  };
  const std::string book1 = "TMX/DATEN/TERMIN01.DBF";
  const std::vector<Case> cases = {
      {"all unchanged", {}, {}, {false, true}},
      {"a single table full sets nothing",
       {{"Category:TMX/DATEN/CATEGORY.DBF", "Full"}},
       {},
       {false, true}},
      {"one book full, others unchanged", {{"Tb:" + book1, "Full"}}, {}, {true, true}},
      {"incremental counts as partial",
       {{"TbRecno:" + book1, "Incremental"}},
       {true, false},
       {true, true}},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReads reads{f.data_dir, {}, c.script};
    UpdateFlags flags = c.on_entry;
    auto set = read_sync_set(reads, all_hashes(), f.inputs(), flags, false);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(flags.full_update_seen, c.expected.full_update_seen);
    EXPECT_EQ(flags.partial_update_seen, c.expected.partial_update_seen);
    // The returned set's full_tb_update follows the same value as the full-update flag.
    EXPECT_EQ(set->full_tb_update, c.expected.full_update_seen);
  }
  // Book 1 gets a Full Tb read and an Incremental TbRecno read, so both shapes of update can be
  // checked on one set.
  FakeReads reads{f.data_dir, {}, {{"Tb:" + book1, "Full"}, {"TbRecno:" + book1, "Incremental"}}};
  UpdateFlags flags;
  auto set = read_sync_set(reads, all_hashes(), f.inputs(), flags, false);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->tb[0].full);
  EXPECT_EQ(set->tb[0].rows.size(), 2u);
  EXPECT_FALSE(set->tbrecno[0].full);
  // FakeReads' Incremental outcome holds one row and one key, which appear as one upsert and one
  // deletion.
  EXPECT_EQ(set->tbrecno[0].upserted.size(), 1u);
  EXPECT_EQ(set->tbrecno[0].deleted.size(), 1u);
  // Book 2 was Unchanged, which leaves its update default-constructed.
  EXPECT_EQ(set->tb[1], (api_model::protocol::TableUpdate<api_model::Tb>{}));
}

// Each case changes one input and checks how many reads were made and the error text. The counts
// show that a bad hash stops the read before its table is read. For example, tbrecno50 stops at 99
// calls, the 98 reads of books 1 to 49 plus book 50's Tb. A failing or abandoned read is itself
// counted, so book 4's TbRecno gives 8 calls and book 3's Tb gives 5.
TEST(SyncSetRead, FirstFailureInPlanOrderEndsTheRead) {
  struct Case {
    std::string name;
    std::function<void(api_model::protocol::RemoteHashModel&, Fixture&, FakeReads&)> setup;
    std::size_t calls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no hashes at all", [](auto& h, auto&, auto&) { h = {}; }, 0,
       "failed to read 'tb1': could not convert vec of length 0 to MessageHash"},
      {"tbrecno50 of 15 bytes", [](auto& h, auto&, auto&) { h.tbrecno[49].resize(15); }, 99,
       "failed to read 'tbrecno50': could not convert vec of length 15 to MessageHash"},
      {"category of 17 bytes", [](auto& h, auto&, auto&) { h.single[0].resize(17); }, 198,
       "failed to read 'category': could not convert vec of length 17 to MessageHash"},
      {"patient hash of any length passes without a whitelist",
       [](auto& h, auto& f, auto&) {
         // Without patient numbers the patient reads are skipped at 214 calls, and each patient
         // table comes back full and empty whatever its hashes hold.
         h.single[16].clear();
         h.single[17].resize(3);
         f.patnr.clear();
         f.tmp_patnr.clear();
       },
       214, ""},
      {"patient hash checked with a whitelist", [](auto& h, auto&, auto&) { h.single[16].clear(); },
       214, "failed to read 'patient': could not convert vec of length 0 to MessageHash"},
      {"TbRecno read of book 4 fails",
       [](auto&, auto&, auto& r) { r.script["TbRecno:TMX/DATEN/TERMIN04.DBF"] = "x: 'y'"; }, 8,
       "failed to cached read on 'TMX\\DATEN\\TERMIN04.DBF': x: 'y'"},
      {"read of book 3 abandoned at the deadline",
       [](auto&, auto&, auto& r) { r.script["Tb:TMX/DATEN/TERMIN03.DBF"] = "Abandoned"; }, 5,
       std::string(abandoned_text)},
      {"patient read fails",
       [](auto&, auto&, auto& r) { r.script["Patient:DS/DATEN/Patient.DBF"] = "gone"; }, 215,
       "failed to cached read on 'DS\\DATEN\\Patient.DBF': gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeReads reads{f.data_dir, {}, {}};
    auto hashes = all_hashes();
    c.setup(hashes, f, reads);
    UpdateFlags flags;
    auto set = read_sync_set(reads, std::move(hashes), f.inputs(), flags, false);
    // The count includes the failing call itself, when the failure came from the reader.
    EXPECT_EQ(reads.calls.size(), c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(set) << set.error();
      EXPECT_TRUE(set->patient.full && set->patient.rows.empty());
      EXPECT_TRUE(set->temp_patient.full && set->temp_patient.rows.empty());
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), c.error);
    }
  }
}

TEST(SyncSetRead, Fingerprints) {
  using V = std::vector<std::int32_t>;
  using T = std::vector<std::string>;
  // The same bytes as every Tb read's filter in PlanOrderPathsFiltersAndForce.
  EXPECT_EQ(date_window_fingerprint({api_model::Date{0}, api_model::Date{1}}),
            (Bytes{0x3B, 0xF9, 0x0A, 0x00, 0x3C, 0xF9, 0x0A, 0x00}));
  EXPECT_NE(date_window_fingerprint({api_model::Date{1}, api_model::Date{2}}),
            date_window_fingerprint({api_model::Date{0}, api_model::Date{2}}));
  EXPECT_EQ(whitelist_filter_hash(nullptr), std::nullopt);
  const api_model::protocol::ReadRecnoWhiteList empty{1, {}};
  // An empty whitelist still yields a 16-byte hash; only a missing whitelist yields none.
  EXPECT_EQ(whitelist_filter_hash(&empty)->size(), 16u);
  // Order, repeats and a lone element against an empty list each change the fingerprint.
  EXPECT_NE(number_list_fingerprint(V{1, 2}), number_list_fingerprint(V{2, 1}));
  EXPECT_NE(number_list_fingerprint(V{1, 2}), number_list_fingerprint(V{1, 1, 2}));
  EXPECT_NE(number_list_fingerprint(V{-1}), number_list_fingerprint(V{}));
  // Entries are trimmed of white space, including non-breaking space, before fingerprinting.
  EXPECT_EQ(text_list_fingerprint(T{" A1\u00A0"}), text_list_fingerprint(T{"A1"}));
  // Element boundaries count, so the same joined text split differently gives a different
  // fingerprint.
  EXPECT_NE(text_list_fingerprint(T{"ab", "c"}), text_list_fingerprint(T{"a", "bc"}));
  EXPECT_EQ(platform::trim_white_space("\u2003 x y\t\n"), "x y");
  // A byte that is not valid UTF-8 is kept; only the trailing space goes.
  EXPECT_EQ(platform::trim_white_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace kestrun
