// A process that runs the booking step as a sync run does and ends the way a run's process ends
// once its upload is done: abruptly, whatever the pass's threads are still doing.
//
//   booking_pass_child DATA_PATH CACHE_DIR LIMIT_MS EXIT_AT_MS
//
// The pass saves one appointment of a new patient into book 1 of DATA_PATH through the connector's
// own writer (lock attempts 250 ms apart for up to 10 s) and records it in the results database
// under CACHE_DIR; it touches CACHE_DIR/began when its save begins. The booking step runs with a
// limit of LIMIT_MS; the process ends with std::_Exit at EXIT_AT_MS after the step's start, or as
// soon as the step returns if that is later. Standard output: "LEVEL message" of every record of
// the pass's step (target kestrun::dsrequest), then "returned after N ms".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "orvane_termin_insert/dsrequest.h"
#include "orvane_termin_insert/termin_writer.h"
#include "platform/log.h"
#include "sync/sync_dbf_files.h"

namespace {

using namespace std::chrono_literals;

struct StepLog final : platform::log::Logger {
  void log(const platform::log::Record& record) override {
    if (record.target != kestrun::dsrequest_log_target) return;
    std::printf("%s %.*s\n", std::string(platform::log::level_name(record.level)).c_str(),
                static_cast<int>(record.message.size()), record.message.data());
    std::fflush(stdout);
  }
};

// The process's table writer, which announces when its save begins.
class AnnouncingWriter final : public kestrun::TerminWriter {
 public:
  AnnouncingWriter(kestrun::WriterEnvironment environment, std::filesystem::path marker)
      : writer_(std::move(environment)), marker_(std::move(marker)) {}
  std::optional<platform::Result<kestrun::SavedTermin>> insert_termin_with_patient(
      const std::filesystem::path& book_dir, const kestrun::DsRequestTerminSaveListEntry& entry,
      const kestrun::BeginWrites& begin_writes) const override {
    return writer_.insert_termin_with_patient(book_dir, entry, [&] {
      const bool began = begin_writes();
      if (began) std::ofstream(marker_).put('x');
      return began;
    });
  }
  platform::Result<void> change_termin(const std::filesystem::path& book_dir,
                                       const kestrun::DsRequestMoveInner& move) const override {
    return writer_.change_termin(book_dir, move);
  }
  platform::Result<void> cancel_termin(
      const std::filesystem::path& book_dir,
      const kestrun::DsRequestTerminDeleteEntry& entry) const override {
    return writer_.cancel_termin(book_dir, entry);
  }

 private:
  kestrun::TableTerminWriter writer_;
  std::filesystem::path marker_;
};

constexpr std::string_view save_request =
    R"({"interface":"orvane","version":"3.0","terminDeleteList":[],"terminCancelList":[],)"
    R"("terminChangeList":[],"requestList":[],"terminSaveList":[{"patient":{"name":"Neu",)"
    R"("vorname":"Nadine","mobil":"0171"},"termin":{"idExtern":)"
    R"("00000000-0000-0000-0000-0000000000aa","datum":"20250602","von":600,"tb":1,"zi":1,)"
    R"("kategorie":2,"bemerkung":""}}]})";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: booking_pass_child DATA_PATH CACHE_DIR LIMIT_MS EXIT_AT_MS\n", stderr);
    return 2;
  }
  const std::string data_path = argv[1];
  const std::filesystem::path cache_dir = argv[2];
  const auto limit = std::chrono::milliseconds(std::atoll(argv[3]));
  const auto exit_at = std::chrono::milliseconds(std::atoll(argv[4]));
  (void)platform::log::set_logger(std::make_unique<StepLog>());
  platform::log::set_max_level(platform::log::Level::Info);

  kestrun::WriterEnvironment environment;
  environment.lock_max_retries = 40;
  const AnnouncingWriter writer(environment, cache_dir / "began");
  kestrun::DsRequestMetadataCache metadata;
  const kestrun::WriterContext context{writer, metadata,
                                       kestrun::ResultsDirectories{cache_dir, cache_dir}};
  const auto payload = kestrun::parse_json(save_request);
  if (!payload) return 3;
  const kestrun::BookingPass pass = [&](const kestrun::RunConfig&, bool, bool,
                                        const kestrun::PassDeadline& deadline) {
    const auto reply =
        kestrun::handle_ds_request(context, data_path, *payload, deadline.for_request(42));
    return reply ? kestrun::BookingPassEnd::Finished : kestrun::BookingPassEnd::DeadlinePassed;
  };

  const auto start = std::chrono::steady_clock::now();
  kestrun::sync_bookings(kestrun::RunConfig{}, false, true, pass, limit);
  const auto returned = std::chrono::steady_clock::now() - start;
  std::printf("returned after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(returned).count()));
  std::fflush(stdout);
  std::this_thread::sleep_until(start + exit_at);
  std::_Exit(0);
}
