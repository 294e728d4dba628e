/*
 * Gives a log writer a per-level colour switch for a Windows console. prepare_console_colours
 * returns an empty switch when the stream is not a console or accepts virtual-terminal sequences.
 * Otherwise it returns a switch that changes the console's text attributes: given a level it sets
 * that colour, and given Off it restores the attributes saved by the last colour call.
 */
#include "windows/console_colours.h"

#include <memory>

namespace platform::log {
namespace {

constexpr WORD kForegroundMask =
    FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
constexpr WORD kDefaultAttributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

WORD foreground(Level level) {
  switch (level) {
    case Level::Error:
      return FOREGROUND_RED;
    case Level::Warn:
      return FOREGROUND_RED | FOREGROUND_GREEN;
    case Level::Info:
      return FOREGROUND_BLUE;
    case Level::Debug:
      return FOREGROUND_GREEN | FOREGROUND_BLUE;
    case Level::Trace:
    case Level::Off:
      break;
  }
  // Trace, Off and any other value get red, green and blue together, the same bits as
  // kDefaultAttributes.
  return FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
}

}  // namespace

ColourSwitch console_attribute_colours(HANDLE console) {
  // Written and read under the logger's lock only.
  auto before = std::make_shared<WORD>(kDefaultAttributes);
  // All copies of the lambda share one saved value through the shared_ptr.
  return [console, before](Level level) {
    if (level == Level::Off) {
      SetConsoleTextAttribute(console, *before);
      return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    *before = GetConsoleScreenBufferInfo(console, &info) ? info.wAttributes : kDefaultAttributes;
    // Only the foreground bits are replaced, so the background colour stays.
    SetConsoleTextAttribute(console,
                            static_cast<WORD>((*before & ~kForegroundMask) | foreground(level)));
  };
}

ColourSwitch prepare_console_colours(StandardStream stream) {
  const HANDLE handle =
      GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // No console (a file, a pipe, no handle at all): the escape sequences go into it.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return {};
  }
  // If the mode was already on or could be switched on, escape sequences work and no attribute
  // switch is needed.
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
      SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return {};
  }
  return console_attribute_colours(handle);
}

}  // namespace platform::log
