#include "copse/base/json.hpp"

#include <gtest/gtest.h>

namespace copse::json {
namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
  static constexpr auto JsonFields() { return std::tuple{F("name", &Inner::Name), F("n", &Inner::N)}; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Rec {
  int64_t Version = 0;
  std::string Text;
  bool Flag = false;
  int Small = 0;
  std::vector<Inner> Items;
  std::optional<std::vector<std::string>> Always;  // written as null when absent
  std::optional<std::map<std::string, std::string>> States;
  std::string Maybe;        // omitted when empty
  std::vector<int> MaybeList;  // omitted when empty
  static constexpr auto JsonFields() {
    return std::tuple{F("version", &Rec::Version),          F("text", &Rec::Text),
                      F("flag", &Rec::Flag),                F("small", &Rec::Small),
                      F("items", &Rec::Items),              F("always", &Rec::Always),
                      F("states", &Rec::States),            F("maybe", &Rec::Maybe, OmitEmpty),
                      F("maybeList", &Rec::MaybeList, OmitEmpty)};
  }
};

TEST(JsonRead, LenientRules) {
  auto r = Decode<Rec>(
      R"({"VERSION": 7, "Text": "hi", "unknown": {"deep": [1,2]}, "flag": null, "items": [{"NAME":"a","n":2}, null],
          "states": {"x": "up", "y": null}} trailing garbage)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, 7);
  EXPECT_EQ(r->Text, "hi");
  EXPECT_FALSE(r->Flag);
  EXPECT_EQ(r->Items, (std::vector<Inner>{{"a", 2}, {}}));
  EXPECT_FALSE(r->Always.has_value());  // missing key: no list at all
  ASSERT_TRUE(r->States.has_value());
  EXPECT_EQ(*r->States, (std::map<std::string, std::string>{{"x", "up"}, {"y", ""}}));

  // Keys that differ only in case all reach the field; the later one is kept.
  auto exact = Decode<Rec>(R"({"version": 1, "Version": 2})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Version, 2);
  auto empty_list = Decode<Rec>(R"({"always": []})");
  ASSERT_TRUE(empty_list && empty_list->Always);
  EXPECT_TRUE(empty_list->Always->empty());
}

TEST(JsonRead, WrongTypesFailTheRecord) {
  const char* bad[] = {
      R"({"version": "7"})",     R"({"version": 1.5})",         R"({"version": 1e3})",
      R"({"version": 18446744073709551615})", R"({"small": 4294967296})", R"({"small": -2147483649})",
      R"({"flag": 1})",          R"({"text": 5})",              R"({"items": {}})",
      R"({"items": [{"n": "x"}]})", R"({"states": {"a": 1}})",  R"({"always": "x"})",
      R"([])",                   R"("text")",                   R"(null)",
      "",                        R"({"version": 1)",            "garbage",
  };
  for (const char* text : bad) {
    auto r = Decode<Rec>(text);
    EXPECT_FALSE(r) << text;
  }
  auto ok = Decode<Rec>(R"({"version": -9223372036854775808, "small": -2147483648})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Version, std::numeric_limits<int64_t>::min());
  auto msg = Decode<Rec>(R"({"version": "7"})");
  EXPECT_EQ(msg.error().message(), "json: cannot read string into field \"version\" of type integer");
}

TEST(JsonRead, EndOfInputModes) {
  EXPECT_TRUE(Decode<Rec>("{\"version\":1} {\"x\"", End::FirstValue));
  EXPECT_TRUE(Decode<Rec>(" {\"version\":1} \r\n\t", End::OnlyWhitespace));
  EXPECT_FALSE(Decode<Rec>("{\"version\":1} x", End::OnlyWhitespace));
  EXPECT_FALSE(Decode<Rec>("{\"version\":1}{}", End::OnlyWhitespace));
}

// A number beyond a double's range is valid JSON; under a key that no field
// reads it is ignored like any other value, and it still fails a read field.
TEST(JsonRead, HugeNumbersUnderUnknownKeys) {
  const std::string digits(400, '9');
  const std::vector<std::string> texts = {R"({"x": 1e400, "version": 3})",
                                         R"({"x": [-1E+999, {"y": 2e309}], "version": 3})",
                                         "{\"x\": " + digits + ", \"version\": 3}"};
  for (const auto& text : texts) {
    auto r = Decode<Rec>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(r->Version, 3);
  }
  // Texts that only look like numbers are left as they are.
  auto kept = Decode<Rec>(R"({"x": 1e400, "text": "1e400 \" 9e999", "version": 3})");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Text, "1e400 \" 9e999");
  EXPECT_FALSE(Decode<Rec>(R"({"version": 1e400})"));
  EXPECT_FALSE(Decode<Rec>(R"({"small": -1e400})"));
  EXPECT_FALSE(Decode<Rec>(R"({"x": 1e400, "version": )"));
}

// A deeply nested value once overflowed the stack when the parsed tree was
// copied; the parse now stops at kMaxDepth, for arrays and objects alike.
TEST(JsonRead, NestingIsBounded) {
  // {"x": value nested to depth levels in all, "version":1}
  auto arrays = [](std::size_t depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"version\":1}";
  };
  auto objects = [](std::size_t depth) {
    std::string s = "{\"x\":";
    for (std::size_t i = 1; i < depth; i++) s += "{\"a\":";
    return s + "1" + std::string(depth - 1, '}') + ",\"version\":1}";
  };
  for (auto nested : {+arrays, +objects}) {
    EXPECT_TRUE(Decode<Rec>(nested(kMaxDepth)));
    EXPECT_FALSE(Decode<Rec>(nested(kMaxDepth + 1)));
    auto r = Decode<Rec>(nested(100000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: nesting deeper than 512 levels");
  }
}

// A malformed text may hold a secret: the error names where the text went
// wrong and what was expected there, never the text itself.
TEST(JsonRead, ParseErrorsNameTheOffsetNotTheInput) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"password":"Zq9SECRETpw"x})",
       "json: parse error at offset 25: syntax error while parsing object - invalid literal; expected '}'"},
      {R"({"password":"Zq9SECRETpw)", "json: parse error at offset 24: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"password\":\"Zq9SECRET\tpw\"}",
       "json: parse error at offset 22: syntax error while parsing value - invalid string: control character U+0009 (HT) "
       "must be escaped to \\u0009 or \\t"},
      {R"({"password":Zq9SECRETpw})", "json: parse error at offset 12: syntax error while parsing value - invalid literal"},
      {R"({"version":1e400x9SECRET})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Decode<Rec>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JsonRead, InvalidUTF8InTextBecomesReplacement) {
  auto r = Decode<Rec>("{\"text\": \"a\xff" "b\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "a\xEF\xBF\xBD" "b");
}

TEST(JsonWrite, TableOrderOmitMarksAndNulls) {
  Rec r;
  EXPECT_EQ(Encode(r), R"({"version":0,"text":"","flag":false,"small":0,"items":[],"always":null,"states":null})");
  r.Version = 3;
  r.Always.emplace();
  r.States.emplace();
  r.Maybe = "m";
  r.MaybeList = {1};
  r.Items = {{"z", 1}};
  EXPECT_EQ(Encode(r),
            R"({"version":3,"text":"","flag":false,"small":0,"items":[{"name":"z","n":1}],"always":[],"states":{},)"
            R"("maybe":"m","maybeList":[1]})");
  // Map keys come out sorted; a round trip keeps every value.
  r.States = {{{"b", "2"}, {"a", "1"}}};
  auto back = Decode<Rec>(Encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(Encode(*back), Encode(r));
  EXPECT_NE(Encode(r).find(R"("states":{"a":"1","b":"2"})"), std::string::npos);
}

TEST(JsonWrite, InvalidUTF8IsReplacedNeverThrown) {
  Rec r;
  r.Text = "ok\xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80 end\xe2\x82";
  std::string out;
  ASSERT_NO_THROW(out = Encode(r));
  auto back = Decode<Rec>(out, End::OnlyWhitespace);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text.find('\xff'), std::string::npos);
  EXPECT_EQ(back->Text.substr(0, 5), "ok\xEF\xBF\xBD");
  EXPECT_EQ(back->Text.substr(back->Text.size() - 3), "\xEF\xBF\xBD");
  EXPECT_EQ(ValidUTF8("h\xc3\xa9llo \xF0\x9F\x98\x80"), "h\xc3\xa9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(ValidUTF8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
}

}  // namespace
}  // namespace copse::json
