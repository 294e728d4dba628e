// The event sink on Linux: syslog under the source name.
#include <syslog.h>

#include <mutex>

#include "platform/event_log.h"

namespace platform {

namespace {

class SyslogSink final : public EventSink {
 public:
  explicit SyslogSink(std::string_view source) : ident_(source) {
    // openlog keeps the pointer: ident_ lives as long as the sink.
    openlog(ident_.c_str(), LOG_PID, LOG_USER);
  }
  ~SyslogSink() override { closelog(); }

  void report(EventId event, std::string_view message) override {
    const int priority = event.type == EventType::Error     ? LOG_ERR
                         : event.type == EventType::Warning ? LOG_WARNING
                                                            : LOG_INFO;
    std::lock_guard lock(mutex_);
    syslog(priority, "[type=%u id=0x%08x] %.*s", static_cast<unsigned>(event.type), event.id,
           static_cast<int>(message.size()), message.data());
  }

 private:
  std::string ident_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<EventSink> open_event_source(std::string_view source) {
  return std::make_unique<SyslogSink>(source);
}

}  // namespace platform
