// The spelling hints shared by every spell checker: the folded form of words
// and ignored values, and the cache, over a checker that names its ranges.
#include "platform/os/spelling_hints.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

// Reports the ranges it is given for a text, and counts the texts it was asked about.
class ScriptedChecker final : public os::SpellChecker {
 public:
  explicit ScriptedChecker(int* calls) : calls_(calls) {}
  bool available() const noexcept override { return true; }
  std::string unavailable_reason() const override { return {}; }
  std::vector<os::SpellingRange> raw_errors(std::u32string_view text) override {
    ++*calls_;
    // Every text's first word, as a misspelling of three characters.
    return text.size() >= 3 ? std::vector<os::SpellingRange>{{0, 3}} : std::vector<os::SpellingRange>{};
  }

 private:
  int* calls_;
};

TEST(SpellingHints, FoldingIgnoresCaseYoStarsAndOuterBlanks) {
  struct Case {
    std::u32string value, folded;
  };
  const std::vector<Case> cases = {
      {U"  ОТВ. ", U"отв."},  {U"*ТУ*", U"ту"},         {U"Ёлка", U"елка"},   {U"ЁЖ", U"еж"},
      {U"Їжак Ґ", U"їжак ґ"}, {U"ΣΟΦΊΑ", U"σοφία"},     {U"ς", U"σ"},         {U"Äpfel", U"äpfel"},
      {U"Ł", U"ł"},           {U"\u00A0Шпл\t", U"шпл"}, {U"DN 50", U"dn 50"}, {U"***", U""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(os::fold_spelling_word(cases[i].value), cases[i].folded);
  }
}

TEST(SpellingHints, TheCacheKeepsTheMostRecentlyUsedTexts) {
  int calls = 0;
  os::RussianSpellingHints hints(std::make_unique<ScriptedChecker>(&calls));
  const auto nth = [](std::size_t i) {  // a different text for every i
    return U"гаика " + std::u32string(1, U'a' + static_cast<char32_t>(i % 26)) + std::u32string(i / 26 + 1, U'x');
  };
  const std::u32string first = U"гаика";
  ASSERT_EQ(hints.issues(first), (std::vector<os::SpellingIssue>{{0, 3, U"гаи"}}));
  // Texts enough to fill the cache, the first one used again half way.
  for (std::size_t i = 1; i < os::SPELLING_CACHE_SIZE; ++i) {
    hints.issues(nth(i));
    if (i == os::SPELLING_CACHE_SIZE / 2) hints.issues(first);
  }
  const int full = static_cast<int>(os::SPELLING_CACHE_SIZE);
  EXPECT_EQ(calls, full);
  hints.issues(U"шаиба");  // one text more than the cache holds: the least recently used one goes
  EXPECT_EQ(calls, full + 1);
  hints.issues(first);
  hints.issues(nth(2));
  EXPECT_EQ(calls, full + 1);  // both still answered from the cache
  hints.issues(nth(1));
  EXPECT_EQ(calls, full + 2);  // the one that went is checked again
  EXPECT_EQ(hints.checked_texts(), calls);
}

}  // namespace
