// Helpers of the table library's tests: a scratch directory, whole-file bytes, the python3-dbf /
// python3-dbfread oracle (fixtures/tables.py) and the one-line form of a record that both sides
// print.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbf/table.h"

#include "child_process.h"
#include "temp_dir.h"

namespace dbf::testing {

// Wraps a test_support::TempDir made with the "dbf_test" argument. operator/ builds the path of a
// file inside it, as in dir / "T.DBF".
class ScratchDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_.path() / name; }

 private:
  test_support::TempDir dir_{"dbf_test"};
};

// Reads the whole file in binary mode through its stream buffer. A file that cannot be opened
// yields an empty string rather than an error.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// Creates or truncates the file and writes the bytes; errors are not reported, and the stream
// closes at the end of the statement.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs fixtures/tables.py with `arguments`; its standard output, one entry per line.
inline std::vector<std::string> run_tables_py(const std::string& arguments) {
  // The source tree is found through ORVANE_SOURCE_DIR. If that is unset, the test records a
  // failure and gets no lines.
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  if (source == nullptr) return {};
  const std::string command = "/usr/bin/python3 -W ignore " + std::string(source) +
                              "/dbf/tests/fixtures/tables.py " + arguments;
  auto output = test_support::command_output_lines(command);
  // A failed command marks the test failed but still returns the lines that were captured.
  EXPECT_TRUE(output.ok) << command << " (packages python3-dbf, python3-dbfread)";
  return std::move(output.lines);
}

// Numbers as Python's repr of a float prints them.
inline std::string python_float(double v) {
  if (std::isnan(v)) return "nan";
  // Integral values below 1e16 get one decimal, so 2 prints as "2.0". Other values use fmt's
  // shortest form, as in "12.5".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16)
    return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

inline std::string render(const FieldValue& value) {
  // Maps an empty optional to "-" and otherwise applies f to the value it holds.
  const auto absent = [](const auto& o, auto f) -> std::string { return o ? f(*o) : "-"; };
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FieldValue::Character>) {
          return absent(v.text, [](const std::string& s) { return s; });
        } else if constexpr (std::is_same_v<V, FieldValue::Numeric>) {
          return absent(v.value, python_float);
        } else if constexpr (std::is_same_v<V, FieldValue::Float>) {
          return absent(v.value, [](float f) { return python_float(f); });
        } else if constexpr (std::is_same_v<V, FieldValue::Logical>) {
          return absent(v.value, [](bool b) { return std::string(b ? "T" : "F"); });
        } else if constexpr (std::is_same_v<V, FieldValue::DateValue>) {
          return absent(v.value, [](const Date& d) {
            return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
          });
        } else if constexpr (std::is_same_v<V, FieldValue::Integer>) {
          // Integer and DateTimeValue have no absent state, so they always print a value.
          return std::to_string(v.value);
        } else if constexpr (std::is_same_v<V, FieldValue::DateTimeValue>) {
          const DateTime& t = v.value;
          return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.date.year, t.date.month,
                             t.date.day, t.time.hours, t.time.minutes, t.time.seconds);
        } else if constexpr (std::is_same_v<V, FieldValue::Memo>) {
          // An empty memo prints as "-". Each CRLF becomes '|', so a two-line memo stays on one
          // line, as in "zweite|Zeile".
          std::string text = v.text.empty() ? "-" : v.text;
          for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.replace(at, 2, "|");
          return text;
        } else {
          return python_float(v.value);  // Currency, Double
        }
      },
      value.kind);
}

// "NAME=value ..." in field order.
inline std::string render(const DbfTable& table, const DbfRecord& record) {
  std::string out;
  for (const FieldInfo& field : table.fields()) {
    const FieldValue* value = lookup_record_field(record, field.name);
    // A field the record lacks prints as "?", which keeps it apart from "-" for an absent value.
    out += fmt::format("{}{}={}", out.empty() ? "" : " ", field.name, value ? render(*value) : "?");
  }
  return out;
}

}  // namespace dbf::testing

namespace dbf::testing {

// One field descriptor for build_table: the field's name, type letter, width in bytes and
// decimals.
struct FieldSpec {
  std::string name;
  char type;
  std::uint8_t length;
  std::uint8_t decimals = 0;
};

// A table file built from raw record bytes (each without its deletion flag, which is a blank).
inline std::string build_table(std::uint8_t version, std::uint8_t language_driver,
                               const std::vector<FieldSpec>& fields,
                               const std::vector<std::string>& records) {
  // Whether the version has a backlink changes the header length that is computed for the fields.
  const bool backlink = format::has_backlink(version);
  format::Header h;
  h.version = version;
  // Stored as years since 1900, so 124 stands for 2024, as the header test reads it.
  h.year = 124;
  h.month = 3;
  h.day = 5;
  h.record_count = static_cast<std::uint32_t>(records.size());
  h.header_length = static_cast<std::uint16_t>(format::header_length_for(fields.size(), backlink));
  // Starts at 1 for the deletion flag, so fields of 4 and 6 bytes give a length of 11.
  std::uint16_t record_length = 1;
  for (const FieldSpec& f : fields)
    record_length = static_cast<std::uint16_t>(record_length + f.length);
  h.record_length = record_length;
  h.language_driver = language_driver;
  const auto head = format::encode_header(h);
  std::string out(head.begin(), head.end());
  for (const FieldSpec& f : fields) {
    format::FieldDescriptor d;
    // Names longer than the descriptor's name field are cut, and shorter ones leave the rest of
    // d.name as it was constructed.
    std::copy_n(f.name.begin(), std::min(f.name.size(), d.name.size()), d.name.begin());
    d.type = static_cast<std::uint8_t>(f.type);
    d.length = f.length;
    d.decimals = f.decimals;
    const auto bytes = format::encode_field_descriptor(d);
    out.append(bytes.begin(), bytes.end());
  }
  out.push_back(static_cast<char>(format::descriptor_terminator));
  // Pads with zero bytes, or cuts, to header_length, which is computed to cover the descriptors
  // and the terminator.
  out.resize(h.header_length, '\0');
  for (const std::string& r : records) {
    // Each raw record must match the fields' total width; a mismatch fails the test, but the
    // record is still appended.
    EXPECT_EQ(r.size() + 1, record_length);
    // A blank goes before each record as its deletion flag.
    out += ' ' + r;
  }
  return out;
}

}  // namespace dbf::testing
