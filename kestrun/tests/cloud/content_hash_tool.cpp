// Test-only tool of the local test cloud: prints the keyed 128-bit table content hash of row lists,
// so the cloud can serve the hashes of its copy of each table (Python has no HighwayHash in
// Debian). Single-threaded command-line program; not part of the connector. The Windows build has
// it too, run under Wine by the service round trip's cloud.
//
// Input on stdin, any number of tables one after another, all integers unsigned 32-bit
// little-endian:
//   table := row_count, row_count * (body_length, body bytes)
// where a body is the protobuf encoding of one row without key or length prefix. For each table one
// line of 32 lower-case hex digits goes to stdout: HighwayHash-128 under the content-hash key of
//   body(row 1), separator, body(row 2), separator, ..., body(row n), separator
// as hash word 0 then word 1, each little-endian. Malformed input ends the program with exit
// code 1.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "build_settings.h"
#include "platform/coding.h"
#include "platform/highway_hash.h"

namespace {

bool read_exact(void* out, std::size_t size) {
  return std::fread(out, 1, size, stdin) == size;
}

bool read_u32(std::uint32_t& value) {
  std::array<unsigned char, 4> bytes{};
  if (!read_exact(bytes.data(), bytes.size())) return false;
  value = platform::load_le32(bytes.data());
  return true;
}

}  // namespace

int main() {
#ifdef _WIN32
  // The row bodies are bytes: a text-mode stdin would end them at a 0x1A and drop carriage returns.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const auto& separator = build_settings::content_hash_separator;
  std::vector<char> body;
  std::uint32_t row_count = 0;
  while (read_u32(row_count)) {
    platform::HighwayHashStream state(build_settings::content_hash_key_words);
    for (std::uint32_t row = 0; row < row_count; ++row) {
      std::uint32_t length = 0;
      if (!read_u32(length)) return 1;
      body.resize(length);
      if (length != 0 && !read_exact(body.data(), length)) return 1;
      state.append(body.data(), body.size());
      state.append(separator.data(), separator.size());
    }
    const platform::HighwayHash128 hash = state.finish_128();
    std::printf("%s\n",
                platform::hex_encode(
                    std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()))
                    .c_str());
  }
  return std::feof(stdin) ? 0 : 1;
}
