// The nested-table plan, the plan merge, the mixed-format and command-cell filters, and table addressing.
#include "translation/drawing_plan/plan_filters.hpp"

#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "translation/drawing_plan/plan_items.hpp"

namespace {

using translation::Dictionary;
using namespace translation::drawing_plan;
using namespace plan_items;

// Line breaks are part of a key: "Покрыть\nгрунтом" and "Покрыть грунтом" are two entries, and in
// both the target has a different number of lines than the source. "Медь" has no entry, so the
// tests can use it for a missing key.
const Dictionary DICTIONARY{{"Масса", "Weight"},
                            {"Сталь", "Steel"},
                            {"Сталь 45", "Steel 45"},
                            {"Покрыть\nгрунтом", "Apply primer"},
                            {"Покрыть грунтом", "Apply\nprimer"},
                            {"Длина@1~", "Length@1~"},
                            {"Длина@1~ мм", "Length mm"},
                            {"Итого", "Total"}};

// The view, cell and sheet go both into the locator and into fields of their own, so the two must
// agree. line_count is passed separately from the text, which lets a row with two lines of text
// claim a reading of one line.
Plain nested_row(int view, int cell, const std::string& text, int line_count, int sheet = 1) {
  return Plain{{"kind", "table_cell"},
               {"locator", "/sheet:" + std::to_string(sheet) + "/view:" + std::to_string(view) + "/table:3/cell:" +
                               std::to_string(cell)},
               {"sheet", sheet},
               {"view", view},
               {"cell_id", cell},
               {"kompas_raw_text", text},
               {"direct_com", {{"nested_text", {{"line_count", line_count}}}}}};
}

// Six rows give one write and two refusals. Cells 6, 9 and 10 end up in neither list: a
// designation without an entry, a text that is already English, and a row without a nested reading
// are passed over silently.
TEST(NestedDictionaryPlan, PlansNestedCellsAndRefusesWhatItCannotWrite) {
  Plain rows = Plain::array({nested_row(2, 5, "Масса", 1), nested_row(2, 6, "ЖУ-12.3 ТБ2", 1),
                             nested_row(2, 7, "Покрыть\nгрунтом", 1), nested_row(2, 8, "Медь", 1),
                             nested_row(2, 9, "Weight", 1)});
  // The text is the same as in cell 5, which is planned, so the missing nested reading is what
  // keeps cell 10 out.
  Plain without_reading = nested_row(2, 10, "Масса", 1);
  without_reading["direct_com"] = Plain::object();
  rows.push_back(without_reading);
  const auto plan = build_tb2_nested_dictionary_plan(rows, DICTIONARY);
  // Sheet 1 of the row becomes sheetIndex 0 in the write. Plain keeps insertion order and compares
  // objects in that order, so the keys here must follow the order in which the planner adds them.
  EXPECT_EQ(plan.replacements.text_replacements,
            Plain::array({{{"kind", "table_cell_nested"}, {"viewNumber", 2}, {"cellId", 5}, {"sheetIndex", 0},
                           {"expectedText", "Масса"}, {"newText", "Weight"}}}));
  // The expected change describes the same write under other key names and keeps the sheet counted
  // from 1.
  EXPECT_EQ(plan.replacements.expected_changes,
            Plain::array({{{"probe_type", "table_cell"}, {"view", 2}, {"cell_id", 5}, {"sheet", 1},
                           {"source", "Масса"}, {"target", "Weight"}}}));
  // ASSERT ends the test on a wrong size, because indexing a const JSON array past its end is
  // undefined behaviour.
  ASSERT_EQ(plan.unapplied.size(), 2u);
  EXPECT_EQ(plan.unapplied[0]["reason"], NESTED_TEXT_LINE_COUNT_MISMATCH);
  EXPECT_EQ(plan.unapplied[0]["kind"], "table_cell_nested");
  EXPECT_EQ(plan.unapplied[1]["reason"], "Для пробного объекта нет точного словарного ключа с теми же переносами.");
  EXPECT_EQ(plan.unapplied[1]["source"], "Медь");
}

// Both plans cover cells 5, 7 and 8, while cell 11 and the stamp belong to the primary plan alone.
// For a shared cell the nested result must win whether it is a write or a refusal, otherwise one
// cell could be written twice or written after being refused.
TEST(MergeDictionaryPlans, LetsTheNestedPlanDecideTheCellsItCovers) {
  const Plain items = Plain::array({item("table_cell", "/sheet:1/view:2/table:3/cell:5", "Масса"),
                                    item("table_cell", "/sheet:1/view:2/table:3/cell:7", "Покрыть\nгрунтом"),
                                    item("table_cell", "/sheet:1/view:2/table:3/cell:8", "Медь"),
                                    item("table_cell", "/sheet:1/view:2/table:3/cell:11", "Итого"),
                                    item("stamp_cell", "/sheet:1/stamp:1", "Сталь")});
  // The three text writes are cells 5, 7 and 11, and the single refusal is cell 8. The stamp is
  // not counted here because it goes into stamp_replacements.
  const auto primary = build_tb2_dictionary_plan(items, DICTIONARY, {}, {}, {}, false);
  ASSERT_EQ(primary.replacements.text_replacements.size(), 3u);
  ASSERT_EQ(primary.unapplied.size(), 1u);
  const auto nested = build_tb2_nested_dictionary_plan(
      Plain::array({nested_row(2, 5, "Масса", 1), nested_row(2, 7, "Покрыть\nгрунтом", 1), nested_row(2, 8, "Медь", 1)}),
      DICTIONARY);
  const auto merged = _merge_dictionary_plans(primary, nested);

  std::vector<std::string> kinds;
  for (const auto& r : merged.replacements.text_replacements)
    kinds.push_back(r["kind"].get<std::string>() + ":" + std::to_string(r["cellId"].get<int>()));
  // Surviving primary writes come first and nested ones follow. Cell 7 is gone altogether: its
  // primary write is dropped and the nested plan offers only a refusal.
  EXPECT_EQ(kinds, (std::vector<std::string>{"table_cell:11", "table_cell_nested:5"}));
  EXPECT_EQ(merged.replacements.stamp_replacements, primary.replacements.stamp_replacements);
  std::vector<std::string> sources;
  for (const auto& c : merged.replacements.expected_changes) sources.push_back(c["source"]);
  // Expected changes follow the same rule, with the stamp's entry staying in its primary position
  // ahead of the nested one.
  EXPECT_EQ(sources, (std::vector<std::string>{"Итого", "Сталь", "Масса"}));
  std::vector<std::string> unapplied;
  for (const auto& u : merged.unapplied) unapplied.push_back(u["kind"].get<std::string>() + ":" + u["source"].get<std::string>());
  // Cell 8 was refused by both plans but is reported once, with the nested kind.
  EXPECT_EQ(unapplied, (std::vector<std::string>{"table_cell_nested:Покрыть\nгрунтом", "table_cell_nested:Медь"}));
}

// Height and line style are fixed, so two segments can differ in format only through the bits or
// the font.
Plain formatted(const std::string& text, int line, int bits, const std::string& font = "GOST type A") {
  Plain segment = literal(text, line);
  segment["bit_vector"] = bits;
  segment["font_name"] = font;
  segment["height"] = 3.5;
  segment["line_format"] = {{"style", 1}};
  return segment;
}

// A whole-text write is refused when the visible segments differ in effective format, which is not
// the same as differing raw bits. Italic 64 followed by 0 still counts as uniform, while 64
// followed by 128 does not. The new-line flag 4096 counts only when the line count stays: "Покрыть
// грунтом" to "Apply\nprimer" goes from one line to two and is kept, but "Покрыть\nгрунтом" to
// "Apply primer\nnow" stays at two and is removed.
TEST(FilterMixedFormatDrawingTexts, RemovesWholeWritesThatWouldCollapseFormatting) {
  struct Case {
    const char* name;
    std::string text;
    Plain segments;
    bool kept;
  };
  const Case cases[] = {
      {"one format", "Сталь", Plain::array({formatted("Сталь", 0, 0)}), true},
      {"two fonts on one line", "Сталь 45", Plain::array({formatted("Сталь ", 0, 0), formatted("45", 0, 0, "Arial")}),
       false},
      {"lines differing only in the new-line flag, line count changes", "Покрыть грунтом",
       Plain::array({formatted("Покрыть", 0, 0), formatted("грунтом", 1, 4096)}), true},
      {"lines differing only in the new-line flag, line count kept", "Покрыть\nгрунтом",
       Plain::array({formatted("Покрыть", 0, 0), formatted("грунтом", 1, 4096)}), false},
      // KOMPAS sets the italic bit only where the style changes: the second line is italic too.
      {"uniformly italic, one component per line", "Покрыть\nгрунтом",
       Plain::array({formatted("Покрыть", 0, 64), formatted("грунтом", 1, 0)}), true},
      {"italic switched off on the second line", "Покрыть\nгрунтом",
       Plain::array({formatted("Покрыть", 0, 64), formatted("грунтом", 1, 128)}), false},
      {"an empty segment carries bold", "Покрыть\nгрунтом",
       Plain::array({formatted("", 0, 256), formatted("Покрыть", 0, 0), formatted("грунтом", 1, 0)}), true},
      {"other bits differ", "Покрыть\nгрунтом",
       Plain::array({formatted("Покрыть", 0, 0), formatted("грунтом", 1, 8)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike in the shared dictionary, the target of "Покрыть\nгрунтом" has two lines here, so the
    // cases with that text keep their line count.
    const Dictionary dictionary{{"Сталь", "Steel"},
                                {"Сталь 45", "Steel 45 mm"},
                                {"Покрыть грунтом", "Apply\nprimer"},
                                {"Покрыть\nгрунтом", "Apply primer\nnow"}};
    // Planned as whole-text writes; the rows carry the formats. Two equal texts
    // in one view go together, the one in another view stays.
    const Plain planned = Plain::array({drawing_text(1, 7, c.text), drawing_text(1, 8, c.text), drawing_text(2, 7, c.text)});
    Plain rows = planned;
    // Reference 8 has no segments of its own, so its removal can come only from sharing view and
    // text with reference 7.
    rows[0]["segments"] = c.segments;
    const auto plan = build_tb2_dictionary_plan(planned, dictionary, {}, {}, {}, false);
    ASSERT_EQ(plan.replacements.text_replacements.size(), 3u);
    const auto filtered = _filter_mixed_format_drawing_texts(plan, rows);
    EXPECT_EQ(filtered.replacements.text_replacements.size(), c.kept ? 3u : 1u);
    EXPECT_EQ(filtered.replacements.expected_changes.size(), c.kept ? 3u : 1u);
    if (c.kept) {
      EXPECT_EQ(filtered.unapplied, Plain::array());
    } else {
      EXPECT_EQ(filtered.replacements.text_replacements[0]["viewNumber"], 2);
      // Two writes are removed but one refusal is reported, under the locator of the first.
      EXPECT_EQ(filtered.unapplied, Plain::array({{{"locator", drawing_text_locator(1, 7)},
                                                   {"kind", "drawing_text"},
                                                   {"source", c.text},
                                                   {"reason", MIXED_TEXT_FORMATTING}}}));
    }
  }
}

// This is the two-font text that is refused above as a whole-text write. Here the segments are
// present at planning time, so the plan writes a single component and leaves the other font alone.
TEST(FilterMixedFormatDrawingTexts, NeverFiltersLiteralComponentWrites) {
  const Plain rows = Plain::array(
      {drawing_text(1, 7, "Сталь 45", Plain::array({formatted("Сталь ", 0, 0), formatted("45", 0, 0, "Arial")}))});
  const auto plan = build_tb2_dictionary_plan(rows, DICTIONARY);
  ASSERT_EQ(plan.replacements.text_replacements[0]["kind"], "drawing_text_literal");
  EXPECT_EQ(_filter_mixed_format_drawing_texts(plan, rows).replacements.text_replacements.size(), 1u);
}

TEST(FilterCommandTableCells, KeepsOnlyCellsWhoseItemsCarryTheTranslation) {
  // The middle item has empty text, so joining the segment texts gives "Длина мм"; the "@1~" in
  // the cell text stands for that item.
  const Plain symbol = Plain::array({literal("Длина"), literal("", 0, 17, 1), literal(" мм", 0, 18)});
  struct Case {
    const char* name;
    std::string text;
    Plain segments;
    std::string target;
    std::string reason;  // empty: kept
  };
  // A cell with a symbol needs both the same "@1~" in the target and the same number of lines.
  // "Length@1~\nmm" keeps the symbol but goes from one line to two, so it is refused.
  const Case cases[] = {
      {"a special symbol kept", "Длина@1~ мм", symbol, "Length@1~ mm", ""},
      {"a special symbol dropped", "Длина@1~ мм", symbol, "Length mm", std::string(COMMAND_TABLE_CELL)},
      {"the line count changes", "Длина@1~ мм", symbol, "Length@1~\nmm", std::string(COMMAND_TABLE_CELL)},
      {"two literals on one line and a changed line count", "Покрыть грунтом",
       Plain::array({literal("Покрыть"), literal(" грунтом")}), "Apply\nprimer", std::string(COMPLEX_TABLE_CELL)},
      {"one plain literal", "Масса", Plain::array({literal("Масса")}), "Weight", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plain rows = Plain::array({item("table_cell", "/sheet:1/view:2/table:3/cell:4", c.text, c.segments)});
    Tb2DictionaryPlan plan;
    // The plan is built by hand so that targets can be tried which the dictionary would not give.
    // Its numbers must match the row's locator: view 2, table 3 as objectRef, cell 4, and sheet 1
    // as sheetIndex 0.
    plan.replacements.text_replacements.push_back({{"kind", "table_cell"}, {"viewNumber", 2}, {"objectRef", 3},
                                                   {"cellId", 4}, {"sheetIndex", 0}, {"expectedText", c.text},
                                                   {"newText", c.target}});
    plan.replacements.expected_changes.push_back({{"probe_type", "table_cell"}, {"view", 2}, {"cell_id", 4},
                                                  {"sheet", 1}, {"source", c.text}, {"target", c.target}});
    const auto filtered = _filter_command_table_cells(plan, rows);
    if (c.reason.empty()) {
      EXPECT_EQ(filtered.replacements.text_replacements, plan.replacements.text_replacements);
      EXPECT_EQ(filtered.unapplied, Plain::array());
    } else {
      // A refused cell must leave both lists, or a change would be expected that nobody writes.
      EXPECT_EQ(filtered.replacements.text_replacements, Plain::array());
      EXPECT_EQ(filtered.replacements.expected_changes, Plain::array());
      EXPECT_EQ(filtered.unapplied, Plain::array({{{"locator", "/sheet:1/view:2/table:3/cell:4"},
                                                   {"kind", "table_cell"},
                                                   {"source", c.text},
                                                   {"reason", c.reason}}}));
    }
  }
}

// The rows carry no table reference, so a match rests on sheet, view, cell and source text
// together. The three decoys each differ from the replacement in one of these, and their row
// counts of 4, 5 and 9 would reveal a wrong match.
TEST(AddressTableReplacements, NeedsExactlyOneRowOfTheTable) {
  auto registry_row = [](int view, int cell, const std::string& text, int rows, double x) {
    return Plain{{"kind", "table_cell"},
                 {"view", view},
                 {"cell_id", cell},
                 {"kompas_raw_text", text},
                 {"kompas_raw", {{"table", {{"rows", rows}, {"columns", 2}, {"position", {{"x", x}, {"y", 5.0}, {"angle", 0.0}}}}}}}};
  };
  const Plain replacement{{"kind", "table_cell"}, {"viewNumber", 2}, {"objectRef", 3}, {"cellId", 4},
                          {"sheetIndex", 0},      {"expectedText", "Масса"}, {"newText", "Weight"}};
  Plain other_sheet = registry_row(2, 4, "Масса", 9, 1.0);
  // Rows without a sheet still match sheetIndex 0, while sheet 2 does not.
  other_sheet["sheet"] = 2;
  const Plain registry = Plain::array({registry_row(2, 4, "Масса", 3, 10.5), registry_row(2, 4, "Сталь", 4, 20.0),
                                       registry_row(1, 4, "Масса", 5, 30.0), other_sheet});
  const auto addressed = _address_table_replacements(Plain::array({replacement}), registry);
  ASSERT_EQ(addressed.size(), 1u);
  // The geometry is copied from the matching row and added to the replacement, whose own fields
  // stay.
  EXPECT_EQ(addressed[0]["tableGeometry"],
            (Plain{{"rows", 3}, {"columns", 2}, {"position", {{"x", 10.5}, {"y", 5.0}, {"angle", 0.0}}}}));
  EXPECT_EQ(addressed[0]["newText"], "Weight");

  Plain two_tables = registry;
  two_tables.push_back(registry_row(2, 4, "Масса", 6, 40.0));
  // Two matches are as fatal as none, since either way the table cannot be told for certain.
  for (const auto& [rows, count] : {std::pair{two_tables, 2}, std::pair{Plain::array(), 0}}) {
    SCOPED_TRACE(count);
    try {
      _address_table_replacements(Plain::array({replacement}), rows);
      ADD_FAILURE() << "no failure";
    } catch (const corvane::RuntimeError& error) {
      // The message prints the replacement with single quotes and in insertion order, so
      // reordering its keys above changes this text.
      EXPECT_EQ(std::string(error.what()),
                "Не подтверждён адрес таблицы: {'kind': 'table_cell', 'viewNumber': 2, 'objectRef': 3, 'cellId': 4, "
                "'sheetIndex': 0, 'expectedText': 'Масса', 'newText': 'Weight'}; совпадений: " +
                    std::to_string(count) + ".");
    }
  }
}

}  // namespace
