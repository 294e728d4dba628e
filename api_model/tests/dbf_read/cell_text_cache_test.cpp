#include "api_model/dbf_read/cell_text_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace api_model {
namespace {

using platform::InternedString;

// Far more distinct texts than the cache has slots, met in rounds, so that slots are shared and
// replaced: every answer must still be the shared entry of exactly that text, and nothing may stay
// in the process's table once the cache and its answers are gone.
TEST(CellTextCache, AnswersTheSharedEntryOfEachTextAndReleasesItsReferences) {
  std::vector<std::string> texts = {"x",         "Dr. M\xC3\xBCller",    "12345678",
                                    "123456789", std::string("a\0b", 3), std::string(254, 'z')};
  for (int i = 0; i < 20000; ++i) texts.push_back("ZI" + std::to_string(i));
  const auto before = InternedString::table_size();
  {
    CellTextCache cache;
    std::vector<InternedString> answers;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = round; i < texts.size(); i += 1 + round) {
        const InternedString direct(texts[i]);
        const InternedString cached = cache.intern(texts[i]);
        ASSERT_EQ(cached.view(), texts[i]);
        ASSERT_EQ(cached, direct);
        answers.push_back(cached);
      }
    }
  }
  EXPECT_EQ(InternedString::table_size(), before);
}

}  // namespace
}  // namespace api_model
