#pragma once

// Russian spelling hints over the system's spell checker: the words of a text
// that the checker does not know, without engineering tokens (numbers, Latin
// designations, acronyms, short words, template fields, the user's
// abbreviations), answered from a cache. One implementation for every
// checker (Hunspell, the Windows Spell Checking API); nothing here raises.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/os/spell_checker.hpp"

namespace os {

// A word the checker does not know: its range in characters (code points) and its text.
struct SpellingIssue {
  std::size_t start = 0;
  std::size_t length = 0;
  std::u32string word;
  bool operator==(const SpellingIssue&) const = default;
};

// Words never reported, compared in folded form.
inline constexpr std::array<std::u32string_view, 1> DEFAULT_RUSSIAN_ENGINEERING_WORDS = {U"равнопроходный"};

// How many pairs (text, ignored set) the cache keeps.
inline constexpr std::size_t SPELLING_CACHE_SIZE = 2048;

// Case-folded, "ё" as "е", every "*" removed, outer blanks stripped. The case
// folding covers the Latin, Greek and Cyrillic letters; other characters are
// kept as they are.
std::u32string fold_spelling_word(std::u32string_view value);

class RussianSpellingHints {
 public:
  explicit RussianSpellingHints(std::unique_ptr<SpellChecker> checker);

  bool available() const noexcept { return checker_->available(); }
  std::string unavailable_reason() const { return checker_->unavailable_reason(); }
  // The checker's unfiltered ranges, not cached.
  std::vector<SpellingRange> raw_errors(std::u32string_view text);
  // The filtered issues in text order, from a least-recently-used cache of
  // SPELLING_CACHE_SIZE pairs (text, ignored set). The ignored set is
  // DEFAULT_RUSSIAN_ENGINEERING_WORDS and the non-empty folded forms of
  // `ignored_values` ("отв." hides "отв").
  std::vector<SpellingIssue> issues(std::u32string_view text, const std::vector<std::u32string>& ignored_values = {});
  void clear_cache();
  // How many texts were really checked (not answered from the cache).
  std::int64_t checked_texts() const noexcept { return checked_texts_; }

 private:
  struct CacheEntry {
    std::u32string key;
    std::vector<SpellingIssue> issues;
  };

  std::unique_ptr<SpellChecker> checker_;
  std::list<CacheEntry> lru_;  // most recent first
  std::unordered_map<std::u32string, std::list<CacheEntry>::iterator> index_;
  std::int64_t checked_texts_ = 0;
};

}  // namespace os
