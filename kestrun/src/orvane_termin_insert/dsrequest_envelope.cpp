/*
 * Obtains the metadata of the reply envelope by running the dsrequest program with an encoded
 * empty request and parsing the JSON of its answer. DsRequestMetadataCache keeps one result, real
 * or fallback, for its lifespan, and serialises callers behind a timed mutex.
 * call_dsrequest_envelope wraps that metadata into an envelope with empty lists for the request
 * path to fill. A failed query yields failed_query_metadata instead of an error; only a passed
 * deadline gives nothing.
 */
#include "orvane_termin_insert/dsrequest_envelope.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "orvane_termin_insert/log_targets.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace kestrun {
namespace {

constexpr std::string_view empty_request = "{}";

// "Some(n)" or "None", as the failure texts of dsrequest.exe show codes.
std::string code_text(std::optional<int> code) {
  // Example: 3 gives "Some(3)", and no code gives "None".
  return code ? fmt::format("Some({})", *code) : "None";
}

// The number N of a system error text "<text> (os error N)".
std::optional<int> os_error_code(std::string_view text) {
  constexpr std::string_view marker = "(os error ";
  // rfind takes the last marker in the text. Example: "Access denied (os error 5)" gives 5.
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  int code = 0;
  const auto* first = text.data() + at + marker.size();
  const auto* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, code);
  // Digits that are not directly followed by ')', or that run to the end of the text, give no
  // code.
  if (error != std::errc() || end == last || *end != ')') return std::nullopt;
  return code;
}

// The member's text when the answer is an object holding a string there, else the fallback.
std::string member_text(const JsonValue& answer, const char* name, const std::string& fallback) {
  if (!answer.is_object()) return fallback;
  const auto member = answer.find(name);
  if (member == answer.end() || !member->is_string()) return fallback;
  return member->get<std::string>();
}

JsonValue envelope(const DsRequestMetadata& metadata) {
  // "ergebnisListe" and "paramList" start empty, "interface" and "version" are fixed, and the rest
  // comes from the metadata.
  return JsonValue::object({{"ergebnisListe", JsonValue::array()},
                            {"paramList", JsonValue::object()},
                            {"interface", "orvane"},
                            {"version", "3.0"},
                            {"revision", metadata.revision},
                            {"anwnr", metadata.anwnr},
                            {"freigeschaltet", metadata.freigeschaltet},
                            {"probeablauf", metadata.probeablauf},
                            {"dswinver", metadata.dswinver}});
}

}  // namespace

platform::Result<DsRequestMetadata> metadata_from_answer(std::string_view answer) {
  // The answer may start with header lines; the document starts at the first "{".
  const std::string text = platform::utf8_lossy(answer);
  // Without any '{' the whole text goes to the parser.
  const auto start = text.find('{');
  auto document = parse_json(std::string_view(text).substr(start == std::string::npos ? 0 : start));
  if (!document) return platform::fail("Failed to parse JSON response: " + document.error());
  // Each member that is missing or is not a string takes its value from missing_member_metadata on
  // its own; the others keep the answer's values.
  const auto& missing = missing_member_metadata;
  return DsRequestMetadata{member_text(*document, "revision", missing.revision),
                           member_text(*document, "anwnr", missing.anwnr),
                           member_text(*document, "freigeschaltet", missing.freigeschaltet),
                           member_text(*document, "probeablauf", missing.probeablauf),
                           member_text(*document, "dswinver", missing.dswinver)};
}

std::optional<platform::Result<DsRequestMetadata>> query_dsrequest_metadata(
    const std::filesystem::path& data_path, Deadline deadline) {
  const std::string program_text = dsrequest_exe_path(data_path);
  const auto program = platform::resolve_path(program_text);
  // The program's existence is checked before the input is encoded or a process is spawned.
  if (!platform::file_status(program)) {
    return platform::fail("dsrequest.exe nicht gefunden: " + program_text);
  }
  OL_DEBUG(writer_log_target, "Abfrage dsrequest.exe Metadaten von: {}", program_text);
  auto input = encode_dsrequest_input(empty_request);
  if (!input) {
    return platform::fail("Payload encryption failed: AES CBC encryption failed: " + input.error());
  }
  // The one argument is the byte length of the encoded input.
  const std::array<std::string, 1> args = {std::to_string(input->size())};
  auto child = platform::ChildProcess::spawn(program, args);
  if (!child) {
    OL_ERROR(writer_log_target, "Fehler beim Starten von dsrequest.exe '{}': {} (os error: {})",
             program_text, child.error(), code_text(os_error_code(child.error())));
    return platform::fail("Failed to spawn dsrequest.exe: " + child.error());
  }
  // Its input stays open while it answers, and its exit is awaited once its output has ended.
  auto exchange = child->exchange(*input, deadline, platform::AtDeadline::let_go,
                                  platform::InputEnd::after_output);
  // An error of the exchange itself is reported as a failed write to stdin.
  if (!exchange) return platform::fail("Failed to write to stdin: " + exchange.error());
  // A passed deadline gives nothing rather than an error, so the cache stores nothing for it.
  if (exchange->deadline_passed) return std::nullopt;
  if (exchange->out_read_error) {
    return platform::fail("Failed to read stdout: " + *exchange->out_read_error);
  }
  if (exchange->wait_error) {
    return platform::fail("Failed to wait for process: " + *exchange->wait_error);
  }
  if (exchange->exit_code != 0) {
    // An exit with no code is shown as "None".
    return platform::fail("dsrequest.exe exited with code: " + code_text(exchange->exit_code));
  }
  auto metadata = metadata_from_answer(exchange->out);
  if (metadata) {
    OL_INFO(writer_log_target,
            "dsrequest.exe Metadaten erfolgreich abgerufen: revision={}, anwnr={}, "
            "freigeschaltet={}, dswinver={}",
            metadata->revision, metadata->anwnr, metadata->freigeschaltet, metadata->dswinver);
  }
  return metadata;
}

std::optional<DsRequestMetadata> DsRequestMetadataCache::metadata(
    const std::filesystem::path& data_path, Deadline deadline) {
  // The lock starts untaken. Deadline::max waits without limit; any other deadline waits only
  // until then, so time spent queuing behind another caller's query counts against it.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (deadline == Deadline::max()) {
    lock.lock();
  } else if (!lock.try_lock_until(deadline)) {
    return std::nullopt;
  }
  const auto now = now_();
  // A clock that went back counts as no time elapsed.
  if (entry_ && now - entry_->fetched_at <= lifespan) {
    OL_DEBUG(writer_log_target, "Verwende gecachte dsrequest.exe Metadaten");
    return entry_->metadata;
  }
  OL_DEBUG(writer_log_target, "Cache abgelaufen, frage dsrequest.exe Metadaten neu ab");
  // The query runs under the lock, so concurrent callers wait for it instead of starting the
  // program again.
  auto queried = query_dsrequest_metadata(data_path, deadline);
  if (!queried) return std::nullopt;
  if (!*queried) {
    OL_WARN(writer_log_target,
            "Fehler beim Abfragen der dsrequest.exe Metadaten: {}. Verwende Fallback-Werte.",
            queried->error());
  }
  // A failed query caches the fallback values, so the program is not run again until the lifespan
  // has passed. fetched_at is read after the query, so the lifespan counts from its end.
  entry_ = Entry{*queried ? **queried : failed_query_metadata, now_()};
  return entry_->metadata;
}

DsRequestMetadataCache& dsrequest_metadata_cache() {
  // A function-local static: built on first use, and that initialisation is thread-safe in C++11
  // and later.
  static DsRequestMetadataCache cache;
  return cache;
}

std::optional<JsonValue> call_dsrequest_envelope(const std::filesystem::path& data_path,
                                                 DsRequestMetadataCache& cache, Deadline deadline) {
  auto metadata = cache.metadata(data_path, deadline);
  // Empty only when the cache gave up at the deadline; a failed query still yields fallback
  // metadata.
  if (!metadata) return std::nullopt;
  return envelope(*metadata);
}

}  // namespace kestrun
