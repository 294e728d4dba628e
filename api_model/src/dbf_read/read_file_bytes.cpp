/*
 * Reads a DBF file, and its memo file when one is named, wholly into memory, and records when
 * reading started and ended.
 */
#include "api_model/dbf_read/reader.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace api_model {

platform::Result<platform::FileBytes> read_file_bytes(const std::filesystem::path& path,
                                                      PathForm form) {
  // The path goes to UTF-8 and through resolve_path before reading; an error shows the path in the
  // form the caller chose.
  auto bytes = platform::read_file(platform::resolve_path(platform::path_to_utf8(path)));
  if (!bytes) {
    return platform::fail(
        fmt::format("failed to read file '{}': {}", shown_path(path, form), bytes.error()));
  }
  return bytes;
}

platform::Result<TableFiles> read_table_files(const std::filesystem::path& path,
                                              std::optional<MemoName> memo_name, PathForm form) {
  TableFiles files;
  // started is taken before any read and read_done after the last, so their difference covers both
  // files.
  files.started = std::chrono::steady_clock::now();
  auto dbf = read_file_bytes(path, form);
  if (!dbf) return platform::fail(std::move(dbf.error()));
  files.dbf = std::move(*dbf);
  // The memo path is derived from the DBF path; failing to derive or read it fails the whole call,
  // and no bytes are returned.
  if (memo_name) {
    auto memo_path = memo_path_for(path, *memo_name);
    if (!memo_path) return platform::fail(std::move(memo_path.error()));
    auto memo = read_file_bytes(*memo_path, form);
    if (!memo) return platform::fail(std::move(memo.error()));
    files.memo = std::move(*memo);
  }
  files.read_done = std::chrono::steady_clock::now();
  return files;
}

}  // namespace api_model
