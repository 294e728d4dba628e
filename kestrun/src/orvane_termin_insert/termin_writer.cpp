#include "orvane_termin_insert/termin_writer.h"

namespace kestrun {
namespace {

class UnavailableTerminWriter final : public TerminWriter {
 public:
  platform::Result<SavedTermin> insert_termin_with_patient(
      const std::filesystem::path&, const DsRequestTerminSaveListEntry&) const override {
    return platform::fail(std::string(termin_writes_unavailable_text));
  }
  platform::Result<void> change_termin(const std::filesystem::path&,
                                       const DsRequestMoveInner&) const override {
    return platform::fail(std::string(termin_writes_unavailable_text));
  }
  platform::Result<void> cancel_termin(const std::filesystem::path&,
                                       const DsRequestTerminDeleteEntry&) const override {
    return platform::fail(std::string(termin_writes_unavailable_text));
  }
};

}  // namespace

const TerminWriter& process_termin_writer() {
  static const UnavailableTerminWriter writer;
  return writer;
}

}  // namespace kestrun
