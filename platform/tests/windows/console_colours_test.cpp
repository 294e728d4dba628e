// How the terminal logger's level tags reach a standard stream on Windows: escape sequences into a
// file or pipe and into a console with virtual-terminal processing (switched on by the logger),
// the console's text attributes where that processing cannot be had.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/console_logger.h"
#include "windows/console_colours.h"

namespace platform::log {
namespace {

// Standard output replaced for the test's time.
class StandardOutput {
 public:
  explicit StandardOutput(HANDLE replacement) : before_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, replacement);
  }
  ~StandardOutput() { SetStdHandle(STD_OUTPUT_HANDLE, before_); }

 private:
  HANDLE before_;
};

TEST(WindowsConsoleColours, APipeTakesTheEscapeSequences) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  {
    const StandardOutput pipe(write);
    EXPECT_FALSE(prepare_console_colours(StandardStream::output));
  }
  CloseHandle(read);
  CloseHandle(write);
}

// A console of the test's own: its screen buffer as standard output.
class ConsoleBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A process without a console gets one; one that has one already keeps it.
    AllocConsole();
    buffer_ =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer_ == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "no console screen buffer (error " << GetLastError() << ")";
    }
  }
  void TearDown() override {
    if (buffer_ != INVALID_HANDLE_VALUE) CloseHandle(buffer_);
  }
  WORD attributes() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(buffer_, &info));
    return info.wAttributes;
  }
  HANDLE buffer_ = INVALID_HANDLE_VALUE;
};

// The console's processing of escape sequences is switched on; where the console refuses, the
// answer is the attribute switch.
TEST_F(ConsoleBuffer, VirtualTerminalProcessingIsSwitchedOnOrAttributesServe) {
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(buffer_, &mode));
  ASSERT_TRUE(SetConsoleMode(buffer_, mode & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING}));
  const StandardOutput console(buffer_);
  const ColourSwitch colours = prepare_console_colours(StandardStream::output);
  ASSERT_TRUE(GetConsoleMode(buffer_, &mode));
  EXPECT_NE((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0, static_cast<bool>(colours));
}

// The tag's colour through the console's text attributes: the level's foreground over the
// background the console has, and afterwards the attributes it had.
TEST_F(ConsoleBuffer, AttributesColourTheTagAndPutTheConsoleBack) {
  constexpr WORD grey_on_blue =
      FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | BACKGROUND_BLUE;
  ASSERT_TRUE(SetConsoleTextAttribute(buffer_, grey_on_blue));
  const ColourSwitch colours = console_attribute_colours(buffer_);
  struct Case {
    Level level;
    WORD foreground;
  };
  for (const Case& c :
       {Case{Level::Error, FOREGROUND_RED}, Case{Level::Warn, FOREGROUND_RED | FOREGROUND_GREEN},
        Case{Level::Info, FOREGROUND_BLUE}, Case{Level::Debug, FOREGROUND_GREEN | FOREGROUND_BLUE},
        Case{Level::Trace, FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE}}) {
    colours(c.level);
    EXPECT_EQ(attributes(), c.foreground | BACKGROUND_BLUE) << level_name(c.level);
    colours(Level::Off);
    EXPECT_EQ(attributes(), grey_on_blue) << level_name(c.level);
  }
}

}  // namespace
}  // namespace platform::log
