// The dictionary rules: the dictionary key, templates, the translation of one text, output paths.
#include "translation/translation_core.hpp"

#include "corvane/text.hpp"

namespace translation {

namespace text = corvane::text;

std::string normalized_phrase(std::string_view value) {
  const std::string key = text::trim(text::phrase_key(text::unify_line_endings(value)));
  std::string out;
  out.reserve(key.size());
  std::size_t start = 0;
  while (true) {
    auto end = key.find('\n', start);
    out += text::collapse_white_space(std::string_view(key).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace translation
