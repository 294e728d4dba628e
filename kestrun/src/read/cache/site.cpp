#include "read/cache/site.h"

#include <cstdint>

#include "entry/utils.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "read/cache/dir.h"
#include "read/cache/self_hash.h"

namespace kestrun {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // bytes taken, at least 1
  bool valid;
};

// The UTF-8 sequence at text[i]: a whole valid one, or the maximal prefix of one that breaks off
// (which one U+FFFD replaces).
Sequence next_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) {
      // A lone UTF-16 surrogate, as paths carried over from Windows hold them in three bytes, is
      // one character: it becomes one U+FFFD.
      if (i + 2 < text.size() && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF &&
          (byte(i + 2) & 0xC0) == 0x80) {
        return {3, false};
      }
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    const bool fits = i + k < text.size() && byte(i + k) >= (k == 1 ? low : 0x80) &&
                      byte(i + k) <= (k == 1 ? high : 0xBF);
    if (!fits) return {k, false};
  }
  return {length, true};
}

class ProcessCacheSite final : public CacheSite {
 public:
  const platform::Result<std::filesystem::path>& base_path() const override {
    static const platform::Result<std::filesystem::path> value = [] {
      const auto& dirs = project_dirs();
      return make_cache_base_path(dirs ? platform::Result<std::filesystem::path>(dirs->cache_dir)
                                       : platform::fail(dirs.error()));
    }();
    return value;
  }
  const platform::Result<SelfHash>& self_hash() const override {
    static const platform::Result<SelfHash> value = compute_self_hash(platform::executable_path());
    return value;
  }
};

}  // namespace

const CacheSite& process_cache_site() {
  static const ProcessCacheSite site;
  return site;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string native = platform::path_to_utf8(path);
  std::string out;
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size();) {
    const Sequence sequence = next_sequence(native, i);
    if (sequence.valid) {
      out.append(native, i, sequence.length);
    } else {
      out.append(kReplacementCharacter);
    }
    i += sequence.length;
  }
  return out;
}

std::string cache_file_name(const std::filesystem::path& table_path, std::string_view row_type_name,
                            bool is_data) {
  const std::string text = path_text(table_path);
  std::string name = hex_digits(cache_hash_128(text, row_type_name));
  name += is_data ? ".data.cache" : ".metadata.cache";
  return name;
}

platform::Result<std::filesystem::path> cache_file_path(const CacheSite& site,
                                                        const std::filesystem::path& table_path,
                                                        std::string_view row_type_name,
                                                        bool is_data) {
  const auto& base = site.base_path();
  if (!base) return platform::fail(base.error());
  return *base / cache_file_name(table_path, row_type_name, is_data);
}

}  // namespace kestrun
