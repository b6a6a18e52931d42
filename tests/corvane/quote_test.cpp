/*
 * Checks the quoted form of texts, lists, maps and paths, which for these values is what Python's
 * repr gives.
 */
#include "corvane/quote.hpp"

#include <gtest/gtest.h>

using corvane::quoted;

TEST(Quoted, TextsInSingleQuotes) {
  EXPECT_EQ(quoted("abc"), "'abc'");
  EXPECT_EQ(quoted(std::string("Чертёж")), "'Чертёж'");
  EXPECT_EQ(quoted(std::string_view("")), "''");
  // A text with a single quote goes into double quotes unescaped; one with both kinds stays in
  // single quotes, and its single quote is escaped.
  EXPECT_EQ(quoted("it's"), "\"it's\"");
  EXPECT_EQ(quoted("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quoted("a\\b\nc\td\x01"), "'a\\\\b\\nc\\td\\x01'");
}

TEST(Quoted, ListsMapsAndPlainValues) {
  EXPECT_EQ(quoted(std::vector<std::string>{"a", "b"}), "['a', 'b']");
  EXPECT_EQ(quoted(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quoted(nlohmann::ordered_json{{"k", 1}, {"b", true}, {"n", nullptr}, {"l", {"x", 2.5}}}),
            "{'k': 1, 'b': True, 'n': None, 'l': ['x', 2.5]}");
  EXPECT_EQ(quoted(std::filesystem::path("/tmp/x")), "'/tmp/x'");
}
