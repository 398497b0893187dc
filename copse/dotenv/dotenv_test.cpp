#include "copse/dotenv/dotenv.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "copse/testing/temp_dir.hpp"

namespace copse::dotenv {
namespace {

struct LineCase {
  std::string line;
  std::optional<Entry> want;
};

TEST(ParseLine, Grammar) {
  const LineCase cases[] = {
      {"KEY=", Entry{"KEY", ""}},
      {"KEY", std::nullopt},
      {" =x", std::nullopt},
      {"MY KEY=x", std::nullopt},
      {"MY\tKEY=x", std::nullopt},
      {"KEY=a=b", Entry{"KEY", "a=b"}},
      {"  KEY  =  v  ", Entry{"KEY", "v"}},
      {"KEY=abc # note", Entry{"KEY", "abc"}},
      {"KEY=abc#note", Entry{"KEY", "abc#note"}},
      {"KEY=abc\t# note", Entry{"KEY", "abc\t# note"}},
      {"KEY= # note", Entry{"KEY", "# note"}},
      {R"(KEY="a\nb")", Entry{"KEY", "a\nb"}},
      {R"(KEY='a\nb')", Entry{"KEY", R"(a\nb)"}},
      {R"(KEY="t\tq\"r\rs\\x\q")", Entry{"KEY", "t\tq\"r\rs\\x\\q"}},
      {R"(KEY="\\n")", Entry{"KEY", R"(\n)"}},  // one pass: the escaped backslash, then a letter
      {R"(KEY="")", Entry{"KEY", ""}},
      {R"(KEY='')", Entry{"KEY", ""}},
      {R"(KEY="abc)", Entry{"KEY", R"("abc)"}},
      {R"(KEY=")", Entry{"KEY", R"(")"}},
      {R"(KEY="a" # note)", Entry{"KEY", "a"}},
      {R"(KEY="a"b"c")", Entry{"KEY", R"(a"b"c)"}},  // the last quote closes
      {"KEY='x y' # c", Entry{"KEY", "x y"}},
      {"export KEY=1", Entry{"KEY", "1"}},
      {"export   KEY=1", Entry{"KEY", "1"}},
      {"export\tKEY=1", std::nullopt},
      {"export=1", Entry{"export", "1"}},
      {"   # indented comment", std::nullopt},
      {"#KEY=1", std::nullopt},
      {"", std::nullopt},
      {"\xC2\xA0KEY=v\xE3\x80\x80", Entry{"KEY", "v"}},  // Unicode white space trims too
      {"1.dotted-key=x", Entry{"1.dotted-key", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseLine(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ArgPath, FindsTheSettingsFileInRawArguments) {
  using V = std::vector<std::string>;
  const std::pair<V, std::string> cases[] = {
      {{}, ".env"},
      {{"-env", "a"}, "a"},
      {{"--env", "-b"}, "-b"},
      {{"env", "c"}, "c"},
      {{"-env=d"}, "d"},
      {{"---env=e", "-env", "f"}, "e"},
      {{"-env="}, ""},
      {{"-token", "x", "-env"}, ".env"},
      {{"--", "x", "-env", "g"}, "g"},
      {{"-environment", "h"}, ".env"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(ArgPath(args, ".env"), want);
  }
}

class LoadTest : public copse::testing::TempDirTest {
 protected:
  void TearDown() override {
    for (const char* k : {"DT_A", "DT_B", "DT_C", "DT_SET", "DT_EMPTY", "DT_AFTER"}) ::unsetenv(k);
  }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  static std::string Env(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "<unset>";
  }
};

TEST_F(LoadTest, FillsOnlyUnsetVariablesFirstValueWins) {
  ::setenv("DT_SET", "from-env", 1);
  ::setenv("DT_EMPTY", "", 1);
  auto path = Write("a.env", "DT_A=one\r\nDT_A=two\r\nDT_SET=file\nDT_EMPTY=file\n\njunk line\nDT_B='b'");
  std::vector<std::string> paths{"", (dir_ / "missing").string(), path, Write("b.env", "DT_C=c")};
  auto r = Load(paths);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, path);
  EXPECT_EQ(Env("DT_A"), "one");
  EXPECT_EQ(Env("DT_SET"), "from-env");
  EXPECT_EQ(Env("DT_EMPTY"), "");
  EXPECT_EQ(Env("DT_B"), "b");
  EXPECT_EQ(Env("DT_C"), "<unset>");  // later paths are not looked at
}

TEST_F(LoadTest, MissingFileIsNoError) {
  std::vector<std::string> paths{(dir_ / "nope").string()};
  auto r = Load(paths);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(LoadTest, UnreadableOrOverlongFails) {
  std::vector<std::string> dir{dir_.string()};  // opens, but reading a folder fails
  EXPECT_FALSE(Load(dir));
  std::string big = "DT_A=1\nDT_B=" + std::string(2 * 1024 * 1024, 'x') + "\nDT_AFTER=1\n";
  std::vector<std::string> p{Write("big.env", big)};
  auto r = Load(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too long"), std::string::npos);
  EXPECT_EQ(Env("DT_A"), "1");
  EXPECT_EQ(Env("DT_AFTER"), "<unset>");
  // A line just under the limit is fine.
  std::vector<std::string> ok{Write("ok.env", "DT_C=" + std::string(1000 * 1024, 'y') + "\n")};
  ASSERT_TRUE(Load(ok));
  EXPECT_EQ(Env("DT_C").size(), 1000u * 1024);
}

}  // namespace
}  // namespace copse::dotenv
