#include "cdx_index/transaction.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <system_error>

#include "build_output.h"
#include "cdx_index/builder.h"
#include "cdx_index/reader.h"
#include "overloaded.h"
#include "platform/coding.h"
#include "platform/debug_quote.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random_access_file.h"
#include "platform_index_file.h"
#include "sound_tree.h"
#include "text.h"
#include "upkeep.h"

namespace cdx_index {

// ---------------------------------------------------------------------------------------------
// Paths

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Where the last component of `text` starts and ends ('\' and '/' separate; "." components and
// trailing separators do not count); nullopt when there is none or it is "..".
std::optional<std::pair<std::size_t, std::size_t>> last_component(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && is_separator(text[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !is_separator(text[begin - 1])) --begin;
    const std::string_view component = text.substr(begin, end - begin);
    if (component == ".") {
      end = begin;
      continue;
    }
    if (component.empty() || component == "..") return std::nullopt;
    return std::pair{begin, end};
  }
  return std::nullopt;
}

// Where the extension's '.' stands in a component: its final '.', unless that is its first byte.
std::optional<std::size_t> extension_dot(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

// `text` with the extension of its last component replaced by `extension` (appended after a dot
// when it has none).
std::string with_extension(std::string_view text, std::string_view extension) {
  const auto component = last_component(text);
  if (!component) return fmt::format("{}.{}", text, extension);
  const auto [begin, end] = *component;
  const auto dot = extension_dot(text.substr(begin, end - begin));
  const std::size_t stem_end = dot ? begin + *dot : end;
  return fmt::format("{}.{}{}", text.substr(0, stem_end), extension, text.substr(end));
}

// A table's paths are kept as the caller spelled them, for every text that shows them; the file
// itself is found as Windows would find it (on Linux: '\\' separates and case is ignored).
std::filesystem::path on_disk(const std::filesystem::path& path) {
  return platform::resolve_path(platform::path_to_utf8(path));
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(on_disk(path), ignored);
}

}  // namespace

TableSpec table_spec_from_path(const std::filesystem::path& dbf_path) {
  const std::string text = platform::path_to_utf8(dbf_path);
  TableSpec table_spec;
  table_spec.dbf_path = dbf_path;
  if (const auto component = last_component(text)) {
    const std::string_view name =
        std::string_view(text).substr(component->first, component->second - component->first);
    table_spec.name = text::to_upper(name.substr(0, extension_dot(name).value_or(name.size())));
  } else {
    table_spec.name = "UNKNOWN";
  }
  auto cdx = platform::path_from_utf8(with_extension(text, "cdx"));
  if (path_exists(cdx)) table_spec.cdx_path = std::move(cdx);
  return table_spec;
}

// ---------------------------------------------------------------------------------------------
// Error texts

namespace {

std::string os_text(const platform::OsError& error) {
  return error.code == 0 ? error.message : error.text();
}

std::string quoted(const std::filesystem::path& path) {
  return platform::debug_quoted_path(path);
}

platform::OsError made_up_error(platform::OsErrorKind kind, std::string message) {
  return platform::OsError{0, kind, std::move(message)};
}

}  // namespace

std::string LockError::text() const {
  return std::visit(
      Overloaded{
          [](const NotAcquired& e) {
            return fmt::format("Could not acquire lock on {} after {} attempts", quoted(e.file),
                               e.attempts);
          },
          [](const MaxRetries& e) {
            std::string files = "[";
            for (std::size_t i = 0; i < e.files.size(); ++i) {
              if (i > 0) files += ", ";
              files += quoted(e.files[i]);
            }
            files += "]";
            return fmt::format("Max retries ({}) exceeded for files: {}", e.max_retries, files);
          },
          [](const FileNotFound& e) { return fmt::format("File not found: {}", quoted(e.file)); },
          [](const PermissionDenied& e) {
            return fmt::format("Permission denied: {}", quoted(e.file));
          },
          [](const Io& e) {
            if (e.file)
              return fmt::format("I/O error on {}: {}", quoted(*e.file), os_text(e.error));
            return fmt::format("I/O error: {}", os_text(e.error));
          },
      },
      kind);
}

std::string TransactionError::text() const {
  return std::visit(
      Overloaded{
          [](const Lock& e) { return fmt::format("Lock error: {}", e.error.text()); },
          [](const TableNotFound& e) { return fmt::format("Table not found: {}", e.name); },
          [](const FieldNotFound& e) {
            return fmt::format("Field '{}' not found in table '{}'", e.field, e.table);
          },
          [](const InvalidValue& e) {
            return fmt::format("Invalid value for field '{}' in table '{}': {}", e.field, e.table,
                               e.message);
          },
          [](const RecordNotFound& e) {
            return fmt::format("Record {} not found in table '{}'", e.record_number, e.table);
          },
          [](const Dbf& e) {
            return fmt::format("DBF error in table '{}': {}", e.table, e.error.text());
          },
          [](const Cdx& e) { return fmt::format("CDX error: {}", e.message); },
          [](const AutoIncrement& e) {
            return fmt::format("Auto-increment field '{}' in table '{}' cannot be set manually",
                               e.field, e.table);
          },
          [](const Closed&) { return std::string("Transaction already closed"); },
          [](const Io& e) { return fmt::format("I/O error: {}", os_text(e.error)); },
      },
      kind);
}

// ---------------------------------------------------------------------------------------------
// The transaction's insides

namespace {

// The locked files of one table. While the table is open its DBF file belongs to the open table
// and `dbf` is empty.
struct FileLockGuard {
  std::optional<platform::RandomAccessFile> dbf;
  std::optional<platform::RandomAccessFile> cdx;
};

struct OpenTable {
  // Its header as held in memory carries the record count and the auto-increment counter that the
  // commit's writes move on; every header written, the table library's own included, writes both.
  dbf::DbfTable table;
};

// Gives the locks of one table up: unlock DBF, unlock CDX, close DBF, close CDX.
void release_guard(FileLockGuard& guard) {
  if (guard.dbf) platform::unlock_table_range(*guard.dbf);
  if (guard.cdx) platform::unlock_table_range(*guard.cdx);
  guard.dbf.reset();
  guard.cdx.reset();
}

}  // namespace

struct Transaction::Inner {
  std::vector<TableSpec> tables;
  std::vector<std::string> lock_order;
  std::map<std::string, FileLockGuard, std::less<>> locks;
  std::map<std::string, OpenTable, std::less<>> open_tables;
  std::vector<TableOperation> operations;
  TransactionState state = TransactionState::Open;
};

namespace {

// The release: flush the tables' data to disk, then, last locked first, unlock the DBF and CDX
// files and close them. Never fails; what cannot be flushed or unlocked is closed anyway.
void release(Transaction::Inner& inner) {
  if (inner.state == TransactionState::Open) {
    inner.operations.clear();
    inner.state = TransactionState::Abandoned;
  }
  for (auto& [name, open] : inner.open_tables) (void)open.table.file().flush_to_disk();
  for (auto it = inner.lock_order.rbegin(); it != inner.lock_order.rend(); ++it) {
    const auto guard = inner.locks.find(*it);
    if (guard == inner.locks.end()) continue;
    const auto open = inner.open_tables.find(*it);
    if (open != inner.open_tables.end()) {
      platform::unlock_table_range(open->second.table.file());
      if (guard->second.cdx) platform::unlock_table_range(*guard->second.cdx);
      inner.open_tables.erase(open);  // closes the DBF file
      guard->second.cdx.reset();
    } else {
      release_guard(guard->second);
    }
    inner.locks.erase(guard);
  }
  for (auto& [name, guard] : inner.locks) release_guard(guard);
  inner.locks.clear();
  inner.open_tables.clear();
  inner.lock_order.clear();
  inner.tables.clear();
  inner.operations.clear();
}

}  // namespace

struct TransactionAccess {
  static Transaction make(std::unique_ptr<Transaction::Inner> inner) {
    return Transaction(std::move(inner));
  }
  static Transaction::Inner& inner(Transaction& t) { return *t.inner_; }
  static const Transaction::Inner& inner(const Transaction& t) { return *t.inner_; }
  static std::unique_ptr<Transaction::Inner> take(Transaction& t) { return std::move(t.inner_); }
};

Transaction::Transaction(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (inner_) release(*inner_);
    inner_ = std::move(other.inner_);
  }
  return *this;
}
Transaction::~Transaction() {
  if (inner_) release(*inner_);
}

TransactionState Transaction::state() const {
  return inner_ ? inner_->state : TransactionState::Abandoned;
}
const std::vector<TableSpec>& Transaction::tables() const {
  static const std::vector<TableSpec> none;
  return inner_ ? inner_->tables : none;
}
const std::vector<TableOperation>& Transaction::operations() const {
  static const std::vector<TableOperation> none;
  return inner_ ? inner_->operations : none;
}

void drop_transaction(Transaction&& transaction) {
  auto inner = TransactionAccess::take(transaction);
  if (inner) release(*inner);
}

// ---------------------------------------------------------------------------------------------
// begin_transaction

namespace {

tl::unexpected<TransactionError> fail(auto kind) {
  return tl::unexpected(TransactionError{std::move(kind)});
}

// One table's files could not be locked: busy (held by someone else) or another LockError.
struct Busy {
  std::filesystem::path file;
};
using LockFailure = std::variant<Busy, LockError>;

LockError open_failure(const platform::OsError& error, const std::filesystem::path& path) {
  switch (error.kind) {
    case platform::OsErrorKind::not_found:
      return LockError{LockError::FileNotFound{path}};
    case platform::OsErrorKind::permission_denied:
      return LockError{LockError::PermissionDenied{path}};
    default:
      return LockError{LockError::Io{error, path}};
  }
}

LockFailure lock_failure(const platform::OsError& error, const std::filesystem::path& path) {
  if (error.kind == platform::OsErrorKind::lock_conflict) return Busy{path};
  return LockError{LockError::Io{error, path}};
}

// Opens and locks `path`, read-write.
tl::expected<platform::RandomAccessFile, LockFailure> open_locked(
    const std::filesystem::path& path) {
  auto file = platform::open_random_access_file(on_disk(path), platform::FileAccess::read_write);
  if (!file) return tl::unexpected(LockFailure{open_failure(file.error(), path)});
  if (auto locked = platform::try_lock_table_range(*file); !locked) {
    return tl::unexpected(lock_failure(locked.error(), path));
  }
  return std::move(*file);
}

tl::expected<FileLockGuard, LockFailure> lock_table(const TableSpec& table_spec) {
  FileLockGuard guard;
  auto dbf_file = open_locked(table_spec.dbf_path);
  if (!dbf_file) return tl::unexpected(std::move(dbf_file.error()));
  guard.dbf = std::move(*dbf_file);
  if (table_spec.cdx_path) {
    auto cdx_file = open_locked(*table_spec.cdx_path);
    if (!cdx_file) {
      release_guard(guard);
      return tl::unexpected(std::move(cdx_file.error()));
    }
    guard.cdx = std::move(*cdx_file);
  }
  return guard;
}

// One attempt: every table locked in list order, or the first failure with nothing left locked.
tl::expected<void, LockFailure> lock_all(Transaction::Inner& inner) {
  for (const TableSpec& table_spec : inner.tables) {
    auto guard = lock_table(table_spec);
    if (!guard) {
      release(inner);
      return tl::unexpected(std::move(guard.error()));
    }
    inner.lock_order.push_back(table_spec.name);
    auto [at, inserted] = inner.locks.try_emplace(table_spec.name);
    if (!inserted) release_guard(at->second);
    at->second = std::move(*guard);
  }
  return {};
}

}  // namespace

TransactionResult<Transaction> begin_transaction(TransactionOptions options,
                                                 const platform::Sleeper& sleeper) {
  if (options.tables.empty()) {
    return fail(TransactionError::TableNotFound{"No tables configured for transaction"});
  }
  auto inner = std::make_unique<Transaction::Inner>();
  std::vector<std::filesystem::path> busy;
  std::optional<LockError> last_error;
  bool locked = false;
  for (std::uint32_t attempt = 0;; ++attempt) {
    // release() forgets the specs with the locks: each attempt starts from the options' list.
    inner->tables = options.tables;
    auto all = lock_all(*inner);
    if (all) {
      locked = true;
      break;
    }
    if (const Busy* b = std::get_if<Busy>(&all.error())) {
      if (std::find(busy.begin(), busy.end(), b->file) == busy.end()) busy.push_back(b->file);
      last_error = LockError{LockError::NotAcquired{b->file, 1}};
    } else {
      last_error = std::get<LockError>(std::move(all.error()));
    }
    if (attempt >= options.lock_max_retries) break;
    sleeper(options.lock_retry_delay);
  }
  if (!locked) {
    if (!busy.empty()) {
      return fail(TransactionError::Lock{
          LockError{LockError::MaxRetries{options.lock_max_retries, std::move(busy)}}});
    }
    return fail(TransactionError::Lock{std::move(*last_error)});
  }

  inner->state = TransactionState::Open;
  for (const TableSpec& table_spec : inner->tables) {
    const auto guard = inner->locks.find(table_spec.name);
    if (guard == inner->locks.end() || !guard->second.dbf) {
      release(*inner);
      return fail(TransactionError::Io{made_up_error(
          platform::OsErrorKind::other,
          fmt::format("Failed to get locked DBF file handle for table '{}'", table_spec.name))});
    }
    platform::RandomAccessFile file = std::move(*guard->second.dbf);
    guard->second.dbf.reset();
    auto table = dbf::open_dbf_table_in(std::move(file));
    if (!table) {
      release(*inner);
      return fail(TransactionError::Dbf{table_spec.name, std::move(table.error())});
    }
    inner->open_tables.insert_or_assign(table_spec.name, OpenTable{std::move(*table)});
  }
  return TransactionAccess::make(std::move(inner));
}

// ---------------------------------------------------------------------------------------------
// Queueing and reading

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const TableSpec* find_spec(const Transaction::Inner& inner, std::string_view table) {
  for (const TableSpec& table_spec : inner.tables) {
    if (equal_ignoring_ascii_case(table_spec.name, table)) return &table_spec;
  }
  return nullptr;
}

TransactionResult<void> queue(Transaction& transaction, TableOperation::Kind kind,
                              std::string_view table, std::uint32_t record_number,
                              dbf::DbfRecord record) {
  Transaction::Inner& inner = TransactionAccess::inner(transaction);
  if (inner.state != TransactionState::Open) return fail(TransactionError::Closed{});
  if (find_spec(inner, table) == nullptr) {
    return fail(TransactionError::TableNotFound{std::string(table)});
  }
  if (kind == TableOperation::Kind::Update && record_number == 0) {
    return fail(TransactionError::RecordNotFound{std::string(table), 0});
  }
  inner.operations.push_back(
      TableOperation{kind, text::to_upper(table), record_number, std::move(record)});
  return {};
}

// The open table a read names, or Closed / TableNotFound.
TransactionResult<OpenTable*> table_for_reading(const Transaction& transaction,
                                                std::string_view table) {
  const Transaction::Inner* inner = transaction.state() == TransactionState::Open
                                        ? &TransactionAccess::inner(transaction)
                                        : nullptr;
  if (inner == nullptr) return fail(TransactionError::Closed{});
  const TableSpec* table_spec = find_spec(*inner, table);
  const auto open =
      table_spec ? inner->open_tables.find(table_spec->name) : inner->open_tables.end();
  if (open == inner->open_tables.end()) {
    return fail(TransactionError::TableNotFound{std::string(table)});
  }
  return const_cast<OpenTable*>(&open->second);
}

}  // namespace

TransactionResult<void> insert_record(Transaction& transaction, std::string_view table,
                                      dbf::DbfRecord record) {
  return queue(transaction, TableOperation::Kind::Insert, table, 0, std::move(record));
}

TransactionResult<void> update_record(Transaction& transaction, std::string_view table,
                                      std::uint32_t record_number, dbf::DbfRecord record) {
  return queue(transaction, TableOperation::Kind::Update, table, record_number, std::move(record));
}

TransactionResult<std::uint32_t> table_record_count(const Transaction& transaction,
                                                    std::string_view table) {
  auto open = table_for_reading(transaction, table);
  if (!open) return tl::unexpected(std::move(open.error()));
  return (*open)->table.header().record_count;
}

TransactionResult<dbf::RecordRead> read_table_record(Transaction& transaction,
                                                     std::string_view table,
                                                     std::uint32_t record_number) {
  auto open = table_for_reading(transaction, table);
  if (!open) return tl::unexpected(std::move(open.error()));
  dbf::DbfTable& t = (*open)->table;
  if (record_number == 0 || record_number > t.header().record_count) {
    return fail(TransactionError::RecordNotFound{std::string(table), record_number});
  }
  auto read = dbf::read_dbf_record(t, record_number - 1);
  if (!read) return fail(TransactionError::Dbf{std::string(table), std::move(read.error())});
  return std::move(*read);
}

TransactionResult<dbf::DbfWalk> walk_table(Transaction& transaction, std::string_view table,
                                           bool include_deleted) {
  auto open = table_for_reading(transaction, table);
  if (!open) return tl::unexpected(std::move(open.error()));
  return dbf::walk_dbf_table((*open)->table, include_deleted);
}

// ---------------------------------------------------------------------------------------------
// commit

namespace {

// An error of this library carrying an index engine's text (shown as it stands).
platform::OsError index_os_error(std::string message) {
  return made_up_error(platform::OsErrorKind::other, std::move(message));
}

// The locked CDX file of the table `name`, or Io "CDX file handle not found for table {}".
TransactionResult<std::unique_ptr<PlatformIndexFile>> cdx_file_of(Transaction::Inner& inner,
                                                                  const std::string& name) {
  const auto guard = inner.locks.find(name);
  if (guard == inner.locks.end() || !guard->second.cdx) {
    return fail(TransactionError::Io{
        made_up_error(platform::OsErrorKind::not_found,
                      fmt::format("CDX file handle not found for table {}", name))});
  }
  return std::make_unique<PlatformIndexFile>(*guard->second.cdx);
}

// Upper-cased field name to its length, for the key expressions.
FieldWidths field_widths(const dbf::DbfTable& table) {
  FieldWidths widths;
  for (const dbf::FieldInfo& field : table.fields()) {
    widths.insert_or_assign(text::to_upper(field.name), field.length);
  }
  return widths;
}

// The geometry, version and marker of the index from its first 32 bytes.
TransactionResult<CdxConfig> read_cdx_config(IndexFile& file) {
  auto head = file.read_at(0, 32);
  if (!head) {
    return fail(TransactionError::Io{
        index_os_error(fmt::format("Failed to read CDX config: {}", head.error().text()))});
  }
  return cdx_config_from_header(*head);
}

// The file beside an index that marks it as possibly behind its table: made before the commit
// writes the table's first byte and removed once the index is current again. A commit that ends
// early (an error, or the process killed) leaves it, and the next commit that changes the table
// rebuilds the index instead of changing a stale one in place. A rebuild builds the new index into
// this same file, so it is an ordinary file that every account allowed to change the tables may
// write, as the index beside it.
std::filesystem::path rebuild_mark(const std::filesystem::path& cdx_path) {
  return platform::path_from_utf8(with_extension(platform::path_to_utf8(cdx_path), "cdx.tmp"));
}

// Where a new mark is made before it takes the place of one the rebuild cannot write: beside it,
// under a name the repair does not take for a mark.
std::filesystem::path replacement_mark(const std::filesystem::path& found_mark) {
  return platform::path_from_utf8(platform::path_to_utf8(found_mark) + ".new");
}

// Puts a new, empty mark in the place of `found` (the mark as found on disk) in one move: the old
// mark stands until the new one stands in its place, so that an index behind its table is marked
// at every moment. Whatever fails leaves the old mark and no new file, and answers the failure.
tl::expected<void, BuildOutputError> replace_mark(const std::filesystem::path& found) {
  const std::filesystem::path side = replacement_mark(found);
  // A replacement stopped part way leaves this name; nothing relies on it.
  (void)platform::remove_file(side);
  if (auto made = create_build_output(side); !made) {
    (void)platform::remove_file(side);  // it may have been made before it failed its check
    return tl::unexpected(std::move(made.error()));
  }
  if (auto moved = platform::replace_file(side, found); !moved) {
    (void)platform::remove_file(side);
    return tl::unexpected(BuildOutputError{BuildOutputError::Why::cannot_open, moved.error()});
  }
  return {};
}

// Makes sure the rebuild of the index can write its file, before anything of the table is
// written: the mark is opened as the rebuild will open it, or made when missing. A mark this
// account may not open (one another account made, such as the service's, made private by an older
// version; on Windows a hidden or system file), and one that is no ordinary file, are replaced
// (replace_mark). Any other refusal (too many open files, a mark held by another program) keeps the
// mark: removing it would leave an index behind its table unmarked. A mark that cannot be made
// writable: Io "Cannot create output file ({mark}): {reason}", the text a rebuild would end with.
// True when the mark was made here.
TransactionResult<bool> make_rebuild_file_writable(const std::filesystem::path& cdx_path) {
  const std::filesystem::path mark = rebuild_mark(cdx_path);
  const std::filesystem::path found = on_disk(mark);
  const auto refused = [&mark](const BuildOutputError& error) {
    return fail(TransactionError::Io{
        made_up_error(error.error.kind,  // `other` for a file that is no ordinary file
                      fmt::format("Cannot create output file ({}): {}",
                                  platform::path_to_utf8(mark), error.text()))});
  };
  const bool existed = path_exists(mark);
  auto opened = create_build_output(found);
  if (opened) return !existed;
  const BuildOutputError& error = opened.error();
  const bool replaceable = error.why == BuildOutputError::Why::not_ordinary ||
                           error.error.kind == platform::OsErrorKind::permission_denied;
  if (!existed || !replaceable) return refused(error);
  if (auto replaced = replace_mark(found); !replaced) return refused(replaced.error());
  if (auto reopened = create_build_output(found); !reopened) return refused(reopened.error());
  return false;
}

// The error of a rebuild of the table's index whose build fails.
TransactionError reindex_failed(const TableSpec& table_spec, const IndexError& error) {
  return TransactionError{TransactionError::Io{index_os_error(fmt::format(
      "Reindex failed for {}: {}", platform::path_to_utf8(*table_spec.cdx_path), error.text()))}};
}

// Replaces the table's whole index with one built afresh from every record. The new file is built
// into the temporary file beside the index (rebuild_mark), read back, and written over the locked
// file, which is then cut to its length and flushed; the locked file is never moved or reopened.
// Only a failure of that last copy leaves a broken index. The temporary file is the commit's mark:
// it stays after every failure, for the next pass's repair, and the caller removes it once the
// index is current.
TransactionResult<void> reindex_table(Transaction::Inner& inner, const TableSpec& table_spec) {
  auto cdx = cdx_file_of(inner, table_spec.name);
  if (!cdx) return tl::unexpected(std::move(cdx.error()));
  auto config = read_cdx_config(**cdx);
  if (!config) return tl::unexpected(std::move(config.error()));
  auto tags = read_cdx_header(**cdx);
  if (!tags) {
    return fail(TransactionError::Io{
        index_os_error(fmt::format("Failed to extract tags: {}", tags.error().text()))});
  }
  if (tags->empty()) return {};
  const auto open = inner.open_tables.find(table_spec.name);
  if (open == inner.open_tables.end()) {
    return fail(TransactionError::TableNotFound{table_spec.name});
  }
  dbf::DbfTable& table = open->second.table;
  std::optional<BuildRecords> records(std::in_place, *tags);
  records->reserve(table.header().record_count);
  for (std::uint32_t i = 0; i < table.header().record_count; ++i) {
    auto record = dbf::read_dbf_record(table, i);
    if (!record) return fail(TransactionError::Dbf{table_spec.name, std::move(record.error())});
    records->add(*record);
  }
  const std::filesystem::path temporary = rebuild_mark(*table_spec.cdx_path);
  if (auto built = build_index(records->records(), field_widths(table), *tags, temporary, *config);
      !built) {
    return tl::unexpected(reindex_failed(table_spec, built.error()));
  }
  records.reset();
  auto bytes = platform::read_file(on_disk(temporary));
  if (!bytes) return fail(TransactionError::Io{index_os_error(std::move(bytes.error()))});
  auto locked = cdx_file_of(inner, table_spec.name);
  if (!locked) {
    return fail(TransactionError::Io{
        made_up_error(platform::OsErrorKind::not_found, "CDX file handle lost")});
  }
  // The new bytes go over the old ones before the file is cut to their length: a copy that fails
  // part way leaves a header and tag list that the next rebuild can start from, where a file cut
  // to nothing first could never be rebuilt again.
  auto copied = (*locked)->write_at(0, *bytes);
  if (copied) copied = (*locked)->set_length(bytes->size());
  if (copied) copied = (*locked)->flush();
  if (!copied) return fail(TransactionError::Io{index_os_error(copied.error().text())});
  return {};
}

// The changed records of one table read back for the upkeep, by number. A record that cannot be
// read is reported on standard error and gets no new entries.
LoadedRecords load_table_records(dbf::DbfTable& table, std::span<const IndexChange> changes) {
  LoadedRecords loaded;
  for (const IndexChange& change : changes) {
    const std::uint32_t r = change.record_number;
    if (r == 0 || r > table.header().record_count || loaded.count(r)) continue;
    auto record = dbf::read_dbf_record(table, r - 1);
    if (!record) {
      fmt::print(stderr, "Warning: Could not read record {}: {}\n", r, record.error().text());
      continue;
    }
    loaded.insert_or_assign(r, std::move(*record));
  }
  return loaded;
}

// The names of the indexed tables the (checked) operations change whose mark an earlier commit
// left; every such table is marked now, its mark ready for a rebuild to write. A mark that cannot
// be made writable refuses the commit before anything is written; the marks made for it go again.
TransactionResult<std::set<std::string>> mark_indexes_behind(
    const Transaction::Inner& inner, const std::vector<TableOperation>& operations) {
  std::set<std::string> pending;
  std::vector<std::filesystem::path> made;
  for (const TableSpec& table_spec : inner.tables) {
    if (!table_spec.cdx_path) continue;
    const bool changed =
        std::any_of(operations.begin(), operations.end(),
                    [&](const TableOperation& op) { return op.table == table_spec.name; });
    if (!changed) continue;
    auto marked = make_rebuild_file_writable(*table_spec.cdx_path);
    if (!marked) {
      for (const auto& mark : made) (void)platform::remove_file(on_disk(mark));
      return tl::unexpected(std::move(marked.error()));
    }
    if (*marked) {
      made.push_back(rebuild_mark(*table_spec.cdx_path));
    } else {
      pending.insert(table_spec.name);
    }
  }
  return pending;
}

// Brings the index of every changed table up to date: in place where the upkeep can (and no
// earlier commit left it behind), else by a full rebuild. Each index made current loses its mark.
TransactionResult<void> keep_indexes_current(Transaction::Inner& inner,
                                             const std::vector<RecordChange>& changes,
                                             const std::set<std::string>& pending) {
  if (changes.empty()) return {};
  for (const TableSpec& table_spec : inner.tables) {
    if (!table_spec.cdx_path) continue;
    std::vector<IndexChange> table_changes;
    for (const RecordChange& change : changes) {
      if (change.table == table_spec.name) {
        table_changes.push_back(IndexChange{change.record_number, change.kind});
      }
    }
    if (table_changes.empty()) continue;
    const auto open = inner.open_tables.find(table_spec.name);
    if (open == inner.open_tables.end()) {
      return fail(TransactionError::TableNotFound{table_spec.name});
    }
    dbf::DbfTable& table = open->second.table;
    const LoadedRecords loaded = load_table_records(table, table_changes);
    auto cdx = cdx_file_of(inner, table_spec.name);
    if (!cdx) {
      return fail(TransactionError::Io{
          made_up_error(platform::OsErrorKind::not_found, "CDX file handle not found")});
    }
    const bool in_place = !pending.count(table_spec.name) &&
                          update_index_tags(**cdx, table_changes, field_widths(table), loaded,
                                            table.header().record_count)
                              .has_value();
    if (!in_place) {
      if (auto rebuilt = reindex_table(inner, table_spec); !rebuilt) return rebuilt;
    }
    (void)platform::remove_file(on_disk(rebuild_mark(*table_spec.cdx_path)));
  }
  return {};
}

bool is_auto_increment(const dbf::FieldInfo& field) {
  return (field.flags & 0x0C) == 0x0C || (field.flags & 0x10) != 0;
}

dbf::FieldValue default_value(dbf::FieldType type) {
  using V = dbf::FieldValue;
  switch (type) {
    case dbf::FieldType::Character:
      return V{V::Character{}};
    case dbf::FieldType::Date:
      return V{V::DateValue{}};
    case dbf::FieldType::Float:
      return V{V::Float{}};
    case dbf::FieldType::Numeric:
      return V{V::Numeric{}};
    case dbf::FieldType::Logical:
      return V{V::Logical{}};
    case dbf::FieldType::Currency:
      return V{V::Currency{0.0}};
    case dbf::FieldType::Double:
      return V{V::Double{0.0}};
    case dbf::FieldType::Integer:
      return V{V::Integer{0}};
    case dbf::FieldType::DateTime:
      return V{V::DateTimeValue{dbf::DateTime{dbf::Date{1, 1, 1}, dbf::Time{}}}};
    case dbf::FieldType::Memo:
      return V{V::Memo{}};
  }
  return V{V::Character{}};
}

// Where each field starts within a record: after the deletion flag, the lengths of the fields
// before it.
std::vector<std::uint32_t> field_offsets(const std::vector<dbf::FieldInfo>& fields) {
  std::vector<std::uint32_t> offsets;
  std::uint32_t at = 1;
  for (const dbf::FieldInfo& field : fields) {
    offsets.push_back(at);
    at += field.length;
  }
  return offsets;
}

// What the pre-flight learned of one table: its record count and counter as the queue moves them.
struct Projected {
  std::uint32_t record_count = 0;
  double counter = 0;
};

// One operation, checked and ready to write.
struct FieldWrite {
  std::string field;  // as the record names it
  std::uint64_t offset = 0;
  std::string bytes;
  dbf::FieldInfo info;
};
struct Prepared {
  const TableOperation* operation = nullptr;
  OpenTable* table = nullptr;
  dbf::DbfRecord completed;        // Insert: every field present
  std::optional<double> counter;   // Insert into a table with auto-increment fields: the next value
  std::vector<FieldWrite> writes;  // Update
};

// The entry of `record` for the field `name`: the one of that exact name, else the first whose name
// equals it ignoring ASCII case.
const dbf::FieldValue* record_entry_for(const dbf::DbfRecord& record, std::string_view name) {
  if (const dbf::FieldValue* exact = dbf::lookup_record_field(record, name)) return exact;
  for (const auto& [entry_name, value] : record) {
    if (equal_ignoring_ascii_case(entry_name, name)) return &value;
  }
  return nullptr;
}

// The record write_dbf_record will append, completed with defaults and auto-increment values, and
// the counter after it; or the error the insert would end with. The encoding is checked here as
// write_dbf_record checks it, so that no insert fails after the first byte is written.
TransactionResult<void> prepare_insert(Prepared& prepared, Projected& projected) {
  const TableOperation& op = *prepared.operation;
  const dbf::DbfTable& table = prepared.table->table;
  // The record as the table library appends it: each field's value under the field's own name,
  // the record's entry for it found ignoring ASCII case, else the field type's default.
  dbf::DbfRecord completed;
  for (const dbf::FieldInfo& field : table.fields()) {
    const dbf::FieldValue* named = record_entry_for(op.record, field.name);
    completed.insert_or_assign(field.name, named ? *named : default_value(field.field_type));
  }
  const std::int64_t next = text::saturating_i64(projected.counter);
  bool has_auto_increment = false;
  for (const dbf::FieldInfo& field : table.fields()) {
    if (!is_auto_increment(field)) continue;
    has_auto_increment = true;
    if (record_entry_for(op.record, field.name) != nullptr) {
      return fail(TransactionError::AutoIncrement{op.table, text::to_upper(field.name)});
    }
    dbf::FieldValue& value = completed[field.name];
    switch (field.field_type) {
      case dbf::FieldType::Numeric:
        value = dbf::FieldValue{dbf::FieldValue::Numeric{static_cast<double>(next)}};
        break;
      case dbf::FieldType::Integer:
        value = dbf::FieldValue{dbf::FieldValue::Integer{static_cast<std::int32_t>(next)}};
        break;
      case dbf::FieldType::Double:
        value = dbf::FieldValue{dbf::FieldValue::Double{static_cast<double>(next)}};
        break;
      default:
        break;
    }
  }
  if (projected.record_count == 0xFFFF'FFFFu) {
    return fail(TransactionError::Dbf{
        op.table, dbf::DbfError{dbf::DbfErrorKind::Custom, projected.record_count, std::nullopt,
                                "Too many records (u32 overflow)", std::nullopt}});
  }
  const std::uint32_t number = projected.record_count + 1;
  for (const dbf::FieldInfo& field : table.fields()) {
    const dbf::FieldValue* value = dbf::lookup_record_field(completed, field.name);
    if (value == nullptr) {
      return fail(TransactionError::Dbf{
          op.table, dbf::DbfError{dbf::DbfErrorKind::Custom, number, std::nullopt,
                                  fmt::format("Could not find field named '{}' in the record map",
                                              field.name),
                                  std::nullopt}});
    }
    std::string detail;
    auto encoded = dbf::encode_field_value(field, *value, table.codec(), &detail);
    if (!encoded) {
      return fail(TransactionError::Dbf{
          op.table, dbf::DbfError{encoded.error(), number, field, detail, std::nullopt}});
    }
  }
  projected.record_count = number;
  if (has_auto_increment) {
    projected.counter = static_cast<double>(next) + 1;
    prepared.counter = projected.counter;
  }
  prepared.completed = std::move(completed);
  return {};
}

TransactionResult<void> prepare_update(Prepared& prepared, const Projected& projected) {
  const TableOperation& op = *prepared.operation;
  const dbf::DbfTable& table = prepared.table->table;
  const std::uint32_t n = op.record_number;
  if (n == 0 || n > projected.record_count) {
    return fail(TransactionError::RecordNotFound{op.table, n});
  }
  const auto offsets = field_offsets(table.fields());
  const dbf::TableHeader& header = table.header();
  for (const auto& [name, value] : op.record) {
    std::size_t i = 0;
    while (i < table.fields().size() && !equal_ignoring_ascii_case(table.fields()[i].name, name))
      ++i;
    if (i == table.fields().size()) return fail(TransactionError::FieldNotFound{op.table, name});
    const dbf::FieldInfo& field = table.fields()[i];
    std::string detail;
    auto encoded = dbf::encode_field_value(field, value, table.codec(), &detail);
    if (!encoded) {
      return fail(TransactionError::InvalidValue{
          op.table, name,
          dbf::DbfError{encoded.error(), n - 1, field, detail, std::nullopt}.text()});
    }
    const std::uint64_t at =
        header.header_length + std::uint64_t{n - 1} * header.record_length + offsets[i];
    prepared.writes.push_back(FieldWrite{name, at, std::move(*encoded), field});
  }
  return {};
}

// A directory that names one tag header more than once, or two tags by one name, is damage: a
// rebuild would build each copy as a tag of its own, and a directory of one page holds thousands of
// names (invalid_data). The tags come in the order of their header offsets.
IndexResult<void> check_distinct_tags(std::span<const CdxTag> tags) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0 && tags[i].header_offset == tags[i - 1].header_offset) {
      return index_error(IndexErrorKind::invalid_data,
                         fmt::format("the tag directory names the tag header at offset {} more "
                                     "than once",
                                     tags[i].header_offset));
    }
    if (!names.insert(tags[i].name).second) {
      return index_error(IndexErrorKind::invalid_data,
                         fmt::format("the tag directory names two tags '{}'", tags[i].name));
    }
  }
  return {};
}

// Whether the table's index can be kept current: its config can be read; its tags can be read,
// their directory fits one page, as a rebuild must write it, and names each tag header and each tag
// name once; or its directory is a sound tree that holds no tag, an index with nothing to keep
// current (false). A directory whose entries name no tag that can be read is damage a rebuild
// would leave as it is. A file too short for the config fails as it would in the rebuild.
TransactionResult<bool> check_rebuildable(Transaction::Inner& inner, const TableSpec& table_spec) {
  auto cdx = cdx_file_of(inner, table_spec.name);
  if (!cdx) return tl::unexpected(std::move(cdx.error()));
  auto config = read_cdx_config(**cdx);
  if (!config) return tl::unexpected(std::move(config.error()));
  auto tags = read_cdx_header(**cdx);
  if (!tags) {
    return fail(TransactionError::Io{
        index_os_error(fmt::format("Failed to extract tags: {}", tags.error().text()))});
  }
  if (tags->empty()) {
    const auto entries = count_directory_entries(**cdx);
    if (entries && *entries == 0) return false;
    return fail(TransactionError::Cdx{
        fmt::format("No tags found in CDX file {}", quoted(*table_spec.cdx_path))});
  }
  if (auto fits = check_directory_fits(*tags, *config); !fits) {
    return tl::unexpected(reindex_failed(table_spec, fits.error()));
  }
  if (auto distinct = check_distinct_tags(*tags); !distinct) {
    return tl::unexpected(reindex_failed(table_spec, distinct.error()));
  }
  return true;
}

// Every operation checked in queue order against the record counts and counters that the
// operations before it leave; the first refusal is the commit's error.
TransactionResult<std::vector<Prepared>> prepare(Transaction::Inner& inner,
                                                 const std::vector<TableOperation>& operations) {
  std::map<std::string, Projected, std::less<>> projected;
  for (auto& [name, open] : inner.open_tables) {
    projected[name] = Projected{open.table.header().record_count,
                                dbf::auto_increment_counter(open.table.header())};
  }
  std::vector<Prepared> prepared;
  for (const TableOperation& op : operations) {
    const auto open = inner.open_tables.find(op.table);
    if (open == inner.open_tables.end()) return fail(TransactionError::TableNotFound{op.table});
    Prepared p{&op, &open->second, {}, {}, {}};
    auto checked = op.kind == TableOperation::Kind::Insert ? prepare_insert(p, projected[op.table])
                                                           : prepare_update(p, projected[op.table]);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    prepared.push_back(std::move(p));
  }
  // Every table the commit changes must hold the records its header counts: an append goes
  // behind them, an update among them. And every index the commit will bring up to date must
  // yield its tags now: the upkeep and its rebuild need them, and an index without them cannot be
  // kept current after the table changed.
  for (const TableSpec& table_spec : inner.tables) {
    const auto changed = std::find_if(prepared.begin(), prepared.end(), [&](const Prepared& p) {
      return p.operation->table == table_spec.name;
    });
    if (changed == prepared.end()) continue;
    if (auto present = dbf::check_records_present(changed->table->table); !present) {
      return fail(TransactionError::Dbf{table_spec.name, std::move(present.error())});
    }
    if (!table_spec.cdx_path) continue;
    if (auto rebuildable = check_rebuildable(inner, table_spec); !rebuildable) {
      return tl::unexpected(std::move(rebuildable.error()));
    }
  }
  return prepared;
}

TransactionResult<void> apply(Prepared& p) {
  const TableOperation& op = *p.operation;
  dbf::DbfTable& table = p.table->table;
  if (op.kind == TableOperation::Kind::Insert) {
    // The counter is raised before the append, so that the one header the append writes counts
    // the new record and carries the counter past the value the record holds: a table whose
    // header went back behind values on disk would hand them out again.
    const double counter_before = dbf::auto_increment_counter(table.header());
    if (p.counter) dbf::set_auto_increment_counter(table, *p.counter);
    if (auto written = dbf::write_dbf_record(table, p.completed); !written) {
      dbf::set_auto_increment_counter(table, counter_before);
      return fail(TransactionError::Dbf{op.table, std::move(written.error())});
    }
    return {};
  }
  for (const FieldWrite& write : p.writes) {
    if (auto written = table.write_at(write.offset, write.bytes); !written) {
      dbf::DbfError error = std::move(written.error());
      error.record_number = op.record_number - 1;
      error.field = write.info;
      return fail(TransactionError::InvalidValue{op.table, write.field, error.text()});
    }
  }
  return {};
}

// Every table's header written back (record count and counter), then its data flushed to disk.
TransactionResult<void> rewrite_headers(Transaction::Inner& inner) {
  for (auto& [name, open] : inner.open_tables) {
    open.table.invalidate_buffer();
    if (auto head = dbf::write_dbf_header(open.table.header(), open.table.file()); !head) {
      return fail(TransactionError::Io{head.error()});
    }
  }
  for (auto& [name, open] : inner.open_tables) {
    if (auto flushed = open.table.file().flush_to_disk(); !flushed) {
      return fail(TransactionError::Io{flushed.error()});
    }
  }
  return {};
}

// One common last-write time on every table's DBF, CDX, TIM and LCK file that exists (found
// ignoring ASCII case). Failures are passed over.
void touch_files(const Transaction::Inner& inner) {
  const auto now = std::chrono::system_clock::now();
  for (const TableSpec& table_spec : inner.tables) {
    const std::string dbf_text = platform::path_to_utf8(table_spec.dbf_path);
    for (const char* extension : {"DBF", "CDX", "TIM", "LCK"}) {
      const auto path = platform::resolve_path(with_extension(dbf_text, extension));
      if (!path_exists(path)) continue;
      (void)platform::set_modification_time(path, now);
    }
  }
}

TransactionResult<CommitResult> commit_open(Transaction::Inner& inner) {
  if (inner.state != TransactionState::Open) return fail(TransactionError::Closed{});
  const std::vector<TableOperation> operations = std::move(inner.operations);
  inner.operations.clear();
  auto prepared = prepare(inner, operations);
  if (!prepared) return tl::unexpected(std::move(prepared.error()));
  const auto pending = mark_indexes_behind(inner, operations);
  if (!pending) return tl::unexpected(std::move(pending.error()));
  CommitResult result;
  for (Prepared& p : *prepared) {
    if (auto applied = apply(p); !applied) return tl::unexpected(std::move(applied.error()));
    const bool insert = p.operation->kind == TableOperation::Kind::Insert;
    result.changes.push_back(
        RecordChange{p.operation->table,
                     insert ? p.table->table.header().record_count : p.operation->record_number,
                     insert ? ChangeKind::Inserted : ChangeKind::Updated});
    ++(insert ? result.inserted : result.updated);
  }
  if (auto headers = rewrite_headers(inner); !headers) {
    return tl::unexpected(std::move(headers.error()));
  }
  if (auto indexes = keep_indexes_current(inner, result.changes, *pending); !indexes) {
    return tl::unexpected(std::move(indexes.error()));
  }
  touch_files(inner);
  inner.state = TransactionState::Committed;
  return result;
}

}  // namespace

TransactionResult<CommitResult> commit(Transaction&& transaction) {
  auto inner = TransactionAccess::take(transaction);
  if (!inner) return fail(TransactionError::Closed{});
  auto result = commit_open(*inner);
  release(*inner);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Repair of an interrupted commit

std::filesystem::path commit_mark_path(const std::filesystem::path& cdx_path) {
  return rebuild_mark(cdx_path);
}

TransactionResult<CommitRepairResult> repair_interrupted_commit(
    const std::filesystem::path& dbf_path) {
  TransactionOptions options;
  options.tables.push_back(table_spec_from_path(dbf_path));
  options.lock_max_retries = 0;  // a table held by another program waits for the next call
  const TableSpec table_spec = options.tables.front();
  const std::string dbf_text = platform::path_to_utf8(table_spec.dbf_path);
  const std::filesystem::path mark =
      on_disk(table_spec.cdx_path ? rebuild_mark(*table_spec.cdx_path)
                                  : platform::path_from_utf8(with_extension(dbf_text, "cdx.tmp")));
  if (!path_exists(mark)) return CommitRepairResult{CommitRepair::NotNeeded};
  const auto drop_mark = [&mark](CommitRepair outcome) {
    CommitRepairResult result{outcome};
    if (auto removed = platform::remove_file(mark); !removed) {
      result.mark_error = removed.error().text();
    }
    return result;
  };
  // Nothing left to rebuild: the mark would only be met again on every call.
  if (!path_exists(table_spec.dbf_path)) return drop_mark(CommitRepair::TableGone);
  if (!table_spec.cdx_path) return drop_mark(CommitRepair::IndexGone);
  auto transaction = begin_transaction(std::move(options));
  if (!transaction) {
    const auto* lock = std::get_if<TransactionError::Lock>(&transaction.error().kind);
    if (lock != nullptr && std::holds_alternative<LockError::MaxRetries>(lock->error.kind)) {
      return CommitRepairResult{CommitRepair::Locked};
    }
    return tl::unexpected(std::move(transaction.error()));
  }
  // A commit may have finished the work between the caller's look and the lock.
  if (!path_exists(mark)) return CommitRepairResult{CommitRepair::NotNeeded};
  Transaction::Inner& inner = TransactionAccess::inner(*transaction);
  // An index whose tags cannot be read would be left as it is by the rebuild: the mark stays for a
  // later call.
  auto rebuildable = check_rebuildable(inner, table_spec);
  if (!rebuildable) return tl::unexpected(std::move(rebuildable.error()));
  CommitRepair outcome = CommitRepair::NoTags;
  if (*rebuildable) {
    if (auto writable = make_rebuild_file_writable(*table_spec.cdx_path); !writable) {
      return tl::unexpected(std::move(writable.error()));
    }
    if (auto rebuilt = reindex_table(inner, table_spec); !rebuilt) {
      return tl::unexpected(std::move(rebuilt.error()));
    }
    outcome = CommitRepair::Repaired;
  }
  const CommitRepairResult result = drop_mark(outcome);
  // The interrupted commit never came to the file times that tell ZI-Zir its tables changed.
  touch_files(inner);
  return result;
}

}  // namespace cdx_index
