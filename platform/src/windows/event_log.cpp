// The event sink on Windows: the Application event log under the source name. The message table
// in the executable has each id as "%1", so the record shows the message text alone.
#include <windows.h>

#include "platform/event_log.h"
#include "windows/win_util.h"

namespace platform {
namespace {

class WindowsEventSink final : public EventSink {
 public:
  explicit WindowsEventSink(std::string_view source)
      : source_(RegisterEventSourceW(nullptr, win::wide(source).c_str())) {}
  ~WindowsEventSink() override {
    if (source_ != nullptr) DeregisterEventSource(source_);
  }

  void report(EventId event, std::string_view message) override {
    if (source_ == nullptr) return;
    const std::wstring text = win::wide(message);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source_, static_cast<WORD>(event.type), 0, event.id, nullptr, 1, 0, strings,
                 nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

std::unique_ptr<EventSink> open_event_source(std::string_view source) {
  return std::make_unique<WindowsEventSink>(source);
}

}  // namespace platform
