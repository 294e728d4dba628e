// The one machinery that turns a ZI-Zir DBF file into sorted, de-duplicated rows. A table model is
// a declaration handed to it: its row type, its columns in reading order (each a DBF column name,
// the row field's name for error texts and the reader that fills the field), its key, and where
// needed a filter, a memo file or the keeping of deleted records. Stateless; a read owns everything
// it touches, so reads may run on any threads at once.
//
//   struct ZimmerTable {
//     using Row = Zimmer;
//     static constexpr std::string_view log_target = model_log_target;
//     static constexpr auto columns = std::to_array<ColumnBinding<Zimmer>>({
//         bind<Reader::U32, &Zimmer::nr>("NR", "nr"),
//         bind<Reader::Text, &Zimmer::name>("NAME", "name"),
//     });
//     static auto key(const Zimmer& row) { return std::tuple(row.nr); }
//   };
//   auto rows = read_dbf_table<ZimmerTable>(path, NoFilter{});
//
// Optional members of a table model: `using Filter = ...;` with `static bool keep(const Row&, const
// Filter&)` (rows it rejects are dropped silently), `filter_columns` (the DBF column names `keep`
// looks at: they are read first, and a rejected row skips the cells that cannot fail, so its texts
// are never decoded while it logs what a full read would), `keeps_deleted = true` (deleted records
// are decoded too, their flag visible through the `__deleted__` column), `reads_memo = true` (the
// FPT file beside the DBF is loaded and handed to the text readers) with `memo_name` (how that file
// is named, MemoName::Exact when absent), `reserve_rows = true` (the row
// list is reserved from the record count, capped by what the file can hold, and shrunk to its
// rows when a filter kept fewer than half), `path_form =
// PathForm::Quoted` (error texts and log records show the path debug-quoted).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_model/dbf_read/columns.h"
#include "api_model/dbf_read/dbf.h"
#include "dbf/format.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/result.h"

namespace api_model {

inline constexpr std::string_view model_log_target = "ve_zer_ozu_zadoro::model";
inline constexpr std::string_view patient_log_target = "ve_zer_ozu_zadoro::patient";
inline constexpr std::string_view reader_log_target = "ve_zer_ozu_zadoro::dbf_read::reader";

// One record as the column bindings see it.
struct RecordView {
  std::string_view record;  // record_length bytes, the deletion flag first
  std::size_t index = 0;    // 0-based position in the file, deleted records counted
  std::uint32_t table_number = 0;
  const MemoFile* memo = nullptr;
  bool deleted = false;
  CellTextCache* texts = nullptr;  // the read's cache of interned texts

  std::uint32_t row_number() const { return static_cast<std::uint32_t>(index + 1); }
  std::string_view cell(const DbfColumn& column) const {
    return record.substr(column.field_offset, column_byte_length(column.dbase_type));
  }
};

// The column readers a binding can use; the field's type follows from the reader.
enum class Reader { U32, OptU32, I32, OptI32, Text, Atom, Date, OptDate, Deleted };

template <class Row>
struct ColumnBinding {
  std::string_view column;  // DBF column name, or one of the synthesized names
  std::string_view field;   // the row field's name in "failed to read column" texts
  platform::Result<void> (*read)(Row& row, const DbfColumn& column, const RecordView& record);
  // False only when `read` certainly succeeds on this record's cell.
  bool (*may_fail)(const DbfColumn& column, const RecordView& record);
};

namespace binding_detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Row = R;
  using Field = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A day number stored into the row's date type (or an optional of it).
template <class Field>
void store_days(Field& field, std::int32_t days) {
  if constexpr (IsOptional<Field>::value) {
    using Value = typename Field::value_type;
    if constexpr (std::is_constructible_v<Value, std::int32_t>) {
      field = Value(days);
    } else {
      field = Value{days};
    }
  } else if constexpr (std::is_constructible_v<Field, std::int32_t>) {
    field = Field(days);
  } else {
    field = Field{days};
  }
}

template <class Value, class Field>
platform::Result<void> store(platform::Result<Value> value, Field& field) {
  if (!value) return platform::fail(std::move(value.error()));
  field = std::move(*value);
  return {};
}

template <Reader reader, auto member>
platform::Result<void> read_into(typename MemberOf<decltype(member)>::Row& row,
                                 const DbfColumn& column, const RecordView& record) {
  auto& field = row.*member;
  const std::string_view cell = record.cell(column);
  const DbfColumnKind& kind = column.dbase_type;
  if constexpr (reader == Reader::U32) {
    return store(read_u32_column(cell, kind, record.row_number(), record.table_number), field);
  } else if constexpr (reader == Reader::OptU32) {
    return store(read_opt_u32_column(cell, kind, record.row_number()), field);
  } else if constexpr (reader == Reader::I32) {
    return store(read_i32_column(cell, kind, record.row_number(), record.table_number), field);
  } else if constexpr (reader == Reader::OptI32) {
    return store(read_opt_i32_column(cell, kind, record.row_number()), field);
  } else if constexpr (reader == Reader::Text) {
    return store(read_text_column(cell, kind, record.memo, record.texts), field);
  } else if constexpr (reader == Reader::Atom) {
    field = read_atom_column(cell, record.texts);
    return {};
  } else if constexpr (reader == Reader::Date) {
    auto days = read_date_column(cell, kind);
    if (!days) return platform::fail(std::move(days.error()));
    store_days(field, *days);
    return {};
  } else if constexpr (reader == Reader::OptDate) {
    const auto days = read_opt_date_column(cell, kind);
    if (days) {
      store_days(field, *days);
    } else {
      field.reset();
    }
    return {};
  } else {
    static_assert(reader == Reader::Deleted);
    return store(read_deleted_column(kind, record.deleted), field);
  }
}

template <Reader reader>
bool may_fail(const DbfColumn& column, const RecordView& record) {
  if constexpr (reader == Reader::Atom || reader == Reader::OptDate) {
    return false;
  } else if constexpr (reader == Reader::Text) {
    return !text_column_cannot_fail(column.dbase_type, record.memo);
  } else if constexpr (reader == Reader::OptU32 || reader == Reader::OptI32) {
    return !opt_int_column_cannot_fail(record.cell(column), column.dbase_type);
  } else {
    return true;
  }
}

}  // namespace binding_detail

// Binds a row field (a member pointer) to a DBF column through one of the column readers.
template <Reader reader, auto member>
constexpr ColumnBinding<typename binding_detail::MemberOf<decltype(member)>::Row> bind(
    std::string_view column, std::string_view field) {
  return {column, field, &binding_detail::read_into<reader, member>,
          &binding_detail::may_fail<reader>};
}

struct NoFilter {};

// How error texts and log records show a path: its text (anything not UTF-8 replaced), or
// debug-quoted (between double quotes, every character visible).
enum class PathForm { Text, Quoted };
std::string shown_path(const std::filesystem::path& path, PathForm form);

// How a table that reads memos names the FPT file beside its DBF file.
enum class MemoName {
  // The file name must end in ".DBF", exactly so; it gives way to ".FPT" and the rest of the name
  // stays as spelled.
  Exact,
  // The file name is upper-cased with the full Unicode mapping and must then end in ".DBF", which
  // gives way to ".FPT": VOREINST.DBF and voreinst.dbf both name VOREINST.FPT.
  UpperCased,
};

// The parts of a table read that do not depend on the row type.
namespace reader_detail {

// A parsed DBF file with the table model's columns resolved by name, in list order.
struct ResolvedTable {
  DbfHeader header;
  std::vector<DbfColumn> columns;
  std::optional<MemoFile> memo;
};

// Memo head, header parse, column lookup (synthesizing the three special names), the
// missing-column text, and the refusal of records without a deletion flag.
platform::Result<ResolvedTable> resolve_table(std::string_view dbf,
                                              std::optional<std::string_view> memo,
                                              std::span<const std::string_view> names);

// "could not read data for row {}: failed to fill whole buffer"
std::string short_record_text(std::size_t index);
// "failed to read column '{}' for record {}: {}"
std::string column_error_text(std::string_view field, std::size_t index, std::string_view error);
// "could not parse file '{}', {}"
std::string parse_failure_text(const std::filesystem::path& path, std::string_view error,
                               PathForm form = PathForm::Text);
// Records the file can hold after its header, capping a reservation from an untrusted count.
std::size_t records_that_fit(const DbfHeader& header, std::size_t file_size);

void log_timing(const std::filesystem::path& path, std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point converted_from, std::size_t rows,
                PathForm form = PathForm::Text);
void log_dedup(std::string_view target, std::size_t removed, std::size_t before,
               const std::filesystem::path& path, PathForm form = PathForm::Text);

template <class Table>
concept HasFilter = requires {
  typename Table::Filter;
};
template <class Table>
struct FilterOf {
  using type = NoFilter;
};
template <HasFilter Table>
struct FilterOf<Table> {
  using type = typename Table::Filter;
};

template <class Table>
concept FiltersEarly = HasFilter<Table> && requires {
  Table::filter_columns;
};

// Which of the table's columns its filter looks at; every name must be one of its columns.
template <class Table>
constexpr std::array<bool, Table::columns.size()> filter_column_flags() {
  std::array<bool, Table::columns.size()> flags{};
  for (const std::string_view name : Table::filter_columns) {
    for (std::size_t c = 0; c < flags.size(); ++c) flags[c] |= Table::columns[c].column == name;
  }
  return flags;
}
template <class Table>
constexpr bool names_only_its_columns() {
  std::size_t found = 0;
  for (const bool flag : filter_column_flags<Table>()) found += flag ? 1 : 0;
  return found == Table::filter_columns.size();
}

template <class Table>
constexpr bool keeps_deleted() {
  if constexpr (requires { Table::keeps_deleted; }) return Table::keeps_deleted;
  return false;
}
template <class Table>
constexpr bool reads_memo() {
  if constexpr (requires { Table::reads_memo; }) return Table::reads_memo;
  return false;
}
template <class Table>
constexpr MemoName memo_name() {
  if constexpr (requires { Table::memo_name; }) return Table::memo_name;
  return MemoName::Exact;
}
template <class Table>
constexpr bool reserve_rows() {
  if constexpr (requires { Table::reserve_rows; }) return Table::reserve_rows;
  return false;
}

template <class Table>
constexpr PathForm path_form() {
  if constexpr (requires { Table::path_form; }) return Table::path_form;
  return PathForm::Text;
}

template <class Table>
constexpr auto column_names() {
  std::array<std::string_view, Table::columns.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Table::columns[i].column;
  return names;
}

}  // namespace reader_detail

template <class Table>
using FilterOf = typename reader_detail::FilterOf<Table>::type;

// The table number of a file: "TERMIN" (exact case) followed by an unsigned 32-bit decimal number
// as the file stem gives that number; any other stem gives 0.
std::uint32_t table_number_from_path(const std::filesystem::path& path);

// The FPT file beside a DBF file, named by `rule`; the directory part stays as spelled. Errors:
// "'{}' has no filename", "filename of '{}' is not valid utf-8",
// "dbf files with memo must end with .DBF".
platform::Result<std::filesystem::path> memo_path_for(const std::filesystem::path& dbf_path,
                                                      MemoName rule = MemoName::Exact);

// The whole file, "failed to read file '{}': {}" on failure. Resolves the path's components
// case-insensitively the way Windows finds files. Blocking.
platform::Result<platform::FileBytes> read_file_bytes(const std::filesystem::path& path,
                                                      PathForm form = PathForm::Text);

// Decodes the records of one DBF file into rows in file order. Records that fail a column are
// skipped with a Warn record; whole-file faults (header, missing columns, a cut-off record) fail.
template <class Table>
platform::Result<std::vector<typename Table::Row>> rows_from_dbf(
    std::uint32_t table_number, const FilterOf<Table>& filter, std::string_view dbf,
    std::optional<std::string_view> memo = std::nullopt) {
  using Row = typename Table::Row;
  static constexpr auto names = reader_detail::column_names<Table>();
  auto resolved = reader_detail::resolve_table(dbf, memo, names);
  if (!resolved) return platform::fail(std::move(resolved.error()));
  const DbfHeader& header = resolved->header;
  const MemoFile* memo_file = resolved->memo ? &*resolved->memo : nullptr;
  const std::size_t record_length = header.record_length;

  std::vector<Row> rows;
  if constexpr (reader_detail::reserve_rows<Table>()) {
    rows.reserve(reader_detail::records_that_fit(header, dbf.size()));
  }
  CellTextCache texts;
  std::size_t at = header.header_length;
  for (std::size_t index = 0; index < header.number_of_records; ++index, at += record_length) {
    if (dbf.size() - at < record_length) {
      return platform::fail(reader_detail::short_record_text(index));
    }
    RecordView record{dbf.substr(at, record_length),        index, table_number, memo_file,
                      dbf[at] == dbf::format::deleted_flag, &texts};
    if (record.deleted && !reader_detail::keeps_deleted<Table>()) continue;
    // Reads the columns `wanted` picks in list order; the first failure logs its Warn.
    const auto read_columns = [&](Row& row, const auto& wanted) {
      for (std::size_t c = 0; c < Table::columns.size(); ++c) {
        const ColumnBinding<Row>& binding = Table::columns[c];
        if (!wanted(binding, c)) continue;
        auto read = binding.read(row, resolved->columns[c], record);
        if (!read) {
          OL_WARN(Table::log_target, "{}, skipped row",
                  reader_detail::column_error_text(binding.field, index, read.error()));
          return false;
        }
      }
      return true;
    };
    // Decoded in place at the end of the list, and dropped from there when the record is not
    // kept: a kept row is never moved.
    Row& row = rows.emplace_back();
    if constexpr (reader_detail::FiltersEarly<Table>) {
      static_assert(reader_detail::names_only_its_columns<Table>(),
                    "every filter column must be one of the table's columns");
      static constexpr auto is_filter = reader_detail::filter_column_flags<Table>();
      bool filter_read = true;
      for (std::size_t c = 0; c < Table::columns.size() && filter_read; ++c) {
        if (is_filter[c])
          filter_read = Table::columns[c].read(row, resolved->columns[c], record).has_value();
      }
      if (filter_read) {
        // A rejected row still logs the Warn of its first bad cell, which only a cell that can
        // fail may be.
        const bool kept = Table::keep(row, filter);
        const bool decoded =
            read_columns(row, [&](const ColumnBinding<Row>& binding, std::size_t c) {
              return !is_filter[c] && (kept || binding.may_fail(resolved->columns[c], record));
            });
        if (!decoded || !kept) rows.pop_back();
        continue;
      }
      // A filter column failed: the full read below names the first failing column.
      row = Row{};
    }
    if (!read_columns(row, [](const ColumnBinding<Row>&, std::size_t) { return true; })) {
      rows.pop_back();
      continue;
    }
    if constexpr (reader_detail::HasFilter<Table>) {
      if (!Table::keep(row, filter)) rows.pop_back();
    }
  }
  if constexpr (reader_detail::reserve_rows<Table>()) {
    // A filter may have kept a small part of the records: the list is held until the upload.
    if (rows.capacity() / 2 > rows.size()) rows.shrink_to_fit();
  }
  return rows;
}

// Sorts by the table's key, keeping rows with equal keys in file order, and keeps the first row
// of each key. Warns with the number removed.
template <class Table>
void sort_and_dedup(std::vector<typename Table::Row>& rows, const std::filesystem::path& path) {
  using Row = typename Table::Row;
  if (rows.size() < 2) return;
  const auto by_key = [](const Row& a, const Row& b) { return Table::key(a) < Table::key(b); };
  // Most tables are stored in key order already, and a stable sort would still move every row
  // through its buffer once per merge pass.
  if (!std::is_sorted(rows.begin(), rows.end(), by_key)) {
    std::stable_sort(rows.begin(), rows.end(), by_key);
  }
  const std::size_t before = rows.size();
  const auto end = std::unique(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return Table::key(a) == Table::key(b);
  });
  rows.erase(end, rows.end());
  if (rows.size() != before) {
    reader_detail::log_dedup(Table::log_target, before - rows.size(), before, path,
                             reader_detail::path_form<Table>());
  }
}

// A table's files as read from disk, before any conversion: the DBF bytes, the FPT bytes for a
// model that reads memos, and when the reading started and ended (for the Debug timing record).
struct TableFiles {
  platform::FileBytes dbf;
  std::optional<platform::FileBytes> memo;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point read_done;
};

// The file reads of a table read, nothing else: the DBF file, then (with a memo rule) the FPT file
// beside it. Blocking, and logs nothing, so that it can run away from the reading side and be
// abandoned.
platform::Result<TableFiles> read_table_files(const std::filesystem::path& path,
                                              std::optional<MemoName> memo, PathForm form);

template <class Table>
platform::Result<TableFiles> read_table_files(const std::filesystem::path& path) {
  return read_table_files(path,
                          reader_detail::reads_memo<Table>()
                              ? std::optional<MemoName>(reader_detail::memo_name<Table>())
                              : std::nullopt,
                          reader_detail::path_form<Table>());
}

// The rest of a table read, on the side that reads: the conversion, one Debug timing record,
// sorting and de-duplication.
template <class Table>
platform::Result<std::vector<typename Table::Row>> rows_from_table_files(
    const std::filesystem::path& path, const FilterOf<Table>& filter, const TableFiles& files) {
  constexpr PathForm form = reader_detail::path_form<Table>();
  auto rows = rows_from_dbf<Table>(
      table_number_from_path(path), filter, files.dbf.view(),
      files.memo ? std::optional<std::string_view>(files.memo->view()) : std::nullopt);
  if (!rows) return platform::fail(reader_detail::parse_failure_text(path, rows.error(), form));
  if (platform::log::enabled(platform::log::Level::Debug)) {
    reader_detail::log_timing(path, files.started, files.read_done, rows->size(), form);
  }
  sort_and_dedup<Table>(*rows, path);
  return rows;
}

// Reads one table from disk: the file reads, then the conversion. Blocking.
template <class Table>
platform::Result<std::vector<typename Table::Row>> read_dbf_table(const std::filesystem::path& path,
                                                                  const FilterOf<Table>& filter) {
  auto files = read_table_files<Table>(path);
  if (!files) return platform::fail(std::move(files.error()));
  return rows_from_table_files<Table>(path, filter, *files);
}

// The conversion of a table model compiled once, in the source file of the model's own reads: the
// header declaring the model declares it with API_MODEL_EXTERN_TABLE_READ(Table) (inside namespace
// api_model), so that every other file calls it, and that source file defines it with
// API_MODEL_INSTANTIATE_TABLE_READ(Table).
#define API_MODEL_TABLE_READ_(prefix, Table)                                                     \
  prefix template platform::Result<std::vector<Table::Row>> rows_from_dbf<Table>(                \
      std::uint32_t, const FilterOf<Table>&, std::string_view, std::optional<std::string_view>); \
  prefix template void sort_and_dedup<Table>(std::vector<Table::Row>&,                           \
                                             const std::filesystem::path&);                      \
  prefix template platform::Result<std::vector<Table::Row>> rows_from_table_files<Table>(        \
      const std::filesystem::path&, const FilterOf<Table>&, const TableFiles&)
#define API_MODEL_EXTERN_TABLE_READ(Table) API_MODEL_TABLE_READ_(extern, Table)
#define API_MODEL_INSTANTIATE_TABLE_READ(Table) API_MODEL_TABLE_READ_(, Table)

}  // namespace api_model
