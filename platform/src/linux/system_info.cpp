// Linux form of the system facts.
//
// os-release (freedesktop.org): one KEY=value assignment per line; '#' starts a comment line; a
// value may be wrapped in double quotes (inside which a backslash escapes the next character) or
// single quotes (taken literally).
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "linux/system_info.h"
#include "platform/os_error.h"
#include "platform/system_info.h"
#include "project_dirs.h"

namespace platform {

namespace {

constexpr const char* self_exe_link = "/proc/self/exe";
constexpr const char* os_release_paths[] = {"/etc/os-release", "/usr/lib/os-release"};

// Spaces and tabs are stripped from both ends, and a carriage return only from the end, so CRLF
// lines parse: " a\r" gives "a".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Reads up to the matching closing quote and drops anything after it, so "\"a\\\"b\" x" gives a"b;
// an unclosed quote takes the rest of the text, and a trailing backslash is kept as written.
std::string unquote(std::string_view value) {
  value = trim(value);
  if (value.empty()) return {};
  const char quote = value.front();
  if (quote != '"' && quote != '\'') return std::string(value);
  std::string out;
  for (size_t i = 1; i < value.size() && value[i] != quote; ++i) {
    if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

// Any name containing "64" is tested first, so "x86_64", "aarch64" and "arm64" are X64 before the
// "arm" prefix can match. The x86_32 test accepts "i386" through "i686" by shape; names such as
// "sparc" stay Unknown.
Bitness bitness_of(std::string_view machine) {
  if (machine.find("64") != std::string_view::npos || machine == "s390x" || machine == "alpha")
    return Bitness::X64;
  const bool x86_32 = machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86";
  if (x86_32 || machine.substr(0, 3) == "arm" || machine == "mips" || machine == "mipsel" ||
      machine == "ppc" || machine == "s390" || machine == "riscv32")
    return Bitness::X32;
  return Bitness::Unknown;
}

// Unset, empty or relative values count as absent, so a caller falls back rather than using a path
// relative to the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  // A fixed 16384-byte buffer; an entry that does not fit makes getpwuid_r fail and the home
  // directory reads as unknown.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  // The link's target is the running program's path, read without following further links.
  std::filesystem::path path = std::filesystem::read_symlink(self_exe_link, error);
  if (error) return fail(os_error(error).text());
  return path;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be narrower than the machine, as under taskset or a restricted cpuset.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may answer 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void return_large_blocks_when_freed() {
  // A fixed threshold also stops glibc from raising it after each large block freed, which would
  // soon serve megabyte blocks from the heap, where freeing them does not return their pages.
  constexpr int large_block_bytes = 256 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  // Copies exactly argc entries, leaving out the terminating null pointer of argv.
  return std::vector<std::string>(argv, argv + argc);
}

OsInfo os_info_from(std::string_view os_release_text, std::string_view machine) {
  OsInfo info;
  // Each pass cuts one line off the front; a last line without a newline is consumed whole through
  // the npos branch. A key given twice keeps its later value.
  while (!os_release_text.empty()) {
    const size_t end = os_release_text.find('\n');
    std::string_view line = trim(os_release_text.substr(0, end));
    os_release_text.remove_prefix(end == std::string_view::npos ? os_release_text.size() : end + 1);
    const size_t equals = line.find('=');
    // The key is not trimmed, so "NAME =x" has key "NAME " and matches nothing.
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    std::string value = unquote(line.substr(equals + 1));
    // An empty NAME leaves the type as it was, while the other keys accept empty values.
    if (key == "NAME" && !value.empty()) {
      info.type = std::move(value);
    } else if (key == "VERSION_ID") {
      info.version = std::move(value);
    } else if (key == "VARIANT") {
      info.edition = std::move(value);
    } else if (key == "VERSION_CODENAME") {
      info.codename = std::move(value);
    }
  }
  info.bitness = bitness_of(machine);
  return info;
}

OsInfo os_info() {
  std::string text;
  // The first file that opens wins; when neither opens, the text stays empty and every field but
  // bitness keeps its default.
  for (const char* path : os_release_paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    break;
  }
  utsname names{};
  // A failed uname leaves the machine name empty, which gives Unknown bitness.
  const std::string_view machine = uname(&names) == 0 ? names.machine : "";
  return os_info_from(text, machine);
}

DirBases DirBases::from_environment() {
  DirBases bases;
  bases.cache_home = absolute_env("XDG_CACHE_HOME");
  bases.data_home = absolute_env("XDG_DATA_HOME");
  // The home directory is looked up only when at least one variable is missing; if it is unknown
  // too, the missing bases stay empty.
  if (!bases.cache_home || !bases.data_home) {
    if (auto home = home_dir()) {
      if (!bases.cache_home) bases.cache_home = *home / ".cache";
      if (!bases.data_home) bases.data_home = *home / ".local" / "share";
    }
  }
  return bases;
}

}  // namespace platform
