// Cross-check with independent tools: python3-dbf writes an appointment book, python3-dbfread reads
// it back, and our reader must give the same rows value for value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api_model/tb_tables.h"

#include "temp_dir.h"

namespace api_model {
namespace {

// Each render overload prints one field type in the text form the oracle script's lines use, so
// the two row lists can be compared as plain strings.
std::string render(std::uint32_t v) {
  return std::to_string(v);
}
std::string render(std::int32_t v) {
  return std::to_string(v);
}
// Dates are compared by their day count since the epoch, not by a calendar form.
std::string render(const Date& v) {
  return std::to_string(v.epoch_days);
}
// Texts are quoted, so an empty or blank-padded text stays visible and distinct from an absent
// value.
std::string render(const platform::InternedString& v) {
  return "'" + v.str() + "'";
}
template <class T>
std::string render(const std::optional<T>& v) {
  // An absent value prints as "-"; the expected lines must use the same mark for a row to match.
  return v ? render(*v) : "-";
}

// Produces "name=value" pairs joined by single spaces, in the order API_MODEL_TB_FIELDS lists
// them; the macro expands once per field, so a field added to that list shows up in every rendered
// row.
std::string render(const Tb& row) {
  std::string out;
#define API_MODEL_RENDER_FIELD(tag, name, type) \
  out += (out.empty() ? "" : " ") + std::string(#name "=") + render(row.name);
  API_MODEL_TB_FIELDS(API_MODEL_RENDER_FIELD)
#undef API_MODEL_RENDER_FIELD
  return out;
}

class TbOracle : public ::testing::Test {
 protected:
  // Runs the Python oracle with the temp directory, where it writes the table, and sends its
  // output to expected.txt. Lines before the first "--" are expected rows; lines after it are
  // record-number lines.
  void SetUp() override {
    dir_ = temp_.path();
    // Without this variable the fixture script cannot be located, so setup stops here rather than
    // building a command from a null pointer.
    const char* source = std::getenv("ORVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string command = "/usr/bin/python3 " + std::string(source) +
                                "/api_model/tests/fixtures/termin_oracle.py " + dir_.string() +
                                " > " + (dir_ / "expected.txt").string();
    // A non-zero exit from python or the script stops the test and shows the command that failed.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir_ / "expected.txt");
    std::string line;
    // The flag only ever turns on, so any later "--" line is dropped rather than stored.
    bool recno_part = false;
    while (std::getline(in, line)) {
      if (line == "--") {
        recno_part = true;
      } else {
        (recno_part ? expected_recno_ : expected_tb_).push_back(line);
      }
    }
  }

  test_support::TempDir temp_{"api_model_oracle"};
  std::filesystem::path dir_;
  std::vector<std::string> expected_tb_;
  std::vector<std::string> expected_recno_;
};

TEST_F(TbOracle, RowsMatchAnIndependentReader) {
  // About 2700 years on either side of the epoch, so no row is dropped by its date.
  const DateWindow everything{Date{-1000000}, Date{1000000}};
  const auto rows = read_tb_rows(dir_ / "TERMIN07.DBF", everything);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> got;
  for (const Tb& row : *rows) got.push_back(render(row));
  // Without this check an oracle that printed nothing would pass against an empty read.
  ASSERT_FALSE(expected_tb_.empty());
  EXPECT_EQ(got, expected_tb_);

  RecnoFilter all;
  // Record numbers 1 to N are requested, N being the number of record lines the oracle printed.
  for (std::int32_t i = 1; i <= static_cast<std::int32_t>(expected_recno_.size()); ++i) {
    all.insert(i);
  }
  const auto recnos = read_tb_recno_rows(dir_ / "TERMIN07.DBF", all);
  ASSERT_TRUE(recnos) << recnos.error();
  std::vector<std::string> got_recno;
  for (const TbRecno& row : *recnos) {
    EXPECT_EQ(row.tb, 7);
    // Each line is "<recno> <1 if deleted, else 0>"; for example, a deleted third record gives "3
    // 1".
    got_recno.push_back(std::to_string(row.recno) + (row.deleted ? " 1" : " 0"));
  }
  EXPECT_EQ(got_recno, expected_recno_);
}

}  // namespace
}  // namespace api_model
