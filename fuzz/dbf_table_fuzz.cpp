// The DBF table library's reading side: header, field descriptors, every record of every field
// type and the memo cells of FPT and DBT files. The library reads through files, so each input is
// written into a directory in memory (/dev/shm when there is one) and opened from there, by path
// (with its memo file) and over an open file (as the transactions open tables). Input: the DBF file
// and, after the split marker, the memo file, written both as T.fpt and T.dbt.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "dbf/table.h"
#include "fuzz_input.h"
#include "platform/random_access_file.h"

namespace {

std::string work_dir;

void remove_work_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(work_dir, ignored);
}

std::filesystem::path make_work_dir() {
  work_dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzz_dbf_XXXXXX"
                                                       : "/tmp/fuzz_dbf_XXXXXX";
  if (::mkdtemp(work_dir.data()) == nullptr) ::abort();
  std::atexit(remove_work_dir);
  return work_dir;
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ::abort();
}

void walk(dbf::DbfTable& table, bool include_deleted) {
  dbf::DbfWalk records = dbf::walk_dbf_table(table, include_deleted);
  while (auto step = dbf::next_dbf_record(records)) {
    if (*step) {
      for (const auto& [name, value] : (*step)->record) (void)name, (void)value;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = make_work_dir();
  static const std::filesystem::path table_path = dir / "T.dbf";
  const auto [table_bytes, memo] = fuzz::split_input(fuzz::as_text(data, size));
  put_file(table_path, table_bytes);
  std::error_code ignored;
  std::filesystem::remove(dir / "T.fpt", ignored);
  std::filesystem::remove(dir / "T.dbt", ignored);
  if (memo) {
    put_file(dir / "T.fpt", *memo);
    put_file(dir / "T.dbt", *memo);
  }

  if (auto table = dbf::open_dbf_table(table_path)) {
    walk(*table, true);
    if (table->header().record_count > 0) (void)dbf::read_dbf_record(*table, 0);
  }
  if (auto file = platform::open_random_access_file(table_path, platform::FileAccess::read_only)) {
    if (auto table = dbf::open_dbf_table_in(std::move(*file))) walk(*table, false);
  }
  return 0;
}
