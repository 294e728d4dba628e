// The encoding in which the console shows what the process writes. All text the connector writes to
// its standard output and error (progress, messages, log lines) is UTF-8; a Windows console shows
// bytes in its own code page (an OEM one such as 850 by default), so "Müller" or "✓" would come out
// garbled there. Linux terminals take the bytes as they are: both calls do nothing there.
// The console's code page belongs to the console window, not to the process, and outlives it: the
// process sets it once at its start (main thread) and puts the old one back as it ends.
#pragma once

namespace platform {

// Makes the console show the process's output as UTF-8. Does nothing without a console (a service,
// output into a file or pipe).
void use_utf8_console_output();

// Puts back the code page use_utf8_console_output replaced, if it replaced one. Any thread; called
// again, it does nothing.
void restore_console_output();

// Makes standard output and error write each line feed as it is, console, file or pipe alike, so
// every line the process writes ends with a line feed alone on every system (scripts read the
// service check's report). The Windows C runtime would write it as CR LF. Once, at the start,
// before the first output.
void write_line_feeds_unchanged();

}  // namespace platform
