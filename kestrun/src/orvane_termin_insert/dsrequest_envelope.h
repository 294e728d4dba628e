// The reply envelope of the appointment-writer path: a JSON object in the shape of an answer of
// ZI-Zir's dsrequest.exe, carrying five of ZI-Zir's interface values and the connector's own result
// list. The five values come from dsrequest.exe's answer to the empty request and are kept for 30
// minutes per process, so that a series of booking requests does not start the program for every
// reply. Called on the booking-request pass's thread; the cache may be shared by any threads.
//
// The envelope's members, written in byte order of their names like every JSON object of the
// connector: "anwnr", "dswinver", "ergebnisListe" (an empty array the caller replaces),
// "freigeschaltet", "interface" ("orvane"), "paramList" (an empty object), "probeablauf",
// "revision", "version" ("3.0").
//
// The metadata query starts dsrequest.exe with the empty request, encrypted as every dsrequest.exe
// call is (booking/dsrequest.h), reads its standard output and standard error to their ends and
// waits for its exit; a non-zero exit fails it even after a valid answer. The answer is decoded as
// UTF-8 (invalid bytes become U+FFFD) and one JSON document is read from its first "{" to the end.
// A query abandoned at the pass's deadline releases the mutex and leaves its child to end by
// itself, as every dsrequest.exe call does: its output is read for as long as the query waits, so
// the child cannot stall on a full pipe meanwhile, and it is reaped in the background when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "booking/dsrequest.h"
#include "booking/json_value.h"
#include "platform/result.h"

namespace kestrun {

// The five interface values copied from dsrequest.exe's answer into the envelope.
struct DsRequestMetadata {
  std::string revision;
  std::string anwnr;
  std::string freigeschaltet;
  std::string probeablauf;
  std::string dswinver;
  bool operator==(const DsRequestMetadata&) const = default;
};

// The values used when the answer lacks a member or holds no string there.
inline const DsRequestMetadata missing_member_metadata{"00000", "00000", "", "", "Replacement"};
// The values used when the query failed.
inline const DsRequestMetadata failed_query_metadata{"00000", "00000", "", "", ""};

// The metadata in the answer text of dsrequest.exe, or "Failed to parse JSON response: {}".
platform::Result<DsRequestMetadata> metadata_from_answer(std::string_view answer);

// Starts dsrequest.exe once with the empty request and reads the metadata from its answer; logs
// (target kestrun::orvane_termin_insert::dsrequest) as it goes. Nothing when the deadline passed
// first; the child then runs on by itself.
std::optional<platform::Result<DsRequestMetadata>> query_dsrequest_metadata(
    const std::filesystem::path& data_path, Deadline deadline);

// The process's one cache cell of metadata: filled on first use, replaced when its entry is more
// than 1800 s old. A failed query stores the fallback values like an answer, so that a failing
// dsrequest.exe is started at most once per 1800 s. One mutex serialises the freshness check, the
// query and the store: a caller arriving during a query waits and then finds the fresh entry.
class DsRequestMetadataCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds lifespan{1800};

  explicit DsRequestMetadataCache(Clock now = std::chrono::system_clock::now)
      : now_(std::move(now)) {}

  // Fresh metadata; nothing when the deadline passed while waiting for the mutex or the query.
  std::optional<DsRequestMetadata> metadata(const std::filesystem::path& data_path,
                                            Deadline deadline);

 private:
  struct Entry {
    DsRequestMetadata metadata;
    std::chrono::system_clock::time_point fetched_at;
  };
  Clock now_;
  std::timed_mutex mutex_;
  std::optional<Entry> entry_;
};

// The cache shared by every pass of this process.
DsRequestMetadataCache& dsrequest_metadata_cache();

// The envelope for the data path; nothing when the deadline passed first.
std::optional<JsonValue> call_dsrequest_envelope(const std::filesystem::path& data_path,
                                                 DsRequestMetadataCache& cache, Deadline deadline);

}  // namespace kestrun
