// The Russian noun after a count, and the window texts that put a count before a noun.
#include "app/russian_counts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/project_page.hpp"
#include "helpers/qt_app.hpp"

namespace {

using app::CountCase;
using app::CountNoun;

// Checks which form a Russian noun takes after a number, first through count_noun, then through
// count_phrase, and last in the texts of the dashboard cards. In the nominative a final 1 takes
// one form, 2 to 4 a second and the rest a third, except that 11 to 14 take the third whatever
// their last digit. Expected forms are matched to the counts purely by position, so the lists and
// COUNTS must change together.
struct NounCase {
  const char* name;
  CountNoun noun;
  // The forms for 1, 2, 5, 11, 12, 21, 22, 25, 101, 111.
  std::vector<std::string> nominative;
  // After a genitive there are only two forms: 1, 21 and 101 take the singular, and the other
  // counts here take the plural.
  std::vector<std::string> genitive;
};

// Chosen around the exceptions: 11, 12 and 111 end like 1 and 2 but take the form of 5, while 21,
// 22 and 101 go back to the forms of 1 and 2.
const std::vector<long long> COUNTS = {1, 2, 5, 11, 12, 21, 22, 25, 101, 111};

TEST(RussianCountsTest, EveryNounTakesTheFormItsCountAsks) {
  const std::vector<NounCase> cases = {
      {"чертёж",
       CountNoun::drawing,
       {"чертёж", "чертежа", "чертежей", "чертежей", "чертежей", "чертёж", "чертежа", "чертежей", "чертёж", "чертежей"},
       {"чертежа", "чертежей", "чертежей", "чертежей", "чертежей", "чертежа", "чертежей", "чертежей", "чертежа",
        "чертежей"}},
      {"спецификация",
       CountNoun::specification,
       {"спецификация", "спецификации", "спецификаций", "спецификаций", "спецификаций", "спецификация", "спецификации",
        "спецификаций", "спецификация", "спецификаций"},
       {"спецификации", "спецификаций", "спецификаций", "спецификаций", "спецификаций", "спецификации", "спецификаций",
        "спецификаций", "спецификации", "спецификаций"}},
      {"файл",
       CountNoun::file,
       {"файл", "файла", "файлов", "файлов", "файлов", "файл", "файла", "файлов", "файл", "файлов"},
       {"файла", "файлов", "файлов", "файлов", "файлов", "файла", "файлов", "файлов", "файла", "файлов"}},
      {"запись",
       CountNoun::entry,
       {"запись", "записи", "записей", "записей", "записей", "запись", "записи", "записей", "запись", "записей"},
       {"записи", "записей", "записей", "записей", "записей", "записи", "записей", "записей", "записи", "записей"}},
      {"документ",
       CountNoun::document,
       {"документ", "документа", "документов", "документов", "документов", "документ", "документа", "документов",
        "документ", "документов"},
       {"документа", "документов", "документов", "документов", "документов", "документа", "документов", "документов",
        "документа", "документов"}},
      {"ошибка",
       CountNoun::error,
       {"ошибка", "ошибки", "ошибок", "ошибок", "ошибок", "ошибка", "ошибки", "ошибок", "ошибка", "ошибок"},
       {"ошибки", "ошибок", "ошибок", "ошибок", "ошибок", "ошибки", "ошибок", "ошибок", "ошибки", "ошибок"}},
      {"текст",
       CountNoun::text,
       {"текст", "текста", "текстов", "текстов", "текстов", "текст", "текста", "текстов", "текст", "текстов"},
       {"текста", "текстов", "текстов", "текстов", "текстов", "текста", "текстов", "текстов", "текста", "текстов"}},
  };
  for (const auto& noun : cases) {
    // Fatal on purpose, since the loop below indexes both lists by the positions of COUNTS and
    // would read past the end of a shorter one.
    ASSERT_EQ(noun.nominative.size(), COUNTS.size());
    ASSERT_EQ(noun.genitive.size(), COUNTS.size());
    for (std::size_t index = 0; index < COUNTS.size(); ++index) {
      SCOPED_TRACE(std::string(noun.name) + " " + std::to_string(COUNTS[index]));
      // With the case left out, count_noun uses the nominative.
      EXPECT_EQ(app::count_noun(COUNTS[index], noun.noun), noun.nominative[index]);
      EXPECT_EQ(app::count_noun(COUNTS[index], noun.noun, CountCase::genitive), noun.genitive[index]);
    }
  }
}

TEST(RussianCountsTest, ZeroAndTheTeensOfLargeCountsTakeTheManyForm) {
  EXPECT_EQ(app::count_phrase(0, CountNoun::drawing), "0 чертежей");
  // The last two digits decide first: 1012 leaves 12, a teen, and takes the many form, while 1002
  // leaves 2 and takes the form of 2.
  EXPECT_EQ(app::count_phrase(1012, CountNoun::file), "1012 файлов");
  EXPECT_EQ(app::count_phrase(1002, CountNoun::file), "1002 файла");
  // In C++ -1 % 10 is -1, not 9 or 1, so the sign has to be dropped before the digits are
  // compared.
  EXPECT_EQ(app::count_phrase(-1, CountNoun::error), "-1 ошибка") << "the sign does not change the form";
}

TEST(RussianCountsTest, DashboardCardsAgreeWithTheirCounts) {
  qt_test::ensure_application();
  app::ui::ProjectPage page;
  struct Case {
    long drawings, specs, entries;
    const char* drawings_text;
    const char* specs_text;
    const char* entries_text;
  };
  // The rows mix the forms so that each card has to follow its own count: in the second, 1
  // drawing, 5 specifications and 22 entries need three different forms.
  const std::vector<Case> cases = {
      {2, 1, 1, "2 чертежа", "1 спецификация", "1 запись"},
      {1, 5, 22, "1 чертёж", "5 спецификаций", "22 записи"},
      {11, 21, 0, "11 чертежей", "21 спецификация", "0 записей"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drawings_text);
    app::ui::DashboardData data;
    data.drawings = c.drawings;
    data.specs = c.specs;
    data.dictionary_total = c.entries;
    // The same page takes all the rows in turn, so each update must replace the previous texts.
    page.update_data(data);
    const QString files = page.files_card->secondary->text();
    // Both counts share one label, so each is looked for inside it, which leaves the wording
    // between them free. The dictionary's label holds its phrase alone and is compared whole.
    EXPECT_TRUE(files.contains(QString::fromUtf8(c.drawings_text))) << files.toStdString();
    EXPECT_TRUE(files.contains(QString::fromUtf8(c.specs_text))) << files.toStdString();
    EXPECT_EQ(page.dictionary_card->primary->text().toStdString(), c.entries_text);
  }
}

}  // namespace
