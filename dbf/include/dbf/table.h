// DbfTable: one open DBF table of the table library, with its header as held in memory, its
// fields, its text codec and, for tables opened by path, its memo file. The appointment writer
// opens tables by path (`open_dbf_table`, text always as code page 1252) and walks them
// (`next_dbf_record`); the transactions open their own locked read-write files
// (`open_dbf_table_in`, text in the code page the language-driver byte names, no memo file), read
// records by index, append records and rewrite headers. The layout is dbf/format.h's.
//
// A table is used by one caller at a time: reading moves its read position and reuses its
// buffers. It takes no locks; it closes its files when dropped. Every write invalidates the
// buffered record, so a read after a write always goes to the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "dbf/code_page.h"
#include "dbf/error.h"
#include "dbf/field.h"
#include "dbf/format.h"
#include "platform/random_access_file.h"

namespace dbf {

template <class T>
using DbfResult = tl::expected<T, DbfError>;

// The 32-byte header as held in memory. Bytes 10..11 are not kept: `record_length` is computed from
// the fields. `language_driver` is the byte as read; a header rewrite writes it back unchanged, so
// a byte this library does not know survives (`code_page` is what it maps to).
struct TableHeader {
  FileType file_type = FileType::Other;
  std::optional<bool> memo;  // the memo flag of DBase3, DBase4 and FoxPro2
  std::uint8_t version = 0;  // the version byte as read
  std::uint32_t year = 0;    // full year
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::uint32_t record_count = 0;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;
  std::array<std::uint8_t, 2> reserved_12{};
  bool incomplete_transaction = false;
  std::uint8_t encryption_flag = 0;
  std::array<std::uint8_t, 12> reserved_multi_user{};
  std::uint8_t table_flags = 0;
  CodePage code_page = CodePage::Invalid;
  std::uint8_t language_driver = 0;
  std::array<std::uint8_t, 2> reserved_30{};
};

// The next value an auto-increment field receives: bytes 20..27 of the header (the last eight of
// the twelve at 16..27), a little-endian double.
double auto_increment_counter(const TableHeader& header);

// The 32 header bytes of `header`, as write_dbf_header puts them into the file.
std::array<char, format::header_size> encode_table_header(const TableHeader& header);

// One record read: its values by field name, its 1-based number and its deletion flag.
struct RecordRead {
  DbfRecord record;
  std::uint32_t record_number = 0;
  bool deleted = false;
};

class MemoReader;

class DbfTable {
 public:
  DbfTable(DbfTable&&) noexcept;
  DbfTable& operator=(DbfTable&&) noexcept;
  ~DbfTable();

  const TableHeader& header() const { return header_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  const TextCodec& codec() const { return *codec_; }
  // The table file, for the holder's locks and flushes. Writes go through write_at.
  platform::RandomAccessFile& file() { return file_; }
  // Writes `bytes` at `offset` of the table file (an in-place record update), forgetting the
  // buffered records first.
  DbfResult<void> write_at(std::uint64_t offset, std::string_view bytes);
  // Forgets the buffered records, after the file was changed from outside the table.
  void invalidate_buffer();

 private:
  DbfTable(platform::RandomAccessFile file, TableHeader header, std::vector<FieldInfo> fields,
           const TextCodec* codec);
  friend struct TableAccess;

  platform::RandomAccessFile file_;
  TableHeader header_;
  std::vector<FieldInfo> fields_;
  const TextCodec* codec_;
  std::unique_ptr<MemoReader> memo_;
  // The fields whose values a record holds (of two with one name the later), in name order, so
  // that a record's map is built by appending.
  std::vector<std::size_t> name_order_;
  // Read buffer: `buffer_` holds the file's bytes from `buffer_at_`; empty when invalid.
  std::string buffer_;
  std::uint64_t buffer_at_ = 0;
};

// Opens the table at `path` read-only (path components resolved ignoring ASCII case, as Windows
// finds files) and, when it has a Memo field, its memo file; text as code page 1252. A missing
// memo file fails the open with MemoFileOpen.
DbfResult<DbfTable> open_dbf_table(const std::filesystem::path& path);

// Opens a table over a file its caller opened (read-write, locked): text in the header's code
// page (UnsupportedCodePage for a page without codec), no memo file (Memo fields read empty).
DbfResult<DbfTable> open_dbf_table_in(platform::RandomAccessFile file);

// Record `index` (0-based, below the record count).
DbfResult<RecordRead> read_dbf_record(DbfTable& table, std::uint32_t index);

// A walk over a table's records from the first: each step gives the next record, a DbfError for a
// record that cannot be decoded (the walk goes on with the next one), or nullopt at the end. A read
// failure of the table file (cut off, I/O error) is reported once; the walk has then ended.
struct DbfWalk {
  DbfTable* table = nullptr;
  bool include_deleted = false;
  std::uint32_t next = 0;
  bool ended = false;
};
DbfWalk walk_dbf_table(DbfTable& table, bool include_deleted);
std::optional<DbfResult<RecordRead>> next_dbf_record(DbfWalk& walk);

// Whether the table file holds every record the header counts: the library's invalid-file error
// when it ends before them, since an append goes behind the counted records and would otherwise
// leave a gap of records that were never written (or grow the file by gigabytes).
DbfResult<void> check_records_present(DbfTable& table);

// Appends `record` as record number record_count + 1 and rewrites the header. Every field of the
// table must have a value of its type in `record` (names it lacks are ignored). Nothing is written
// unless every field encodes and the file holds the records counted so far
// (check_records_present); the count is raised only after the record and the header are written.
DbfResult<void> write_dbf_record(DbfTable& table, const DbfRecord& record);
// As write_dbf_record for several records, written in one piece with one header rewrite.
DbfResult<void> write_dbf_records(DbfTable& table, std::span<const DbfRecord> records);

// Sets the auto-increment counter of the table's header as held in memory; the next header the
// table writes (an append's, or rewrite_dbf_header) carries it out.
void set_auto_increment_counter(DbfTable& table, double value);

// Writes the 32 header bytes at offset 0 of `file`. Like the records, they reach the system's file
// cache; the holder flushes the file to disk when its changes are complete.
platform::OsResult<void> write_dbf_header(const TableHeader& header,
                                          platform::RandomAccessFile& file);
// As write_dbf_header for the table's own header, invalidating its buffered record.
DbfResult<void> rewrite_dbf_header(DbfTable& table);

// The bytes `value` takes in `field` (exactly its length), or the failure: IncompatibleTypes,
// StringEncode, or Io "failed to write whole buffer" for a value wider than the field.
tl::expected<std::string, DbfErrorKind> encode_field_value(const FieldInfo& field,
                                                           const FieldValue& value,
                                                           const TextCodec& codec,
                                                           std::string* detail = nullptr);

// Writes a number into one field's bytes `destination`: Numeric right-aligned with `decimals`
// digits (blanks before it), Currency and Double as 8 little-endian bytes. A number wider than the
// field leaves the destination as it was and fails with Io; other types fail with
// IncompatibleTypes.
tl::expected<void, DbfErrorKind> field_value_to_text(std::span<char> destination, double value,
                                                     FieldType type, std::uint8_t decimals,
                                                     const TextCodec& codec);

}  // namespace dbf
