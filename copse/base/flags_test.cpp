#include "copse/base/flags.hpp"

#include <gtest/gtest.h>

namespace copse::flags {
namespace {

struct Fixture {
  FlagSet fs{"prog"};
  std::string* name = fs.String("name", "dflt", "a name");
  bool* on = fs.Bool("on", false, "switch");
  double* rate = fs.Float64("rate", 50, "a rate");
};

struct ParseCase {
  std::vector<std::string> args;
  std::string error;  // empty: success
  std::string name = {};
  bool on = false;
  double rate = 0;
  std::vector<std::string> rest = {};
};

TEST(FlagSet, ParsesConventionalSyntax) {
  const ParseCase cases[] = {
      {{}, "", "dflt", false, 50, {}},
      {{"-name", "x"}, "", "x", false, 50, {}},
      {{"--name=y"}, "", "y", false, 50, {}},
      {{"-name="}, "", "", false, 50, {}},
      {{"-name", "-on"}, "", "-on", false, 50, {}},  // a text flag takes the next argument whatever it is
      {{"-on"}, "", "dflt", true, 50, {}},
      {{"-on=false"}, "", "dflt", false, 50, {}},
      {{"--on=T", "-rate", "2.5"}, "", "dflt", true, 2.5, {}},
      // a boolean takes no separate value: "false" is the first non-flag
      {{"-on", "false", "-name", "x"}, "", "dflt", true, 50, {"false", "-name", "x"}},
      {{"a", "-on"}, "", "dflt", false, 50, {"a", "-on"}},
      {{"-on", "--", "-name", "x"}, "", "dflt", true, 50, {"-name", "x"}},
      {{"-", "-on"}, "", "dflt", false, 50, {"-", "-on"}},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"-rate", "abc"}, "invalid value \"abc\" for flag -rate: parse error"},
      {{"-rate", " 1"}, "invalid value \" 1\" for flag -rate: parse error"},
      {{"-rate"}, "flag needs an argument: -rate"},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    auto r = f.fs.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(FlagSet::IsHelp(r.error()));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.on, c.on);
    EXPECT_EQ(*f.rate, c.rate);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, HelpIsItsOwnOutcome) {
  for (std::string arg : {"-h", "-help", "--help"}) {
    Fixture f;
    auto r = f.fs.Parse(std::vector<std::string>{arg});
    ASSERT_FALSE(r);
    EXPECT_TRUE(FlagSet::IsHelp(r.error())) << arg;
  }
}

TEST(FlagSet, UsageListsFlagsInOrderWithDefaultsButHidesSecrets) {
  FlagSet fs("prog");
  fs.String("url", "http://x", "URL of it");
  fs.String("token", "s3cret-value", "the token");
  fs.String("empty", "", "no default");
  fs.Bool("off", false, "bool off");
  fs.Bool("onb", true, "bool on");
  fs.Float64("rate", 2.5, "a rate");
  fs.HideDefault("token");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -url string\n    \tURL of it (default \"http://x\")\n"
            "  -token string\n    \tthe token (default: set from environment)\n"
            "  -empty string\n    \tno default\n"
            "  -off\n    \tbool off\n"
            "  -onb\n    \tbool on (default true)\n"
            "  -rate float\n    \ta rate (default 2.5)\n");
  EXPECT_EQ(fs.Usage().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace copse::flags
