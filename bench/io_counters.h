// The I/O counters of the benchmark process: the bytes it read and wrote through system calls
// since it started (Linux /proc/self/io, rchar and wchar), for bytes-per-operation counters.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace bench {

// {bytes read, bytes written}.
inline std::pair<std::uint64_t, std::uint64_t> io_bytes() {
  std::ifstream in("/proc/self/io");
  std::uint64_t read = 0, written = 0;
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "rchar:") read = value;
    if (key == "wchar:") written = value;
  }
  return {read, written};
}

}  // namespace bench
