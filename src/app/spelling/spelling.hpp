#pragma once

// Russian spelling hints for the dictionary page: the words of a text that the
// system's Russian spell checker does not know, without engineering tokens
// (numbers, Latin designations, acronyms, short words, template fields, the
// user's abbreviations). The filters and the cache are the platform's
// (src/platform/os/spelling_hints.hpp); this is their QString face. Hints
// never block anything; nothing here raises.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace os {
class SpellChecker;
class RussianSpellingHints;
}  // namespace os

namespace app {

// A range of the text in UTF-16 code units (QString positions), and its word.
struct SpellingIssue {
  qsizetype start = 0;
  qsizetype length = 0;
  QString word;
  bool operator==(const SpellingIssue&) const = default;
};

// One checker with its cache of answers.
class RussianSpellChecker {
 public:
  // Over the system's Russian checker (Hunspell's "ru_RU" on Linux, the
  // Windows Spell Checking API on Windows), or over `checker`. An unavailable
  // checker is logged once, with its reason.
  RussianSpellChecker();
  explicit RussianSpellChecker(std::unique_ptr<os::SpellChecker> checker);
  ~RussianSpellChecker();
  RussianSpellChecker(const RussianSpellChecker&) = delete;
  RussianSpellChecker& operator=(const RussianSpellChecker&) = delete;

  bool available() const noexcept;
  // Unfiltered ranges of the unknown words, in text order.
  std::vector<std::pair<qsizetype, qsizetype>> raw_errors(const QString& text) const;
  // Filtered issues, answered from a least-recently-used cache of 2048 pairs
  // (text, ignored set).
  std::vector<SpellingIssue> issues(const QString& text, const QStringList& ignored_values = {});
  void clear_cache();
  // How many texts were really checked (not answered from the cache).
  std::int64_t checked_texts() const noexcept;

 private:
  std::unique_ptr<os::RussianSpellingHints> hints_;
};

// The process's checker over the system's Russian checker, created on first use.
RussianSpellChecker& russian_spellchecker();
// The issues of `text` by the process's checker; `ignored_values` are the
// accepted technical abbreviations ("отв." hides "отв").
std::vector<SpellingIssue> russian_spelling_issues(const QString& text, const QStringList& ignored_values = {});
void clear_spelling_cache();

}  // namespace app
