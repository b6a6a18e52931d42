/*
 * Turns the word ranges a spell checker reports into filtered issues. A request folds the caller's
 * ignored words into a sorted set and joins it with the text into a cache key. On a miss the
 * checker runs, and each range must pass a bounds test, a template-field test and a
 * technical-token test before it becomes an issue. Ignored words and tested words go through the
 * same folding, so they can be compared directly. The cache is a list in order of use plus an
 * index of iterators into it, and the two must change together.
 */
#include "platform/os/spelling_hints.hpp"

#include <algorithm>
#include <exception>
#include <set>

namespace os {

namespace {

using Ignored = std::set<std::u32string>;

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Within [first, last] the capital of each pair sits on the even (or odd) code point.
bool paired_capital(char32_t c, char32_t first, char32_t last, bool capital_even) {
  return in(c, first, last) && ((c % 2 == 0) == capital_even);
}
bool paired_small(char32_t c, char32_t first, char32_t last, bool capital_even) {
  return in(c, first, last) && ((c % 2 == 0) != capital_even);
}

// The letter pairs of the Latin, Latin-1, Latin Extended-A, Greek and Cyrillic blocks.
struct PairRange {
  char32_t first, last;
  bool capital_even;
};
// In 0x0139-0x0148 the capitals are odd, so 0x0139 lowers to 0x013A; in 0x0100-0x012F they are
// even, so 0x0100 lowers to 0x0101. The gaps leave out code points that break the pattern, such as
// 0x0178, whose small letter is 0x00FF.
constexpr PairRange kPairRanges[] = {{0x0100, 0x012F, true}, {0x0132, 0x0137, true},  {0x0139, 0x0148, false},
                                     {0x014A, 0x0177, true}, {0x0179, 0x017E, false}, {0x0460, 0x0481, true},
                                     {0x048A, 0x04BF, true}, {0x04C1, 0x04CE, false}, {0x04D0, 0x052F, true}};

char32_t lower_of(char32_t c) {
  // 0x00D7 is the multiplication sign; adding 0x20 would turn it into the division sign 0x00F7.
  if (in(c, U'A', U'Z') || (in(c, 0x00C0, 0x00DE) && c != 0x00D7)) return c + 0x20;
  if (in(c, 0x0391, 0x03AB) && c != 0x03A2) return c + 0x20;
  if (c == 0x0386) return 0x03AC;  // the Greek capitals with tonos
  if (in(c, 0x0388, 0x038A)) return c + 0x25;
  if (c == 0x038C) return 0x03CC;
  if (c == 0x038E || c == 0x038F) return c + 0x3F;
  if (in(c, 0x0400, 0x040F)) return c + 0x50;
  if (in(c, 0x0410, 0x042F)) return c + 0x20;
  if (c == 0x0178) return 0x00FF;
  if (c == 0x04C0) return 0x04CF;
  for (const auto& r : kPairRanges)
    if (paired_capital(c, r.first, r.last, r.capital_even)) return c + 1;
  return c;
}

char32_t upper_of(char32_t c) {
  if (in(c, U'a', U'z') || (in(c, 0x00E0, 0x00FE) && c != 0x00F7)) return c - 0x20;
  // Must come before the range test below: 0x03C2 lies inside that range and would become 0x03A2,
  // which is no letter.
  if (c == 0x03C2) return 0x03A3;  // final sigma
  if (in(c, 0x03B1, 0x03CB)) return c - 0x20;
  if (c == 0x03AC) return 0x0386;
  if (in(c, 0x03AD, 0x03AF)) return c - 0x25;
  if (c == 0x03CC) return 0x038C;
  if (c == 0x03CD || c == 0x03CE) return c - 0x3F;
  if (in(c, 0x0450, 0x045F)) return c - 0x50;
  if (in(c, 0x0430, 0x044F)) return c - 0x20;
  if (c == 0x00FF) return 0x0178;
  if (c == 0x04CF) return 0x04C0;
  for (const auto& r : kPairRanges)
    if (paired_small(c, r.first, r.last, r.capital_even)) return c - 1;
  return c;
}

char32_t folded(char32_t c) {
  if (c == 0x03C2) return 0x03C3;  // final sigma folds to sigma
  return lower_of(c);
}

bool is_blank(char32_t c) {
  return in(c, 0x09, 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Ё (0x0401) and ё (0x0451) lie outside the run А-я (0x0410-0x044F), so they are tested
// separately.
bool is_cyrillic(char32_t c) { return in(c, U'А', U'я') || c == U'Ё' || c == U'ё'; }
bool is_latin(char32_t c) { return in(c, U'A', U'Z') || in(c, U'a', U'z'); }

// Takes the nearest "{" at or before the word and requires that no "}" closes it before the word
// and that one follows. In "{abc} def" the word at 6 is outside, because the brace closes at 4.
bool inside_template_field(std::u32string_view text, std::size_t start, std::size_t end) {
  const std::size_t open = text.substr(0, start + 1).rfind(U'{');
  if (open == std::u32string_view::npos) return false;
  const std::size_t close_before = text.find(U'}', open);
  if (close_before != std::u32string_view::npos && close_before < start) return false;
  return text.find(U'}', end) != std::u32string_view::npos;
}

bool is_technical_token(std::u32string_view word, const Ignored& ignored) {
  std::size_t first = 0;
  std::size_t last = word.size();
  while (first < last && !is_cyrillic(word[first])) ++first;
  while (last > first && !is_cyrillic(word[last - 1])) --last;
  // The core runs from the first to the last Cyrillic letter, so "(отв.)" is judged as "отв".
  // Latin letters and digits count below only when they stand between Cyrillic ones.
  const std::u32string_view core = word.substr(first, last - first);
  if (core.empty()) return true;
  int cyrillic = 0;
  for (const char32_t c : core) {
    if (is_latin(c) || in(c, U'0', U'9')) return true;
    if (is_cyrillic(c)) ++cyrillic;
  }
  // Counts letters, not length: "а-б" has two and is skipped.
  if (cyrillic <= 2) return true;
  if (std::all_of(core.begin(), core.end(), [](char32_t c) { return upper_of(c) == c; })) return true;  // an acronym
  const std::u32string folded_core = fold_spelling_word(core);
  // The trim has already cut a trailing full stop, so an entry stored as "отв." is found only with
  // the stop put back.
  return ignored.count(folded_core) > 0 || ignored.count(folded_core + U'.') > 0;
}

Ignored ignored_set(const std::vector<std::u32string>& ignored_values) {
  Ignored set;
  for (const auto word : DEFAULT_RUSSIAN_ENGINEERING_WORDS) set.insert(fold_spelling_word(word));
  for (const auto& value : ignored_values) {
    std::u32string folded_value = fold_spelling_word(value);
    // An entry of only "*" or blanks folds to nothing; leaving it out keeps the cache key the same
    // as without it.
    if (!folded_value.empty()) set.insert(std::move(folded_value));
  }
  return set;
}

// The text and the sorted ignored set, joined by a separator that neither holds.
std::u32string cache_key(std::u32string_view text, const Ignored& ignored) {
  std::u32string key(text);
  // The set iterates sorted and without duplicates, so lists that fold to the same words share a
  // key whatever their order.
  for (const auto& value : ignored) {
    key += U'\0';
    key += value;
  }
  return key;
}

}  // namespace

std::u32string fold_spelling_word(std::u32string_view value) {
  std::u32string out;
  out.reserve(value.size());
  for (const char32_t c : value) {
    if (c == U'*') continue;
    const char32_t f = folded(c);
    // Tested after folding, so Ё has already become ё and one comparison covers both.
    out += f == U'ё' ? U'е' : f;
  }
  std::size_t first = 0;
  std::size_t last = out.size();
  while (first < last && is_blank(out[first])) ++first;
  while (last > first && is_blank(out[last - 1])) --last;
  return out.substr(first, last - first);
}

RussianSpellingHints::RussianSpellingHints(std::unique_ptr<SpellChecker> checker) : checker_(std::move(checker)) {}

std::vector<SpellingRange> RussianSpellingHints::raw_errors(std::u32string_view text) {
  if (text.empty()) return {};
  return checker_->raw_errors(text);
}

std::vector<SpellingIssue> RussianSpellingHints::issues(std::u32string_view text,
                                                        const std::vector<std::u32string>& ignored_values) {
  try {
    const Ignored ignored = ignored_set(ignored_values);
    std::u32string key = cache_key(text, ignored);
    if (const auto hit = index_.find(key); hit != index_.end()) {
      // Splicing moves the node without invalidating iterators, so the index entry stays correct.
      lru_.splice(lru_.begin(), lru_, hit->second);
      return hit->second->issues;
    }
    // Counted before the checker runs, so a check that throws counts too, as does an empty text
    // that never reaches the checker.
    ++checked_texts_;
    std::vector<SpellingIssue> found;
    for (const auto& range : raw_errors(text)) {
      // A checker's range outside the text is none of its words.
      if (range.length == 0 || range.start >= text.size() || range.length > text.size() - range.start) continue;
      const std::u32string_view word = text.substr(range.start, range.length);
      if (inside_template_field(text, range.start, range.start + range.length) || is_technical_token(word, ignored))
        continue;
      found.push_back({range.start, range.length, std::u32string(word)});
    }
    // The entry keeps its own copy of the key, because eviction starts from the list and needs it
    // to find the index entry.
    lru_.push_front({key, std::move(found)});
    index_[std::move(key)] = lru_.begin();
    // Each miss adds one entry, so removing one restores the limit. The new entry is at the front
    // and cannot be the one dropped.
    if (lru_.size() > SPELLING_CACHE_SIZE) {
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    return lru_.front().issues;
  } catch (const std::exception&) {
    return {};  // no memory for the cache: no hints, never a failure of the page
  }
}

void RussianSpellingHints::clear_cache() {
  lru_.clear();
  index_.clear();
}

}  // namespace os
