/*
 * Runs the booking-request pass and the dsrequest.exe call that most requests are relayed to.
 * sync_bookings_internal repairs interrupted commits when writing, then gets the empty-request
 * answer, cached by the program's last-write time and the data path. It posts that answer as the
 * poll body, answers each polled request in order through answer_request, and sends all replies in
 * one PUT. The file-time read, the HTTP sends and the patient search run on the blocking pool and
 * are awaited only until the pass deadline; missing it ends the pass with DeadlinePassed and no
 * PUT. The input of dsrequest.exe is the request JSON, encrypted with AES-CBC under the key and IV
 * fixed at build time, then Base64.
 */
#include "booking/dsrequest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "api_model/protocol/ds_request_batch.h"
#include "booking/patient_finder.h"
#include "build_settings.h"
#include "cli/service_base_url.h"
#include "cli/tokens.h"
#include "orvane_termin_insert/commit_repair.h"
#include "orvane_termin_insert/dsrequest.h"
#include "platform/aes.h"
#include "platform/blocking_pool.h"
#include "platform/child_process.h"
#include "platform/coding.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "process/utils.h"

namespace kestrun {
namespace {

constexpr std::string_view log_target = "kestrun::dsrequest";
constexpr std::string_view poll_path = "/api/zi-zir/v2/poll-dsrequest";
constexpr std::string_view put_path = "/api/zi-zir/v2/put-dsrequest-response";
constexpr std::string_view reply_header = "Content-type: application/json; charset=UTF-8\n\n";

constexpr int hex_value(char c) {
  const int value = platform::hex_digit_value(c);
  if (value < 0) throw std::invalid_argument("not a hexadecimal digit");  // only at compile time
  return value;
}

// Turns 2N hex digits into N bytes, the first digit of each pair as the high nibble: "a0ff" with N
// = 2 gives {0xA0, 0xFF}.
template <std::size_t N>
constexpr std::array<unsigned char, N> from_hex(std::string_view hex) {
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

// With PKCS#7 the cipher is always longer than the plain text, rounded up to whole 16-byte blocks:
// 20 bytes give 32, and exactly 16 bytes also give 32. The 32-byte key makes it AES-256.
platform::Result<std::vector<unsigned char>> encrypt(std::string_view plain) {
  return platform::aes_encrypt(
      platform::AesCipher{platform::AesMode::Cbc, request_key, request_iv},
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
      platform::AesPadding::Pkcs7);
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // (n + 2) / 3 * 4 rounds up to whole 4-character groups: 32 bytes give 11 * 4 = 44 characters
  // plus the byte for the NUL, which the resize then drops by taking the returned length.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The answer that stands for a failed call: {"error": message}, logged.
std::string failed_call(std::string message) {
  // The message is escaped by to_json, so the log and the answer carry the same valid JSON text.
  const auto text = to_json(JsonValue::object({{"error", std::move(message)}}));
  OL_ERROR(log_target, "failed to call dsrequest: {}", text);
  return text;
}

}  // namespace

std::string dsrequest_exe_path(const std::filesystem::path& data_path) {
  return platform::join_windows_path(
      platform::join_windows_path(platform::path_to_utf8(data_path), "DS"), "dsrequest.exe");
}

platform::Result<std::string> encode_dsrequest_input(std::string_view json_text) {
  auto cipher = encrypt(json_text);
  if (!cipher) return platform::fail(cipher.error());
  return base64(*cipher);
}

std::optional<std::string> call_dsrequest(const std::filesystem::path& data_path,
                                          const JsonValue& request, Deadline deadline) {
  // The joined text is kept for messages; only the spawn resolves it on the file system.
  const std::string program = dsrequest_exe_path(data_path);
  const auto input = encode_dsrequest_input(to_json(request));
  if (!input) return failed_call("aes cbc encryption failed: " + input.error());

  // The one argument is the byte count of the Base64 text, e.g. "44" for a 32-byte cipher.
  const std::array<std::string, 1> args = {std::to_string(input->size())};
  auto child = platform::ChildProcess::spawn(platform::resolve_path(program), args);
  if (!child) return failed_call("failed to run '" + program + "': " + child.error());
  // Its input stays open while it answers. A failed read keeps what was read, a failed wait
  // leaves the answer as it is.
  auto exchange = child->exchange(*input, deadline, platform::AtDeadline::let_go,
                                  platform::InputEnd::after_output);
  // Only an exchange that failed outright comes here; it is answered like a failed start, with
  // {"error": ...}.
  if (!exchange) return failed_call("write payload to sdt in: " + exchange.error());
  // What the child wrote so far is dropped, and with let_go the child is left running.
  if (exchange->deadline_passed) return std::nullopt;
  // Standard error goes behind standard output, so the answer is both streams in that order.
  exchange->out.append(exchange->err);
  return std::move(exchange->out);
}

std::string format_dsrequest_reply(const JsonValue& value) {
  std::string reply(reply_header);
  reply.append(to_json(value));
  return reply;
}

std::optional<std::string> EmptyRequestAnswerCache::lookup(const Key& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry == entries_.end()) return std::nullopt;
  // An entry stored at t is served until just before t + 600 s; from exactly 600 s on it is
  // removed and the caller must call again.
  if (now - entry->second.stored_at >= lifespan) {
    entries_.erase(entry);
    return std::nullopt;
  }
  return entry->second.answer;
}

void EmptyRequestAnswerCache::store(Key key, std::string answer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A second store for the same key replaces the answer and restarts its age.
  entries_.insert_or_assign(std::move(key), Entry{std::move(answer), now});
}

EmptyRequestAnswerCache& empty_request_answer_cache() {
  // Constructed on the first call; C++ makes that first construction thread-safe.
  static EmptyRequestAnswerCache cache;
  return cache;
}

std::optional<std::string> empty_request_answer(const std::filesystem::path& data_path,
                                                Deadline deadline) {
  const JsonValue empty_request = JsonValue::object();
  // A stalled file share must not hold the pass past its deadline: read the time on the pool.
  auto last_write_task = platform::spawn_blocking([data_path] {
    std::error_code error;
    const auto program = platform::resolve_path(dsrequest_exe_path(data_path));
    const auto time = std::filesystem::last_write_time(program, error);
    // An unreadable time becomes an empty inner optional, so the caller can tell it apart from a
    // passed deadline.
    return error ? std::optional<std::filesystem::file_time_type>() : std::optional(time);
  });
  // The outer optional is empty when the deadline came first, the inner one when the time could
  // not be read.
  const auto last_write = last_write_task.wait_until(deadline);
  if (!last_write) return std::nullopt;
  if (!*last_write) return call_dsrequest(data_path, empty_request, deadline);

  // Replacing dsrequest.exe changes its last-write time and so the key, which forces a fresh call.
  EmptyRequestAnswerCache::Key key{**last_write, data_path};
  auto& cache = empty_request_answer_cache();
  if (auto answer = cache.lookup(key)) return answer;
  auto answer = call_dsrequest(data_path, empty_request, deadline);
  // Only answers are stored, never a passed deadline; an {"error": ...} text from a failed call is
  // an answer too and is stored like any other.
  if (answer) cache.store(std::move(key), *answer);
  return answer;
}

namespace {

// Runs job on the blocking pool and waits for it until the deadline; nothing when the deadline
// passed first, and then the job is not even started when it had passed already (it would send a
// request or start a child nobody waits for). job owns everything it uses.
template <class Job>
auto blocking_until(const PassDeadline& deadline, Job job)
    -> std::optional<std::invoke_result_t<Job&>> {
  if (deadline.passed()) return std::nullopt;
  return platform::spawn_blocking(std::move(job)).wait_until(deadline.at());
}

// One cloud request of the pass, sent through the process's client; a transfer still running at the
// deadline is cut off there, and nothing is sent once it has passed.
std::optional<platform::Result<platform::HttpResponse>> send_until(platform::HttpRequest request,
                                                                   const PassDeadline& deadline) {
  // The request is moved into the job, which owns it, and the same deadline also bounds the
  // transfer itself.
  return blocking_until(deadline, [request = std::move(request), at = deadline.at()] {
    return http_client().send(request, at);
  });
}

// The failure text of a cloud request's outcome; nothing for a status from 200 to 299.
std::optional<std::string> call_failure(std::string_view path,
                                        const platform::Result<platform::HttpResponse>& outcome) {
  // A transport failure and a status outside 200 to 299 give different texts; the caller only logs
  // either one.
  if (!outcome) return fmt::format("failed to call '{}': {}", path, outcome.error());
  if (!outcome->is_success()) {
    return fmt::format("failed to call '{}', got status {}", path,
                       platform::status_text(outcome->status));
  }
  return std::nullopt;
}

// Both conversions copy or view bytes as they are, with no check of the encoding.
std::string_view as_text(const protobuf_codec::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

protobuf_codec::Bytes as_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// config is a reference that is valid only while sync_bookings_internal runs; the patient-search
// job copies it because it may outlive the pass.
struct PassInput {
  const RunConfig& config;
  std::filesystem::path data_path;
  bool orvane_patient_search;
  bool orvane_patient_write;
  PassDeadline deadline;
};

// The reply to one polled request; nothing when the deadline passed first.
std::optional<std::string> answer_request(const PassInput& pass,
                                          const api_model::protocol::DsRequest& request) {
  // A payload that is not JSON never reaches dsrequest.exe or the writer; its error text becomes
  // the reply.
  auto value = parse_json(as_text(request.payload));
  if (!value) {
    OL_ERROR(log_target, "failed to decode json for ds request {}: {}", request.request_id,
             value.error());
    return to_json(
        JsonValue::object({{"error", "failed to decode json for ds request: " + value.error()}}));
  }
  // The writer replaces the relay entirely. Its deadline carries the request id so that a stop can
  // report which request is in progress.
  if (pass.orvane_patient_write) {
    return handle_ds_request(WriterContext::of_process(), pass.config.zi_zir_data_path, *value,
                             pass.deadline.for_request(request.request_id));
  }
  if (pass.orvane_patient_search) {
    // The search reads the patient tables, which may hang on a stalled share: on the pool.
    auto enriched =
        blocking_until(pass.deadline, [value = std::move(*value), config = pass.config]() mutable {
          return enrich_for_patient_search(std::move(value), config);
        });
    if (!enriched) return std::nullopt;
    // The enriched request replaces the parsed one and is what dsrequest.exe receives.
    value = std::move(*enriched);
  }
  if (pass.deadline.passed()) return std::nullopt;  // start no child that nobody waits for
  auto answer = call_dsrequest(pass.data_path, *value, pass.deadline.at());
  // The answer is raw bytes, so it is logged through a lossy UTF-8 conversion.
  if (answer && pass.orvane_patient_search) {
    OL_DEBUG(log_target, "enrich_payload_with_patient_search: dsrequest.exe response: {}",
             platform::utf8_lossy(*answer));
  }
  return answer;
}

}  // namespace

BookingPassEnd sync_bookings_internal(const RunConfig& config, bool orvane_patient_search,
                                      bool orvane_patient_write, const PassDeadline& deadline) {
  const PassInput pass{config, platform::path_from_utf8(config.zi_zir_data_path),
                       orvane_patient_search, orvane_patient_write, deadline};
  // The repair comes before anything else and only when the writer is in use.
  if (orvane_patient_write) repair_interrupted_commits(pass.data_path, deadline);
  auto empty_answer = empty_request_answer(pass.data_path, deadline.at());
  // Empty only at the deadline: a failed call still gives its {"error": ...} text, and that text
  // becomes the poll body.
  if (!empty_answer) return BookingPassEnd::DeadlinePassed;

  const Url base = service_base_url(config);
  auto polled = send_until({platform::HttpMethod::Post, endpoint_url(base, poll_path),
                            cloud_headers(config.auth_token.session_key), as_bytes(*empty_answer)},
                           deadline);
  // The outer optional is the deadline; the inner result is the HTTP outcome.
  if (!polled) return BookingPassEnd::DeadlinePassed;
  if (auto failure = call_failure(poll_path, *polled)) {
    OL_ERROR(log_target, "{}", *failure);
    return BookingPassEnd::Finished;
  }
  // A successful status can still come with a body that failed to arrive; it ends the pass like a
  // failed call.
  if ((*polled)->body_error) {
    OL_ERROR(log_target, "failed to get body from'{}': {}", poll_path, *(*polled)->body_error);
    return BookingPassEnd::Finished;
  }
  auto batch = api_model::protocol::decode_ds_request_batch((*polled)->body);
  if (!batch) {
    OL_ERROR(log_target, "failed to decode ds request batch from '{}': {}", poll_path,
             batch.error().display());
    return BookingPassEnd::Finished;
  }
  OL_WARN(log_target, "batch: {}", batch->requests.size());
  // An empty batch ends the pass without a PUT.
  if (batch->requests.empty()) return BookingPassEnd::Finished;

  api_model::protocol::DsRequestBatch replies;
  // Replies are built in batch order, each tagged with the id of its request.
  replies.requests.reserve(batch->requests.size());
  for (const auto& request : batch->requests) {
    auto reply = answer_request(pass, request);
    // A deadline during any request drops every reply built so far, and no PUT is sent.
    if (!reply) return BookingPassEnd::DeadlinePassed;
    auto& answered = replies.requests.emplace_back();
    answered.payload = as_bytes(*reply);
    answered.request_id = request.request_id;
  }

  auto put = send_until({platform::HttpMethod::Put, endpoint_url(base, put_path),
                         cloud_headers(config.auth_token.session_key),
                         api_model::protocol::encode_ds_request_batch(replies)},
                        deadline);
  if (!put) return BookingPassEnd::DeadlinePassed;
  // A failed PUT is only logged; the pass still counts as Finished.
  if (auto failure = call_failure(put_path, *put)) OL_ERROR(log_target, "{}", *failure);
  return BookingPassEnd::Finished;
}

}  // namespace kestrun
