// The registry scan of a fixture drawing, key by key, and its bad input.
#include "translation/registry/registry_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/scope_exit.hpp"
#include "helpers/fixtures.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/registry/registry_fixture.hpp"
#include "translation/verification/verification.hpp"

namespace {

using namespace registry_test;
using testing::ElementsAre;
using translation::registry::scan;

// An empty subclass of the shared fixture, used to group the tests that call scan directly rather
// than through the command line.
class RegistryScan : public RegistryTest {};

// Runs one scan over the fixture drawing and checks the result from the outside in: report keys,
// file keys and counts, raw inspections, single rows, then the direct inspection. The exact counts
// and texts depend on the fixture drawing and its two-entry dictionary, so a change there has to
// be carried over here.
TEST_F(RegistryScan, ReportsEveryTextObjectOfTheDrawingKeyByKey) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  // Passing a gateway makes scan borrow it. The tests that leave the argument out cover the other
  // mode, where scan opens and closes its own.
  const Plain report = scan({drawing}, dictionary, &gateway);
  EXPECT_TRUE(gateway.is_open());  // the caller's gateway stays open
  gateway.close();

  EXPECT_THAT(keys_of(report),
              ElementsAre("format", "version", "dictionary", "dictionary_entry_count", "write_performed", "files"));
  EXPECT_EQ(report["format"], "kompas-tb2-diagnostic-registry");
  EXPECT_EQ(report["version"], 1);
  // The report holds the resolved path, not the path as the caller passed it.
  EXPECT_EQ(report["dictionary"], os::path_text(os::resolve_path(dictionary)));
  EXPECT_EQ(report["dictionary_entry_count"], 2);
  EXPECT_EQ(report["write_performed"], false);
  // Stops the test on a wrong size, because the next line takes a reference to the first element.
  ASSERT_EQ(report["files"].size(), 1u);
  const Plain& file = report["files"][0];
  EXPECT_THAT(keys_of(file),
              ElementsAre("file", "source_hash_before", "source_hash_after", "source_unchanged", "open_mode",
                          "item_count", "russian_item_count", "analyzer_russian_item_count", "kind_counts",
                          "russian_kind_counts", "coverage_complete", "unsupported_categories", "extraction_errors",
                          "read_only_verification", "category_assessment", "registry", "raw_inspections",
                          "direct_com_inspection", "source_hash_after_direct_com"));
  EXPECT_EQ(file["source_unchanged"], true);
  // The hash taken after the direct read is compared with the one from before the scan, so this
  // covers both passes over the file, not only the gateway's.
  EXPECT_EQ(file["source_hash_before"], file["source_hash_after_direct_com"]);
  EXPECT_EQ(file["open_mode"], "read");
  EXPECT_EQ(file["coverage_complete"], true);
  // The count and the rows must agree: every counted item has a row, including the stamp cells
  // that were added after the extraction.
  EXPECT_EQ(file["item_count"], file["registry"].size());
  // Kinds in the order of their first row; the explicit stamp read adds every
  // available cell of the list that the extraction lacks, also empty ones.
  EXPECT_THAT(keys_of(file["kind_counts"]),
              ElementsAre("stamp_cell", "drawing_text", "dimension", "table_title", "table_cell"));
  EXPECT_EQ(file["kind_counts"]["stamp_cell"], 13);
  EXPECT_EQ(file["kind_counts"]["table_cell"], 3);  // the merged cell once
  EXPECT_EQ(file["russian_kind_counts"]["stamp_cell"], 3);
  EXPECT_EQ(file["russian_item_count"], 11);
  EXPECT_EQ(file["analyzer_russian_item_count"], 10);  // the designation is Russian but no text to translate
  EXPECT_EQ(file["extraction_errors"], Plain::array());
  EXPECT_EQ(file["read_only_verification"], (Plain{{"changed_before", false},
                                                   {"changed_after", false},
                                                   {"changed_flag_unchanged", true},
                                                   {"mutation_performed", false}}));
  // The three gateway inspections as they answered.
  const Plain& raw = file["raw_inspections"];
  EXPECT_THAT(keys_of(raw), ElementsAre("texts", "tables", "stamp"));
  EXPECT_EQ(raw["texts"]["count"], 3);
  EXPECT_EQ(raw["texts"]["free_texts"][2]["text"]["value"], "Покрыть эмалью");
  EXPECT_EQ(raw["tables"]["count"], 1);
  EXPECT_EQ(raw["tables"]["cell_count"], 3);
  // The stamp inspection echoes the cell ids it was asked for, which ties the request to the
  // STAMP_CELL_IDS list rather than to the cells the drawing happens to fill.
  EXPECT_EQ(raw["stamp"]["requested_cell_ids"], Plain(translation::registry::STAMP_CELL_IDS));
  for (const char* inspection : {"texts", "tables", "stamp"}) EXPECT_EQ(raw[inspection]["mutation_performed"], false);

  // Every row has the keys in this order; a row without a reference of its own has no direct read.
  const std::vector<std::string> row_keys{"kind",
                                          "sheet",
                                          "view",
                                          "locator",
                                          "reference",
                                          "cell_id",
                                          "text",
                                          "kompas_raw_text",
                                          "has_russian",
                                          "analysis_included",
                                          "writable",
                                          "linked_to_model",
                                          "link_source",
                                          "segments",
                                          "formatting",
                                          "membership",
                                          "stable_locator_candidate",
                                          "locator_strategy",
                                          "safe_write_status",
                                          "dictionary_normalized_key",
                                          "dictionary_translation",
                                          "dictionary_match_complete",
                                          "dictionary_untranslated_parts",
                                          "kompas_raw"};
  // The direct read is appended as the last key. Rows without one lack the key altogether instead
  // of holding null, which is why two key lists are needed.
  std::vector<std::string> row_keys_with_direct_read = row_keys;
  row_keys_with_direct_read.push_back("direct_com");
  // Checks what the rows have in common. The flags are, in order: a direct_com key is present, the
  // analyzer counts the text, the cell is writable. The last argument lists the parts of the text
  // that the dictionary leaves untranslated, an empty array when it covers the whole text.
  auto expect_row = [&](const Plain& row, bool direct_read, bool analysis_included, bool writable,
                        const Plain& untranslated) {
    SCOPED_TRACE(row["kind"].get<std::string>() + " " + row["text"].get<std::string>());
    EXPECT_EQ(keys_of(row), direct_read ? row_keys_with_direct_read : row_keys);
    EXPECT_EQ(row["kompas_raw_text"], row["text"]);
    EXPECT_EQ(row["analysis_included"], analysis_included);
    EXPECT_EQ(row["writable"], writable);
    EXPECT_EQ(row["linked_to_model"], false);
    EXPECT_EQ(row["link_source"], nullptr);
    EXPECT_EQ(row["dictionary_untranslated_parts"], untranslated);
  };

  const Plain& registry = file["registry"];
  const Plain* coat = row_of(registry, "drawing_text", "Покрыть эмалью");
  ASSERT_NE(coat, nullptr);
  expect_row(*coat, true, true, false, Plain::array());
  EXPECT_EQ((*coat)["sheet"], 1);
  EXPECT_EQ((*coat)["view"], 1);
  EXPECT_EQ((*coat)["membership"], "ordinary_text");
  EXPECT_EQ((*coat)["stable_locator_candidate"], true);
  EXPECT_EQ((*coat)["locator_strategy"], "view_object_type_position_and_text_signature; Reference is session-local");
  EXPECT_EQ((*coat)["safe_write_status"], "unproven");
  // The lookup key is the lower-case form of the text, while the row keeps the original spelling
  // in its text field.
  EXPECT_EQ((*coat)["dictionary_normalized_key"], "покрыть эмалью");
  EXPECT_EQ((*coat)["dictionary_translation"], "Enamel coat");
  EXPECT_EQ((*coat)["dictionary_match_complete"], true);
  EXPECT_EQ((*coat)["kompas_raw"]["position"], (Plain{{"x", 5.0}, {"y", 60.0}, {"angle", 0.0}}));
  ASSERT_EQ((*coat)["formatting"].size(), 1u);
  EXPECT_EQ((*coat)["formatting"][0]["font_name"], "GOST type A");
  // Renumbered on reopening, found again by view and exact raw text.
  const Plain& direct = (*coat)["direct_com"];
  // The direct read opens the file a second time, and references do not survive that. The row is
  // therefore matched by its view and unchanged raw text, and the new number must differ from the
  // old one.
  EXPECT_EQ(direct["match_method"], "view_and_exact_raw_text");
  EXPECT_NE(direct["reopened_reference"], (*coat)["reference"]);
  // The delta is the new reference minus the old one, so it can be negative: a row read as 10 and
  // reopened as 12 would give 2, the reverse would give -2.
  EXPECT_EQ(direct["reference_delta"].get<int>(),
            direct["reopened_reference"].get<int>() - (*coat)["reference"].get<int>());
  EXPECT_EQ(direct["api5_text"]["available"], true);

  // Two equal texts of one view cannot be told apart by the direct read.
  int equal_texts = 0;
  for (const auto& row : registry)
    if (row["text"] == "Острые кромки") {
      ++equal_texts;
      // With two candidates the read records the number of matches as an error instead of picking
      // one. The dictionary lookup needs only the text, so the translation is still filled in.
      EXPECT_EQ(row["direct_com"], (Plain{{"error", "drawing_text_matches=2"}}));
      EXPECT_EQ(row["dictionary_translation"], "Sharp edges");
    }
  // Without this count the loop would pass even if neither row were in the registry.
  EXPECT_EQ(equal_texts, 2);

  const Plain* title = row_of(registry, "table_title", "Таблица параметров");
  ASSERT_NE(title, nullptr);
  // A table title has no direct read, raw object or formatting of its own, and no proven way to be
  // located again.
  expect_row(*title, false, true, false, Plain::array({"Таблица параметров"}));
  EXPECT_EQ((*title)["membership"], "table");
  EXPECT_EQ((*title)["locator_strategy"], "not_proven");
  EXPECT_EQ((*title)["kompas_raw"], nullptr);
  EXPECT_EQ((*title)["formatting"], Plain::array());

  const Plain* dimension = row_of(registry, "dimension", "2 отв.");
  ASSERT_NE(dimension, nullptr);
  // Only the word is reported as untranslated: "2 отв." leaves "отв.", and the number is dropped.
  expect_row(*dimension, false, true, false, Plain::array({"отв."}));
  EXPECT_EQ((*dimension)["membership"], "ordinary_text");
  // A locator can be a stable candidate although the row has no reference, as here; the two fields
  // are independent.
  EXPECT_EQ((*dimension)["stable_locator_candidate"], true);
  EXPECT_EQ((*dimension)["reference"], nullptr);
  EXPECT_EQ((*dimension)["kompas_raw"], nullptr);

  const Plain* merged = row_of(registry, "table_cell", "Общая строка");
  ASSERT_NE(merged, nullptr);
  expect_row(*merged, true, true, false, Plain::array({"Общая строка"}));
  EXPECT_EQ((*merged)["cell_id"], 1);
  EXPECT_EQ((*merged)["membership"], "table");
  // The raw table data in a cell's row leaves out the list of cells, so a row carries its own cell
  // but not all of its neighbours.
  EXPECT_FALSE((*merged)["kompas_raw"]["table"].contains("cells"));
  EXPECT_EQ((*merged)["kompas_raw"]["cell"]["cell_id"], 1);
  // A table cell is matched by view, table shape and cell id, not by its text, so equal texts in
  // different cells do not get in each other's way.
  EXPECT_EQ((*merged)["direct_com"]["match_method"], "view_table_shape_and_cell_id");
  // The merged cell has no nested text and its content arrives as the effective text. The cell
  // "Вертикально" below is the opposite case, where the nested text is filled.
  EXPECT_EQ((*merged)["direct_com"]["nested_text"], nullptr);
  EXPECT_EQ((*merged)["direct_com"]["effective_text"]["value"], "Общая строка");

  const Plain* nested = row_of(registry, "table_cell", "Вертикально");
  ASSERT_NE(nested, nullptr);
  expect_row(*nested, true, true, false, Plain::array({"Вертикально"}));
  EXPECT_EQ((*nested)["direct_com"]["nested_text"]["value"], "Вертикально");
  EXPECT_EQ((*nested)["kompas_raw"]["cell"]["nested_text"]["value"], "Вертикально");
  EXPECT_EQ(
      (*nested)["segments"],
      Plain::array({Plain{{"type", "literal"}, {"text", "Вертикально"}, {"item_type", 0}, {"link_source", nullptr}}}));

  const Plain* material = row_of(registry, "stamp_cell", "Сталь 45");
  ASSERT_NE(material, nullptr);
  // The cells the explicit stamp read adds are writable; those of the extraction are not.
  expect_row(*material, true, true, true, Plain::array({"Сталь"}));
  const Plain* designation = row_of(registry, "stamp_cell", "АБВГ.123456.001");
  ASSERT_NE(designation, nullptr);
  // The designation contains Russian letters, yet the analyzer leaves it out. Its untranslated
  // part keeps the dot but not the digits: "АБВГ.123456.001" gives "АБВГ.".
  expect_row(*designation, true, false, false, Plain::array({"АБВГ."}));
  EXPECT_EQ((*material)["cell_id"], 3);
  EXPECT_EQ((*material)["locator_strategy"], "sheet_number_and_stamp_cell_id");
  EXPECT_EQ((*material)["direct_com"]["stamp_text"]["value"], "Сталь 45");
  // Records that the loop met cell 5. If the empty cell were missing from the registry, the checks
  // inside the loop would never run and the test would pass unnoticed.
  bool empty_cell_5 = false;
  for (const auto& row : registry)
    if (row["kind"] == "stamp_cell" && row["cell_id"] == 5) {
      empty_cell_5 = true;
      EXPECT_EQ(row["text"], "");
      EXPECT_EQ(row["has_russian"], false);
      // An empty text counts as fully matched, since no part of it is left to translate.
      EXPECT_EQ(row["dictionary_match_complete"], true);
      expect_row(row, true, false, true, Plain::array());
    }
  EXPECT_TRUE(empty_cell_5);

  // The direct inspection: one table, the merged cell at both its positions.
  const Plain& inspection = file["direct_com_inspection"];
  EXPECT_EQ(inspection["available"], true);
  ASSERT_EQ(inspection["tables"].size(), 1u);
  const Plain& table = inspection["tables"].begin().value();
  EXPECT_THAT(inspection["tables"].begin().key(), testing::StartsWith("view:1/table:"));
  // Cell 2 is missing because the merged cell 1 takes its place. The four positions therefore
  // refer to cells 1, 1, 3 and 4, while the cell map holds three entries.
  EXPECT_THAT(keys_of(table["cells"]), ElementsAre("1", "3", "4"));
  ASSERT_EQ(table["positions"].size(), 4u);
  EXPECT_EQ(table["positions"][0]["cell_id"], 1);
  EXPECT_EQ(table["positions"][1]["cell_id"], 1);
  EXPECT_EQ(table["identity"], (Plain{{"view", 1}, {"position", {{"x", 30.0}, {"y", 50.0}, {"angle", 0.0}}}}));
  // Every line style of the rows' formatting, in ascending order; style 0 does not exist.
  EXPECT_THAT(keys_of(inspection["text_styles"]), ElementsAre("0", "3"));
  // A style that cannot be read still gets an entry, with only its id, the availability flag and
  // the result, so a reader must check the flag before using the other fields.
  EXPECT_EQ(inspection["text_styles"]["0"], (Plain{{"style_id", 0}, {"available", false}, {"result", 0}}));
  EXPECT_THAT(keys_of(inspection["text_styles"]["3"]),
              ElementsAre("style_id", "available", "result", "name", "font_name", "height", "narrowing", "step",
                          "color", "align", "bold", "italic", "underline", "position_coefficient",
                          "paragraph_step_before", "paragraph_step_after", "left_edge", "right_edge"));
  EXPECT_EQ(inspection["text_styles"]["3"]["available"], true);
  EXPECT_TRUE(inspection["text_styles"]["3"]["height"].is_number_float());
}

// Both halves call scan without a gateway. They contrast the two kinds of failure: a refused
// gateway open ends the scan with an exception, while a failed direct read becomes an entry in the
// report.
TEST_F(RegistryScan, OwnGatewayLeavesNoDocumentAndRecordsAFailedDirectRead) {
  // While the user has the drawing open the gateway refuses it: the whole scan fails.
  auto user_document = k->user().open(drawing, {.visible = true});
  EXPECT_THROW(scan({drawing}, dictionary), gateway::KompasGatewayError);
  // The user's document has to be closed first, or the second scan would be refused in the same
  // way as the first.
  k->user().close(user_document);

  // A direct read that fails is recorded in the report, and the scan goes on.
  k->faults().fail("IDocuments.Open", kompas_sim::Access::call, kompas_sim::Nth(2));
  const Plain report = scan({drawing}, dictionary);
  const Plain& file = report["files"][0];
  EXPECT_EQ(file["direct_com_inspection"]["available"], false);
  EXPECT_THAT(file["direct_com_inspection"]["error"].get<std::string>(), testing::StartsWith("ComError: "));
  EXPECT_EQ(file["source_unchanged"], true);
  // No document may remain open, although the direct read broke off in the middle.
  EXPECT_TRUE(k->documents().empty());
}

// Points TMPDIR at an empty folder, looks into it while the scan is running, and checks that it is
// empty again afterwards.
TEST_F(RegistryScan, OwnGatewayWorksInATemporaryFolderThatItRemoves) {
  const fs::path temporary = folder / "tmp";
  fs::create_directory(temporary);
  const char* previous = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable. An empty optional means it was not set at all, which differs from being set to
  // an empty string.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", temporary.c_str(), 1);
  // TMPDIR belongs to the whole process, so it is put back even when the scan throws. The guard is
  // declared after the saved value it refers to and is therefore destroyed before it.
  const corvane::ScopeExit restore([&] { saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR"); });

  // What the temporary folder holds while the gateway opens the drawing.
  std::vector<std::string> during;
  // The hook runs just before the first open, when the gateway's working folder must already
  // exist. If it never ran, the list would stay empty and the check below would fail.
  k->on_call("IDocuments.Open", kompas_sim::Access::call, kompas_sim::Nth(1), kompas_sim::When::before, [&] {
    for (const auto& entry : fs::directory_iterator(temporary)) during.push_back(entry.path().filename().string());
  });
  scan({drawing}, dictionary);
  EXPECT_THAT(during, ElementsAre(testing::StartsWith("kompas_tb2_diagnostic_")));
  EXPECT_TRUE(fs::is_empty(temporary));
}

// A gateway whose extraction answers no list of objects.
class NoObjectListGateway : public gateway::KompasGateway {
 public:
  using KompasGateway::KompasGateway;
  // Forwards every call to the real gateway and alters a single answer, so the drawing is really
  // opened and the scan fails only once it reads the items.
  gateway::Plain call(const std::string& name, const gateway::Plain& arguments) override {
    gateway::Plain result = KompasGateway::call(name, arguments);
    if (name == "kompas_extract_text_items") result["items"] = nullptr;
    return result;
  }
};

TEST_F(RegistryScan, RefusesAnExtractionWithoutOneListOfObjectsAndClosesTheDrawing) {
  NoObjectListGateway gateway(settings());
  gateway.open();
  try {
    scan({drawing}, dictionary, &gateway);
    // Reached only if scan returns. It records a failure without throwing, so the handler below
    // cannot swallow it.
    ADD_FAILURE() << "scanned";
  } catch (const corvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "КОМПАС не вернул единый список объектов: Чертёж.cdw");
  }
  // Checked before the gateway is closed, since closing it could hide a drawing that the scan had
  // left open.
  EXPECT_TRUE(k->documents().empty());
  gateway.close();
}

TEST_F(RegistryScan, RefusesADictionaryThatIsNoDatabase) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the scan reads it.
  std::ofstream(dictionary, std::ios::trunc) << "not a database, just some text long enough for a header";
  try {
    scan({drawing}, dictionary);
    ADD_FAILURE() << "scanned";
  } catch (const corvane::RuntimeError& error) {
    EXPECT_THAT(error.what(), testing::StartsWith("Не удалось прочитать словарь "));
  }
}

}  // namespace

namespace {

// First scans a drawing with one text that cannot be assigned to a sheet and checks how the report
// describes the gap. It then runs the complete scan on the same file, which accepts no gap and
// gives up after its attempts.
TEST_F(RegistryScan, AssessesTheUnsupportedCategoriesAndTheCompleteScanRetriesThem) {
  // A text that touches both sheets' work areas has no sheet of its own.
  const fs::path two_sheets = folder / "drawing_texts.cdw";
  fs::copy_file(test_helpers::sim_fixture_path("drawing_texts.cdw"), two_sheets);
  // The element is copied, because the report is a temporary that is gone after this statement. A
  // reference to it would dangle.
  const Plain file = scan({two_sheets}, dictionary)["files"][0];
  EXPECT_EQ(file["coverage_complete"], false);
  EXPECT_EQ(file["unsupported_categories"], Plain::array({"multi_sheet_view_mapping"}));
  ASSERT_EQ(file["category_assessment"].size(), 1u);
  const Plain& assessment = file["category_assessment"][0];
  EXPECT_EQ(assessment["category"], "multi_sheet_view_mapping");
  ASSERT_EQ(assessment["affected_locators"].size(), 1u);
  // Sheet 0 in the locator stands for a text without a sheet of its own. The affected text is
  // Russian, so the Russian list must equal the full list.
  EXPECT_THAT(assessment["affected_locators"][0].get<std::string>(), testing::HasSubstr("/sheet:0/"));
  EXPECT_EQ(assessment["russian_locators"], assessment["affected_locators"]);
  const Plain* seam = row_of(file["registry"], "drawing_text", "На стыке листов");
  ASSERT_NE(seam, nullptr);
  // The row is still in the registry, but with no sheet to anchor it, its locator is not offered
  // as stable.
  EXPECT_EQ((*seam)["stable_locator_candidate"], false);

  try {
    // The attempt count is left at its default, which the message gives as 3. The last argument
    // names the stage and appears in the message word for word.
    translation::verification::_scan_complete_report(two_sheets, dictionary, nullptr, "до записи");
    ADD_FAILURE() << "scanned";
  } catch (const corvane::RuntimeError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message, testing::StartsWith("Не удалось получить полный контрольный снимок до записи за 3 попытки: "
                                             "[{\"attempt\": 1, \"coverage_complete\": false, "
                                             "\"extraction_errors\": [{\"category\": \"multi_sheet_view_mapping\", "));
    EXPECT_THAT(message, testing::HasSubstr("\"unsupported_categories\": [\"multi_sheet_view_mapping\"]}, "
                                            "{\"attempt\": 2, "));
    // The gap lies in the drawing itself, so every attempt ends the same way, and the message must
    // list all three and not just the last.
    EXPECT_THAT(message, testing::HasSubstr("{\"attempt\": 3, "));
  }
}

}  // namespace
