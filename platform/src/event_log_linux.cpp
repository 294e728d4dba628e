/*
 * Maps log levels to event types and ids and forwards records to a sink, like the portable logger.
 * It also supplies a sink that writes each event to syslog. open_event_source opens the connection
 * under the given identity, and the sink closes it again when it is destroyed.
 */
#include <syslog.h>

#include <mutex>

#include "platform/event_log.h"

namespace platform {

EventId event_id_for(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return {EventType::Error, 0xC0000001u};
    case log::Level::Warn:
      return {EventType::Warning, 0x80000002u};
    case log::Level::Info:
      return {EventType::Information, 0x40000003u};
    case log::Level::Debug:
      return {EventType::Information, 0x40000004u};
    case log::Level::Trace:
    case log::Level::Off:
      break;
  }
  return {EventType::Information, 0x40000005u};
}

void EventLogLogger::log(const log::Record& record) {
  if (record.level == log::Level::Off) return;
  sink_->report(event_id_for(record.level), record.message);
}

namespace {

class SyslogSink final : public EventSink {
 public:
  // LOG_PID makes each entry carry the process id.
  explicit SyslogSink(std::string_view source) : ident_(source) {
    // openlog keeps the pointer: ident_ lives as long as the sink.
    openlog(ident_.c_str(), LOG_PID, LOG_USER);
  }
  ~SyslogSink() override { closelog(); }

  void report(EventId event, std::string_view message) override {
    // Error maps to LOG_ERR and Warning to LOG_WARNING; every other type is logged as LOG_INFO.
    const int priority = event.type == EventType::Error     ? LOG_ERR
                         : event.type == EventType::Warning ? LOG_WARNING
                                                            : LOG_INFO;
    // Serializes syslog calls from threads reporting through the same sink.
    std::lock_guard lock(mutex_);
    // The %.*s with an explicit size is needed because a string_view need not end in a NUL. For
    // example, a Warn record "disk low" is logged with id=0x80000002.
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
