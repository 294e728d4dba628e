/*
 * Checks the cache file format and its read and write paths from outside. A toy row codec goes
 * through write_cache and write_metadata_cache, and the files are then opened with the openssl,
 * zstd and protoc tools, which pins the layout down: AES-128-ECB over a protobuf container of self
 * hash and payload, ended by a 0x80 byte and zero fill. Further tests cover four more things. An
 * empty row list round-trips, and a rewrite gives the same bytes. Each kind of foreign or damaged
 * file reads as kForeignCacheFileText but is still marked as read. Each operation reports a fixed
 * error when the cache directory or self hash cannot be had.
 */
#include "read/cache/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protobuf_codec/message.h"
#include "read/log_capture.h"

// A small row list in the shape of the real <Type>MultiMessage.
#define TOY_ROW_FIELDS(X) \
  X(1, nr, std::uint32_t) \
  X(2, name, ::protobuf_codec::Bytes)
// Field 1 is nr and field 2 is name, so protoc --decode_raw prints each row as "1: <nr>" and "2:
// <name>" inside its item.
PROTOBUF_CODEC_MESSAGE(ToyRow, TOY_ROW_FIELDS);
#define TOY_MULTI_FIELDS(X) X(1, items, std::vector<ToyRow>)
// The rows are repeated in field 1, which --decode_raw shows as one "1 { ... }" block per row.
PROTOBUF_CODEC_MESSAGE(ToyMultiMessage, TOY_MULTI_FIELDS);
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using protobuf_codec::Bytes;
using testing::CapturedLog;

// Offers what write_cache and read_cache use: a Value type, is_data, encode and decode. With
// is_data true the rows land in the file that cache_file_name names for is_data true, which
// payload_of(true) relies on.
struct ToyRowsCodec {
  using Value = std::vector<ToyRow>;
  static constexpr bool is_data = true;
  static Bytes encode(const Value& rows) {
    return protobuf_codec::encode_message(ToyMultiMessage{rows});
  }
  static protobuf_codec::DecodeResult<Value> decode(std::span<const std::uint8_t> bytes) {
    auto message = protobuf_codec::decode_message<ToyMultiMessage>(bytes);
    // A decode error is passed on unchanged, so a damaged row payload gives the "message decode
    // failed" debug line of the "rows do not decode" case.
    if (!message) return protobuf_codec::fail(std::move(message.error()));
    return std::move(message->items);
  }
};

ToyRow toy(std::uint32_t nr, std::string_view name) {
  return {nr, Bytes(name.begin(), name.end())};
}

// Byte i is 0xA0 + i, so every byte differs and any shift or swap of key bytes shows up in the
// comparisons.
SelfHash test_key() {
  SelfHash key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

using test_support::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Collects the command's whole standard output and expects an exit status of 0.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Undoes protoc's C escaping of a bytes field (\NNN octal, \n \r \t \" \' \\).
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // The character after the backslash. Octal escapes are read as three digits, and i moves two
    // further to pass the last two. For example, \303 gives octal 303, which is 195 (0xC3).
    const char c = text[++i];
    if (c >= '0' && c <= '7') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i, 3)), nullptr, 8));
      i += 2;
    } else {
      // Any other escaped character, such as a quote or a backslash, stands for itself.
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
  }
  return out;
}

// The value text of the first line "<field>: ..." of protoc's text output.
std::string field_text(const std::string& decoded, const std::string& field) {
  std::istringstream lines(decoded);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test. The text after "field: " is returned, or an empty
    // string if no line matches.
    if (line.rfind(field + ": ", 0) == 0) return line.substr(field.size() + 2);
  }
  return {};
}

TEST(CacheIo, FilesOpenWithOpensslZstdAndProtoc) {
  TempDir dir;
  // The fixed key is the AES key of the files, so openssl can decipher them below.
  const FixedCacheSite site(dir.path(), test_key());
  const std::vector<ToyRow> rows = {toy(7, "Zimmer 1"), toy(300, "B\xC3\xBCro")};
  ASSERT_TRUE(write_cache<ToyRowsCodec>(site, "TMX\\DATEN\\ZIMMER.DBF", "Zimmer", rows));
  api_model::protocol::CachedMetadata metadata;
  metadata.read_time = 1'700'000'000'123;
  metadata.dbf_file_last_modified = 1'699'999'999'000;
  metadata.data_hash = Bytes(16, 0x5A);
  ASSERT_TRUE(write_metadata_cache("TMX\\DATEN\\ZIMMER.DBF", "Zimmer", metadata, site));

  const SelfHash key = test_key();
  const std::string key_hex = hex_digits(key);
  const std::string proto = dir.path() / "cache.proto";
  // The field numbers must match those the writer uses, or protoc would print the fields by the
  // wrong names.
  spit(proto,
       "syntax = \"proto3\";\n"
       "message CacheContainer { bytes self_hash = 1; bytes payload = 2; }\n"
       "message CachedMetadata { uint64 read_time = 1; uint64 dbf_file_last_modified = 2;"
       " bytes data_hash = 3; bytes filter_hash_bytes = 4; }\n");
  // Deciphers a cache file with openssl, strips the 0x80 padding and gives the container's payload.
  const auto payload_of = [&](bool is_data) {
    const fs::path file = dir.path() / cache_file_name("TMX\\DATEN\\ZIMMER.DBF", "Zimmer", is_data);
    const fs::path plain = dir.path() / "plain";
    // -nopad because the padding is not the one openssl knows. The lambda strips it itself.
    run("openssl enc -d -aes-128-ecb -nopad -K " + key_hex + " -in " + file.string() + " -out " +
        plain.string());
    std::string bytes = slurp(plain);
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    EXPECT_EQ(bytes.back(), '\x80');
    bytes.pop_back();
    spit(plain, bytes);
    const std::string container = run("protoc -I " + dir.path().string() +
                                      " --decode=CacheContainer cache.proto < " + plain.string());
    // The stored self hash is the key itself, printed by protoc as a quoted bytes value.
    EXPECT_EQ(unescape(field_text(container, "self_hash")),
              "\"" + std::string(key.begin(), key.end()) + "\"");
    std::string payload = unescape(field_text(container, "payload"));
    // protoc prints bytes in quotes; dropping the first and last characters leaves the raw
    // payload.
    return payload.substr(1, payload.size() - 2);  // the quotes
  };

  // The rows payload is zstd-compressed and must be unpacked before protoc can read it. The
  // metadata payload below is decoded as it stands.
  spit(dir.path() / "rows.zst", payload_of(true));
  EXPECT_EQ(run("zstd -q -d -c " + (dir.path() / "rows.zst").string() + " | protoc --decode_raw"),
            "1 {\n  1: 7\n  2: \"Zimmer 1\"\n}\n1 {\n  1: 300\n  2: \"B\\303\\274ro\"\n}\n");

  spit(dir.path() / "metadata", payload_of(false));
  EXPECT_EQ(run("protoc -I " + dir.path().string() + " --decode=CachedMetadata cache.proto < " +
                (dir.path() / "metadata").string()),
            "read_time: 1700000000123\ndbf_file_last_modified: 1699999999000\n"
            "data_hash: \"ZZZZZZZZZZZZZZZZ\"\n");

  // And both read back here, the files owner-only.
  EXPECT_EQ(read_cache<ToyRowsCodec>(site, "TMX\\DATEN\\ZIMMER.DBF", "Zimmer"), rows);
  EXPECT_EQ(read_metadata_cache("TMX\\DATEN\\ZIMMER.DBF", "Zimmer", site), metadata);
  // Only files ending in .cache are checked. The helper files written here (cache.proto, plain,
  // rows.zst, metadata) keep their default mode.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".cache") continue;
    EXPECT_EQ(fs::status(entry.path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(CacheIo, EmptyRowListRoundTripsAndRewritesAreIdentical) {
  TempDir dir;
  const FixedCacheSite site(dir.path(), test_key());
  const fs::path file = dir.path() / cache_file_name("A.DBF", "Tb", true);
  // A longer old file must not leave a stale tail behind the new, shorter one.
  spit(file, std::string(4096, 'x'));  // a longer file of another build is replaced whole
  ASSERT_TRUE(write_cache<ToyRowsCodec>(site, "A.DBF", "Tb", {}));
  const std::string first = slurp(file);
  // The file is a whole number of 16-byte cipher blocks even for an empty row list.
  EXPECT_EQ(first.size() % 16, 0u);
  EXPECT_LT(first.size(), 4096u);
  ASSERT_TRUE(write_cache<ToyRowsCodec>(site, "A.DBF", "Tb", {}));
  // Same key, same rows and a deterministic encoding give the same bytes on every rewrite.
  EXPECT_EQ(slurp(file), first);
  const auto back = read_cache<ToyRowsCodec>(site, "A.DBF", "Tb");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// The file as the writer would seal `plain` (container bytes) under `key`.
std::string sealed_container(const SelfHash& key, const Bytes& container) {
  // seal_cache_bytes pads and enciphers the buffer in place. A failure is recorded, and the string
  // is returned anyway.
  Bytes plain = container;
  EXPECT_TRUE(seal_cache_bytes(key, plain));
  return std::string(plain.begin(), plain.end());
}

// Lets a case choose the stored self hash and payload freely, including wrong ones.
Bytes container_bytes(const Bytes& self_hash, const Bytes& payload) {
  api_model::protocol::CacheContainer container;
  container.self_hash = self_hash;
  container.payload = payload;
  return api_model::protocol::encode_cache_container(container);
}

TEST(CacheIo, RejectsForeignOrDamagedFiles) {
  TempDir dir;
  const SelfHash key = test_key();
  const FixedCacheSite site(dir.path(), key);
  const Bytes own(key.begin(), key.end());
  // These two give stored hashes one byte longer and one byte shorter than the key.
  Bytes longer = own;
  longer.push_back(0);
  const Bytes shorter(own.begin(), own.end() - 1);
  const auto rows_payload = compress_cache_payload(ToyRowsCodec::encode({toy(1, "x")}));
  ASSERT_TRUE(rows_payload);
  const Bytes bad_metadata = {0x08};  // a varint that never ends
  // The broken message is compressed, so it gets past zstd and fails only when decoded as rows.
  const auto bad_rows = compress_cache_payload(bad_metadata);
  ASSERT_TRUE(bad_rows);
  SelfHash other_key = key;
  // One flipped bit makes the file decipher into garbage under the site's key.
  other_key[0] ^= 1;

  struct Case {
    const char* what;
    bool is_data;
    std::string file;
    std::string debug_record;  // "" when none
  };
  const std::string kZstd = "DEBUG zstd decode failed: ";
  const std::vector<Case> cases = {
      {"empty file", false, "", ""},
      {"17 bytes", false, sealed_container(key, container_bytes(own, {})) + "x", ""},
      {"bad padding", false, sealed_container(key, container_bytes(own, {})).substr(0, 16), ""},
      {"another key", true, sealed_container(other_key, container_bytes(own, *rows_payload)), ""},
      {"stored hash 17 bytes", true, sealed_container(key, container_bytes(longer, *rows_payload)),
       ""},
      {"stored hash 15 bytes", true, sealed_container(key, container_bytes(shorter, *rows_payload)),
       ""},
      {"stored hash absent", true, sealed_container(key, container_bytes({}, *rows_payload)), ""},
      {"container does not decode", false, sealed_container(key, {0x0A, 0x7F}), ""},
      {"payload not zstd", true,
       sealed_container(key, container_bytes(own, ToyRowsCodec::encode({toy(1, "x")}))), kZstd},
      {"rows do not decode", true, sealed_container(key, container_bytes(own, *bad_rows)),
       "DEBUG message decode failed: failed to decode Protobuf message: "},
      {"metadata does not decode", false, sealed_container(key, container_bytes(own, bad_metadata)),
       ""},
  };
  // All cases share one file name per is_data value. Each spit overwrites the file left by the
  // previous case.
  for (const Case& c : cases) {
    const fs::path file = dir.path() / cache_file_name("T.DBF", "Tb", c.is_data);
    spit(file, c.file);
    // Access time 1000 and modification time 2000, so the checks below can tell a read from a
    // write.
    const struct timespec old_times[2] = {{1000, 0}, {2000, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), old_times, 0);
    CapturedLog::instance().clear();
    // Each case must fail, so error() is taken on the read's result.
    const auto error = c.is_data ? read_cache<ToyRowsCodec>(site, "T.DBF", "Tb").error()
                                 : read_metadata_cache("T.DBF", "Tb", site).error();
    EXPECT_EQ(error, kForeignCacheFileText) << c.what;
    const auto lines = CapturedLog::instance().lines();
    // Only the zstd and row decode failures log a debug record. Every other rejection is silent.
    if (c.debug_record.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0].rfind(c.debug_record, 0), 0u) << c.what << ": " << lines[0];
    }
    // Read, so marked as used; the last write stays.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The read set a new access time although it rejected the file, and it left the modification
    // time alone.
    EXPECT_GT(st.st_atim.tv_sec, 1000) << c.what;
    EXPECT_EQ(st.st_mtim.tv_sec, 2000) << c.what;
  }
}

TEST(CacheIo, FailuresBeforeAndAroundTheFile) {
  TempDir dir;
  const fs::path missing = dir.path() / cache_file_name("T.DBF", "Tb", false);
  const FixedCacheSite good(dir.path(), test_key());
  // Each FixedCacheSite can hold an error in place of its directory or its self hash, and the
  // error text comes back as given.
  const FixedCacheSite no_dir(platform::fail("unable to initialize project dirs"), test_key());
  const FixedCacheSite no_hash(dir.path(), platform::fail("failed to hash binary self: gone"));
  const FixedCacheSite neither(platform::fail("unable to initialize project dirs"),
                               platform::fail("failed to hash binary self: gone"));
  const FixedCacheSite not_a_dir(dir.path() / "file", test_key());
  spit(dir.path() / "file", "x");
  const api_model::protocol::CachedMetadata metadata;

  // A missing file is not reported as foreign. The OS error text passes through with its number.
  EXPECT_EQ(read_metadata_cache("T.DBF", "Tb", good).error(),
            "failed to read \"" + missing.string() + "\": No such file or directory (os error 2)");
  // A read asks for the directory first, a write for the self hash first.
  EXPECT_EQ(read_metadata_cache("T.DBF", "Tb", neither).error(),
            "unable to initialize project dirs");
  EXPECT_EQ(write_metadata_cache("T.DBF", "Tb", metadata, neither).error(),
            "failed to hash binary self: gone");
  EXPECT_EQ(read_metadata_cache("T.DBF", "Tb", no_hash).error(),
            "failed to hash binary self: gone");
  EXPECT_EQ(write_metadata_cache("T.DBF", "Tb", metadata, no_dir).error(),
            "unable to initialize project dirs");
  // The site's directory is the regular file made above, so opening a file below it fails with
  // ENOTDIR (os error 20).
  const fs::path under_file = dir.path() / "file" / cache_file_name("T.DBF", "Tb", false);
  EXPECT_EQ(
      write_metadata_cache("T.DBF", "Tb", metadata, not_a_dir).error(),
      "failed to write cache to \"" + under_file.string() + "\": Not a directory (os error 20)");
}

}  // namespace
}  // namespace kestrun
