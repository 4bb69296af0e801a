#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velkaro {
namespace {

using namespace std::string_view_literals;

TEST(DumpJSONTest, EscapesWhatCouldEndAScriptAndRepairsUTF8) {
  const struct {
    Json value;
    std::string_view want;
  } cases[] = {
      {Json("<b>&amp;</b>"), R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {Json{{"</script>", "a&b"}}, R"({"\u003c/script\u003e":"a\u0026b"})"},
      {Json("line\u2028para\u2029end"), R"("line\u2028para\u2029end")"},
      // Escaped backslashes and quotes before an escaped character stay intact.
      {Json("\\<\"&"), R"("\\\u003c\"\u0026")"},
      {Json("Ошибка: нет связи"), R"("Ошибка: нет связи")"},
      {Json("a\xff"
            "b\xc3"),
       "\"a\uFFFDb\uFFFD\""},
      {Json("tab\tnl\n\x01"), R"("tab\tnl\n\u0001")"},
      {Json::array({1, "x", nullptr, true}), R"([1,"x",null,true])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpJSON(c.value), c.want);
  }
}

TEST(DumpJSONTest, EscapedTextReadsBackAsTheOriginal) {
  Json value = {{"html", "<a href=\"x?a=1&b=2\">\u2028</a>"}, {"n", 13500}, {"list", {1, 2}}};
  // The escapes change only the text, not the value, so parsing either the compact or the indented
  // form gives back an equal Json.
  auto back = ParseJSON(DumpJSON(value));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
  auto pretty = ParseJSON(DumpJSON(value, 2));
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(*pretty, value);
}

TEST(DumpJSONTest, IndentAndNoTrailingLineFeed) {
  Json value = {{"a", 1}, {"b", {true}}};
  EXPECT_EQ(DumpJSON(value), R"({"a":1,"b":[true]})");
  // With indent 2 each nesting level adds two spaces and commas end lines, while the compact form
  // has no spaces at all.
  EXPECT_EQ(DumpJSON(value, 2), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
}

TEST(ParseJSONTest, AcceptsDocumentsRejectsGarbage) {
  for (std::string_view good : {"{}"sv, " {\"a\":[1,2.5,\"x\"]} \n"sv, "1"sv, "\"x\""sv, "null"sv,
                                "\"\\u003c\\ud83d\\ude00\""sv}) {
    EXPECT_TRUE(ParseJSON(good).has_value()) << good;
  }
  for (std::string_view bad : {
           ""sv,
           "   "sv,
           "{"sv,
           "{}x"sv,
           "{} {}"sv,
           "[1,]"sv,
           "{\"a\":1,}"sv,
           "nul"sv,
           "'a'"sv,
           "{a:1}"sv,
           "/*c*/1"sv,
           "\"\xff\""sv,
           "\"a\nb\""sv,
           "\"\\ud800\""sv,
           "01"sv,
           "{\"a\":1}}"sv,
           "\0"sv,
       }) {
    EXPECT_EQ(ParseJSON(bad), std::nullopt) << "\"" << bad << "\"";
  }
}

TEST(ParseJSONTest, DeepNestingNeitherCrashesNorOverflows) {
  const std::string open(100000, '[');
  // A hundred thousand unclosed brackets must give nullopt and the balanced form a parsed array,
  // neither crashing however deep the nesting goes.
  EXPECT_EQ(ParseJSON(open), std::nullopt);
  auto deep = ParseJSON(open + std::string(100000, ']'));
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(deep->is_array());
}

}  // namespace
}  // namespace velkaro
