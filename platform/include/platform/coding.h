// Byte coding shared by every format the connector reads or writes: fixed-width little- and
// big-endian integers at a byte position, and lower-case hexadecimal both ways. Pure functions over
// caller-owned bytes; safe from any thread. Bounds are the caller's: each load and store touches
// exactly the bytes its width names, starting at `p`.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline std::uint16_t load_le16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t load_le32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}
inline std::uint64_t load_le64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::uint64_t{load_le32(b)} | (std::uint64_t{load_le32(b + 4)} << 32);
}
inline std::uint16_t load_be16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t load_be32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}
inline std::uint64_t load_be64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (std::uint64_t{load_be32(b)} << 32) | std::uint64_t{load_be32(b + 4)};
}

inline void store_le16(void* p, std::uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}
inline void store_le32(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_le64(void* p, std::uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_be16(void* p, std::uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}
inline void store_be32(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}
inline void store_be64(void* p, std::uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * (7 - i)));
}

// Appends `v` to `out` in little-endian order.
inline void append_le32(std::string& out, std::uint32_t v) {
  char b[4];
  store_le32(b, v);
  out.append(b, 4);
}
inline void append_le64(std::string& out, std::uint64_t v) {
  char b[8];
  store_le64(b, v);
  out.append(b, 8);
}

// The value of one hexadecimal digit (either case); -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
// The bytes of an even-length hex text (either case); nullopt for an odd length or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view hex);

}  // namespace platform
