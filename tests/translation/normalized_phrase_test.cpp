// The dictionary key: case, "ё", blanks and line breaks.
#include <gtest/gtest.h>

#include "translation/translation_core.hpp"

namespace {

// Pins down the dictionary key that normalized_phrase makes from a text. A table pairs each input
// with its exact key, and a second test compares inputs with each other: a line break makes a
// different key, while case, runs of blanks and the style of the break do not.
struct KeyCase {
  const char* name;
  std::string text;
  std::string key;
};

TEST(NormalizedPhrase, FoldsCaseAndBlanksButKeepsLineBreaksAndPunctuation) {
  const KeyCase cases[] = {
      {"case folded", "Сталь ГОСТ", "сталь гост"},
      {"ё read as е, capital too", "Ёлка ещё", "елка еще"},
      {"ё after ё and at the end", "ЁЁё", "еее"},
      {"other line boundaries are blanks within a line", "а\x0b\u2028б\n\u2029в ", "а б\nв"},
      {"outer blanks stripped", " \t Сталь\u00a0 ", "сталь"},
      {"inner runs collapsed", "Сталь  \t 45", "сталь 45"},
      {"lines trimmed, break kept", "  Первая строка  \n   вторая  ", "первая строка\nвторая"},
      {"CR LF and CR unified", "а\r\nб\rв", "а\nб\nв"},
      {"empty inner line kept", "а\n\nб", "а\n\nб"},
      {"blank lines at the ends go", "\n\n а \n\n", "а"},
      {"punctuation stays", "Покрыть эмалью, ПФ-115!", "покрыть эмалью, пф-115!"},
      {"full folding", "STRASSE Straße", "strasse strasse"},
      {"blank text", " \n\t ", ""},
      {"empty text", "", ""},
      {"invalid UTF-8 does not crash", std::string("\xff\xfe ДА"), "\xef\xbf\xbd\xef\xbf\xbd да"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since one EXPECT_EQ serves the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translation::normalized_phrase(c.text), c.key);
  }
}

TEST(NormalizedPhrase, LineBreaksMakeAnotherKey) {
  // If the break were folded like a blank, both sides would give "первая строка вторая" and share
  // one key.
  EXPECT_NE(translation::normalized_phrase("Первая строка\nвторая"),
            translation::normalized_phrase("Первая строка вторая"));
  EXPECT_EQ(translation::normalized_phrase("Первая  СТРОКА\r\nвторая"),
            translation::normalized_phrase("первая строка\nВторая "));
}

}  // namespace
