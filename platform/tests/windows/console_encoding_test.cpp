// The console's code page while the process runs and after it.
#include "platform/console_encoding.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(WindowsConsoleEncoding, Utf8WhileInUseAndTheFormerCodePageAfterwards) {
  const UINT original = GetConsoleOutputCP();
  if (original == 0) GTEST_SKIP() << "no console attached";
  constexpr UINT kWesternEuropeanOem = 850;  // what a German console shows by default
  ASSERT_TRUE(SetConsoleOutputCP(kWesternEuropeanOem));

  use_utf8_console_output();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  restore_console_output();
  EXPECT_EQ(GetConsoleOutputCP(), kWesternEuropeanOem);
  restore_console_output();  // nothing left to put back
  EXPECT_EQ(GetConsoleOutputCP(), kWesternEuropeanOem);

  SetConsoleOutputCP(original);
}

}  // namespace
}  // namespace platform
