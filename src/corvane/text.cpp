#include "corvane/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvane::text {

std::string fold_case(std::string_view text) {
  auto folded = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  folded.foldCase();
  std::string out;
  folded.toUTF8String(out);
  return out;
}

std::string trim(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0, end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t previous = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(previous))) break;
    end = previous;
  }
  std::string out;
  u.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    (void)c;
    ++count;
  }
  return count;
}

std::string take_code_points(std::string_view text, std::size_t count) {
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  for (std::size_t taken = 0; taken < count && i < n; ++taken) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    (void)c;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool is_utf8(std::string_view text) {
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace corvane::text
