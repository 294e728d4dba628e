/*
 * Maps each log level to an event type and id, and hands records to the logger's sink.
 */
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
  // Trace, and any level outside the cases above, gets the Information type with id 0x40000005.
  return {EventType::Information, 0x40000005u};
}

void EventLogLogger::log(const log::Record& record) {
  // Records at level Off never reach the sink.
  if (record.level == log::Level::Off) return;
  sink_->report(event_id_for(record.level), record.message);
}

}  // namespace platform
