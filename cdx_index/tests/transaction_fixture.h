// Helpers of the transaction tests: a small Visual FoxPro table written byte by byte (with an
// auto-increment Integer field), whole-file bytes, python3-dbfread as the independent reader,
// another open file's view of a lock, and a forked child process to run a piece of a test in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace cdx_index::testing {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void put_le(std::string& out, std::size_t at, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// ID I(4) auto-increment, NAME C(10), BETRAG N(8,2), DATUM D(8), OK L(1); code page 1252.
// Header length 32 + 5 * 32 + 1 + 263 = 456, record length 32.
struct SampleTable {
  static constexpr std::size_t header_length = 456;
  static constexpr std::size_t record_length = 32;
  static constexpr std::size_t id_at = 1, name_at = 5, betrag_at = 15, datum_at = 23, ok_at = 31;
};

inline std::string sample_record(std::int32_t id, std::string_view name, std::string_view betrag,
                                 std::string_view datum, char ok) {
  std::string r(SampleTable::record_length, ' ');
  put_le(r, SampleTable::id_at, static_cast<std::uint32_t>(id), 4);
  r.replace(SampleTable::name_at, name.size(), name);
  r.replace(SampleTable::betrag_at + 8 - betrag.size(), betrag.size(), betrag);
  r.replace(SampleTable::datum_at, datum.size(), datum);
  r[SampleTable::ok_at] = ok;
  return r;
}

inline std::string sample_table(double counter, const std::vector<std::string>& records) {
  struct Field {
    const char* name;
    char type;
    std::uint8_t length, decimals, flags;
  };
  const Field fields[] = {{"ID", 'I', 4, 0, 0x0C},
                          {"NAME", 'C', 10, 0, 0},
                          {"BETRAG", 'N', 8, 2, 0},
                          {"DATUM", 'D', 8, 0, 0},
                          {"OK", 'L', 1, 0, 0}};
  std::string out(32, '\0');
  out[0] = 0x30;
  out[1] = 124;
  out[2] = 3;
  out[3] = 5;
  put_le(out, 4, records.size(), 4);
  put_le(out, 8, SampleTable::header_length, 2);
  put_le(out, 10, SampleTable::record_length, 2);
  put_le(out, 20, std::bit_cast<std::uint64_t>(counter), 8);
  out[29] = 0x03;
  std::uint32_t displacement = 1;
  for (const Field& f : fields) {
    std::string d(32, '\0');
    std::memcpy(d.data(), f.name, std::strlen(f.name));
    d[11] = f.type;
    put_le(d, 12, displacement, 4);
    d[16] = static_cast<char>(f.length);
    d[17] = static_cast<char>(f.decimals);
    d[18] = static_cast<char>(f.flags);
    out += d;
    displacement += f.length;
  }
  out.push_back('\x0D');
  out.resize(SampleTable::header_length, '\0');
  for (const std::string& r : records) out += r;
  return out;
}

// python3-dbfread's view of the table: one line per record, "deleted? values..." in field order.
inline std::vector<std::string> dbfread_records(const std::filesystem::path& path) {
  const std::string command =
      "/usr/bin/python3 -W ignore -c \"import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1], load=True, char_decode_errors='strict')\n"
      "print(len(t.records))\n"
      "for r in t.records: print(' '.join(repr(v) for v in r.values()))\" '" +
      path.string() + "'";
  auto output = test_support::command_output_lines(command);
  EXPECT_TRUE(output.ok) << command << " (package python3-dbfread)";
  return std::move(output.lines);
}

// Whether a fresh open file of this process may write-lock byte 0 of `path` right now.
inline bool lockable(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  const bool got = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  ::close(fd);
  return got;
}

// The descriptor through which this process has `path` open, or -1.
inline int open_descriptor(const std::filesystem::path& path) {
  const auto wanted = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == wanted) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// A piece of a test in a forked child process of its own.
using test_support::in_child_process;

}  // namespace cdx_index::testing
