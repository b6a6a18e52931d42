#pragma once

// Russian spelling hints for the dictionary page: the words of a text that the
// Russian dictionary does not know, without engineering tokens (numbers, Latin
// designations, acronyms, short words, template fields, the user's
// abbreviations). Hints never block anything; nothing here raises.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace os {
class SpellChecker;
}

namespace app {

// A range of the text in UTF-16 code units (QString positions), and its word.
struct SpellingIssue {
  qsizetype start = 0;
  qsizetype length = 0;
  QString word;
  bool operator==(const SpellingIssue&) const = default;
};

// Words never reported, in folded form.
inline const QStringList DEFAULT_RUSSIAN_ENGINEERING_WORDS = {QStringLiteral("равнопроходный")};

// Case-folded, "ё" as "е", every "*" removed, outer blanks stripped.
QString fold_spelling_word(const QString& value);

// One checker over a Russian Hunspell dictionary with its cache of answers.
class RussianSpellChecker {
 public:
  // An empty folder means the system's dictionary folder.
  explicit RussianSpellChecker(const std::filesystem::path& dictionary_folder = {});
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
  std::int64_t checked_texts() const noexcept { return checked_texts_; }

 private:
  struct CacheEntry {
    QString key;
    std::vector<SpellingIssue> issues;
  };
  std::vector<SpellingIssue> compute(const QString& text, const QStringList& ignored) const;

  std::unique_ptr<os::SpellChecker> checker_;
  std::list<CacheEntry> lru_;  // most recent first
  std::unordered_map<QString, std::list<CacheEntry>::iterator> index_;
  std::int64_t checked_texts_ = 0;
};

inline constexpr std::size_t SPELLING_CACHE_SIZE = 2048;

// The process's checker over the system dictionary, created on first use.
RussianSpellChecker& russian_spellchecker();
// The issues of `text` by the process's checker; `ignored_values` are the
// accepted technical abbreviations ("отв." hides "отв").
std::vector<SpellingIssue> russian_spelling_issues(const QString& text, const QStringList& ignored_values = {});
void clear_spelling_cache();

}  // namespace app
