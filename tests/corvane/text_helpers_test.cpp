// The text helper's white space, lines, phrase keys and Unicode patterns.
#include <gtest/gtest.h>

#include "corvane/text.hpp"

namespace {

namespace text = corvane::text;

TEST(TextHelpers, OneWhiteSpacePredicateForRulesAndPatterns) {
  const char32_t spaces[] = {U' ', U'\t', U'\n',  U'\v',  U'\f',  U'\r',  0x1C,   0x1D,   0x1E,   0x1F,
                             0x85, 0xA0,  0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t others[] = {U'a', U'_', 0x200B, 0xFEFF, 0x0410, U'0', 0x180E};
  const auto blank = text::unicode_regex("^\\s$");
  const auto in_class = text::unicode_regex("^[\\s,]$");
  for (char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const QString q = text::to_qstring(text::from_u32(std::u32string(1, c)));
    EXPECT_TRUE(text::is_white_space(c));
    EXPECT_TRUE(blank.match(q).hasMatch());
    EXPECT_TRUE(in_class.match(q).hasMatch());
  }
  for (char32_t c : others) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(text::is_white_space(c));
    EXPECT_FALSE(blank.match(text::to_qstring(text::from_u32(std::u32string(1, c)))).hasMatch());
  }
  EXPECT_TRUE(in_class.match(",").hasMatch());
  // An escaped backslash before "s" stays a backslash and a letter.
  EXPECT_TRUE(text::unicode_regex("^\\\\s$").match("\\s").hasMatch());
}

TEST(TextHelpers, LinesLineEndingsAndKeys) {
  EXPECT_EQ(text::unify_line_endings("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  EXPECT_EQ(text::split_lines("a\r\nb\rc\x0b"
                              "d\u2029e\n"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", ""}));
  EXPECT_EQ(text::split_lines(""), (std::vector<std::string>{""}));
  EXPECT_EQ(text::phrase_key("ЁЛКА Ёж ёж"), "елка еж еж");
  EXPECT_EQ(text::collapse_white_space("\u00a0 a \t\n b\u3000"), "a b");
  EXPECT_EQ(text::trim("\x1c a b \u2028"), "a b");
}

TEST(TextHelpers, PatternsUseUnicodeDigitsAndCaseFolding) {
  EXPECT_TRUE(text::unicode_regex("^\\d+$").match(text::to_qstring("12\u0663")).hasMatch());
  EXPECT_TRUE(text::unicode_regex("^[А-ЯЁ]+$", true).match(text::to_qstring("ёж")).hasMatch());
  EXPECT_FALSE(text::unicode_regex("^[А-ЯЁ]+$").match(text::to_qstring("ёж")).hasMatch());
}

TEST(TextHelpers, InvalidUtf8NeverBreaksAStep) {
  const std::string bad = "\xd0 \xff\xfe\xd0\x90";
  EXPECT_EQ(text::from_u32(text::to_u32(bad)), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\x90");
  EXPECT_EQ(text::collapse_white_space(bad), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\x90");
  EXPECT_EQ(text::phrase_key(bad), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\xb0");
  EXPECT_EQ(text::split_lines(bad).size(), 1u);
  EXPECT_EQ(text::from_qstring(text::to_qstring(bad)), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\x90");
}

}  // namespace
