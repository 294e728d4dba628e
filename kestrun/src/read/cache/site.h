// CacheSite: where the table cache files lie and which key seals them (the cache directory and the
// executable's self hash, each a value or the error text that prevented it), and the naming of the
// files in it. The process has one site whose values are formed once on first use; tests make their
// own over a temporary directory and a chosen key. A site is read-only: safe from any thread.
//
// A table file and row type own two files in the cache directory, named by the 32 hex digits of the
// cache hash over the table path's UTF-8 text followed by the row-type name:
//   <32 hex digits>.data.cache       the rows of the last disk read
//   <32 hex digits>.metadata.cache   the CachedMetadata of that read
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "read/cache/hash.h"

namespace kestrun {

// The executable's fingerprint: the AES key of every cache file and the copy stored inside it.
using SelfHash = Hash128;

class CacheSite {
 public:
  virtual ~CacheSite() = default;
  virtual const platform::Result<std::filesystem::path>& base_path() const = 0;
  virtual const platform::Result<SelfHash>& self_hash() const = 0;
};

// The process's site: the cache directory under project_dirs and the self hash of the running
// executable, each formed once on first use (under one-time initialisation) and kept, value or
// error, until the process ends.
const CacheSite& process_cache_site();

// A site over given values (tests, tools).
class FixedCacheSite final : public CacheSite {
 public:
  FixedCacheSite(platform::Result<std::filesystem::path> base_path,
                 platform::Result<SelfHash> self_hash)
      : base_path_(std::move(base_path)), self_hash_(std::move(self_hash)) {}
  const platform::Result<std::filesystem::path>& base_path() const override { return base_path_; }
  const platform::Result<SelfHash>& self_hash() const override { return self_hash_; }

 private:
  platform::Result<std::filesystem::path> base_path_;
  platform::Result<SelfHash> self_hash_;
};

// The path as UTF-8 text exactly as held: no case folding, no separator changes; a lone surrogate
// (three bytes ED A0..BF xx) and each maximal run of bytes that start no UTF-8 character become
// U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "<32 hex digits>.data.cache" or "<32 hex digits>.metadata.cache".
std::string cache_file_name(const std::filesystem::path& table_path, std::string_view row_type_name,
                            bool is_data);

// The cache file's full path, or the site's cache directory error text.
platform::Result<std::filesystem::path> cache_file_path(const CacheSite& site,
                                                        const std::filesystem::path& table_path,
                                                        std::string_view row_type_name,
                                                        bool is_data);

}  // namespace kestrun
