// The colour switch of a Windows console that shows escape sequences as text: the console's text
// attributes. Inside platform only (and its tests).
#pragma once

#include <windows.h>

#include "platform/console_logger.h"

namespace platform::log {

// Sets the foreground of `console` to the level's colour (normal intensity, the background kept);
// Level::Off puts back the attributes it found before the last colour.
ColourSwitch console_attribute_colours(HANDLE console);

}  // namespace platform::log
