// Russian spelling hints: the filters over a tiny Hunspell dictionary, the
// cache, and an unavailable dictionary.
#include "app/spelling/spelling.hpp"

#include <gtest/gtest.h>

#include "corvane/log.hpp"
#include "platform/os/hunspell_spell_checker.hpp"

namespace {

// `VERLINDE_SOURCE_DIR` comes from the build, so the fixture is found whatever directory the tests
// run from.
const std::filesystem::path kFixture = std::filesystem::path(VERLINDE_SOURCE_DIR) / "tests/fixtures/spelling";

// A checker over a Hunspell dictionary folder.
std::unique_ptr<os::SpellChecker> hunspell(const std::filesystem::path& folder) {
  return std::make_unique<os::HunspellSpellChecker>(folder);
}

// Keeps the order and any repeats of the issues and drops their positions, so comparisons with it
// are sensitive to order.
QStringList words_of(const std::vector<app::SpellingIssue>& issues) {
  QStringList words;
  for (const auto& issue : issues) words << issue.word;
  return words;
}

TEST(RussianSpelling, FiltersDropEngineeringTokens) {
  app::RussianSpellChecker checker(hunspell(kFixture));
  ASSERT_TRUE(checker.available());
  struct Case {
    const char* text;
    QStringList ignored;
    QStringList expected;
  };
  // `гаика` and `шаиба` are misspellings that must be reported. Most rows pair a token to be
  // dropped with one of them, which shows the text was really checked. An ignored `отв.` also
  // covers `отв` without the dot, and `*шпл*` matches `Шпл` despite its capital. A hyphenated word
  // is reported whole, while outer hyphens are trimmed.
  const std::vector<Case> cases = {
      {"Болт и гайка затянуть", {}, {}},
      {"Болт гаика", {}, {"гаика"}},
      {"М10х1,25 Ст3 AISI304 гаика", {}, {"гаика"}},
      {"ГОСТТ КБЖ гаика", {}, {"гаика"}},
      {"{гаика} гаика", {}, {"гаика"}},
      {"{поз} и {обозн}", {}, {}},
      {"Равнопроходный РАВНОПРОХОДНЫЙ равнопроходный равнопроходного", {}, {"равнопроходного"}},
      {"отв гаика", {}, {"отв", "гаика"}},
      {"отв гаика", {"отв."}, {"гаика"}},
      {"Шпл гаика", {"*шпл*"}, {"гаика"}},
      {"болт-гаика гайка- -шаиба", {}, {"болт-гаика", "шаиба"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(words_of(checker.issues(QString::fromUtf8(c.text), c.ignored)), c.expected);
  }
}

TEST(RussianSpelling, RangesCountUtf16UnitsAndAnswersComeFromTheCache) {
  app::RussianSpellChecker checker(hunspell(kFixture));
  // The emoji takes units 0 and 1, a space 2, `болт` 3 to 6 and a space 7, so `гаика` starts at 8.
  // Counting code points would give 7 and mark the wrong letters in a `QString`.
  const QString text = QString::fromUtf8("\xF0\x9F\x98\x80 болт гаика");  // an emoji: two UTF-16 units
  const auto first = checker.issues(text);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].start, 8);
  EXPECT_EQ(first[0].length, 5);
  EXPECT_EQ(text.mid(first[0].start, first[0].length), first[0].word);
  // `checked_texts()` counts the texts really checked, so an unchanged count below means a cached
  // answer.
  EXPECT_EQ(checker.checked_texts(), 1);

  EXPECT_EQ(checker.issues(text), first);
  EXPECT_EQ(checker.checked_texts(), 1);  // answered from the cache
  // Another ignored set is another question.
  checker.issues(text, {"гаика"});
  // The ignored words belong to the cache key; otherwise the earlier answer, which still lists
  // `гаика`, would be returned.
  EXPECT_EQ(checker.checked_texts(), 2);
  checker.clear_cache();
  checker.issues(text);
  EXPECT_EQ(checker.checked_texts(), 3);
}

TEST(RussianSpelling, MissingDictionaryIsUnavailableAndReportsNothing) {
  // Capturing starts before the checker is built, so a message logged by its constructor is caught
  // as well.
  corvane::LogCapture log;
  app::RussianSpellChecker checker(hunspell(kFixture / "missing"));
  EXPECT_FALSE(checker.available());
  // One line says why the hints are missing.
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, corvane::LogLevel::info);
  EXPECT_EQ(records[0].message, "Подсказки орфографии недоступны: словарь Hunspell ru_RU не найден в " +
                                    (kFixture / "missing").string() + ".");
  // Without a dictionary no word can be confirmed, yet nothing is reported: otherwise every word
  // would be marked as wrong.
  EXPECT_TRUE(checker.raw_errors(QString::fromUtf8("гаика шаиба")).empty());
  EXPECT_TRUE(checker.issues(QString::fromUtf8("гаика шаиба")).empty());
}

TEST(RussianSpelling, AnAvailableCheckerLogsNothing) {
  corvane::LogCapture log;
  app::RussianSpellChecker checker(hunspell(kFixture));
  ASSERT_TRUE(checker.available());
  EXPECT_TRUE(log.records().empty());
}

TEST(RussianSpelling, SystemDictionaryKnowsCommonWords) {
  // Uses the shared checker and the dictionary installed on the machine, not the fixture, so the
  // test is skipped where there is none.
  app::RussianSpellChecker& checker = app::russian_spellchecker();
  if (!checker.available()) GTEST_SKIP() << "hunspell-ru is not installed";
  EXPECT_TRUE(app::russian_spelling_issues(QString::fromUtf8("Болты затянуть равномерно")).empty());
  EXPECT_EQ(words_of(app::russian_spelling_issues(QString::fromUtf8("Болты затянуть равнамерно"))),
            QStringList{"равнамерно"});
}

}  // namespace
