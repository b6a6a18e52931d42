// White-space normalisation, invisible layout commands and sentence parts of KOMPAS texts.
#include "analysis/text_rules/text_cleaning.hpp"

#include <unicode/uchar.h>

#include "corvane/text.hpp"

namespace analysis {

namespace text = corvane::text;

std::string clean_kompas_text(std::string_view value, bool preserve_lines) {
  if (!preserve_lines) return text::collapse_white_space(value);
  std::string out;
  bool first = true;
  // The outer trim runs before the split, so blank lines at either end vanish while those in
  // between stay as empty lines: "  a \n\n b " becomes "a\n\nb".
  for (const auto& line : text::split_lines(text::trim(value))) {
    if (!first) out += '\n';
    first = false;
    out += text::trim(line);
  }
  return out;
}

std::string without_invisible_layout_commands(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t start = 0;
  while (true) {
    // The search resumes behind each command in the input and never rereads the output, so the
    // loop ends after one pass; the last append copies the tail.
    auto found = value.find(KOMPAS_INVISIBLE_LAYOUT_COMMAND, start);
    out.append(value.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
    if (found == std::string_view::npos) break;
    start = found + KOMPAS_INVISIBLE_LAYOUT_COMMAND.size();
  }
  return out;
}

std::vector<std::string> split_sentence_parts(std::string_view value) {
  const std::u32string chars = text::to_u32(value);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c != U'.' && c != U'!' && c != U'?') continue;
    // Both neighbours must exist and be digits, so "1.5" stays whole, while "5. " or a full stop
    // at the very end closes a part. Each other mark closes its own part: "a?!" gives "a?" and
    // "!".
    if (c == U'.' && i > 0 && i + 1 < chars.size() && u_isdigit(static_cast<UChar32>(chars[i - 1])) &&
        u_isdigit(static_cast<UChar32>(chars[i + 1])))
      continue;
    parts.push_back(text::from_u32(std::u32string_view(chars).substr(start, i + 1 - start)));
    start = i + 1;
  }
  if (start < chars.size()) {
    auto rest = std::u32string_view(chars).substr(start);
    for (char32_t c : rest) {
      if (!text::is_white_space(c)) {
        parts.push_back(text::from_u32(rest));
        break;
      }
    }
  }
  return parts;
}

}  // namespace analysis
