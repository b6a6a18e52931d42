// The nesting bound of outside JSON text, counted on its bytes before any parse.
#include "corvane/json_nesting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Even levels open an array and odd ones an object with the key k, closed in reverse order so that
// the brackets match: nested(3) gives [{"k":[1]}]. With an empty inner text the core is the scalar
// 1, so the depth is exactly levels.
std::string nested(int levels, const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner.empty() ? "1" : inner;
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

TEST(JsonNesting, CountsArraysAndObjectsOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    int depth;
  };
  // In the escaped backslash case the string ends before the comma, so the outer bracket and the
  // two after it count, giving 3. The last case needs the exact depth far past the bound, so the
  // count may not stop there.
  const Case cases[] = {
      {"a scalar", "5", 0},
      {"flat", "[1,{\"a\":2},[]]", 2},
      {"brackets inside a string", "{\"a\":\"[[[[{{{{\"}", 1},
      {"an escaped quote keeps the string open", "[\"\\\"[[[\"]", 1},
      {"an escaped backslash closes it", "[\"\\\\\",[[1]]]", 3},
      {"the bound itself", nested(corvane::MAX_JSON_NESTING), corvane::MAX_JSON_NESTING},
      {"one past the bound", nested(corvane::MAX_JSON_NESTING + 1), corvane::MAX_JSON_NESTING + 1},
      {"100,000 levels", std::string(100000, '[') + std::string(100000, ']'), 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane::json_nesting_depth(c.text), c.depth);
    EXPECT_EQ(corvane::json_nesting_within_bound(c.text), c.depth <= corvane::MAX_JSON_NESTING);
  }
  EXPECT_EQ(corvane::json_nesting_reason(), "вложенность JSON глубже 64 уровней");
}

}  // namespace
