// UTF-8 encoding of single code points, at each boundary of the byte count.
#include "platform/os/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The compiler's own UTF-8 form of a literal, as bytes.
std::string bytes_of(const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); }

// Cases come in pairs around each change of length: U+007F takes one byte and U+0080 two, U+07FF
// two and U+0800 three, U+FFFF three and U+10000 four.
TEST(Utf8, EncodesEachCodePointInTheShortestFormItsSizeAsks) {
  struct Case {
    const char* name;
    char32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {"the last one-byte point", U'\u007F', bytes_of(u8"\u007F")},
      {"the first two-byte point", U'\u0080', bytes_of(u8"\u0080")},
      {"a Cyrillic letter", U'Ж', bytes_of(u8"Ж")},
      {"the last two-byte point", U'\u07FF', bytes_of(u8"\u07FF")},
      {"the first three-byte point", U'\u0800', bytes_of(u8"\u0800")},
      {"the numero sign", U'№', bytes_of(u8"№")},
      {"the last three-byte point", U'\uFFFF', bytes_of(u8"\uFFFF")},
      {"the first four-byte point", U'\U00010000', bytes_of(u8"\U00010000")},
      {"the last code point", U'\U0010FFFF', bytes_of(u8"\U0010FFFF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty, so an encoder that replaced the string instead of appending to it would
    // fail.
    std::string out = "x";
    os::append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.expected);
  }
  // NUL stays out of the table because bytes_of stops at the first zero byte and would give an
  // empty expected string.
  std::string nul;
  os::append_utf8(nul, U'\0');
  EXPECT_EQ(nul, std::string(1, '\0'));
}

}  // namespace
