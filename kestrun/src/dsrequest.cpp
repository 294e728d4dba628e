/*
 * Turns a JSON request into the input of the external dsrequest.exe program and runs that program.
 * The request text is encrypted with AES-256-CBC under a key and IV fixed at build time and then
 * base64-encoded. It is written to the child's standard input, with its length as the only
 * argument, and standard output followed by standard error forms the answer. A failed call still
 * yields a JSON text, {"error": ...}, while an empty result means only that the deadline passed.
 * Answers to the empty request are cached in one process-wide, mutex-guarded cache per program
 * directory and modification time.
 */
#include "dsrequest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "build_settings.h"
#include "platform/blocking_pool.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kestrun {
namespace {

constexpr std::string_view log_target = "kestrun::dsrequest";
constexpr std::string_view reply_header = "Content-type: application/json; charset=UTF-8\n\n";

// Gives the value of one hexadecimal digit in either case: 'b' gives 11 and 'F' gives 15.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("not a hexadecimal digit");  // only reached at compile time
}

template <std::size_t N>
constexpr std::array<unsigned char, N> from_hex(std::string_view hex) {
  // Two digits make one byte, so a 32-byte key needs exactly 64 digits. The first digit is shifted
  // left by four: "1f" gives 1 << 4 | 15 = 31.
  if (hex.size() != 2 * N) throw std::invalid_argument("wrong number of hexadecimal digits");
  std::array<unsigned char, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    bytes[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  }
  return bytes;
}

// Checked when the program is built: a malformed build setting does not compile.
constexpr auto request_key = from_hex<32>(build_settings::dsrequest_aes_key_hex);
constexpr auto request_iv = from_hex<16>(build_settings::dsrequest_aes_iv_hex);
constexpr std::size_t aes_block = 16;

// Formats the oldest error in OpenSSL's per-thread queue, cut to fit the 256-byte buffer, then
// clears the queue so a later failure is not reported with this one's text.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

platform::Result<std::vector<unsigned char>> encrypt(std::string_view plain) {
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
  // PKCS#7 always adds 1 to 16 bytes.
  std::vector<unsigned char> cipher((plain.size() / aes_block + 1) * aes_block);
  int head = 0;
  int tail = 0;
  // If any step fails, including the context allocation, encryption stops with OpenSSL's error
  // text. The unique_ptr frees the context on every path.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, request_key.data(),
                         request_iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher.data(), &head,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher.data() + head, &tail) != 1) {
    return platform::fail(openssl_error_text());
  }
  // head holds the bytes written by the update step and tail the final padded block. The buffer
  // was sized for the worst case, e.g. 20 bytes of text give 32 and 16 bytes also give 32, and is
  // cut to their sum.
  cipher.resize(static_cast<std::size_t>(head + tail));
  return cipher;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Four characters for every started group of three bytes, plus the NUL: 32 bytes give (34 / 3) *
  // 4 + 1 = 45. EVP_EncodeBlock returns 44, which drops the NUL in the resize.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The answer that stands for a failed call: {"error": message}, logged.
std::string failed_call(std::string message) {
  const auto text = to_json(JsonValue::object({{"error", std::move(message)}}));
  OL_ERROR(log_target, "failed to call dsrequest: {}", text);
  return text;
}

}  // namespace

std::filesystem::path dsrequest_exe_path(const std::filesystem::path& data_path) {
  return data_path / "DS" / "dsrequest.exe";
}

platform::Result<std::string> encode_dsrequest_input(std::string_view json_text) {
  auto cipher = encrypt(json_text);
  if (!cipher) return platform::fail(cipher.error());
  return base64(*cipher);
}

std::optional<std::string> call_dsrequest(const std::filesystem::path& data_path,
                                          const JsonValue& request, Deadline deadline) {
  const auto program = platform::resolve_path(dsrequest_exe_path(data_path).string());
  const auto input = encode_dsrequest_input(to_json(request));
  if (!input) return failed_call("aes cbc encryption failed: " + input.error());

  // The program's only argument is the length of the base64 text it will read from standard input.
  const std::array<std::string, 1> args = {std::to_string(input->size())};
  auto child = platform::ChildProcess::spawn(program, args);
  if (!child) {
    return failed_call("failed to run '" + program.string() + "': " + child.error());
  }
  auto exchange = child->exchange(*input, deadline);
  if (!exchange) return failed_call("write payload to sdt in: " + exchange.error());
  // A passed deadline gives no answer at all and, unlike the failures above, is not logged.
  if (exchange->deadline_passed) return std::nullopt;
  // Standard error is appended after standard output, so the caller gets both in one text.
  exchange->out.append(exchange->err);
  return std::move(exchange->out);
}

std::string format_dsrequest_reply(const JsonValue& value) {
  // A header line and a blank line, then the JSON body: {"a":1} becomes the header followed by
  // "\n\n{"a":1}".
  std::string reply(reply_header);
  reply.append(to_json(value));
  return reply;
}

std::optional<std::string> EmptyRequestAnswerCache::lookup(const Key& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry == entries_.end()) return std::nullopt;
  // An entry exactly lifespan old already counts as expired. It is removed on the spot, so expired
  // keys do not pile up once they are looked up.
  if (now - entry->second.stored_at >= lifespan) {
    entries_.erase(entry);
    return std::nullopt;
  }
  return entry->second.answer;
}

void EmptyRequestAnswerCache::store(Key key, std::string answer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Storing again under the same key replaces the answer and restarts its age.
  entries_.insert_or_assign(std::move(key), Entry{std::move(answer), now});
}

EmptyRequestAnswerCache& empty_request_answer_cache() {
  // One cache serves the whole process and is built on first use. C++ runs this initialisation
  // once even when the first calls come concurrently.
  static EmptyRequestAnswerCache cache;
  return cache;
}

std::optional<std::string> empty_request_answer(const std::filesystem::path& data_path,
                                                Deadline deadline) {
  const JsonValue empty_request = JsonValue::object();
  // A stalled file share must not hold the pass past its deadline: read the time on the pool.
  auto last_write_task = platform::spawn_blocking([data_path] {
    std::error_code error;
    const auto program = platform::resolve_path(dsrequest_exe_path(data_path).string());
    const auto time = std::filesystem::last_write_time(program, error);
    return error ? std::optional<std::filesystem::file_time_type>() : std::optional(time);
  });
  const auto last_write = last_write_task.wait_until(deadline);
  // If the outer value is empty, the deadline passed before the time was read, so nothing is
  // called. If the inner value is empty, the program's time could not be read, so dsrequest is
  // called without the cache.
  if (!last_write) return std::nullopt;
  if (!*last_write) return call_dsrequest(data_path, empty_request, deadline);

  // The key changes when the program file's modification time moves, so a replaced program is not
  // answered from the old program's entry.
  EmptyRequestAnswerCache::Key key{**last_write, data_path};
  auto& cache = empty_request_answer_cache();
  if (auto answer = cache.lookup(key)) return answer;
  auto answer = call_dsrequest(data_path, empty_request, deadline);
  // Only a call that returned before its deadline has a value to store.
  if (answer) cache.store(std::move(key), *answer);
  return answer;
}

}  // namespace kestrun
