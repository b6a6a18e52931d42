// Unicode text steps on UTF-8 strings: case folding, white space, lines, regular expressions.
#include "corvane/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <mutex>
#include <unordered_map>

namespace corvane::text {

namespace {

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Calls visit(code point, begin byte, end byte) for each code point.
template <typename Visit>
void each_code_point(std::string_view text, Visit&& visit) {
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t begin = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) c = 0xFFFD;
    visit(static_cast<char32_t>(c), static_cast<std::size_t>(begin), static_cast<std::size_t>(i));
  }
}

void append_code_point(std::string& out, char32_t c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

namespace {

std::string icu_fold_case(std::string_view text) {
  auto folded = to_icu(text);
  folded.foldCase();
  std::string out;
  folded.toUTF8String(out);
  return out;
}

}  // namespace

// Most texts are ASCII and basic Cyrillic (U+0400 to U+045F), whose full case
// folding maps one code point to one of the same byte length: A-Z to a-z,
// U+0410-U+042F to U+0430-U+044F, U+0400-U+040F to U+0450-U+045F. Those are
// folded on the bytes; a text with any other code point, or with a byte that
// is no valid sequence, goes through ICU whole.
std::string fold_case(std::string_view text) {
  std::string out(text);
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
      continue;
    }
    const auto next = i + 1 < n ? static_cast<unsigned char>(out[i + 1]) : 0u;
    if (next < 0x80 || next > 0xBF) return icu_fold_case(text);
    if (c == 0xD0) {
      if (next <= 0x8F) {  // U+0400-U+040F: D0 80-8F to D1 90-9F
        out[i] = '\xD1';
        out[i + 1] = static_cast<char>(next + 0x10);
      } else if (next <= 0x9F) {  // U+0410-U+041F: D0 90-9F to D0 B0-BF
        out[i + 1] = static_cast<char>(next + 0x20);
      } else if (next <= 0xAF) {  // U+0420-U+042F: D0 A0-AF to D1 80-8F
        out[i] = '\xD1';
        out[i + 1] = static_cast<char>(next - 0x20);
      }
    } else if (c != 0xD1 || next > 0x9F) {  // D1 80-9F (U+0440-U+045F) fold to themselves
      return icu_fold_case(text);
    }
    ++i;
  }
  return out;
}

// The start is found by decoding from the front. Every byte that is no trail
// byte starts a code point, so the last code point is found from the back;
// when it is well formed, reaches the end and is no white space, the text ends
// there. Otherwise the rest is decoded from the front.
std::string_view trim_view(std::string_view text) {
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0, begin = -1;
  while (i < n) {
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      begin = from;
      break;
    }
  }
  if (begin < 0) return {};
  int32_t last = n - 1;
  while (last > begin && n - last < U8_MAX_LENGTH && U8_IS_TRAIL(text[static_cast<std::size_t>(last)])) --last;
  if (!U8_IS_TRAIL(text[static_cast<std::size_t>(last)])) {
    int32_t j = last;
    UChar32 c;
    U8_NEXT(text.data(), j, n, c);
    if (j == n && c >= 0 && !is_white_space(static_cast<char32_t>(c)))
      return text.substr(static_cast<std::size_t>(begin));
  }
  int32_t end = i;
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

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

bool is_utf8(std::string_view text) {
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  if (c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F)) return true;
  if (c < 0x80) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_boundary(char32_t c) {
  return (c >= U'\n' && c <= U'\r') || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

const char* const WHITE_SPACE_CLASS_BODY =
    "\\t\\n\\x{0B}\\f\\r \\x{1C}-\\x{1F}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

std::string unify_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string phrase_key(std::string_view text) {
  std::string folded = fold_case(text);
  // After folding every "Ё" is "ё" (U+0451, bytes D1 91); "е" is D0 B5, of the
  // same length: replaced in place. A D1 byte never ends a sequence, so the
  // byte after a replaced pair starts the next one.
  for (std::size_t i = 0; i + 1 < folded.size(); ++i) {
    if (folded[i] == '\xD1' && folded[i + 1] == '\x91') {
      folded[i] = '\xD0';
      folded[i + 1] = '\xB5';
      ++i;
    }
  }
  return folded;
}

// A well-formed sequence is copied as it stands (its one encoding); an ASCII
// byte is taken without decoding; an ill-formed one becomes U+FFFD.
void append_collapsed_white_space(std::string& out, std::string_view text) {
  bool any = false, pending_blank = false;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t begin = i;
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    UChar32 c = byte;
    if (byte < 0x80)
      ++i;
    else
      U8_NEXT(text.data(), i, n, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
      pending_blank = any;
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    any = true;
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.data() + begin, static_cast<std::size_t>(i - begin));
  }
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_collapsed_white_space(out, text);
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines(1);
  bool after_cr = false;
  each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
    if (c == U'\n' && after_cr) {
      after_cr = false;
      return;
    }
    after_cr = c == U'\r';
    if (is_line_boundary(c)) {
      lines.emplace_back();
      return;
    }
    append_code_point(lines.back(), c);
  });
  return lines;
}

bool has_white_space(std::string_view text) {
  bool found = false;
  each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { found = found || is_white_space(c); });
  return found;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { out += c; });
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_code_point(out, c);
  return out;
}

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string from_qstring(const QString& text) { return text.toStdString(); }

namespace {

QRegularExpression compile_unicode_regex(std::string_view pattern, bool ignore_case) {
  std::string expanded;
  expanded.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        if (in_class) {
          expanded += WHITE_SPACE_CLASS_BODY;
        } else {
          expanded += '[';
          expanded += WHITE_SPACE_CLASS_BODY;
          expanded += ']';
        }
      } else {
        expanded += c;
        expanded += pattern[i + 1];
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      expanded += c;
      // A "]" (or "^]") right after the opening is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') expanded += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') expanded += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    expanded += c;
  }
  QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
  if (ignore_case) options |= QRegularExpression::CaseInsensitiveOption;
  QRegularExpression regex(to_qstring(expanded), options);
  regex.optimize();
  return regex;
}

// Heterogeneous lookup: a pattern is found by its view, without a string made for the lookup.
struct PatternHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Every pattern compiled once per process. A copy of a compiled expression
// shares its compiled form, which threads may match on at once; the count is
// bounded so that patterns made of outside text cannot grow it without end.
class PatternCache {
 public:
  QRegularExpression get(std::string_view pattern, bool ignore_case) {
    auto& compiled = compiled_[ignore_case ? 1 : 0];
    {
      const std::lock_guard lock(mutex_);
      if (const auto found = compiled.find(pattern); found != compiled.end()) return found->second;
    }
    QRegularExpression regex = compile_unicode_regex(pattern, ignore_case);
    const std::lock_guard lock(mutex_);
    if (compiled.size() < MAX_PATTERNS) compiled.emplace(std::string(pattern), regex);
    return regex;
  }

 private:
  static constexpr std::size_t MAX_PATTERNS = 1024;
  std::mutex mutex_;
  std::array<std::unordered_map<std::string, QRegularExpression, PatternHash, std::equal_to<>>, 2> compiled_;
};

}  // namespace

QRegularExpression unicode_regex(std::string_view pattern, bool ignore_case) {
  static PatternCache cache;
  return cache.get(pattern, ignore_case);
}

}  // namespace corvane::text
