/*
 * Translates between QString and the platform's spelling hints, which work on UTF-32 text. A text
 * is converted to code points and handed to the hints object, and the ranges that come back are
 * mapped to QString positions through an offset table built from the same code points. The free
 * functions at the end share one process-wide checker, so they also share its cache.
 */
#include "app/spelling/spelling.hpp"

#include "corvane/log.hpp"
#include "platform/os/spell_checker.hpp"
#include "platform/os/spelling_hints.hpp"

namespace app {

namespace {

// The UTF-16 offset of each character position of `text`, and one past the end.
std::vector<qsizetype> utf16_offsets(const std::u32string& text) {
  // For a letter, a character outside the basic plane and another letter the table is 0, 1, 3, 4.
  // The closing entry lets a range that ends with the text find its end.
  std::vector<qsizetype> offsets;
  offsets.reserve(text.size() + 1);
  qsizetype units = 0;
  for (const char32_t c : text) {
    offsets.push_back(units);
    units += QChar::requiresSurrogates(c) ? 2 : 1;
  }
  offsets.push_back(units);
  return offsets;
}

// Both ends are clamped to the last entry, so a range past the text shrinks instead of reading
// outside the table. With offsets 0, 1, 3, 4, start 1 and length 1 give {1, 2}. The table must not
// be empty, which utf16_offsets ensures by its closing entry.
std::pair<qsizetype, qsizetype> utf16_range(const std::vector<qsizetype>& offsets, std::size_t start,
                                            std::size_t length) {
  const std::size_t last = offsets.size() - 1;
  const std::size_t first = std::min(start, last);
  const std::size_t end = std::min(start + length, last);
  return {offsets[first], offsets[end] - offsets[first]};
}

}  // namespace

RussianSpellChecker::RussianSpellChecker() : RussianSpellChecker(os::make_russian_spell_checker()) {}

RussianSpellChecker::RussianSpellChecker(std::unique_ptr<os::SpellChecker> checker)
    : hints_(std::make_unique<os::RussianSpellingHints>(std::move(checker))) {
  // Without a word the user could not tell missing hints from a text without mistakes.
  if (!hints_->available())
    corvane::log_info("app.spelling", "Подсказки орфографии недоступны: " + hints_->unavailable_reason() + ".");
}

// Defined here because the header only declares RussianSpellingHints, and unique_ptr needs the
// complete type to delete it.
RussianSpellChecker::~RussianSpellChecker() = default;

bool RussianSpellChecker::available() const noexcept { return hints_->available(); }

std::vector<std::pair<qsizetype, qsizetype>> RussianSpellChecker::raw_errors(const QString& text) const {
  const std::u32string points = text.toStdU32String();
  const auto offsets = utf16_offsets(points);
  std::vector<std::pair<qsizetype, qsizetype>> errors;
  for (const auto& range : hints_->raw_errors(points))
    errors.push_back(utf16_range(offsets, range.start, range.length));
  return errors;
}

std::vector<SpellingIssue> RussianSpellChecker::issues(const QString& text, const QStringList& ignored_values) {
  const std::u32string points = text.toStdU32String();
  std::vector<std::u32string> ignored;
  ignored.reserve(static_cast<std::size_t>(ignored_values.size()));
  for (const auto& value : ignored_values) ignored.push_back(value.toStdU32String());
  const auto found = hints_->issues(points, ignored);
  // Leaves before the offset table is built, as a text without issues has nothing to map.
  if (found.empty()) return {};
  const auto offsets = utf16_offsets(points);
  std::vector<SpellingIssue> issues;
  issues.reserve(found.size());
  for (const auto& issue : found) {
    const auto [start, length] = utf16_range(offsets, issue.start, issue.length);
    issues.push_back({start, length, QString::fromStdU32String(issue.word)});
  }
  return issues;
}

void RussianSpellChecker::clear_cache() { hints_->clear_cache(); }

std::int64_t RussianSpellChecker::checked_texts() const noexcept { return hints_->checked_texts(); }

RussianSpellChecker& russian_spellchecker() {
  // Created by the first call, which is also when an unavailable checker is logged.
  static RussianSpellChecker checker;
  return checker;
}

std::vector<SpellingIssue> russian_spelling_issues(const QString& text, const QStringList& ignored_values) {
  return russian_spellchecker().issues(text, ignored_values);
}

void clear_spelling_cache() { russian_spellchecker().clear_cache(); }

}  // namespace app
