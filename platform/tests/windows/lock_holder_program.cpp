// The other process of the Windows lock tests: `<program> table <path>` takes the table lock of
// the file at path, `<program> held <path>` holds the lock file at path. Either way it then creates
// "<path>.taken" and keeps what it took until "<path>.release" appears (30 s at most). Exit code 0
// when it took it, 1 when it could not.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_lock.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path path = platform::path_from_utf8(argv[2]);
  std::optional<platform::RandomAccessFile> table;
  std::optional<platform::HeldLockFile> held;
  if (mode == "table") {
    auto file = platform::open_random_access_file(path, platform::FileAccess::read_write);
    if (!file || !platform::try_lock_table_range(*file)) return 1;
    table.emplace(std::move(*file));
  } else if (mode == "held") {
    auto holder = platform::HeldLockFile::try_hold(path);
    if (!holder) return 1;
    held.emplace(std::move(*holder));
  } else {
    return 2;
  }
  std::filesystem::path taken = path;
  taken += ".taken";
  std::filesystem::path release = path;
  release += ".release";
  std::ofstream(taken) << "taken";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
