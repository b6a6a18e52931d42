// Explicit stamp cells, folded technical-requirement lines, records, fingerprints and transient failures.
#include "analysis/text_rules/translation_items.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "analysis/records/analysis_records.hpp"
#include "analysis/records/file_checks.hpp"
#include "corvane/errors.hpp"
#include "helpers/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds a text item for a stamp cell that was already extracted. Sheet and cell number go into
// the locator, so stamp_item(1, 1) yields doc:d/sheet:1/stamp:1, the cell the merge must not add a
// second time.
Json stamp_item(int sheet, int cell) {
  return Json{{"locator", "doc:d/sheet:" + std::to_string(sheet) + "/stamp:" + std::to_string(cell)},
              {"sheet", sheet},
              {"kind", "stamp_cell"},
              {"text", "old"}};
}

// Starts from two items and expects five: the two given ones stay in front, including the string
// that is no map, and cells 2 and 110 of the first sheet and cell 1 of the second are appended in
// payload order.
TEST(MergeExplicitDrawingStampCells, AddsOnlyMissingAvailableCells) {
  const Json text_payload = {{"document_id", "d"}, {"items", {stamp_item(1, 1), "not a map"}}};
  const Json stamp_payload = {
      {"sheets",
       {{{"sheet_index", 0},
         {"cells",
          {{{"cell_id", 1}, {"value", "Вал"}},                      // already extracted
           {{"cell_id", 2}, {"value", "АБ-1.2 СБ"}},                // added
           {{"cell_id", 3}, {"available", false}, {"value", "x"}},  // unavailable
           {{"cell_id", 0}, {"value", "y"}},                        // no id
           {{"cell_id", 2}, {"value", "again"}},                    // repeated
           "not a map",
           {{"cell_id", 110}}}}},  // value absent
        {{"cells", "not a list"}},
        {{"sheet_index", 1}, {"cells", {{{"cell_id", 1}, {"available", true}, {"value", "Лист 2"}}}}}}}};
  // Copies taken before the call show that the merge works on its own copy and leaves both
  // arguments as they were.
  const Json before_text = text_payload, before_stamp = stamp_payload;
  const Json merged = analysis::merge_explicit_drawing_stamp_cells(text_payload, "d", stamp_payload);
  EXPECT_EQ(text_payload, before_text);
  EXPECT_EQ(stamp_payload, before_stamp);
  EXPECT_EQ(merged["document_id"], "d");
  const Json& items = merged["items"];
  ASSERT_EQ(items.size(), 5u);
  // The whole object is compared, so an extra or missing key fails too; ordered_json also counts a
  // different key order as a difference. An added cell is marked writable and not linked to the
  // model.
  EXPECT_EQ(items[2], (Json{{"locator", "doc:d/sheet:1/stamp:2"},
                            {"sheet", 1},
                            {"kind", "stamp_cell"},
                            {"text", "АБ-1.2 СБ"},
                            {"writable", true},
                            {"linked_to_model", false}}));
  // A cell without a value is still added, with empty text, whereas a cell marked unavailable or
  // numbered 0 is skipped.
  EXPECT_EQ(items[3]["locator"], "doc:d/sheet:1/stamp:110");
  EXPECT_EQ(items[3]["text"], "");
  // sheet_index counts from 0 and the locator from 1, so index 1 becomes sheet:2. Cell 1 also
  // exists on the first sheet, but the two are different cells because the sheet is part of their
  // identity.
  EXPECT_EQ(items[4]["locator"], "doc:d/sheet:2/stamp:1");
}

// Null, a list, a map whose sheets is a string and an empty map must all end in the same
// ArgumentError text.
TEST(MergeExplicitDrawingStampCells, RefusesAMalformedStampPayloadAndPassesOtherTextPayloads) {
  const Json text_payload = {{"items", Json::array()}};
  for (const Json& bad : {Json(nullptr), Json::array(), Json{{"sheets", "x"}}, Json::object()}) {
    SCOPED_TRACE(bad.dump());
    try {
      analysis::merge_explicit_drawing_stamp_cells(text_payload, "d", bad);
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_STREQ(error.what(), "Чтение дополнительных ячеек штампа CDW вернуло неверный формат.");
    }
  }
  // When the items of the text payload are no list, it comes back unchanged. The null stamp
  // payload raises nothing here, which shows that the text payload is looked at first.
  const Json no_items = {{"items", "x"}};
  EXPECT_EQ(analysis::merge_explicit_drawing_stamp_cells(no_items, "d", nullptr), no_items);
}

// Builds one technical-requirement line as the reader delivers it, with its index at the end of
// the locator. Lines are read-only by default, so a test can make a single one writable and watch
// the folded flag.
Json line_item(int index, const std::string& text, Json segments, bool writable = false) {
  return Json{{"locator", "doc:abc/sheet:1/technical_demand/line:" + std::to_string(index)},
              {"sheet", 1},
              {"kind", "technical_demand_line"},
              {"text", text},
              {"writable", writable},
              {"segments", std::move(segments)}};
}

TEST(TranslationItemsForPayload, FoldsTechnicalRequirementLinesIntoOneLastItem) {
  // The folded line record takes over the numbering from this format but not the style.
  const Json first_format = {{"style", 1}, {"numbering", 1}};
  const Json items = {
      line_item(0, "1. Покрыть", {{{"text", "1. Покрыть"}, {"new_line", true}, {"line_format", first_format}}}),
      {{"locator", "doc:abc/sheet:1/view:1/drawing_text:5"}, {"kind", "drawing_text"}, {"text", "Сталь"}},
      line_item(1, "эмалью.", {{{"text", "эмалью."}, {"new_line", false}, {"line_format", {{"numbering", nullptr}}}}}),
      line_item(2, "", {{{"text", ""}, {"item_type", 0}}, "not a map"}, true),
      "not a map",
  };
  const Json before = items;
  const Json result = analysis::translation_items_for_payload(items);
  EXPECT_EQ(items, before);
  // Items given up are moved into the same result, key order included.
  EXPECT_EQ(analysis::translation_items_for_payload(Json(items)).dump(), result.dump());
  // Five entries go in and two come out: the drawing text, now first although it lay between the
  // lines, and the item folded from three lines. The string that is no map is dropped.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], items[1]);
  const Json& folded = result[1];
  EXPECT_EQ(folded["locator"], "doc:abc/sheet:1/technical-demand");
  EXPECT_EQ(folded["sheet"], 1);
  EXPECT_EQ(folded["kind"], "technical_demand");
  // The three texts are joined with line feeds. The last one is empty, so the result ends in a
  // line feed, and the line count can still be read from the text.
  EXPECT_EQ(folded["text"], "1. Покрыть\nэмалью.\n");
  // One writable line among the three is enough here to make the folded item writable.
  EXPECT_EQ(folded["writable"], true);
  EXPECT_EQ(folded["linked_to_model"], false);
  // The lines carry four segment entries, one of them a string; the three maps remain.
  EXPECT_EQ(folded["segments"].size(), 3u);
  // Each source line keeps a record, so the folded text can be traced back to its lines. A missing
  // new_line or numbering becomes null rather than a default, and the empty third line is marked
  // structural_empty.
  EXPECT_EQ(folded["technical_demand_lines"], (Json{{{"source_line_index", 0},
                                                     {"text", "1. Покрыть"},
                                                     {"new_line", true},
                                                     {"numbering", 1},
                                                     {"structural_empty", false}},
                                                    {{"source_line_index", 1},
                                                     {"text", "эмалью."},
                                                     {"new_line", false},
                                                     {"numbering", nullptr},
                                                     {"structural_empty", false}},
                                                    {{"source_line_index", 2},
                                                     {"text", ""},
                                                     {"new_line", nullptr},
                                                     {"numbering", nullptr},
                                                     {"structural_empty", true}}}));
}

// An item that is already folded passes through untouched, both when copied and when given up.
// Input that is no list gives an empty list instead of an error.
TEST(TranslationItemsForPayload, WithoutLinesCopiesTheItems) {
  const Json items = {{{"kind", "technical_demand"}, {"text", "1. Сталь."}}};
  EXPECT_EQ(analysis::translation_items_for_payload(items), items);
  EXPECT_EQ(analysis::translation_items_for_payload(Json(items)), items);
  EXPECT_EQ(analysis::translation_items_for_payload(Json::object()), Json::array());
}

TEST(AnalysisRecords, ReadinessCountsAndPhrases) {
  analysis::FileAnalysis ready;
  ready.file_path = "/p/a.cdw";
  ready.document_type = "drawing";
  ready.coverage_complete = true;
  for (const auto& phrases : {std::vector<std::string>{"Вал", "Ось"}, std::vector<std::string>{"Вал"}}) {
    analysis::TextOccurrence occurrence;
    occurrence.file_path = ready.file_path;
    occurrence.phrases = phrases;
    ready.occurrences.push_back(occurrence);
  }
  // Still has complete coverage, so its errors alone make it not ready.
  analysis::FileAnalysis failed = ready;
  failed.errors = {"[no_active_document] Нет документа"};
  analysis::FileAnalysis partial = ready;
  partial.coverage_complete = false;
  const analysis::AnalysisResult result{{ready, failed, partial}};
  EXPECT_TRUE(ready.translation_ready());
  EXPECT_FALSE(failed.translation_ready());
  // The partial file has no errors, yet it counts as failed along with the one that has:
  // incomplete coverage is sufficient.
  EXPECT_EQ(result.failed_count(), 2u);
  // Three files with two occurrences make 6, and three phrases per file make 9. The third phrase
  // repeats the first, so repeated phrases are kept.
  EXPECT_EQ(result.occurrence_count(), 6u);
  EXPECT_EQ(result.phrases().size(), 9u);
  EXPECT_EQ(result.phrases()[2], "Вал");

  // Takes a record to JSON and back, then to JSON again, so a field lost in either direction that
  // JSON holds would show.
  const Json stored = failed;
  EXPECT_EQ(stored.get<analysis::FileAnalysis>().errors, failed.errors);
  EXPECT_EQ(Json(stored.get<analysis::FileAnalysis>()), stored);
  // The upper-case extension shows that letter case does not matter.
  EXPECT_EQ(analysis::document_type_for_path("/p/A.CDW"), "drawing");
  EXPECT_EQ(analysis::document_type_for_path("/p/a.spw"), "specification");
}

// One error without a transient code makes the whole failure lasting, and so does an empty error
// list. The code may stand after other text and in capitals. Brackets whose content is not shaped
// like a code are passed over, as in the case where the second pair decides.
TEST(TransientAnalysisFailure, EveryErrorMustCarryATransientCode) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;
    bool transient;
  } cases[] = {
      {"no errors", {}, false},
      {"two transient codes",
       {"[no_active_document] Нет активного документа", "Сбой: [READONLY_ACTIVE_DOCUMENT_CHANGED] x"},
       true},
      {"one without a code", {"[no_active_document] x", "Ошибка без кода"}, false},
      {"a lasting code", {"[no_active_document] x", "[controller_busy] занят"}, false},
      {"first bracketed code counts", {"[ не код] [readonly_changed_verification_unavailable] x"}, true},
      {"empty brackets are no code", {"[] x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analysis::FileAnalysis file;
    file.errors = c.errors;
    EXPECT_EQ(analysis::transient_analysis_failure(file), c.transient);
  }
}

TEST(FileFingerprint, ReadsSizeTimeAndDigestOrNothing) {
  test_helpers::TempDir dir{"verlinde-fp-"};
  const fs::path folder = dir.path();
  const fs::path file = folder / "a.cdw";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its size and digest are read.
  std::ofstream(file) << "abc";
  const auto fingerprint = analysis::file_fingerprint(file);
  EXPECT_EQ(fingerprint.size, 3);
  EXPECT_GT(fingerprint.mtime_ns, 0);
  EXPECT_EQ(fingerprint.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing path and a folder both give the default fingerprint without throwing, so callers can
  // compare against an empty value.
  EXPECT_EQ(analysis::file_fingerprint(folder / "missing.cdw"), analysis::FileFingerprint{});
  EXPECT_EQ(analysis::file_fingerprint(folder), analysis::FileFingerprint{});
}

}  // namespace
