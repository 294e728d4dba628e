// The appointment-book reads of a sync set as declarations over the one cached read: each of the 99
// books TMX\DATEN\TERMINnn.DBF is read twice per pass, as `Tb` rows (date window) and as `TbRecno`
// rows (the record numbers the cloud asks for), and every one of the 198 reads follows from its
// book number by one rule. Called from the sync run's thread like the read itself.
//
// The rule for book n (1..99), nn its two-digit spelling:
//   file      "TMX\DATEN\TERMINnn.DBF" under the data path
//   Tb        field "tb<n>",      tag 100 + n, place 2n - 1 among the pass's reads, row type "Tb"
//   TbRecno   field "tbrecno<n>", tag 200 + n, place 2n,                        row type "TbRecno"
// Field names carry n without a leading zero, file names with it. Unlike the single tables, a
// book read takes the pass's force flag, and only book answers feed the pass's two flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api_model/protocol/remote_hash_model.h"
#include "api_model/tb_tables.h"
#include "read/single_tables.h"

namespace kestrun {

inline constexpr auto book_count = static_cast<std::uint32_t>(api_model::protocol::book_count);

// What names one of the 198 book reads.
struct BookReadInfo {
  std::uint32_t book = 0;          // 1..99
  std::string_view relative_file;  // under the ZI-Zir data path, as ZI-Zir spells it
  std::string_view row_type_name;  // cache names and log prefix
  std::string_view field;          // the RemoteHashModel / SyncSet field
  std::uint32_t tag = 0;           // and its tag
  std::uint32_t position = 0;      // 1-based place among the reads of one pass
};

// The binding of a row type to its form of reading a book; one specialisation per form (below).
template <class Row>
struct BookTable;

// Row type | table model | conversion of the files read | row-type name | field prefix | tag base |
// place in the book
#define KESTRUN_BOOK_FORMS(X)                                                                    \
  X(Tb, api_model::TbTable, api_model::tb_rows_from_files, "Tb", "tb", 100, 0)                   \
  X(TbRecno, api_model::TbRecnoTable, api_model::tb_recno_rows_from_files, "TbRecno", "tbrecno", \
    200, 1)

#define KESTRUN_BOOK_FORM_(RowType, ModelType, reader, name, prefix, base, offset) \
  template <>                                                                      \
  struct BookTable<api_model::RowType> {                                           \
    using Model = ModelType;                                                       \
    static constexpr auto convert_files = &reader;                                 \
    static constexpr std::string_view row_type_name = name;                        \
    static constexpr std::string_view field_prefix = prefix;                       \
    static constexpr std::uint32_t tag_base = base;                                \
    static constexpr std::uint32_t place_offset = offset;                          \
  };
KESTRUN_BOOK_FORMS(KESTRUN_BOOK_FORM_)
#undef KESTRUN_BOOK_FORM_

namespace book_detail {

inline constexpr std::string_view file_prefix = "TMX\\DATEN\\TERMIN";
inline constexpr std::string_view file_suffix = ".DBF";
inline constexpr std::size_t file_length = 22;
inline constexpr std::size_t field_capacity = 16;

// Room for one book's texts: its file and one field name per form.
struct BookTexts {
  std::array<char, file_length> file{};
  std::array<std::array<char, field_capacity>, 2> fields{};
  std::array<std::size_t, 2> field_lengths{};
};

constexpr std::size_t append(char* out, std::size_t at, std::string_view text) {
  for (char c : text) out[at++] = c;
  return at;
}

constexpr std::size_t append_number(char* out, std::size_t at, std::uint32_t n, bool two_digits) {
  if (two_digits || n >= 10) out[at++] = static_cast<char>('0' + n / 10);
  out[at++] = static_cast<char>('0' + n % 10);
  return at;
}

template <class... Rows>
constexpr std::array<BookTexts, book_count> make_texts() {
  std::array<BookTexts, book_count> all{};
  constexpr std::array<std::string_view, sizeof...(Rows)> prefixes = {
      BookTable<Rows>::field_prefix...};
  for (std::uint32_t n = 1; n <= book_count; ++n) {
    BookTexts& t = all[n - 1];
    std::size_t at = append(t.file.data(), 0, file_prefix);
    at = append_number(t.file.data(), at, n, true);
    append(t.file.data(), at, file_suffix);
    for (std::size_t form = 0; form < prefixes.size(); ++form) {
      std::size_t end = append(t.fields[form].data(), 0, prefixes[form]);
      t.field_lengths[form] = append_number(t.fields[form].data(), end, n, false);
    }
  }
  return all;
}

inline constexpr auto texts = make_texts<api_model::Tb, api_model::TbRecno>();

template <class... Rows>
constexpr std::array<BookReadInfo, book_count * sizeof...(Rows)> make_reads() {
  std::array<BookReadInfo, book_count * sizeof...(Rows)> reads{};
  constexpr std::size_t forms = sizeof...(Rows);
  constexpr std::array<std::string_view, forms> names = {BookTable<Rows>::row_type_name...};
  constexpr std::array<std::uint32_t, forms> bases = {BookTable<Rows>::tag_base...};
  constexpr std::array<std::uint32_t, forms> offsets = {BookTable<Rows>::place_offset...};
  for (std::uint32_t n = 1; n <= book_count; ++n) {
    const BookTexts& t = texts[n - 1];
    for (std::size_t form = 0; form < forms; ++form) {
      reads[(n - 1) * forms + offsets[form]] = BookReadInfo{
          n,
          std::string_view(t.file.data(), t.file.size()),
          names[form],
          std::string_view(t.fields[form].data(), t.field_lengths[form]),
          bases[form] + n,
          static_cast<std::uint32_t>(forms * (n - 1) + offsets[form] + 1),
      };
    }
  }
  return reads;
}

}  // namespace book_detail

// The 198 book reads in the order of a pass: for each book its Tb read, then its TbRecno read.
inline constexpr auto book_reads_in_read_order =
    book_detail::make_reads<api_model::Tb, api_model::TbRecno>();

// The read of `book` (1..99) in the form of Row.
template <class Row>
constexpr const BookReadInfo& book_read_info(std::uint32_t book) {
  return book_reads_in_read_order[2 * (book - 1) + BookTable<Row>::place_offset];
}

// The filter inputs of a form: the date window, or the record-number set (taken over).
template <class Row>
using BookFilter = api_model::FilterOf<typename BookTable<Row>::Model>;

// The row reader of a form: reads the book file at the path with the filter it owns.
template <class Row>
auto book_row_reader(BookFilter<Row> filter) {
  return TableRowReader<typename BookTable<Row>::Model, BookTable<Row>::convert_files>{
      std::move(filter)};
}

}  // namespace kestrun
