// The specification writer's pure checks: KOMPAS commands, the display-column
// split, the linked format prediction, object and stamp cell resolution, the
// independence check and the difference message.
#include "translation/specification/checks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"

namespace {

using Json = nlohmann::ordered_json;
using translation::ColumnItemChange;

// Returns the exception's message, or a marker if the call went through, so a call that wrongly
// succeeds shows up as a mismatch in the caller's EXPECT_EQ.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

// The index is stored as data and need not equal the item's place in the array; split results are
// keyed by it.
Json item(std::int64_t index, const std::string& value, bool visible = true) {
  return Json{{"index", index}, {"value", value}, {"visible", visible}};
}

Json display_column(const std::string& display, Json items) {
  return Json{{"display_text", display}, {"items", std::move(items)}};
}

TEST(SpecificationCommands, ListsEveryKompasCommandInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> commands;
  };
  // In the second row the command ends at the tilde, so the 20 after it is ordinary text, and "$|"
  // counts as a command without a closing dollar sign.
  const std::vector<Case> cases = {
      {"Корпус", {}},
      {"Ø@12~20 $(a)$ и $dIT3;x$ и $|", {"@12~", "$(a)$", "$dIT3;x$", "$|"}},
      {"любой блок $DXY$ без переводов", {"$DXY$"}},  // "$d" is matched without regard to case
      {"$dне\nзакрыт$ $(нет$", {}},                   // a line break or a missing close ends no command
      {"@100~)А3", {"@100~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(translation::command_list(c.text), c.commands);
  }
}

// The text between the items serves as the anchor. In "Корпус (сталь)" the fixed parts are " ("
// and ")", so "Housing (steel)" yields "Housing" for item 0 and "steel" for item 1. Each change
// pairs the item's source with its translation.
TEST(SpecificationColumnSplit, ChangesTheItemsThatTheTranslationGivesThem) {
  const Json column = display_column("Корпус (сталь)", Json::array({item(0, "Корпус"), item(1, "сталь")}));
  EXPECT_EQ(translation::split_display_column(column, "Корпус (сталь)", "Housing (steel)"),
            (std::map<std::int64_t, ColumnItemChange>{{0, {"Корпус", "Housing"}}, {1, {"сталь", "steel"}}}));
  // Equal to the source: nothing to change, nothing refused.
  EXPECT_TRUE(translation::split_display_column(column, "Корпус (сталь)", "Корпус (сталь)").empty());
  // A later item with a blank in its source may take several words.
  const Json two_words = display_column("Крышка: сталь 45", Json::array({item(0, "Крышка"), item(3, "сталь 45")}));
  // The fixed text here is ": ", and everything after it goes to the item with index 3, although
  // that item is second in the array.
  EXPECT_EQ(translation::split_display_column(two_words, "Крышка: сталь 45", "Cover: steel grade 45"),
            (std::map<std::int64_t, ColumnItemChange>{{0, {"Крышка", "Cover"}}, {3, {"сталь 45", "steel grade 45"}}}));
  // An invisible item stays part of the fixed text; an item without an index counts as 0.
  const Json hidden = display_column("Вал (сталь)", Json::array({Json{{"value", "Вал"}}, item(1, "сталь", false)}));
  // The hidden "сталь" must reappear unchanged in the translation and gets no entry in the result;
  // only item 0 changes.
  EXPECT_EQ(translation::split_display_column(hidden, "Вал (сталь)", "Shaft (сталь)"),
            (std::map<std::int64_t, ColumnItemChange>{{0, {"Вал", "Shaft"}}}));
}

// Each refusal is an ArgumentError with its own reason, so the cases check which rule stopped the
// split and not merely that it stopped.
TEST(SpecificationColumnSplit, RefusesWhatItCannotSplitUnambiguously) {
  struct Case {
    std::string label;
    Json column;
    std::string source;
    std::string translation;
    std::string reason;
  };
  const Json steel = display_column("Корпус (сталь)", Json::array({item(0, "Корпус"), item(1, "сталь")}));
  // "Housing (stainless steel)" is refused because "сталь" has no blank in its source, while
  // "сталь 45" in the test above may grow to three words. "Housingsteel" has no fixed text between
  // its two items, so there is no place to cut it. In the "12 (А3)" case the only Cyrillic item is
  // hidden.
  const std::vector<Case> cases = {
      {"display changed", steel, "Корпус (чугун)", "Housing (cast iron)",
       "отображаемый текст графы изменился после анализа"},
      {"item not shown", display_column("Корпус", Json::array({item(0, "Крышка")})), "Корпус", "Housing",
       "видимый строковый элемент не найден в отображаемом тексте графы"},
      {"no Cyrillic item", display_column("12 (А3)", Json::array({item(0, "12"), item(1, "А3", false)})), "12 (А3)",
       "12 (A3)", "в графе нет видимых строковых элементов для перевода"},
      {"adjacent items", display_column("Корпуссталь", Json::array({item(0, "Корпус"), item(1, "сталь")})),
       "Корпуссталь", "Housingsteel", "соседние строковые элементы графы нельзя однозначно разделить"},
      {"one word becomes two", steel, "Корпус (сталь)", "Housing (stainless steel)",
       "перевод изменяет числовую, пунктуационную или компонентную структуру графы"},
      {"bracket lost", steel, "Корпус (сталь)", "Housing, steel",
       "перевод изменяет числовую, пунктуационную или компонентную структуру графы"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      translation::split_display_column(c.column, c.source, c.translation);
      // Reached only when the split returned normally. An exception of another type is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "not refused";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), c.reason);
    }
  }
}

// A row's format and note columns with the format shown as the footnote marker.
Json footnote_columns(const std::string& note_name = "note", std::int64_t number = 1, std::int64_t block = 0) {
  // Keeps what follows the four letters of "note", so "note:2:0" gives ":2:0" and the partner
  // column becomes "format:2:0". A name shorter than four characters would make substr throw.
  const std::string suffix = note_name.substr(4);
  return Json{{"format" + suffix,
               {{"display_text", "@100~)"},
                {"stored_text", "А2, А3"},
                {"column_type_number", number},
                {"block_number", block}}},
              {note_name,
               {{"display_text", "@100~)А2, А3"},
                {"stored_text", "@100~)А2, А3"},
                {"column_type_number", number},
                {"block_number", block}}}};
}

// The note stores the marker followed by the formats, and the format column stores the formats
// alone. Taking "@100~)" off the translated note therefore predicts the format column: "@100~)A2,
// A3" gives "A2, A3", now with Latin letters.
TEST(SpecificationFormatPrediction, ExpectsTheTranslatedFormatsAsTheFormatColumnsText) {
  using translation::FormatStoragePrediction;
  EXPECT_EQ(translation::predict_linked_format_storage(footnote_columns(), "note", "@100~)А2, А3", "@100~)A2, A3"),
            (FormatStoragePrediction{"format", "A2, A3"}));
  // With a long name the number and block in the name, 2 and 0, agree with the column's own
  // fields, and the prediction names the format column with the same suffix.
  EXPECT_EQ(translation::predict_linked_format_storage(footnote_columns("note:2:0", 2), "note:2:0", "@100~)А2, А3",
                                                       "@100~)A2, A3"),
            (FormatStoragePrediction{"format:2:0", "A2, A3"}));

  struct Case {
    std::string label;
    Json columns;
    std::string note;
  };
  Json shown = footnote_columns();
  // The format column now shows the formats themselves instead of the footnote marker, so it is
  // not linked to the note.
  shown["format"]["display_text"] = "А2, А3";
  Json blank = footnote_columns();
  blank["format"]["stored_text"] = " ";
  // Each row breaks one condition of the link, and the answer must be an empty prediction rather
  // than an exception. For number 1 and block 0 only the short name "note" is accepted, so
  // "note:1:0" predicts nothing even though its fields agree with it.
  const std::vector<Case> none = {
      {"not a note column", footnote_columns(), "name"},
      {"long name of the first block", footnote_columns("note:1:0"), "note:1:0"},
      {"numbers that differ from the name", footnote_columns("note:2:0", 3), "note:2:0"},
      {"format shown", shown, "note"},
      {"blank formats", blank, "note"},
      {"format column missing", Json{{"note", footnote_columns()["note"]}}, "note"},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(translation::predict_linked_format_storage(c.columns, c.note, "@100~)А2, А3", "@100~)A2, A3"));
  }
  // A note whose text is not the marker and the formats is no linked note.
  EXPECT_FALSE(translation::predict_linked_format_storage(footnote_columns(), "note", "А2", "A2"));
}

TEST(SpecificationFormatPrediction, ATranslationThatLosesTheMarkerOrTheFormatsFailsTheDocument) {
  // The three targets lose the marker, keep it with only a blank after it, and move it away from
  // the start. The columns are linked here, so a bad translation throws instead of giving an empty
  // prediction.
  for (const std::string target : {"A2, A3", "@100~) ", "(@100~)A2"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(failure([&] {
                translation::predict_linked_format_storage(footnote_columns(), "note", "@100~)А2, А3", target);
              }),
              "Перевод связанного примечания SPW должен сохранять сноску '@100~)' и непустой перечень форматов: '" +
                  target + "'.");
  }
}

// The display text is the name plus "!", which lets a test tell a match on the stored value from a
// match on the displayed one. Rows made with the same arguments are identical in every field,
// including the id.
Json row(const std::string& name, std::int64_t section = 20, std::int64_t type = 1) {
  return Json{{"object_id", "unique:" + name},
              {"object_type", type},
              {"section_number", section},
              {"columns", {{"name", {{"value", name}, {"display_text", name + "!"}}}}}};
}

// Describes a row as it was seen earlier: the index is where it used to be, and the text, section
// and type are what must still agree with the object found.
Json row_item(std::int64_t index, const std::string& text, bool display = false, std::int64_t section = 20) {
  Json out = {{"kind", "specification_row"},
              {"locator", "doc:1/specification/rows:" + std::to_string(index)},
              {"text", text},
              {"snapshot_collection", "rows"},
              {"snapshot_index", index},
              {"column", "name"},
              {"object_type", 1},
              {"section_number", section}};
  // The key is added only when wanted; without it the text is compared with the column's value.
  if (display) out["column_display_text"] = true;
  return out;
}

TEST(SpecificationObjectResolution, TakesTheIndexedObjectElseTheOnlyMatch) {
  // By position: 0 is "Вал", 1 and 2 are "Корпус" in sections 20 and 25, and 3 and 4 are two equal
  // "Ось" rows.
  const Json snapshot = {{"rows", Json::array({row("Вал"), row("Корпус"), row("Корпус", 25), row("Ось"), row("Ось")})}};
  struct Case {
    std::string label;
    Json item;
    std::size_t index;
  };
  // The moved item points at 0, which holds "Вал", and section 25 leaves row 2 as the only match.
  // Index 7 lies past the five rows and must lead to the search, not to an error. For "Ось" at 4
  // the index settles a choice that the content alone could not.
  const std::vector<Case> found = {
      {"at its index", row_item(1, "Корпус"), 1},
      {"moved", row_item(0, "Корпус", false, 25), 2},
      {"display text", row_item(7, "Вал!", true), 0},
      {"equal rows, the indexed one", row_item(4, "Ось"), 4},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.label);
    const auto resolved = translation::resolve_specification_object(snapshot, c.item);
    EXPECT_EQ(resolved.index, c.index);
    EXPECT_EQ(resolved.object, snapshot["rows"][c.index]);
  }
  // Index 0 holds "Вал", so the search runs and finds both "Ось" rows. Two matches are refused
  // with the same message as no match at all.
  EXPECT_EQ(failure([&] { translation::resolve_specification_object(snapshot, row_item(0, "Ось")); }),
            "Не удалось однозначно сопоставить строку спецификации: doc:1/specification/rows:0.");
  EXPECT_EQ(failure([&] { translation::resolve_specification_object(snapshot, row_item(0, "Крышка")); }),
            "Не удалось однозначно сопоставить строку спецификации: doc:1/specification/rows:0.");
  Json structural = row_item(0, "Вал");
  // The collection named by the item is not in the snapshot at all, which has its own message,
  // apart from a row that cannot be matched.
  structural["snapshot_collection"] = "structural_objects";
  EXPECT_EQ(failure([&] { translation::resolve_specification_object(snapshot, structural); }),
            "В текущей SPW отсутствует коллекция 'structural_objects'.");
}

TEST(SpecificationStampResolution, FindsTheAvailableCellOfTheItemsSheet) {
  const Json cell1 = {{"cell_id", 1}, {"available", true}, {"value", "Вал"}};
  const Json hidden = {{"cell_id", 3}, {"available", false}, {"value", ""}};
  // The two sheets hold the same cells in opposite order, so the cell's position also shows which
  // sheet was searched: cell 1 is at 0 on sheet 2 but at 1 on sheet 1.
  const Json snapshot = {
      {"stamp",
       {{"sheets", Json::array({Json{{"sheet_number", 1}, {"cells", Json::array({hidden, cell1})}},
                                Json{{"sheet_number", 2}, {"cells", Json::array({cell1, hidden})}}})}}}};
  const auto resolved = translation::resolve_specification_stamp_cell(snapshot, Json{{"sheet", 2}, {"cell_id", 1}});
  // The sheet is looked up by its number, 2, while the result gives its position in the array, 1.
  EXPECT_EQ(resolved.sheet_position, 1u);
  EXPECT_EQ(resolved.cell_position, 0u);
  EXPECT_EQ(resolved.cell, cell1);
  // Cell 3 does exist on sheet 1, but it is not available, so it is reported just like a cell that
  // is not found.
  EXPECT_EQ(failure([&] {
              translation::resolve_specification_stamp_cell(snapshot, Json{{"sheet", 1}, {"cell_id", 3}});
            }),
            "В новой SPW не найдена графа штампа 3 на листе 1.");
  EXPECT_EQ(failure([&] {
              translation::resolve_specification_stamp_cell(snapshot, Json{{"sheet", 3}, {"cell_id", 1}});
            }),
            "В новой SPW не найдена графа штампа 1 на листе 3.");
}

TEST(SpecificationIndependence, RefusesEveryRemainingLink) {
  // Attachments may be present as long as they do not transmit, so the baseline includes some with
  // the flag off. Each case below copies it and turns on a single link.
  const Json clean = {
      {"rows", Json::array({Json{{"linked", false}, {"attached_documents", Json::array({{{"transmit", false}}})}}})},
      {"structural_objects", Json::array()},
      {"document_attachments", Json::array({{{"transmit", false}}})}};
  EXPECT_NO_THROW(translation::check_specification_independence(clean));
  struct Case {
    std::string label;
    Json snapshot;
  };
  Json linked = clean;
  linked["rows"][0]["linked"] = true;
  Json attached = clean;
  attached["rows"][0]["attached_documents"][0]["transmit"] = true;
  Json structural = clean;
  // The baseline has no structural objects, so the array is replaced here instead of one flag
  // being flipped.
  structural["structural_objects"] = Json::array({Json{{"linked", true}}});
  Json document = clean;
  document["document_attachments"][0]["transmit"] = true;
  for (const auto& c : std::vector<Case>{{"linked row", linked},
                                         {"transmitted attachment", attached},
                                         {"linked structural object", structural},
                                         {"document attachment", document}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure([&] { translation::check_specification_independence(c.snapshot); }),
              "Проверка новой SPW обнаружила оставшиеся связи с документами или моделью.");
  }
}

TEST(SpecificationDifferenceMessage, NamesTheFirstDifferenceByPath) {
  struct Case {
    std::string label;
    Json expected;
    Json actual;
    std::string message;
  };
  // The first row needs a comparison by type, since the JSON library's own equality treats 1 and
  // 1.0 as equal. Keys are compared as sorted sets before any value, so "a" is reported ahead of
  // "b" although "b" was inserted first. Values are written in Python's style: None, True and
  // single quotes. Equal inputs get a fixed text instead of a path.
  const std::vector<Case> cases = {
      {"integer against real", 1, 1.0, "$: ожидалось 1, прочитано 1.0"},
      {"key sets", Json{{"b", 1}, {"a", 1}}, Json{{"a", 1}}, "$.keys: ожидалось ['a', 'b'], прочитано ['a']"},
      {"sorted key order", Json{{"b", 1}, {"a", 2}}, Json{{"a", 3}, {"b", 4}}, "$.a: ожидалось 2, прочитано 3"},
      {"lengths", Json::array({1, 2}), Json::array({1}), "$.length: ожидалось 2, прочитано 1"},
      {"nested element", Json{{"rows", {{{"name", "Вал"}}, {{"name", "Ось"}}}}},
       Json{{"rows", {{{"name", "Вал"}}, {{"name", "Shaft"}}}}}, "$.rows[1].name: ожидалось 'Ось', прочитано 'Shaft'"},
      {"null against text", nullptr, "", "$: ожидалось None, прочитано ''"},
      {"boolean against integer", true, 1, "$: ожидалось True, прочитано 1"},
      {"equal", Json{{"a", Json::array({1, "б"})}}, Json{{"a", Json::array({1, "б"})}}, "различие не локализовано"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(translation::difference_message(c.expected, c.actual), c.message);
  }
}

// The limit is 1000 characters, not bytes. The opening "$.имя: ожидалось '" takes 18 of them, so
// 982 of the 1500 letters fit, and the closing quote and the actual value are cut off.
TEST(SpecificationDifferenceMessage, CutsALongCyrillicDifferenceOnACharacterBoundary) {
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "щ";  // two bytes each
  const std::string message = translation::difference_message(Json{{"имя", long_text}}, Json{{"имя", "Вал"}});
  EXPECT_EQ(corvane::text::code_points(message), 1000u);
  // A cut made by bytes could fall inside a two-byte letter and leave invalid UTF-8.
  EXPECT_TRUE(corvane::text::is_utf8(message));
  EXPECT_EQ(message.rfind("$.имя: ожидалось 'щщ", 0), 0u);
  // Builds the full message by hand and cuts it the same way, which shows that the text is simply
  // shortened, with no ellipsis or other mark added.
  EXPECT_EQ(message, corvane::text::take_code_points("$.имя: ожидалось '" + long_text + "', прочитано 'Вал'", 1000));
}

}  // namespace
