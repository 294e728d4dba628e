// Write transactions over DBF tables: a Transaction binds a fixed list of tables (each with its
// optional CDX index), holds an exclusive byte-range lock on every one of their files from
// begin_transaction until it is released, queues record inserts and updates and applies them all in
// one commit. Nothing reaches a table before the commit, and a commit checks every queued operation
// (and that the index of every table it changes yields its tags, or holds none, and could be
// rebuilt) before it writes the first byte, so a refused operation leaves every file as it was.
// After writing the records a commit brings the index of every changed table up to date: in place
// where the change is small, else (and whenever the in-place change fails) by rebuilding the whole
// index; an index without tags is left as it is. Before it writes a table that has an index, a
// commit makes the file "<index>.tmp" beside the index, or opens the one that is there as a rebuild
// will open it, and removes it once the index is current; a rebuild builds the new index into that
// file. One it may not open, or one that is no ordinary file (a FIFO, a device), is replaced by a
// new file moved over it in one step; one it can neither open nor replace refuses the commit and
// stays. A commit that ends early (an error, the process killed) leaves it, and the next commit
// that changes the table rebuilds that index instead of changing it in place. The booking pass
// does not wait for that commit: repair_interrupted_commit rebuilds such an index on its own.
//
// A Transaction is used by one thread at a time and takes no lock of its own; other processes and
// other transactions are kept out by the file locks. It releases its locks when committed or
// dropped: the DBF data is flushed to disk first, then the tables are unlocked in the reverse of
// the order in which they were locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "dbf/error.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace cdx_index {

// One table of a transaction. Operations name their table by `name`.
struct TableSpec {
  std::string name;  // the DBF file's stem in upper case
  std::filesystem::path dbf_path;
  std::optional<std::filesystem::path> cdx_path;  // absent: no index, no index upkeep
};

// The TableSpec of the DBF file at `dbf_path` (a Windows-style path: '\' and '/' both separate,
// each component found ignoring ASCII case): its stem in full Unicode upper case ("UNKNOWN" for a
// path without a last component), the DBF path as given, and the same text with the extension
// "cdx" when a file exists there at this moment. The paths are kept as spelled, neither made
// absolute nor changed in case: they show in every text; the files are found when opened. Never
// fails.
TableSpec table_spec_from_path(const std::filesystem::path& dbf_path);

struct TransactionOptions {
  std::vector<TableSpec> tables;  // the order of locking and opening
  std::chrono::milliseconds lock_retry_delay{250};
  std::uint32_t lock_max_retries = 50;  // lock attempts after the first one
};

// Why locking failed. Paths are shown debug-quoted ("\"C:\\\\DS\\\\TERMIN01.DBF\"").
struct LockError {
  struct NotAcquired {
    std::filesystem::path file;
    std::uint32_t attempts = 0;
  };
  struct MaxRetries {
    std::uint32_t max_retries = 0;
    std::vector<std::filesystem::path> files;
  };
  struct FileNotFound {
    std::filesystem::path file;
  };
  struct PermissionDenied {
    std::filesystem::path file;
  };
  struct Io {
    platform::OsError error;
    std::optional<std::filesystem::path> file;
  };
  std::variant<NotAcquired, MaxRetries, FileNotFound, PermissionDenied, Io> kind;

  // "Could not acquire lock on {} after {} attempts", "Max retries ({}) exceeded for files: {}",
  // "File not found: {}", "Permission denied: {}", "I/O error on {}: {}" or "I/O error: {}".
  std::string text() const;
};

// The error of every operation of the transaction API.
struct TransactionError {
  struct Lock {
    LockError error;
  };
  struct TableNotFound {
    std::string name;
  };
  struct FieldNotFound {
    std::string table;
    std::string field;
  };
  struct InvalidValue {
    std::string table;
    std::string field;
    std::string message;
  };
  struct RecordNotFound {
    std::string table;
    std::uint32_t record_number = 0;
  };
  struct Dbf {
    std::string table;
    dbf::DbfError error;
  };
  struct Cdx {
    std::string message;
  };
  struct AutoIncrement {
    std::string table;
    std::string field;
  };
  struct Closed {};
  // An OsError with code 0 is one this library made up: only its message is shown.
  struct Io {
    platform::OsError error;
  };
  std::variant<Lock, TableNotFound, FieldNotFound, InvalidValue, RecordNotFound, Dbf, Cdx,
               AutoIncrement, Closed, Io>
      kind;

  // "Lock error: {}", "Table not found: {}", "Field '{}' not found in table '{}'", ...
  std::string text() const;
};

template <class T>
using TransactionResult = tl::expected<T, TransactionError>;

enum class TransactionState { Open, Committed, Abandoned };

// One queued change. `table` is the TableSpec's name (the caller's text in upper case).
struct TableOperation {
  enum class Kind { Insert, Update };
  Kind kind = Kind::Insert;
  std::string table;
  std::uint32_t record_number = 0;  // Update only; 1 = first record
  dbf::DbfRecord record;
};

enum class ChangeKind { Inserted = 0, Updated = 1 };

struct RecordChange {
  std::string table;
  std::uint32_t record_number = 0;  // an insert's new number, an update's given one
  ChangeKind kind = ChangeKind::Inserted;
};

struct CommitResult {
  std::vector<RecordChange> changes;  // one per applied operation, in queue order
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  // Drops the transaction (drop_transaction) unless it was committed or moved from.
  ~Transaction();

  TransactionState state() const;
  const std::vector<TableSpec>& tables() const;
  const std::vector<TableOperation>& operations() const;

  struct Inner;

 private:
  explicit Transaction(std::unique_ptr<Inner> inner);
  friend struct TransactionAccess;
  std::unique_ptr<Inner> inner_;
};

// Locks every DBF and CDX file of the options, all or none, in up to lock_max_retries + 1 attempts
// with a pause of lock_retry_delay (through `sleeper`) between two attempts, giving up every lock
// before each pause; then opens each table over its locked file. Blocks during the pauses.
TransactionResult<Transaction> begin_transaction(
    TransactionOptions options, const platform::Sleeper& sleeper = platform::sleep_this_thread);

// Queue an append, or an in-place change of the fields `record` names in record `record_number`.
// The table name is matched ignoring ASCII case. The record is examined only by the commit; on an
// error it is discarded and the transaction stays open.
TransactionResult<void> insert_record(Transaction& transaction, std::string_view table,
                                      dbf::DbfRecord record);
TransactionResult<void> update_record(Transaction& transaction, std::string_view table,
                                      std::uint32_t record_number, dbf::DbfRecord record);

// Applies the queue, keeps the changed tables' indexes current, and releases the transaction,
// whatever the outcome: when commit returns, no file of it is locked any more.
TransactionResult<CommitResult> commit(Transaction&& transaction);

// Releases a transaction without applying its queue: nothing queued is written.
void drop_transaction(Transaction&& transaction);

// The file a commit makes beside the index at `cdx_path` before it writes the table, and removes
// once the index is current: "<stem>.cdx.tmp" in the index's directory.
std::filesystem::path commit_mark_path(const std::filesystem::path& cdx_path);

enum class CommitRepair {
  Repaired,   // the index was rebuilt (and its mark removed unless mark_error says otherwise)
  Locked,     // another program holds the table or its index locked: nothing was done
  TableGone,  // the mark's table no longer exists: the mark was removed
  IndexGone,  // the table no longer has an index: the mark was removed
  NoTags,     // the index holds no tag, nothing to rebuild: the mark was removed
  NotNeeded,  // no mark beside the table
};

struct CommitRepairResult {
  CommitRepair outcome = CommitRepair::NotNeeded;
  // Why a mark that was to be removed could not be; empty when it was (or was to stay).
  std::string mark_error = {};
  friend bool operator==(const CommitRepairResult&, const CommitRepairResult&) = default;
};

// Finishes a commit to the table at `dbf_path` that ended before its index was current (its mark
// lies beside the index): under the table's locks, taken in one attempt, the index is rebuilt from
// every record as a commit rebuilds it, the mark removed and the table's file times set as a
// commit sets them. Blocks while it rebuilds; the table is unlocked again when it returns. An
// index from which no tag can be read, or whose directory names a tag header or a tag name twice,
// is not rebuilt: that is an error, and the mark stays, as it does when the rebuild cannot write
// the mark (another account's mark this account can neither open nor replace). An index whose
// directory holds no tag has nothing to rebuild: it is left as it is and its mark removed
// (NoTags). A mark whose table or index no longer exists is removed.
TransactionResult<CommitRepairResult> repair_interrupted_commit(
    const std::filesystem::path& dbf_path);

// Reads through the locked tables, as they stand on disk (queued operations are not seen); text in
// the code page the table's language-driver byte names. Table names are matched as by
// insert_record.
TransactionResult<std::uint32_t> table_record_count(const Transaction& transaction,
                                                    std::string_view table);
// Record `record_number` (1 = first); RecordNotFound for 0 or a number above the record count.
TransactionResult<dbf::RecordRead> read_table_record(Transaction& transaction,
                                                     std::string_view table,
                                                     std::uint32_t record_number);
// A walk over the table's records (dbf::next_dbf_record); valid while the transaction is open and
// nothing else reads or writes through it.
TransactionResult<dbf::DbfWalk> walk_table(Transaction& transaction, std::string_view table,
                                           bool include_deleted);

}  // namespace cdx_index
