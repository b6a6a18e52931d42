// The pure parts of the registry: locator fields, formatting entries, category
// assessments, the recount, and the strict translation of the drawing plans.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/verification/verification.hpp"

namespace {

using translation::registry::_category_assessment;
using translation::registry::_locator_fields;
using translation::registry::_recount_report;
using translation::registry::_text_formatting;
using Plain = nlohmann::ordered_json;

// Each case pins the four numbers read from one locator: `drawing_text` and `table` both fill
// `reference`, `stamp` and `cell` both fill `cell`. A dimension's 14 fills none of them, because
// its part carries a second word before the number.
TEST(LocatorFields, TakeEachPartsNumberTheLaterOneWinning) {
  // An empty optional means the field must stay unset, which differs from 0: view 0 is a real
  // value in the cases below.
  struct Case {
    const char* locator;
    std::optional<std::int64_t> sheet, view, reference, cell;
  };
  // The later rows hold the edge cases. A number too large for 64 bits counts as absent, so in
  // `view:5/view:999...` the 5 survives instead of being cleared. A part needs its exact name
  // after a slash: `sheets:3`, `tablet:1` and a leading `sheet:4` give nothing, nor does `sheet:`
  // without digits. Leading digits are enough, so `view:12abc` gives 12.
  const Case cases[] = {
      {"doc:x/sheet:2/view:3/drawing_text:41", 2, 3, 41, std::nullopt},
      {"doc:x/sheet:1/view:0/table:7/cell:5", 1, 0, 7, 5},
      {"doc:x/sheet:1/stamp:110", 1, std::nullopt, std::nullopt, 110},
      {"doc:x/sheet:1/view:1/view:4/table:2/title", 1, 4, 2, std::nullopt},
      {"doc:x/sheet:1/view:1/dimension:line:14/field:Prefix", 1, 1, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"doc:x/sheet:99999999999999999999999/view:1", std::nullopt, 1, std::nullopt, std::nullopt},
      {"doc:x/view:5/view:99999999999999999999999/stamp:4", std::nullopt, 5, std::nullopt, 4},
      {"doc:x/sheet/sheet:/sheets:3/view:2", std::nullopt, 2, std::nullopt, std::nullopt},
      {"doc:x/tablet:1//table:8/view:12abc/cell:3", std::nullopt, 12, 8, 3},
      {"sheet:4/view:2", std::nullopt, 2, std::nullopt, std::nullopt},
  };
  // The added last part has no name and number, so the expected values hold for both spellings,
  // and a difference between the two ways of reading shows up as a failure on one of them.
  for (const auto& c : cases) {
    // A locator with a non-ASCII part is read by the expression, the others without it: both read alike.
    for (const std::string& locator : {std::string(c.locator), std::string(c.locator) + "/Текст"}) {
      SCOPED_TRACE(locator);
      const auto f = _locator_fields(locator);
      EXPECT_EQ(f.sheet, c.sheet);
      EXPECT_EQ(f.view, c.view);
      EXPECT_EQ(f.reference, c.reference);
      EXPECT_EQ(f.cell, c.cell);
    }
  }
}

// One Russian letter anywhere is enough, as in "Shaft Я". Letters of the wider Cyrillic block do
// not count, so a test on the whole Unicode block would fail the sixth case.
TEST(HasCyrillic, TakesTheRussianAlphabetOnly) {
  // U+0400 and U+0450 are Cyrillic beyond the Russian alphabet.
  const std::pair<const char*, bool> cases[] = {{"Вал", true},      {"ёж", true}, {"ЁЖ", true},
                                                {"A4 x 20", false}, {"", false},  {"\u0400\u0450", false},
                                                {"Shaft Я", true}};
  for (const auto& [text, russian] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(translation::registry::has_cyrillic(text), russian);
  }
}

// A line without items gives one entry for itself, a line with items gives one per item. Elements
// that are no map, here the string among the lines and the 7 among the items, give no entry, so
// three lines make two entries.
TEST(TextFormatting, TakesEachItemsOwnKeyElseItsFont) {
  const Plain record = {
      {"lines",
       Plain::array(
           {Plain{{"style", 2}, {"value", "пустая"}}, "not a line",
            Plain{{"style", 1},
                  {"items", Plain::array({Plain{{"value", "А"},
                                                {"item_type", 0},
                                                {"italic", nullptr},
                                                {"ksu", 0.9},
                                                {"bitVector", 64},
                                                {"font", {{"font_name", "GOST"}, {"height", 3.5}, {"italic", true}}}},
                                          7})}}})}};
  const Plain entries = _text_formatting(record);
  ASSERT_EQ(entries.size(), 2u);
  // The whole entry is compared, so a line without items must not gain an `item_index` or font
  // keys.
  EXPECT_EQ(entries[0], (Plain{{"line_index", 0}, {"line_style", 2}, {"value", "пустая"}}));
  const Plain& item = entries[1];
  EXPECT_EQ(item["line_index"], 2);  // indices count the element that is no map
  EXPECT_EQ(item["item_index"], 0);
  // The item has no `font_name` or `height` of its own, so both come from its `font` map.
  EXPECT_EQ(item["font_name"], "GOST");
  EXPECT_EQ(item["height"], 3.5);
  // The font says true here, so falling back on null instead of on a missing key would give true.
  EXPECT_EQ(item["italic"], nullptr);  // the item's own key, although null
  // `ksu` and `bitVector` are the record's names; the entry carries them as `narrowing` and
  // `bit_vector`.
  EXPECT_EQ(item["narrowing"], 0.9);
  EXPECT_EQ(item["bit_vector"], 64);
  // A record that is no map gives an empty array and does not raise.
  EXPECT_EQ(_text_formatting(Plain("text")), Plain::array());
}

// The two rows are opposites: the first lies in view 0, is linked and is Russian, the second is
// none of these. Each known category must therefore pick out the first alone, though by its own
// criterion.
TEST(CategoryAssessment, ListsAffectedAndRussianLocatorsWithTheNotes) {
  const Plain rows = Plain::array({
      Plain{{"kind", "drawing_text"},
            {"view", 0},
            {"locator", "doc:x/sheet:0/view:0/drawing_text:1"},
            {"linked_to_model", true},
            {"has_russian", true}},
      Plain{{"kind", "drawing_text"},
            {"view", 1},
            {"locator", "doc:x/sheet:1/view:1/drawing_text:2"},
            {"linked_to_model", false},
            {"has_russian", false}},
  });
  // The last name is one the assessment does not know; the answer still has to hold an entry for
  // it, in the order of this list.
  const Plain categories = Plain::array(
      {"model_property_link_source_resolution", "multi_sheet_view_mapping", "sheet_layout_text", "something_new"});
  const Plain assessment = _category_assessment(categories, rows);
  ASSERT_EQ(assessment.size(), 4u);
  const Plain first = Plain::array({"doc:x/sheet:0/view:0/drawing_text:1"});
  EXPECT_EQ(assessment[0], (Plain{{"category", "model_property_link_source_resolution"},
                                  {"affected_locators", first},
                                  {"russian_locators", first},
                                  {"note", "Связанные сегменты; запись блокируется до сохранения связи с моделью."}}));
  EXPECT_EQ(assessment[1]["affected_locators"], first);
  EXPECT_EQ(assessment[1]["note"],
            "Для перечисленных объектов КОМПАС не дал однозначно связать глобальный габарит объекта с рабочей "
            "областью листа.");
  EXPECT_EQ(assessment[2]["affected_locators"], first);
  EXPECT_EQ(assessment[2]["note"],
            "Два обычных текста находятся в системном виде 0; агрегатор не различает пользовательский текст и текст "
            "оформления листа.");
  // An unknown category affects no rows but is reported with a general note, so it is not lost
  // from the report.
  EXPECT_EQ(assessment[3]["affected_locators"], Plain::array());
  EXPECT_EQ(assessment[3]["note"], "Категория возвращена API без специальной классификации диагностики.");
}

// The row and the totals start with values that contradict the text: no Russian, and zero items.
// The recount has to derive them from `text` and not trust what is stored.
TEST(Recount, FollowsTheRowsCurrentTexts) {
  // A nested cell whose text the direct read replaced.
  Plain report = {{"russian_item_count", 0},
                  {"analyzer_russian_item_count", 0},
                  {"russian_kind_counts", Plain::object()},
                  {"unsupported_categories", Plain::array()},
                  {"category_assessment", Plain::array()},
                  {"registry", Plain::array({Plain{{"kind", "table_cell"},
                                                   {"locator", "doc:x/sheet:1/view:1/table:3/cell:2"},
                                                   {"text", "Вертикально"},
                                                   {"linked_to_model", false},
                                                   {"has_russian", false}}})}};
  const translation::PreparedDictionary dictionary(translation::Dictionary{{"Вертикально", "Vertically"}});
  _recount_report(report, dictionary);
  const Plain& row = report["registry"][0];
  EXPECT_EQ(row["has_russian"], true);
  EXPECT_EQ(row["analysis_included"], true);
  // The normalized key is lower case, so the dictionary entry is found whatever the capitals in
  // the drawing.
  EXPECT_EQ(row["dictionary_normalized_key"], "вертикально");
  EXPECT_EQ(row["dictionary_translation"], "Vertically");
  EXPECT_EQ(row["dictionary_match_complete"], true);
  EXPECT_EQ(report["russian_item_count"], 1);
  EXPECT_EQ(report["russian_kind_counts"], (Plain{{"table_cell", 1}}));
}

// "Вал" appears twice, so the cache is hit even within the first pass. "Втулка  ВАЛ" differs from
// its dictionary key in capitals and a doubled space, and the Latin and empty texts cover rows
// without Russian.
TEST(Recount, ASharedCacheOfDictionaryFieldsGivesTheBytesOfCountingEachText) {
  auto row = [](const char* text) {
    return Plain{{"kind", "drawing_text"},
                 {"locator", "doc:x/sheet:1/view:1/drawing_text:4"},
                 {"text", text},
                 {"linked_to_model", false},
                 {"has_russian", false}};
  };
  const Plain report = Plain{
      {"russian_item_count", 0},
      {"analyzer_russian_item_count", 0},
      {"russian_kind_counts", Plain::object()},
      {"unsupported_categories", Plain::array()},
      {"category_assessment", Plain::array()},
      {"registry", Plain::array({row("Вал"), row("Ось вала"), row("Shaft"), row(""), row("Вал"), row("Втулка  ВАЛ")})}};
  const translation::PreparedDictionary dictionary(translation::Dictionary{{"Вал", "Shaft"}, {"Втулка вал", "Bush"}});
  // The reference result is counted without a cache.
  Plain each = report;
  _recount_report(each, dictionary);
  translation::registry::DictionaryFieldsCache cache;
  // Counted twice over one cache: first computed, then every text found in it.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Plain cached = report;
    // The empty third argument means that no row has a counted text yet, so each row is counted
    // and goes through the cache.
    _recount_report(cached, dictionary, {}, &cache);
    // Comparing the dumps also pins the order of the keys, which the ordered JSON type keeps.
    EXPECT_EQ(cached.dump(), each.dump());
  }
  EXPECT_EQ(each["registry"][0]["dictionary_translation"], "Shaft");
  // The entry "Вал" does not match inside "Ось вала"; the whole text is reported as the
  // untranslated part.
  EXPECT_EQ(each["registry"][1]["dictionary_untranslated_parts"], (Plain::array({"Ось вала"})));
  // These are the distinct texts of the six rows, compared field by field with a fresh
  // computation.
  for (const std::string text : {"Вал", "Ось вала", "Shaft", "", "Втулка  ВАЛ"}) {
    SCOPED_TRACE(text);
    const auto computed = translation::registry::dictionary_fields(text, dictionary);
    const auto kept = cache.fields(text, dictionary);
    EXPECT_EQ(kept.normalized_key, computed.normalized_key);
    EXPECT_EQ(kept.translation, computed.translation);
    EXPECT_EQ(kept.complete, computed.complete);
    EXPECT_EQ(kept.untranslated_parts, computed.untranslated_parts);
  }
}

// The third argument holds the texts as they were at the last count, matched to the rows by
// position. A row whose text equals its counterpart is left as it is.
TEST(Recount, GivenTheCountedTextsCountsAgainOnlyTheRowsWhoseTextChanged) {
  auto row = [](const char* text) {
    return Plain{{"kind", "drawing_text"},
                 {"locator", "doc:x/sheet:1/view:1/drawing_text:4"},
                 {"text", text},
                 {"linked_to_model", false},
                 {"has_russian", false}};
  };
  auto report_of = [&](Plain rows) {
    return Plain{{"russian_item_count", 0},
                 {"analyzer_russian_item_count", 0},
                 {"russian_kind_counts", Plain::object()},
                 {"unsupported_categories", Plain::array()},
                 {"category_assessment", Plain::array()},
                 {"registry", std::move(rows)}};
  };
  const translation::PreparedDictionary dictionary(translation::Dictionary{{"Вал", "Shaft"}, {"Ось", "Axis"}});
  // Counted once in full, then one row takes another text, as a nested cell adopted by the direct read does.
  Plain counted = report_of(Plain::array({row("Вал"), row("Ось"), row("Втулка")}));
  _recount_report(counted, dictionary);
  // The texts must be taken before a row is changed; taken afterwards they would equal the new
  // text, and the row would keep its old fields.
  const auto texts = translation::registry::_row_texts(counted["registry"]);
  ASSERT_EQ(texts, (std::vector<std::string>{"Вал", "Ось", "Втулка"}));
  Plain changed = counted;
  changed["registry"][1]["text"] = "Ось вала";
  // A full count of the same changed rows serves as the reference for the partial one.
  Plain full = changed;
  _recount_report(full, dictionary);
  _recount_report(changed, dictionary, texts);
  // The same bytes as a full count: unchanged rows kept fields that are a function of their text.
  EXPECT_EQ(changed.dump(), full.dump());
  // "Ось" had a complete match, "Ось вала" has none, so row 1 was really counted again.
  EXPECT_EQ(changed["registry"][1]["dictionary_match_complete"], false);
  // The totals cover kept rows too and are set afresh: the report already held 3 before this
  // count, so adding to it would give more.
  EXPECT_EQ(changed["russian_item_count"], 3);

  // A row that was counted keeps what it holds; one without counted text is counted.
  Plain kept = counted;
  // No count would yield these two markers for their texts, so whether one survives tells if its
  // row was counted again.
  kept["registry"][0]["dictionary_translation"] = "unchanged";
  kept["registry"][2]["dictionary_translation"] = "stale";
  // The list is one shorter than the registry, so row 2 has no counterpart and is counted;
  // "Втулка" is not in the dictionary, hence the empty translation below.
  _recount_report(kept, dictionary, {texts[0], texts[1]});
  EXPECT_EQ(kept["registry"][0]["dictionary_translation"], "unchanged");
  EXPECT_EQ(kept["registry"][2]["dictionary_translation"], "");
}

TEST(StrictTranslation, AcceptsOnlyAnExactCompleteChangingTranslation) {
  // One entry holds a line break, one translates to itself, and one has a placeholder for a
  // number.
  const translation::Dictionary dictionary{
      {"Острые кромки\nпритупить", "Blunt\nsharp edges"}, {"Сталь", "Сталь"}, {"Длина {n} мм", "Length {n} mm"}};
  using translation::verification::_strict_translation;
  EXPECT_EQ(_strict_translation("Острые кромки\nпритупить", dictionary), "Blunt\nsharp edges");
  // The placeholder takes "12,5" and puts it into the translation unchanged, decimal comma
  // included.
  EXPECT_EQ(_strict_translation("Длина 12,5 мм", dictionary), "Length 12,5 mm");
  struct Case {
    const char* source;
    const char* message;
  };
  // The first source differs from its key just by a space in place of the line break, and fails
  // like the wholly unknown "Медь". "Сталь" does have a key, but its translation equals the
  // source, so it gets the other message.
  const Case cases[] = {
      {"Острые кромки притупить", "Для пробного объекта нет точного словарного ключа с теми же переносами."},
      {"Медь", "Для пробного объекта нет точного словарного ключа с теми же переносами."},
      {"Сталь", "Словарь не дал полный изменяющий текст перевод."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      _strict_translation(c.source, dictionary);
      // Reached when nothing was thrown; without it a source accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << "translated";
    } catch (const corvane::RuntimeError& error) {
      // Compares the characters; `EXPECT_EQ` on two C strings would compare pointers.
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  translation::verification::Tb2PointPlan plan;
  plan.text_replacements = Plain::array({Plain::object(), Plain::object()});
  plan.stamp_replacements = Plain::array({Plain::object()});
  plan.expected_changes = Plain::array({Plain::object()});
  // Two text replacements and one stamp replacement make 3; the expected change is not counted, or
  // the sum would be 4.
  EXPECT_EQ(plan.replacement_count(), 3u);
}

}  // namespace
