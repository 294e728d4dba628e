// The event log: records of the service and its sync subprocess, reported under an event source.
// EventSink is the platform interface (the Windows event log there; syslog on Linux);
// EventLogLogger is the logger that maps facade records onto it. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace platform {

enum class EventType : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

struct EventId {
  EventType type;
  std::uint32_t id;
};

// Error 1/0xC0000001, Warn 2/0x80000002, Info 4/0x40000003, Debug 4/0x40000004, Trace 4/0x40000005.
EventId event_id_for(log::Level level);

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void report(EventId event, std::string_view message) = 0;
};

// Opens the event source of the given name. On Linux the events go to syslog under that name, each
// message prefixed by its event type and id, e.g. "[type=1 id=0xc0000001] text".
std::unique_ptr<EventSink> open_event_source(std::string_view source);

// Writes the message text only; the level chooses the event type and id.
class EventLogLogger final : public log::Logger {
 public:
  explicit EventLogLogger(std::unique_ptr<EventSink> sink) : sink_(std::move(sink)) {}
  void log(const log::Record& record) override;

 private:
  std::unique_ptr<EventSink> sink_;
};

}  // namespace platform
