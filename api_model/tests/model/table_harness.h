// Runs a table model over a small DBF file written to a temporary directory, through the whole
// read path (file, memo file, conversion, filter, sort, de-duplication, log records), and renders
// what came out as text for table-driven assertions. Test-only; one caller at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api_model/dbf_read/reader.h"
#include "api_model/tb_tables.h"
#include "dbf_read/dbf_builder.h"
#include "log_capture.h"

#include "temp_dir.h"

namespace api_model::testing_table {

using testing_dbf::Field;

// Values as the tests write them: numbers in decimal, dates as day numbers, absent as '~'.
inline std::string render(std::uint32_t v) {
  return std::to_string(v);
}
inline std::string render(std::int32_t v) {
  return std::to_string(v);
}
inline std::string render(bool v) {
  return v ? "true" : "false";
}
inline std::string render(const Date& v) {
  return std::to_string(v.epoch_days);
}
inline std::string render(const platform::InternedString& v) {
  return v.str();
}
template <class T>
std::string render(const std::optional<T>& v) {
  return v ? render(*v) : "~";
}

// The field of a row named as in its row type, rendered; nullopt for an unknown name.
template <class Row>
std::optional<std::string> render_field(const Row& row, std::string_view name) {
  std::optional<std::string> out;
  protobuf_codec::apply_fields(
      [&](const auto&... field) {
        ((field.name == name ? (out = render(row.*(std::decay_t<decltype(field)>::member)), 0) : 0),
         ...);
      },
      Row::fields());
  return out;
}

template <class Table>
std::string render_key(const typename Table::Row& row) {
  std::string out;
  std::apply([&](const auto&... part) { ((out += (out.empty() ? "" : ",") + render(part)), ...); },
             Table::key(row));
  return out;
}

// The file name of a table model's relative path.
template <class Table>
std::string file_name() {
  const std::string_view path = Table::relative_path;
  return std::string(path.substr(path.rfind('\\') + 1));
}

// A record: cells by column name; columns not named hold "20240101", a value every reader takes
// (a number, a date in a column of width 8, a text).
struct Rec {
  std::map<std::string, std::string> cells{};
  bool deleted = false;
};
inline constexpr std::string_view kDefaultCell = "20240101";

struct Outcome {
  std::string error{};
  std::vector<std::string> keys{};
  std::vector<std::string> warns{};
  std::vector<std::string> values{};
};

struct Case {
  std::string name{};
  Outcome (*run)(const Case&) = nullptr;
  std::map<std::string, Field> types{};  // header fields other than Character(8), by column
  std::vector<std::string> drop{};       // columns left out of the header
  std::vector<Rec> records{};
  DateWindow window{Date{-1000000}, Date{1000000}};
  std::optional<std::string> memo{};  // the FPT file of a model that reads one; none: no file
  std::string field{};                // a field to collect from every row, when not empty
  // Expected; "{path}" stands for the DBF path.
  std::string error{};
  std::vector<std::string> keys{};
  std::vector<std::string> warns{};
  std::vector<std::string> values{};  // of `field`
};

// An FPT memo file: a 512-byte head giving the block size 64, then the given blocks, each a 4-byte
// type, a 4-byte big-endian data length and the data.
inline std::string fpt(const std::map<std::uint32_t, std::string>& blocks) {
  constexpr std::size_t block_size = 64;
  std::string out(512, '\0');
  out[7] = static_cast<char>(block_size);
  for (const auto& [number, data] : blocks) {
    const std::size_t at = number * block_size;
    if (out.size() < at + 8 + data.size()) out.resize(at + 8 + data.size(), '\0');
    out[at + 3] = 1;
    for (int i = 0; i < 4; ++i) out[at + 4 + i] = static_cast<char>(data.size() >> (8 * (3 - i)));
    out.replace(at + 8, data.size(), data);
  }
  out.resize((out.size() + block_size - 1) / block_size * block_size, '\0');
  return out;
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

template <class Table>
std::vector<Field> header_fields(const Case& c) {
  std::vector<Field> fields;
  for (const auto& binding : Table::columns) {
    const std::string column(binding.column);
    if (column.starts_with("__") || std::ranges::count(c.drop, column)) continue;
    const auto type = c.types.find(column);
    Field f = type == c.types.end() ? Field{column, 'C', 8} : type->second;
    f.name = column;
    fields.push_back(f);
  }
  return fields;
}

// Numbers right-aligned as dBASE writes them, everything else left-aligned.
inline std::string record_bytes(const std::vector<Field>& fields, const Rec& rec) {
  std::string out(1, rec.deleted ? '*' : ' ');
  for (const Field& f : fields) {
    const auto found = rec.cells.find(f.name);
    std::string cell = found == rec.cells.end() ? std::string(kDefaultCell) : found->second;
    if (f.type == 'N' && cell.size() < f.length) cell.insert(0, f.length - cell.size(), ' ');
    cell.resize(f.length, ' ');
    out += cell;
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The case's DBF file at `path`, and its memo file beside it when the case has one.
template <class Table>
void write_table(const std::filesystem::path& path, const Case& c) {
  const std::vector<Field> fields = header_fields<Table>(c);
  std::vector<std::string> records;
  for (const Rec& rec : c.records) records.push_back(record_bytes(fields, rec));
  write_file(path, testing_dbf::build(testing_dbf::DbfLayout(fields, records)));
  if (c.memo) {
    auto memo_path = path;
    write_file(memo_path.replace_extension(path.extension() == ".dbf" ? ".fpt" : ".FPT"), *c.memo);
  }
}

template <class Table>
Outcome run(const Case& c) {
  const test_support::TempDir temp("api_model_tables");
  const auto& dir = temp.path();
  const auto path = dir / file_name<Table>();
  write_table<Table>(path, c);

  FilterOf<Table> filter{};
  if constexpr (std::is_same_v<FilterOf<Table>, DateWindow>) filter = c.window;
  auto& log = testing_log::capture(platform::log::Level::Warn);
  const auto rows = read_dbf_table<Table>(path, filter);

  Outcome out;
  const std::string shown = path.string();
  if (!rows) {
    out.error = replace_all(rows.error(), shown, "{path}");
  } else {
    for (const auto& row : *rows) {
      out.keys.push_back(render_key<Table>(row));
      if (!c.field.empty()) out.values.push_back(render_field(row, c.field).value_or("?"));
    }
  }
  for (const std::string& warn : testing_log::messages(log.take(), platform::log::Level::Warn)) {
    out.warns.push_back(replace_all(warn, shown, "{path}"));
  }
  return out;
}

// An expected text ending in '*' is known only by its beginning.
inline void expect_text(const std::string& got, const std::string& expected) {
  if (expected.ends_with('*')) {
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 1))) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

inline void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Outcome got = c.run(c);
  expect_text(got.error, c.error);
  EXPECT_EQ(got.keys, c.keys);
  EXPECT_EQ(got.values, c.values);
  ASSERT_EQ(got.warns.size(), c.warns.size()) << ::testing::PrintToString(got.warns);
  for (std::size_t i = 0; i < c.warns.size(); ++i) expect_text(got.warns[i], c.warns[i]);
}

}  // namespace api_model::testing_table
