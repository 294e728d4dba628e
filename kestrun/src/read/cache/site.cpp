/*
 * Supplies the process-wide cache site and the naming of cache files. The process site computes
 * its directory and its self hash lazily, once each, and keeps an error as readily as a value. A
 * file name hashes the table path's UTF-8 text together with the row-type name, and
 * cache_file_path joins that name onto the site's directory.
 */
#include "read/cache/site.h"

#include <cstdint>

#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/utf8.h"
#include "process/utils.h"
#include "read/cache/dir.h"
#include "read/cache/self_hash.h"

namespace kestrun {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

class ProcessCacheSite final : public CacheSite {
 public:
  const platform::Result<std::filesystem::path>& base_path() const override {
    // A function-local static: it is initialised on the first call, once even under concurrent
    // calls, and then returned by reference for the rest of the process.
    static const platform::Result<std::filesystem::path> value = [] {
      const auto& dirs = project_dirs();
      // An error from project_dirs is handed to make_cache_base_path as a failed Result rather
      // than returned here.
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
    // A lone UTF-16 surrogate, as paths carried over from Windows hold them in three bytes, is one
    // character: it becomes one U+FFFD. Any other break is the maximal prefix that breaks off.
    platform::Utf8Sequence sequence =
        platform::utf8_next(native, i, platform::Surrogates::Accepted);
    // When the lenient decode rejects the bytes, a strict decode gives the length of the bad
    // prefix to skip.
    if (!sequence.valid) sequence = platform::utf8_next(native, i);
    // Only the lenient decode can yield a surrogate; it counts as valid there but is still written
    // as the replacement.
    const bool surrogate = sequence.code_point >= 0xD800 && sequence.code_point <= 0xDFFF;
    if (sequence.valid && !surrogate) {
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
  return *base / platform::path_from_utf8(cache_file_name(table_path, row_type_name, is_data));
}

}  // namespace kestrun
