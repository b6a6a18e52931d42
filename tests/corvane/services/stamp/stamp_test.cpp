/*
 * Tests the stamp service on drawings opened in the KOMPAS simulator: reading stamp cells,
 * replacing their texts, and swapping the layout style of sheets. A replacement batch is expected
 * to pass through fixed stages: arguments are checked without touching KOMPAS, then every entry is
 * compared with the document, then the writes are made and read back, and a failure undoes what
 * was written. The tests interrupt that path at a chosen call, counted from when the fault is
 * armed, and look at the error code, the message and what the cells hold afterwards.
 */
#include "corvane/services/stamp/stamp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/document_fixture.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/scoped_trace.hpp"
#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/text.hpp"
#include "platform/kompas_sim/text_render.hpp"

using corvane::services::StampService;
using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::When;

namespace fs = std::filesystem;

namespace {

fs::path fixture_path(const std::string& name) { return test_helpers::sim_fixture_path(name); }

// Builds one text replacement. Sheets are indexed from 0 here, while the simulator's object paths
// count from 1: sheetIndex 0 is "sheet:1".
json cell(std::int64_t sheet, std::int64_t id, const std::string& expected, const std::string& replacement) {
  return json{{"sheetIndex", sheet}, {"cellId", id}, {"expectedText", expected}, {"newText", replacement}};
}

// Builds one style swap: the library and style number the sheet must have now, then those it
// should get.
json style(std::int64_t sheet, const std::string& library, std::int64_t number, const std::string& new_library,
           std::int64_t new_number) {
  return json{{"sheetIndex", sheet},
              {"expectedLayoutLibraryFileName", library},
              {"expectedLayoutStyleNumber", number},
              {"layoutLibraryFileName", new_library},
              {"layoutStyleNumber", new_number}};
}

// A stamp cell text that KOMPAS changes into something else on write.
void garble(kompas_sim::DocumentModel&, kompas_sim::Node& node, const com::Variant&) {
  // The cast is unchecked, so this may be attached only to members of a text node, such as
  // IText.Str.
  kompas_sim::write_text(static_cast<kompas_sim::TextNode&>(node), "Искажено");
}

// Has no SetUp of its own: each test opens the drawing it needs, since some use another file or
// the user's own document.
class Stamp : public corvane_test::DocumentFixture {
 protected:
  // The two-sheet drawing with Russian stamp texts, opened as the owned document.
  void own_two_sheets(bool read_only = false) {
    // Works on a copy, so the shared fixture file stays as it is for other tests.
    drawing = out() / "two_sheets.cdw";
    fs::copy_file(fixture_path("two_sheets.cdw"), drawing);
    documents.open(drawing, read_only);
  }
  // Valid only after `drawing` has been set and opened, because the model is found by that path.
  kompas_sim::DocumentPtr model() const { return open_in_kompas(drawing); }

  // The values of cells on one sheet of the owned drawing.
  std::vector<std::string> values(std::size_t sheet, const json& ids) {
    // Goes through the service's own inspection, so it makes KOMPAS calls of its own and should
    // come after a test has finished counting. `sheet` is a position in the answer, from 0.
    auto result = stamps.inspect("owned", ids);
    std::vector<std::string> out;
    for (const auto& payload : result["sheets"][sheet]["cells"]) out.push_back(payload["value"].get<std::string>());
    return out;
  }
  std::string message_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  StampService stamps{session, worker, journal, documents, &policy};
  fs::path drawing;
};

// ordered_json keeps the order of insertion, so comparing this list also fixes the order of the
// members in an answer.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace

TEST_F(Stamp, InspectionReadsTheCellsOfEverySheet) {
  own_two_sheets(true);
  // The ids are deliberately unsorted: cells keep the requested order, so cells[1] is id 9,
  // cells[2] is id 7 and cells[3] is id 201.
  auto result = stamps.inspect("owned", json{1, 9, 7, 201});

  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"document", "sheets", "sheet_count", "requested_cell_ids", "standard_cell_ids",
                                      "template_specific_ids_note", "enumeration_note", "mutation_performed",
                                      "document_scope", "read_only_verification"}));
  EXPECT_EQ(result["document"],
            (json{{"name", "two_sheets.cdw"}, {"path", drawing.string()}, {"document_type", 1}, {"read_only", true}}));
  EXPECT_EQ(result["sheet_count"], 2);
  EXPECT_EQ(result["requested_cell_ids"], (json{1, 9, 7, 201}));
  EXPECT_EQ(result["document_scope"], "owned");
  // The document's changed flag is read on both sides of the inspection, and the two values must
  // agree for it to count as unchanged.
  EXPECT_EQ(result["read_only_verification"], (json{{"changed_before", false},
                                                    {"changed_after", false},
                                                    {"changed_flag_unchanged", true},
                                                    {"mutation_performed", false}}));

  const auto& first = result["sheets"][0];
  EXPECT_EQ(first["sheet_index"], 0);
  EXPECT_EQ(first["layout_library_file_name"], "graphic.lyt");
  EXPECT_EQ(first["layout_style_number"], 1);
  EXPECT_EQ(first["sheet_type"], 0);
  EXPECT_EQ(first["stamp_crossed"], false);
  EXPECT_TRUE(first["stamp_reference"].is_number_integer());
  // Cells 1 and 9 have text; 7 is absent from this form and 201 adds nothing to the count.
  EXPECT_EQ(first["nonempty_cell_count"], 2);
  const auto& company = first["cells"][1];
  // An available cell has a "style" member and a null error; the unavailable cell compared below
  // has no "style" at all.
  EXPECT_EQ(keys_of(company),
            (std::vector<std::string>{"cell_id", "label", "available", "value", "style", "lines", "error"}));
  EXPECT_EQ(company["label"], "company_index");
  // The cell value is its line texts joined by a line feed, and the same lines are listed
  // separately below.
  EXPECT_EQ(company["value"], "ООО «Техмаш»\nг. Тула");
  EXPECT_EQ(company["style"], 4);
  ASSERT_EQ(company["lines"].size(), 2u);
  EXPECT_EQ(company["lines"][1],
            (json{{"index", 1}, {"value", "г. Тула"}, {"style", 0}, {"align", 0}, {"numbering", 0}, {"level", 0}}));
  // A cell the form lacks, and a custom id.
  EXPECT_EQ(first["cells"][2], (json{{"cell_id", 7},
                                     {"label", "custom"},
                                     {"available", false},
                                     {"value", ""},
                                     {"lines", json::array()},
                                     {"error", nullptr}}));
  EXPECT_EQ(first["cells"][3]["label"], "custom");

  const auto& second = result["sheets"][1];
  EXPECT_EQ(second["layout_style_number"], 3);
  // Availability depends on the form of each sheet: here cell 1 is missing and cell 7 exists, the
  // reverse of the first sheet.
  EXPECT_EQ(second["cells"][0]["available"], false);
  EXPECT_EQ(second["cells"][2]["value"], "2");
  EXPECT_EQ(second["nonempty_cell_count"], 1);

  // Without ids: the standard cells in table order.
  auto standard = stamps.inspect("owned");
  std::vector<std::int64_t> ids;
  // The expected ids are taken from the service's own table, so this checks that the order is
  // kept; the count of 16 and the label of 135 are fixed separately.
  for (const auto& [id, label] : corvane::services::STANDARD_STAMP_CELLS) ids.push_back(id);
  EXPECT_EQ(standard["requested_cell_ids"], json(ids));
  EXPECT_EQ(standard["standard_cell_ids"].size(), 16u);
  // JSON object keys are strings, so the id is looked up as text here, although requested ids are
  // numbers.
  EXPECT_EQ(standard["standard_cell_ids"]["135"], "approval_date");
  EXPECT_EQ(standard["sheets"][0]["cells"].size(), 16u);
  EXPECT_EQ(standard["sheets"][0]["cells"][4]["value"], "Иванов");
  EXPECT_EQ(standard["sheets"][0]["nonempty_cell_count"], 4);
}

TEST_F(Stamp, ACellThatCannotBeReadIsRecordedAndTheOthersAreRead) {
  own_two_sheets(true);
  // The fault is tied to cell 2 of the first sheet, which the answer lists as sheets[0], so cells
  // 1 and 9 must still be read.
  k->faults().fail("IText.TextLines", Access::get, Nth(1), com::E_FAIL_, "lines unreadable", "sheet:1/stamp/cell:2");
  auto cells = stamps.inspect("owned", json{1, 2, 9})["sheets"][0]["cells"];
  EXPECT_EQ(cells[0]["value"], "Вал приводной");
  EXPECT_EQ(cells[1]["available"], false);
  EXPECT_EQ(cells[1]["value"], "");
  // The failed cell has no style and carries an error object, which tells it apart from a cell the
  // form simply lacks, where the error is null.
  EXPECT_FALSE(cells[1].contains("style"));
  EXPECT_EQ(cells[1]["error"]["type"], "ComError");
  EXPECT_NE(cells[1]["error"]["message"].get<std::string>().find("lines unreadable"), std::string::npos);
  EXPECT_EQ(cells[2]["available"], true);
}

// A line whose text cannot be read must not come back as an empty line: the
// cell would lose that line silently and still look complete.
TEST_F(Stamp, ALineThatCannotBeReadFailsItsCellInsteadOfReadingEmpty) {
  own_two_sheets(true);
  // No object path is given, so the first line read anywhere fails; with only cell 1 requested and
  // the first sheet read first, that line is in the cell checked below.
  k->faults().fail("ITextLine.Str", Access::get, Nth(1), com::E_FAIL_, "line unreadable");
  auto cells = stamps.inspect("owned", json{1})["sheets"][0]["cells"];
  EXPECT_EQ(cells[0]["available"], false);
  EXPECT_EQ(cells[0]["value"], "");
  EXPECT_NE(cells[0]["error"]["message"].get<std::string>().find("line unreadable"), std::string::npos);
}

TEST_F(Stamp, ActiveScopeReadsTheUsersDrawingAndRefusesOtherKinds) {
  drawing = out() / "user.cdw";
  fs::copy_file(fixture_path("two_sheets.cdw"), drawing);
  // Opened as the user would, not through the document service, so the session owns no document
  // here.
  k->user().open(drawing);
  auto result = stamps.inspect("active_readonly", json{1});
  EXPECT_EQ(result["document_scope"], "active_readonly");
  EXPECT_EQ(result["sheets"][0]["cells"][0]["value"], "Вал приводной");

  // The specification opened last becomes the active document, and the drawing behind it must not
  // be read in its place.
  k->user().open(make_file(out() / "list.spw"));
  EXPECT_EQ(code_of([&] { stamps.inspect("active_readonly"); }), "drawing_document_required");
  // Two documents are open, so two closings are needed: the first closes the specification, the
  // second the drawing.
  k->user().close(k->active());
  k->user().close(k->active());
  EXPECT_EQ(code_of([&] { stamps.inspect("active_readonly"); }), "no_active_document");
}

TEST_F(Stamp, InspectionRefusesOnlyAChangedFlagThatTurnsTrue) {
  own_two_sheets();
  struct Case {
    const char* name;
    bool changed_first;
    // Runs in the middle of an inspection to move the changed flag between its two readings.
    std::function<void(kompas_sim::DocumentModel&)> during;
    bool refused;
    // Expected changed_flag_unchanged. It is not compared for the refused case, because the
    // inspection throws before there is an answer.
    json unchanged;
  } cases[] = {
      {"turns true", false, [](kompas_sim::DocumentModel& d) { d.changed = true; }, true, nullptr},
      {"turns false", true, [](kompas_sim::DocumentModel& d) { d.changed = false; }, false, false},
      {"stays true", true, [](kompas_sim::DocumentModel&) {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting value has to be set before the inspection takes its first reading of the flag.
    model()->changed = c.changed_first;
    auto document = model();
    // The hook fires after the first cell text has been fetched, which is after the first reading
    // of the flag and before the last. The document is captured by value so that the hook keeps
    // its own hold on the model.
    k->on_call("IStamp.Text", Access::call, Nth(1), When::after, [document, &c] { c.during(*document); });
    k->calls().reset();
    std::string code = code_of([&] {
      auto result = stamps.inspect("owned", json{1});
      EXPECT_EQ(result["read_only_verification"]["changed_flag_unchanged"], c.unchanged);
    });
    // An empty code means that nothing was thrown.
    EXPECT_EQ(code, c.refused ? "readonly_stamp_inspection_modified_document" : "");
  }
  // An unreadable flag proves nothing: the inspection passes.
  k->faults().fail("IKompasDocument.Changed", Access::get, Nth::every());
  auto result = stamps.inspect("owned", json{1});
  // Every read of the flag fails here, so the answer says null, for unknown, and does not claim
  // that the flag stayed the same.
  EXPECT_EQ(result["read_only_verification"]["changed_before"], nullptr);
  EXPECT_EQ(result["read_only_verification"]["changed_flag_unchanged"], nullptr);
}

TEST_F(Stamp, ArgumentsAreCheckedBeforeKompasIsAsked) {
  own_two_sheets();
  // One character over the limit, so the length check is tried at its edge.
  json long_text = std::string(corvane::services::MAX_TEXT_LENGTH + 1, 'x');
  json big_list = json::array();
  // The numbers 1 to 501 are all valid and distinct, which leaves the count, one over 500, as the
  // sole reason to refuse.
  for (int i = 1; i <= 501; ++i) big_list.push_back(i);
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { stamps.inspect("owned", json::array()); }, "cellIds должен быть непустым списком или null."},
      {[&] { stamps.inspect("owned", big_list); }, "cellIds не должен содержать более 500 ID."},
      {[&] {
         stamps.inspect("owned", json{1, 0});
       },
       "cellIds[1] должен быть положительным целым."},
      {[&] { stamps.inspect("owned", json{-3}); }, "cellIds[0] должен быть положительным целым."},
      {[&] { stamps.inspect("owned", json{true}); }, "cellIds[0] должен быть положительным целым."},
      {[&] { stamps.inspect("owned", json{2.0}); }, "cellIds[0] должен быть положительным целым."},
      {[&] {
         // The repeated 2 is not next to its twin, so comparing neighbours would not be enough to
         // find it.
         stamps.inspect("owned", json{2, 9, 2});
       },
       "cellIds содержит повторяющиеся ID."},
      {[&] { stamps.inspect("owned", json{0}); }, "cellIds[0] должен быть положительным целым."},
      {[&] { stamps.inspect("mine", json{1}); }, "documentScope должен быть owned или active_readonly."},
      {[&] { stamps.apply_replacements(nullptr); }, "[invalid_argument] replacements должен быть непустым списком."},
      {[&] { stamps.apply_replacements(json::array()); },
       "[invalid_argument] replacements должен быть непустым списком."},
      {[&] { stamps.apply_replacements(json{1}); }, "[invalid_argument] replacements[0] должен быть объектом."},
      {[&] {
         // One member too many and one too few: the message must report both and list the required
         // names in alphabetical order.
         auto r = cell(0, 1, "a", "b");
         r["label"] = "x";
         r.erase("newText");
         stamps.apply_replacements(json{r});
       },
       "[invalid_argument] replacements[0]: обязательны только ['cellId', 'expectedText', 'newText', 'sheetIndex']; "
       "missing=['newText'], extra=['label']."},
      {[&] { stamps.apply_replacements(json{cell(-1, 1, "a", "b")}); },
       "[invalid_argument] replacements[0].sheetIndex должен быть целым >= 0."},
      {[&] {
         // The first entry is valid, so the message must point at index 1. A boolean is refused
         // even though false would convert to 0, which is an allowed index.
         auto r = cell(0, 1, "a", "b");
         r["sheetIndex"] = false;
         stamps.apply_replacements(json{cell(0, 1, "a", "b"), r});
       },
       "[invalid_argument] replacements[1].sheetIndex должен быть целым >= 0."},
      {[&] { stamps.apply_replacements(json{cell(0, 0, "a", "b")}); },
       "[invalid_argument] replacements[0].cellId должен быть целым > 0."},
      {[&] {
         auto r = cell(0, 1, "a", "b");
         // The number 5 is not converted to the text "5"; both texts must already be strings.
         r["newText"] = 5;
         stamps.apply_replacements(json{r});
       },
       "[invalid_argument] replacements[0]: expectedText/newText должны быть строками."},
      {[&] { stamps.apply_replacements(json{cell(0, 1, "a", long_text)}); },
       "[invalid_argument] replacements[0]: текст слишком длинный."},
      {[&] { stamps.apply_replacements(json{cell(0, 1, "Я", "Я")}); },
       "[invalid_argument] replacements[0]: newText совпадает с expectedText."},
      {[&] { stamps.apply_drawing_stamp_style_replacements(json{cell(0, 1, "a", "b")}); },
       "[invalid_argument] replacements[0]: обязательны только ['expectedLayoutLibraryFileName', "
       "'expectedLayoutStyleNumber', "
       "'layoutLibraryFileName', 'layoutStyleNumber', 'sheetIndex']; missing=['expectedLayoutLibraryFileName', "
       "'expectedLayoutStyleNumber', 'layoutLibraryFileName', 'layoutStyleNumber'], extra=['cellId', "
       "'expectedText', 'newText']."},
      {[&] { stamps.apply_drawing_stamp_style_replacements(json{style(0, "graphic.lyt", 1, " \t", 2)}); },
       "[invalid_argument] replacements[0].layoutLibraryFileName не должен быть пустым."},
      {[&] {
         auto r = style(0, "graphic.lyt", 1, "graphic.lyt", 2);
         // A null library name is refused as not being a string, before any comparison with the
         // sheet.
         r["expectedLayoutLibraryFileName"] = nullptr;
         stamps.apply_drawing_stamp_style_replacements(json{r});
       },
       "[invalid_argument] replacements[0]: имена библиотек должны быть строками."},
      {[&] { stamps.apply_drawing_stamp_style_replacements(json{style(0, "graphic.lyt", -1, "graphic.lyt", 2)}); },
       "[invalid_argument] replacements[0].expectedLayoutStyleNumber должен быть целым >= 0."},
      {[&] { stamps.apply_drawing_stamp_style_replacements(json{style(0, "graphic.lyt", 1, "graphic.lyt", 0)}); },
       "[invalid_argument] replacements[0].layoutStyleNumber должен быть целым > 0."},
      {[&] { stamps.apply_drawing_stamp_style_replacements(json{style(0, "graphic.lyt", 1, "graphic.lyt", 1)}); },
       "[invalid_argument] replacements[0]: новый стиль совпадает с expected."},
  };
  // Opening the drawing has already made calls, so the counter starts again here and the zero
  // below covers the refused requests alone.
  k->calls().reset();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    try {
      cases[i].call();
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      // The whole message is compared: it names the entry and the member, and the batch methods
      // add the error code in front while the inspection does not.
      EXPECT_EQ(std::string(error.what()), cases[i].message);
    }
  }
  // Not a single object call in all the cases, so a bad argument is found before the document is
  // touched.
  EXPECT_EQ(k->calls().object_total(), 0);
}

TEST_F(Stamp, ReplacementsWriteWholeTextsAndReadThemBack) {
  own_two_sheets();
  // The first stamp update answers false; the readback decides.
  k->faults().answer("IStamp.Update", Access::call, Nth(1), com::Variant(false));
  // Sheet 1 is named first, so its stamp is updated first and gets the false answer. Results keep
  // the request order, while the updates are listed by sheet, which is why the false one appears
  // second there.
  auto result =
      stamps.apply_replacements(json{cell(1, 2, "АБВГ.123456.001", "ABVG.123456.001"),
                                     cell(0, 1, "Вал приводной", "Drive shaft"), cell(0, 110, "Иванов", "Ivanov")});
  EXPECT_EQ(result["replacement_count"], 3);
  EXPECT_EQ(result["replacements"][1], (json{{"sheet_index", 0},
                                             {"cell_id", 1},
                                             {"before", "Вал приводной"},
                                             {"after", "Drive shaft"},
                                             {"updated", true}}));
  // One update per touched stamp, listed by sheet.
  EXPECT_EQ(result["stamp_updates"],
            (json{{{"sheet_index", 0}, {"update_returned", true}, {"false_return_accepted_by_readback", false}},
                  {{"sheet_index", 1}, {"update_returned", false}, {"false_return_accepted_by_readback", true}}}));
  // Three cells were written on two stamps: the cells of one sheet share a single update.
  EXPECT_EQ(k->calls().count("IStamp.Update", Access::call), 2);
  EXPECT_EQ(result["changed_before"], false);
  // The writes leave the document changed and unsaved; saving is not part of the replacement.
  EXPECT_EQ(result["changed_after"], true);
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(result["write_strategy"], "typed-validated IText.Str plus IStamp.Update");
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"replacement_count", "replacements", "stamp_updates",
                                                       "changed_before", "changed_after", "saved", "mutation_performed",
                                                       "whole_string_setters_used", "write_strategy"}));
  EXPECT_EQ(values(0, json{1, 110}), (std::vector<std::string>{"Drive shaft", "Ivanov"}));
  EXPECT_EQ(values(1, json{2}), (std::vector<std::string>{"ABVG.123456.001"}));

  auto lines = journal_lines();
  // The journal also holds lines of other operations, such as the opening, so the start record is
  // searched for and checked to exist before it is read.
  auto start = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line["operation"] == "apply_drawing_stamp_replacements" && line["event"] == "start";
  });
  ASSERT_NE(start, lines.end());
  EXPECT_EQ((*start)["document_scope"], "owned");
  EXPECT_EQ((*start)["replacement_count"], 3);
}

// After the writes each cell is read back once: the readback that proves
// the new text is the "after" the answer reports.
TEST_F(Stamp, ReplacementsReadEachCellBackOnceAfterTheWrites) {
  own_two_sheets();
  // The trace callback can run on the worker's thread, so the data it shares with the test is
  // guarded.
  std::mutex mutex;
  bool written = false;
  std::map<std::uint64_t, int> reads_after;  // IText.Str reads by text after the last write began
  test_helpers::ScopedTrace trace(k->calls(), [&](const std::string& key, Access access, std::uint64_t object) {
    std::lock_guard lock(mutex);
    // Each put starts the count afresh. Reads made by the precondition checks or between writes
    // are dropped, and only those after the last put remain.
    if (access == Access::put) {
      written = true;
      reads_after.clear();
    } else if (written && access == Access::get && key == "IText.Str") {
      ++reads_after[object];
    }
  });
  auto result = stamps.apply_replacements(
      json{cell(1, 2, "АБВГ.123456.001", "ABVG.123456.001"), cell(0, 1, "Вал приводной", "Drive shaft")});
  // Stopping the trace ends the callbacks, so the map can be read below without the lock.
  trace.stop();
  EXPECT_EQ(reads_after.size(), 2u) << "both written cells are read back";
  // Counts are kept for each text object, so two reads of one cell and none of the other could not
  // pass as two readbacks.
  for (const auto& [object, reads] : reads_after) EXPECT_EQ(reads, 1) << "text #" << object;
  EXPECT_EQ(result["replacements"][0]["after"], "ABVG.123456.001");
  EXPECT_EQ(result["replacements"][1]["after"], "Drive shaft");
}

TEST_F(Stamp, InvisibleLayoutMarksSwitchToTheLineByLineValue) {
  drawing = out() / "marks.cdw";
  // Cell 1 has an invisible mark and cell 2 is plain, so one batch needs both ways of comparing a
  // text.
  kompas_sim::DrawingBuilder()
      .sheet()
      .stamp_cell(1, 1, kompas_sim::TextBuilder().lit("Вал$|"))
      .stamp_cell(2, "Корпус")
      .save(drawing);
  documents.open(drawing, false);
  // The whole string drops "$|"; the lines keep it, so only they can match.
  auto result = stamps.apply_replacements(json{cell(0, 1, "Вал$|", "Shaft$|"), cell(0, 2, "Корпус", "Housing")});
  EXPECT_EQ(result["replacements"][0]["after"], "Shaft$|");
  EXPECT_EQ(result["replacements"][1]["after"], "Housing");
  // The inspection shows the text without the mark, whereas "after" above gives the line-by-line
  // value that includes it.
  EXPECT_EQ(values(0, json{1}), (std::vector<std::string>{"Shaft"}));
}

TEST_F(Stamp, ABatchThatFailsItsChecksWritesNothing) {
  own_two_sheets();
  // Valid by itself and placed first in every batch, so a service that wrote entries as it checked
  // them would be caught changing this cell.
  const json first = cell(0, 1, "Вал приводной", "Drive shaft");
  // In the third batch the second entry names the same cell again with a text that does not match,
  // and the mismatch is reported, not the repetition. The expected text of an entry is therefore
  // checked before duplicates are.
  struct Case {
    json batch;
    std::string code;
  } cases[] = {
      {json{first, cell(0, 110, "Петров", "Petrov")}, "stamp_replacement_precondition_failed"},
      {json{first, first}, "duplicate_stamp_replacement"},
      {json{first, cell(0, 1, "Вал", "Shaft"), first}, "stamp_replacement_precondition_failed"},
      {json{first, cell(2, 2, "a", "b")}, "stamp_sheet_not_found"},
      {json{first, cell(1, 9, "a", "b")}, "stamp_cell_not_found"},
  };
  k->calls().reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(code_of([&] { stamps.apply_replacements(c.batch); }), c.code);
  }
  // Left by the last batch: the sheet exists, but its form has no cell 9.
  EXPECT_EQ(last_error["message"], "Ячейка 9 на листе 1 не найдена.");
  // Nothing was put in any of the five batches, and the changed flag is still down, so there was
  // no write followed by an undo either.
  EXPECT_EQ(k->calls().count("IText.Str", Access::put), 0);
  EXPECT_FALSE(model()->changed);
  EXPECT_EQ(values(0, json{1}), (std::vector<std::string>{"Вал приводной"}));
}

TEST_F(Stamp, AFailedReadbackRestoresEveryWrittenCell) {
  own_two_sheets();
  // Only the first put to cell 110 is garbled. The undo is the second put to that cell and goes
  // through.
  k->faults().alter_put("IText.Str", garble, Nth(1), "sheet:1/stamp/cell:110");
  EXPECT_EQ(code_of([&] {
              stamps.apply_replacements(json{cell(0, 1, "Вал приводной", "Drive shaft"),
                                             cell(0, 110, "Иванов", "Ivanov"), cell(1, 7, "2", "two")});
            }),
            "stamp_replacement_readback_failed");
  // The message names the one cell that failed, although all three are restored.
  EXPECT_EQ(last_error["message"], "Лист 0, ячейка 110: readback не подтвердил newText.");
  EXPECT_EQ(values(0, json{1, 110}), (std::vector<std::string>{"Вал приводной", "Иванов"}));
  // Cell 7 comes after the failing cell in the batch and is on another sheet, yet it was written
  // too: readback begins only when all writes are done.
  EXPECT_EQ(values(1, json{7}), (std::vector<std::string>{"2"}));
  // Each touched stamp updated after the writes and again after the undo.
  EXPECT_EQ(k->calls().count("IStamp.Update", Access::call), 4);
}

TEST_F(Stamp, RollbackUndoesASetterThatFailedAfterChangingTheText) {
  own_two_sheets();
  k->faults().alter_put(
      "IText.Str",
      [](kompas_sim::DocumentModel& d, kompas_sim::Node& node, const com::Variant& value) {
        // The text is changed first and the error thrown afterwards, so the setter reports failure
        // for a cell that is already different.
        garble(d, node, value);
        throw com::ComError(com::E_FAIL_, "IText", "write failed half way");
      },
      Nth(1), "sheet:1/stamp/cell:110");
  EXPECT_EQ(
      code_of([&] {
        stamps.apply_replacements(json{cell(0, 1, "Вал приводной", "Drive shaft"), cell(0, 110, "Иванов", "Ivanov")});
      }),
      "com_error");
  // Cell 110 must be among the cells to undo even though its write never returned normally; had it
  // been recorded only after success, it would keep the garbled text.
  EXPECT_EQ(values(0, json{1, 110}), (std::vector<std::string>{"Вал приводной", "Иванов"}));
}

TEST_F(Stamp, AnUndoThatDoesNotReadBackIsARollbackFailure) {
  own_two_sheets();
  // Puts: 1 and 2 write, 3 undoes cell 110, 4 undoes cell 1 and is lost.
  k->faults().alter_put("IText.Str", garble, Nth(2));
  k->faults().ignore_put("IText.Str", Nth(4));
  // Update 1 follows the writes and update 2 follows the undo, so this refuses the update of the
  // rollback and not that of the batch.
  k->faults().fail("IStamp.Update", Access::call, Nth(2), com::E_FAIL_, "update refused");
  EXPECT_EQ(
      code_of([&] {
        stamps.apply_replacements(json{cell(0, 1, "Вал приводной", "Drive shaft"), cell(0, 110, "Иванов", "Ivanov")});
      }),
      "stamp_replacements_rollback_failed");
  auto message = last_error["message"].get<std::string>();
  // rfind with position 0 matches only at the very start, so the original failure has to come
  // first and the rollback errors after it.
  EXPECT_EQ(message.rfind("Ошибка записи: [stamp_replacement_readback_failed] Лист 0, ячейка 110: readback не "
                          "подтвердил newText.; ошибки отката: лист 0: Update: ",
                          0),
            0u)
      << message;
  // The refused update does not end the rollback's checks: the cell that did not come back is
  // reported in the same message.
  EXPECT_NE(message.find("update refused"), std::string::npos) << message;
  EXPECT_NE(message.find("; лист 0, ячейка 1: readback отката не совпал"), std::string::npos) << message;
  // Cell 110 was restored correctly by put 3 and must not be listed among the rollback errors.
  EXPECT_EQ(message.find("ячейка 110: readback отката"), std::string::npos) << message;
}

TEST_F(Stamp, StyleSwapGivesEverySheetTheEnglishStyle) {
  own_two_sheets();
  // Each entry has its own expected style: sheet 0 goes from 1 to 2 and sheet 1 from 3 to 4.
  auto result = stamps.apply_drawing_stamp_style_replacements(
      json{style(0, "graphic.lyt", 1, "graphic.lyt", 2), style(1, "graphic.lyt", 3, "graphic.lyt", 4)});
  EXPECT_EQ(result["document_scope"], "owned");
  EXPECT_EQ(result["replacement_count"], 2);
  EXPECT_EQ(result["replacements"][1], (json{{"sheet_index", 1},
                                             {"before_layout_library_file_name", "graphic.lyt"},
                                             {"before_layout_style_number", 3},
                                             {"after_layout_library_file_name", "graphic.lyt"},
                                             {"after_layout_style_number", 4},
                                             {"update_returned", true},
                                             {"false_return_accepted_by_readback", false}}));
  EXPECT_EQ(result["changed_before"], false);
  EXPECT_EQ(result["changed_after"], true);
  EXPECT_EQ(result["layout_note"], "Оформление LYT включает основную надпись и рамки листа.");

  auto after = stamps.inspect("owned", json{1, 2});
  // Read again through a separate inspection, so the new styles are confirmed apart from the
  // answer of the swap.
  EXPECT_EQ(after["sheets"][0]["layout_style_number"], 2);
  EXPECT_EQ(after["sheets"][1]["layout_style_number"], 4);
  // The texts of the cells both forms have stay.
  EXPECT_EQ(after["sheets"][0]["cells"][0]["value"], "Вал приводной");
  EXPECT_EQ(after["sheets"][1]["cells"][1]["value"], "АБВГ.123456.001");
}

TEST_F(Stamp, StyleSwapChecksEverySheetFirstAndUndoesInReverse) {
  own_two_sheets();
  k->calls().reset();
  EXPECT_EQ(code_of([&] {
              stamps.apply_drawing_stamp_style_replacements(
                  json{style(1, "graphic.lyt", 3, "graphic.lyt", 4), style(1, "graphic.lyt", 3, "graphic.lyt", 4)});
            }),
            "duplicate_drawing_stamp_style_replacement");
  // The repeated sheet is found from the request alone, before the layout of any sheet is read.
  EXPECT_EQ(k->calls().count("ILayoutSheet.LayoutLibraryFileName", Access::get), 0);
  // Library names compare exactly.
  EXPECT_EQ(code_of([&] {
              // The entry for sheet 0 is correct and the one for sheet 1 differs only in letter
              // case, which is enough to refuse the whole batch.
              stamps.apply_drawing_stamp_style_replacements(
                  json{style(0, "graphic.lyt", 1, "graphic.lyt", 2), style(1, "GRAPHIC.LYT", 3, "graphic.lyt", 4)});
            }),
            "drawing_stamp_style_precondition_failed");
  EXPECT_EQ(last_error["message"], "Оформление листа 1 уже отличается от expected.");
  // Sheet 0 passed its check but was not written, because the writes wait until every entry has
  // been checked.
  EXPECT_EQ(k->calls().count("ILayoutSheet.LayoutLibraryFileName", Access::put), 0);

  // Style 9 does not exist: the second sheet's readback fails and both sheets go back.
  const json batch{style(0, "graphic.lyt", 1, "graphic.lyt", 2), style(1, "graphic.lyt", 3, "graphic.lyt", 9)};
  EXPECT_EQ(code_of([&] { stamps.apply_drawing_stamp_style_replacements(batch); }),
            "drawing_stamp_style_readback_failed");
  EXPECT_EQ(last_error["message"], "Readback не подтвердил оформление листа 1.");
  auto after = stamps.inspect("owned", json{1});
  EXPECT_EQ(after["sheets"][0]["layout_style_number"], 1);
  // The cell text has survived the change of form and the change back, not just the style number.
  EXPECT_EQ(after["sheets"][0]["cells"][0]["value"], "Вал приводной");
  EXPECT_EQ(after["sheets"][1]["layout_style_number"], 3);

  // An undo that fails is named in the error. Updates from here: 1 and 2
  // write, 3 and 4 undo (the first sheet last).
  k->faults().fail("ILayoutSheet.Update", Access::call, Nth(4), com::E_FAIL_, "sheet locked");
  // The same batch can be sent again because the rollback above returned both sheets to the styles
  // it expects. The refused fourth update is the undo of sheet 0.
  EXPECT_EQ(code_of([&] { stamps.apply_drawing_stamp_style_replacements(batch); }),
            "drawing_stamp_style_rollback_failed");
  auto message = last_error["message"].get<std::string>();
  // The error opens with the batch failure and then names sheet 0 as the first rollback error, so
  // the undo of sheet 1 added none before it.
  EXPECT_EQ(message.rfind("Ошибка пакета: [drawing_stamp_style_readback_failed] Readback не подтвердил оформление "
                          "листа 1.; ошибки отката: лист 0: ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("sheet locked"), std::string::npos) << message;
}
