// Templates, the source test, the translation of one text and output paths.
#include "translation/translation_core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/errors.hpp"

namespace {

using translation::Dictionary;
using translation::translate_text;

// The tests are mostly tables: each row names a case with its input and expected outcome, and a
// loop runs the function under that name as trace. They cover a template pair's validity, whether
// a text matches a dictionary source, the translation of a text and the path of its copy. Refusals
// are pinned by the exact text of an ArgumentError. Prepared sources and dictionaries are held
// against the per-call functions, so a change to one form has to keep the other in step.
struct PairCase {
  const char* name;
  std::string source;
  std::string target;
  // Lets the target drop fields of the source. It does not let the target add any, as the row
  // "adding never allowed" shows.
  bool allow_missing;
  std::string message;  // empty: valid
};

TEST(ValidateTemplatePair, RefusesBadPairsWithTheirMessages) {
  // Where a pair has several errors the order of checks decides the message. "{1}" with "{}" is
  // malformed on both sides and names the source. "{N}" with "{n}" both adds n and drops N, and
  // the added field is reported.
  const PairCase cases[] = {
      {"no fields", "Сталь", "Steel", false, ""},
      {"same fields", "Длина {n} мм", "Length {n} mm", false, ""},
      {"repeated field", "{a} x {a}", "{a} by {a}", false, ""},
      {"stray brace in source", "Длина {n мм", "Length {n} mm", false,
       "Некорректные фигурные скобки в поле «Russian (Source)»: используйте именованный шаблон вида {n}."},
      {"positional field in target", "Длина {n} мм", "Length {} mm", false,
       "Некорректные фигурные скобки в поле «English (Target)»: используйте именованный шаблон вида {n}."},
      {"source errors come first", "{1}", "{}", false,
       "Некорректные фигурные скобки в поле «Russian (Source)»: используйте именованный шаблон вида {n}."},
      {"names differing in case", "{Dn} и {dn}", "{Dn} and {dn}", false,
       "Имена полей шаблона не должны различаться только регистром: {Dn} и {dn}."},
      {"target adds fields, sorted", "{a}", "{a} {c} {b}", false,
       "Английский шаблон содержит поля, которых нет в русском: {b}, {c}"},
      {"target drops fields", "{a} на {b}", "{a}", false, "Английский шаблон не переносит поля русского шаблона: {b}"},
      {"dropping allowed", "{a} на {b}", "{a}", true, ""},
      {"adding never allowed", "{a}", "{a} {b}", true, "Английский шаблон содержит поля, которых нет в русском: {b}"},
      {"Cyrillic field name", "Шаг {шаг}", "Pitch {шаг}", false, ""},
      {"names compared exactly", "{N}", "{n}", false, "Английский шаблон содержит поля, которых нет в русском: {n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid pair is expected not to throw, and the row ends here; the block below is for
    // refusals only.
    if (c.message.empty()) {
      EXPECT_NO_THROW(translation::validate_template_pair(c.source, c.target, c.allow_missing));
      continue;
    }
    try {
      translation::validate_template_pair(c.source, c.target, c.allow_missing);
      // Reached only when the call did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(MatchesDictionarySource, KeysAndTemplatesWithoutTargets) {
  // The blank source and the one with an unclosed brace can match nothing: "" and "Длина 5 мм" are
  // both expected to fail. The double blank in "Сталь  45" still matches a text with one.
  const std::vector<std::string> sources = {"  ", "Длина {n мм", "Сталь  45", "Шаг {p} мм", "{a} x {a}"};
  struct Case {
    // In "{a} x {a}" the first number binds the field and the second has to repeat it, so "5 x 5"
    // matches and "5 x 6" does not. A number may have a sign or a decimal comma, as in "-3" and
    // "2,5".
    const char* text;
    bool matches;
  } cases[] = {
      {"сталь 45", true},    {"  СТАЛЬ 45 ", true}, {"Сталь 45\n", true}, {"шаг 2,5 мм", true},  {"Шаг -3 мм", true},
      {"Шаг 2,5 см", false}, {"5 x 5", true},       {"5 x 6", false},     {"Длина 5 мм", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(translation::matches_dictionary_source(c.text, sources), c.matches);
  }
}

// The prepared sources answer as the per-call rule does, and as a reader of
// the dictionary expects, for every source list and text.
TEST(PreparedSources, AnswersAsThePerCallMatch) {
  // Two sources begin with the same "Шаг ", so a lookup by leading literal must not stop at the
  // first: "Шаг 2 мм на 3 м" fails "Шаг {p} мм" and fits only the longer one. "Лист {n} из {N}" is
  // invalid for names that differ only in case, and "Скобка {a лишняя" for its brace, so neither
  // matches even a text that looks right.
  const std::vector<std::string> templates = {"Масса {m} кг", "Лист {n} из {N}",     "{d} отв.",
                                              "Шаг {p} мм",   "Шаг {p} мм на {l} м", "Скобка {a лишняя",
                                              "{a} x {a}",    "@1~Поз. {n}",         "{n} шт.$|"};
  // The expected answer is written in each row, so the two forms are not merely compared with each
  // other: a mistake they share would still be found.
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::string text;
    bool matches;
  } cases[] = {
      {"field", templates, "Масса 2,5 кг", true},
      {"field, other case and blanks", templates, "  МАССА   12 КГ ", true},
      {"field without a number", templates, "Масса кг", false},
      {"names differing only in case: invalid", templates, "Лист 1 из 2", false},
      {"field first", templates, "4 отв.", true},
      {"field first, other tail", templates, "4 отв", false},
      {"repeated field, same number", templates, "3 x 3", true},
      {"repeated field, other number", templates, "3 x 4", false},
      {"text command kept in the key", templates, "@1~Масса 3 кг", false},
      {"text command in source and text", templates, "@1~Поз. 12", true},
      {"text command of the source missing", templates, "Поз. 12", false},
      {"layout command after", templates, "Масса 3 кг$|", false},
      {"layout command in source and text", templates, "3 шт.$|", true},
      {"layout command of the source missing", templates, "3 шт.", false},
      {"the template itself", templates, "Масса {m} кг", true},
      {"invalid source never matches", templates, "Скобка {a лишняя", false},
      {"no match", templates, "Другой текст", false},
      {"empty text", templates, "", false},
      {"two templates, same literal before the field, first", templates, "Шаг 2 мм", true},
      {"two templates, same literal before the field, second", templates, "Шаг 2 мм на 3 м", true},
      {"two templates, neither", templates, "Шаг 2 мм на м", false},
      {"plain key beside templates", {"Острые кромки", "Шаг {p} мм"}, "острые кромки", true},
      {"ё read as е", {"Ёмкость {v} л"}, "емкость 5 л", true},
      {"no sources", {}, "Масса 2 кг", false},
      {"blank source", {"  "}, "  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because rows bring their own source lists, among them an empty one.
    const translation::PreparedSources prepared(c.sources);
    EXPECT_EQ(prepared.matches(c.text), c.matches);
    EXPECT_EQ(translation::matches_dictionary_source(c.text, c.sources), c.matches);
  }
}

struct TranslateCase {
  const char* name;
  Dictionary dictionary;
  std::string text;
  std::string translated;
  // The phrases left untranslated, in order of appearance and without repeats. Spelling counts
  // here though keys ignore case: "Сталь 45, сталь 40; Сталь 45" lists both "Сталь" and "сталь",
  // each once.
  std::vector<std::string> missing;
  // Allows only an entry for the entire text. With just "Сталь" known, "Сталь 45" stays as it is
  // and is listed as one missing phrase, not replaced in part.
  bool whole_only = false;
  // Accepts templates whose target drops a field: "Лист 3" becomes "Sheet" with it, and without it
  // the template is ignored and "Лист" is missing.
  bool omission = false;
};

TEST(TranslateText, WholeTextsSentencesPhrasesAndTemplates) {
  const Dictionary sentences = {{"Первое.", "First."}, {"Второе.", "Second."}};
  // The rows fix an order of attempts: a whole entry, then a template, then sentences and phrases.
  // "Длина 12,5 см" fails the template for "мм", falls to phrases and leaves "Длина" and "см"
  // missing. Entry order works in opposite ways: the earlier of two fitting templates wins, but
  // the later of two plain keys that are equal without case. Texts with a leading star or a full
  // designation are not split at all, so they are missing as a whole.
  const TranslateCase cases[] = {
      {"whole entry wins over sentences",
       {{"Первое.", "First."}, {"Второе.", "Second."}, {"Первое. Второе.", "Both."}},
       "Первое. Второе.",
       "Both.",
       {}},
      {"sentences one by one keep the blank", sentences, "Первое. Второе.", "First. Second.", {}},
      {"sentences keep the line break", sentences, "Первое.\nВторое.", "First.\nSecond.", {}},
      {"key ignores case, ё and blanks", {{"ЗЕЛЁНЫЙ  цвет", "Green"}}, "  зеленый цвет ", "Green", {}},
      {"line breaks are part of the key",
       {{"Первая строка вторая", "One line"}},
       "Первая строка\nвторая",
       "Первая строка\nвторая",
       {"Первая строка\nвторая"}},
      {"a phrase across a line break is one key",
       {{"Первая строка\nвторая", "Two lines"}},
       "1) Первая строка\nвторая",
       "1) Two lines",
       {}},
      {"exact key wins over a template",
       {{"Длина {n} мм", "Length {n} mm"}, {"Длина 5 мм", "Five"}},
       "Длина 5 мм",
       "Five",
       {}},
      {"earlier template wins", {{"Длина {n} мм", "A {n}"}, {"Длина {m} мм", "B {m}"}}, "Длина 7 мм", "A 7", {}},
      {"later equal key wins", {{"Сталь", "Steel"}, {"СТАЛЬ", "STEEL"}}, "сталь", "STEEL", {}},
      {"template copies the number as written",
       {{"Длина {n} мм", "Length {n} mm"}},
       "длина 12,5 мм",
       "Length 12,5 mm",
       {}},
      {"template unit must match",
       {{"Длина {n} мм", "Length {n} mm"}},
       "Длина 12,5 см",
       "Длина 12,5 см",
       {"Длина", "см"}},
      {"repeated field must repeat the number", {{"{a} x {a} мм", "{a} by {a} mm"}}, "5 x 6 мм", "5 x 6 мм", {"мм"}},
      {"repeated field", {{"{a} x {a} мм", "{a} by {a} mm"}}, "5 x 5 мм", "5 by 5 mm", {}},
      {"literal stretches are escaped",
       {{"Резьба M{d}(x{p})", "Thread M{d} (pitch {p})"}},
       "Резьба M8(x1,25)",
       "Thread M8 (pitch 1,25)",
       {}},
      {"escaped dot is literal", {{"П.{n}", "P.{n}"}}, "Пx5", "Пx5", {"П"}},
      {"target adding a field is ignored",
       {{"Длина {n} мм", "Length {n} {m}"}},
       "Длина 5 мм",
       "Длина 5 мм",
       {"Длина", "мм"}},
      {"dropping a field needs omission", {{"Лист {n}", "Sheet"}}, "Лист 3", "Лист 3", {"Лист"}},
      {"omission allowed", {{"Лист {n}", "Sheet"}}, "Лист 3", "Sheet", {}, false, true},
      {"star text never piecewise", {{"Сталь", "Steel"}}, "*Сталь 45", "*Сталь 45", {"*Сталь 45"}},
      {"full designation never piecewise",
       {{"сб", "Assembly"}},
       "АБ-12.34.56-01 СБ",
       "АБ-12.34.56-01 СБ",
       {"АБ-12.34.56-01 СБ"}},
      {"whole only", {{"Сталь", "Steel"}}, "Сталь 45", "Сталь 45", {"Сталь 45"}, true},
      {"whole only with a whole entry", {{"Сталь 45", "Steel 45"}}, " Сталь 45 ", "Steel 45", {}, true},
      {"phrases replaced, rest kept", {{"Сталь", "Steel"}}, "Сталь 45 ГОСТ 1050", "Steel 45 ГОСТ 1050", {"ГОСТ"}},
      {"unknown phrase listed once",
       {},
       "Сталь 45, сталь 40; Сталь 45",
       "Сталь 45, сталь 40; Сталь 45",
       {"Сталь", "сталь"}},
      {"phrase with its period", {{"Покрыть эмалью.", "Paint."}}, "2 Покрыть эмалью. Ra 3.2", "2 Paint. Ra 3.2", {}},
      {"no Cyrillic: trailing blanks dropped", {}, "Ra 3.2.  ", "Ra 3.2.", {}},
      {"white space alone", {}, "  \n ", "", {}},
      {"dot between digits keeps the part whole",
       {{"Допуск 0.5 мм.", "Tolerance 0.5 mm."}},
       "Допуск 0.5 мм.",
       "Tolerance 0.5 mm.",
       {}},
      {"invalid UTF-8 does not crash", {{"Сталь", "Steel"}}, std::string("Сталь \xff"), "Steel \xef\xbf\xbd", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = translate_text(c.text, c.dictionary, c.whole_only, c.omission);
    // The source comes back byte for byte even where the translation differs in form: outer blanks
    // are trimmed from the result, and the invalid byte 0xFF becomes the replacement character EF
    // BF BD.
    EXPECT_EQ(result.source_text, c.text);
    EXPECT_EQ(result.translated_text, c.translated);
    EXPECT_EQ(result.missing_phrases, c.missing);
    // Complete means that nothing is missing, not that something was translated: "Ra 3.2." with an
    // empty dictionary is complete.
    EXPECT_EQ(result.complete(), c.missing.empty());
  }
}

TEST(TranslateText, APreparedDictionaryGivesTheResultsOfPreparingPerCall) {
  // Mixes usable entries with ones that preparation has to pass over: an unclosed brace, a blank
  // key, and a template that drops its field and counts only when omission is allowed.
  const Dictionary dictionary = {{"Длина {n} мм", "Length {n} mm"},
                                 {"Сталь", "Steel"},
                                 {"Первое.", "First."},
                                 {"Лист {n}", "Sheet"},
                                 {"Бак {x", "broken"},
                                 {"  ", "blank"}};
  const translation::PreparedDictionary prepared(dictionary);
  // Omission is settled when the dictionary is prepared, while the per-call form takes it as the
  // last argument. That is why two prepared objects are needed to cover both settings.
  const translation::PreparedDictionary omitting(dictionary, true);
  const std::string texts[] = {"Длина 5 мм", "Сталь 45. Первое.", "Лист 2", "Бак {x", "АБ-12.34 СБ", "Прочее"};
  for (const auto& value : texts) {
    SCOPED_TRACE(value);
    // The whole-only choice stays with each call, so one prepared dictionary has to serve both
    // values.
    for (bool whole : {false, true}) {
      const auto once = translate_text(value, prepared, whole);
      const auto per_call = translate_text(value, dictionary, whole);
      EXPECT_EQ(once.translated_text, per_call.translated_text);
      EXPECT_EQ(once.missing_phrases, per_call.missing_phrases);
      EXPECT_EQ(translate_text(value, omitting, whole).translated_text,
                translate_text(value, dictionary, whole, true).translated_text);
    }
  }
}

struct PathCase {
  const char* name;
  std::string source;
  std::string suffix;
  std::string mode;
  // Needed in "separate" mode only. Absent and empty are different inputs here, and both are
  // refused with the same message.
  std::optional<std::string> root;
  // Keeps the folders between project and file. For /p/project/a/b/plan.spw and root /out, true
  // gives /out/a/b/plan_eng.spw and false gives /out/plan_eng.spw. Only true requires the source
  // to lie inside the project.
  bool preserve;
  std::string expected;  // or the message
  bool fails = false;
};

TEST(OutputPathFor, NamesTheCopyOrRefuses) {
  // The row with /p/projects/plan.cdw begins with the same characters but lies outside, so the
  // test for "inside" has to compare whole path parts and not a string prefix.
  const std::string project = "/p/project";
  // Resolving comes before the comparison: /p/project/a/../b/plan.cdw is first
  // /p/project/b/plan.cdw, so its folder under /out is b. A suffix with a slash, backslash or NUL
  // is refused in either mode, since it could change the folder or cut the name short.
  const PathCase cases[] = {
      {"alongside", "/p/project/a/plan.cdw", "_eng", "alongside", std::nullopt, true, "/p/project/a/plan_eng.cdw"},
      {"extension as written", "/p/project/Plan.CDW", "_en", "alongside", std::nullopt, true, "/p/project/Plan_en.CDW"},
      {"flat", "/p/project/a/b/plan.spw", "_eng", "separate", "/out", false, "/out/plan_eng.spw"},
      {"structure kept", "/p/project/a/b/plan.spw", "_eng", "separate", "/out", true, "/out/a/b/plan_eng.spw"},
      {"root folder itself", "/p/project/plan.cdw", "_eng", "separate", "/out", true, "/out/plan_eng.cdw"},
      {"resolved before comparing", "/p/project/a/../b/plan.cdw", "_eng", "separate", "/out", true,
       "/out/b/plan_eng.cdw"},
      {"no output folder", "/p/project/plan.cdw", "_eng", "separate", std::nullopt, true,
       "Для отдельного сохранения не выбрана выходная папка.", true},
      {"empty output folder", "/p/project/plan.cdw", "_eng", "separate", "", false,
       "Для отдельного сохранения не выбрана выходная папка.", true},
      {"outside the project", "/p/projects/plan.cdw", "_eng", "separate", "/out", true,
       "Исходный файл находится вне выбранного проекта.", true},
      {"outside but flat is fine", "/q/plan.cdw", "_eng", "separate", "/out", false, "/out/plan_eng.cdw"},
      {"suffix with a slash", "/p/project/plan.cdw", "/../x", "alongside", std::nullopt, true,
       "Недопустимый суффикс выходного файла: /../x", true},
      {"suffix with a backslash", "/p/project/plan.cdw", "a\\b", "separate", "/out", false,
       "Недопустимый суффикс выходного файла: a\\b", true},
      {"suffix with NUL", "/p/project/plan.cdw", std::string("a\0b", 3), "alongside", std::nullopt, true,
       "Недопустимый суффикс выходного файла: a", true},  // what() ends at the NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::filesystem::path> root;
    // An empty string becomes a path that is set but empty, which keeps that row apart from the
    // one with no root.
    if (c.root) root = *c.root;
    try {
      auto path = translation::output_path_for(c.source, project, c.suffix, c.mode, root, c.preserve);
      EXPECT_FALSE(c.fails) << path;
      // The generic form has forward slashes on every platform, as the expected texts do.
      EXPECT_EQ(path.generic_string(), c.expected);
    } catch (const corvane::ArgumentError& error) {
      // Also catches a row that should give a path but was refused; the next check then shows the
      // message it got.
      EXPECT_TRUE(c.fails);
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

// The source's case has no effect on the result: an all-capital "СТАЛЬ" does not raise "steel",
// and a lower-case "сталь" does not lower "Steel".
TEST(MatchSourceCase, KeepsTheDictionaryCase) {
  EXPECT_EQ(translation::match_source_case("СТАЛЬ", "steel"), "steel");
  EXPECT_EQ(translation::match_source_case("сталь", "Steel"), "Steel");
}

}  // namespace
