/*
 * Matches requested column names against a parsed DBF header and the synthesized columns,
 * reporting every missing name at once. Also derives the table number and the memo path from a DBF
 * file's name, and builds the texts the reader uses for errors and logs. resolve_table opens the
 * memo before it parses the header, so a bad memo is reported first. Paths are shown either quoted
 * or as lossy UTF-8, as the PathForm asks.
 */
#include "api_model/dbf_read/reader.h"

#include "dbf_read/cell_text.h"
#include "platform/debug_quote.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace api_model {
namespace {

constexpr std::string_view termin_prefix = "TERMIN";
constexpr std::string_view dbf_extension = ".DBF";
constexpr std::string_view fpt_extension = ".FPT";

// The path as text, with anything that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  return cell_text::utf8_lossy(platform::path_to_utf8(path));
}

// The last component of a path as ZI-Zir spells it, where '\\' separates components as '/' does;
// empty for a path that ends in a separator or in "..".
std::string_view file_name_of(std::string_view path) {
  // Both separators are searched, so "dir\\T.DBF" gives "T.DBF" whatever the platform; a path with
  // no separator is its own name.
  const std::size_t separator = path.find_last_of("/\\");
  const std::string_view name =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  // ".." names a directory, so it gives no file name, and neither does a trailing separator.
  return name == ".." ? std::string_view{} : name;
}

std::optional<DbfColumn> synthesized_column(std::string_view name) {
  // Synthesized columns are not stored in the record, so they take offset 0 and get their values
  // from the numbers the column readers are passed.
  if (name == row_number_column_name) return DbfColumn{DbfColumnKind::row_number(), 0};
  if (name == deleted_column_name) return DbfColumn{DbfColumnKind::deleted(), 0};
  if (name == tb_nr_column_name) return DbfColumn{DbfColumnKind::tb_nr(), 0};
  return std::nullopt;
}

// The header column of that exact name; of two with the same name the later one.
const DbfColumn* find_column(const std::vector<NamedColumn>& columns, std::string_view name) {
  // Searching from the end makes a later duplicate win.
  for (auto it = columns.rbegin(); it != columns.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

}  // namespace

std::string shown_path(const std::filesystem::path& path, PathForm form) {
  return form == PathForm::Quoted ? platform::debug_quoted_path(path) : path_text(path);
}

namespace reader_detail {

platform::Result<ResolvedTable> resolve_table(std::string_view dbf,
                                              std::optional<std::string_view> memo,
                                              std::span<const std::string_view> names) {
  ResolvedTable table;
  if (memo) {
    auto memo_file = open_memo_file(*memo);
    if (!memo_file) return platform::fail(std::move(memo_file.error()));
    table.memo = *memo_file;
  }
  auto header = parse_dbf_header(dbf);
  if (!header) return platform::fail(std::move(header.error()));
  table.header = std::move(*header);

  std::string missing;
  table.columns.reserve(names.size());
  for (const std::string_view name : names) {
    // A header column takes precedence over a synthesized column of the same name.
    if (const DbfColumn* column = find_column(table.header.columns, name)) {
      table.columns.push_back(*column);
    } else if (const auto synthesized = synthesized_column(name)) {
      table.columns.push_back(*synthesized);
    } else {
      // Missing names are joined with "' '", so with A and B missing the message reads 'A' 'B'
      // once its outer quotes are added; the error waits until every name is checked.
      missing.append(missing.empty() ? "" : "' '").append(name);
    }
  }
  if (!missing.empty()) {
    return platform::fail(fmt::format("could not find column(s) '{}' in DBF header", missing));
  }
  // Without a byte per record there is no deletion flag to read, and no record to step over.
  if (table.header.record_length == 0 && table.header.number_of_records > 0) {
    return platform::fail(
        fmt::format("dbf header counts {} records of length 0", table.header.number_of_records));
  }
  return table;
}

std::string short_record_text(std::size_t index) {
  return fmt::format("could not read data for row {}: failed to fill whole buffer", index);
}

std::string column_error_text(std::string_view field, std::size_t index, std::string_view error) {
  return fmt::format("failed to read column '{}' for record {}: {}", field, index, error);
}

std::string parse_failure_text(const std::filesystem::path& path, std::string_view error,
                               PathForm form) {
  return fmt::format("could not parse file '{}', {}", shown_path(path, form), error);
}

std::size_t records_that_fit(const DbfHeader& header, std::size_t file_size) {
  // Counts the whole records after the header, capped at the header's count. Example:
  // header_length 100, record_length 50 and a 260-byte file fit 3 records, so a header claiming 5
  // gives 3. A zero record length, or a file shorter than its header, gives 0.
  if (header.record_length == 0 || file_size < header.header_length) return 0;
  const std::size_t fit = (file_size - header.header_length) / header.record_length;
  return std::min<std::size_t>(fit, header.number_of_records);
}

void log_timing(const std::filesystem::path& path, std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point converted_from, std::size_t rows,
                PathForm form) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  // Logs two spans ending now: one from start and one from converted_from.
  OL_DEBUG(reader_log_target, "read/parse of '{}' done in {}/{} ms, got {} rows",
           shown_path(path, form), duration_cast<milliseconds>(now - start).count(),
           duration_cast<milliseconds>(now - converted_from).count(), rows);
}

void log_dedup(std::string_view target, std::size_t removed, std::size_t before,
               const std::filesystem::path& path, PathForm form) {
  OL_WARN(target, "dedup_by_key() removed {} from {} rows from '{}'", removed, before,
          shown_path(path, form));
}

}  // namespace reader_detail

std::uint32_t table_number_from_path(const std::filesystem::path& path) {
  const std::string text = platform::path_to_utf8(path);
  const std::string_view name = file_name_of(text);
  // The stem drops the last extension; a name whose only dot is its first character is kept whole.
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string::npos || dot == 0
                                    ? std::string_view(name)
                                    : std::string_view(name).substr(0, dot);
  // Only a valid UTF-8 stem of TERMIN followed by a number gives that number, so TERMIN12.DBF
  // gives 12; every other name gives 0, the same result as TERMIN0.
  if (cell_text::check_utf8(stem) || !stem.starts_with(termin_prefix)) return 0;
  const auto number = cell_text::parse_u32(stem.substr(termin_prefix.size()));
  return number.error ? 0 : number.value;
}

platform::Result<std::filesystem::path> memo_path_for(const std::filesystem::path& dbf_path,
                                                      MemoName rule) {
  const std::string native = platform::path_to_utf8(dbf_path);
  const std::string_view name = file_name_of(native);
  if (name.empty()) return platform::fail(fmt::format("'{}' has no filename", path_text(dbf_path)));
  if (cell_text::check_utf8(name)) {
    return platform::fail(fmt::format("filename of '{}' is not valid utf-8", path_text(dbf_path)));
  }
  // UpperCased upper-cases the whole name before the check, so "t1.dbf" becomes "T1.DBF" and then
  // "T1.FPT"; the other rule needs the name to end in ".DBF" exactly.
  std::string memo_name =
      rule == MemoName::UpperCased ? platform::utf8_to_upper(name) : std::string(name);
  if (!memo_name.ends_with(dbf_extension)) {
    return platform::fail(std::string("dbf files with memo must end with .DBF"));
  }
  memo_name.replace(memo_name.size() - dbf_extension.size(), dbf_extension.size(), fpt_extension);
  // Only the file name changes; the directory part is kept byte for byte from the native text.
  return platform::path_from_utf8(native.substr(0, native.size() - name.size()) + memo_name);
}

}  // namespace api_model
