// The fixed kinds, cells, patterns and term lists of the text rules.
#include "analysis/text_rules/constants.hpp"

#include <algorithm>

#include "corvane/text.hpp"

namespace analysis {

namespace text = corvane::text;

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

const QRegularExpression& cyrillic_letter_regex() {
  static const QRegularExpression regex = text::unicode_regex(CYRILLIC_PHRASE);
  return regex;
}

const QRegularExpression& document_designation_regex() {
  static const QRegularExpression regex = text::unicode_regex(DOCUMENT_DESIGNATION, true);
  return regex;
}

const QRegularExpression& service_hypertext_regex() {
  static const QRegularExpression regex = text::unicode_regex(SERVICE_HYPERTEXT);
  return regex;
}

const QRegularExpression& word_to_translate_regex() {
  static const QRegularExpression regex = text::unicode_regex(WORD_TO_TRANSLATE);
  return regex;
}

const QRegularExpression& acronym_candidate_regex() {
  static const QRegularExpression regex =
      text::unicode_regex(text::from_qstring(QRegularExpression::anchoredPattern(text::to_qstring(ACRONYM_CANDIDATE))));
  return regex;
}

const QRegularExpression& dimension_words_regex() {
  static const QRegularExpression regex = text::unicode_regex(DIMENSION_WORDS);
  return regex;
}

bool is_stamp_kind(std::string_view kind) { return contains(STAMP_KINDS, kind); }
bool is_atomic_text_kind(std::string_view kind) { return contains(ATOMIC_TEXT_KINDS, kind); }

bool is_translatable_drawing_stamp_cell(std::int64_t cell_id) {
  return std::find(TRANSLATABLE_DRAWING_STAMP_CELLS.begin(), TRANSLATABLE_DRAWING_STAMP_CELLS.end(), cell_id) !=
         TRANSLATABLE_DRAWING_STAMP_CELLS.end();
}

bool is_sentence_punctuation(char32_t c) {
  return std::find(SENTENCE_PUNCTUATION.begin(), SENTENCE_PUNCTUATION.end(), c) != SENTENCE_PUNCTUATION.end();
}

bool is_sentence_closer(char32_t c) {
  return std::find(SENTENCE_CLOSERS.begin(), SENTENCE_CLOSERS.end(), c) != SENTENCE_CLOSERS.end();
}

// Read on the bytes: U+0401 and U+0410-U+043F are D0 81 and D0 90-BF, U+0440-U+044F
// and U+0451 are D1 80-8F and D1 91. D0 and D1 only ever lead a sequence, so
// such a pair is that letter in any text, valid UTF-8 or not.
bool has_cyrillic_letter(std::string_view value) {
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    const auto lead = static_cast<unsigned char>(value[i]);
    if (lead != 0xD0 && lead != 0xD1) continue;
    const auto next = static_cast<unsigned char>(value[i + 1]);
    if (lead == 0xD0 ? next == 0x81 || (next >= 0x90 && next <= 0xBF) : next <= 0x8F && next >= 0x80) return true;
    if (lead == 0xD1 && next == 0x91) return true;
  }
  return false;
}

}  // namespace analysis
