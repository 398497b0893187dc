#include "copse/base/text.hpp"

#include <gtest/gtest.h>

namespace copse {
namespace {

struct TrimCase {
  std::string_view in, ascii, unicode;
};

TEST(Text, TrimsAsciiOrUnicodeBlanks) {
  const TrimCase cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  a b \r\n", "a b", "a b"},
      {"\xC2\xA0key\xE3\x80\x80", "\xC2\xA0key\xE3\x80\x80", "key"},  // NBSP, ideographic space
      {"\xE2\x80\xAF x \xE2\x80\xA8", "\xE2\x80\xAF x \xE2\x80\xA8", "x"},
      {"\xC2", "\xC2", "\xC2"},  // a cut sequence is no blank
      {"\xE2\x80", "\xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "in=" << testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimSpace(c.in), c.ascii);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(Text, AsBytesViewsTheSameMemory) {
  const std::string_view s = "abc";
  auto b = AsBytes(s);
  EXPECT_EQ(b.size(), s.size());
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(s.data()));
}

}  // namespace
}  // namespace copse
