// What analysis and translation read of the gateway: every key named for the
// document operations, the extraction, stamp, text and table reads, checked on
// the fixture drawings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/services/text_extraction/text_extraction_locators.hpp"
#include "helpers/fixture_gateway.hpp"

namespace {

using gateway::Plain;
using Keys = std::vector<std::string>;

// Every named key is present (a record may carry more).
void expect_keys(const Plain& map, const Keys& keys, const std::string& what) {
  SCOPED_TRACE(what);
  // Ends only this helper, not the test that called it, so the caller goes on to its next check.
  ASSERT_TRUE(map.is_object()) << map.dump();
  for (const auto& key : keys) EXPECT_TRUE(map.contains(key)) << "missing " << key;
}

// These lists are shared by free texts, table cells and nested texts, so a key added here is
// demanded of all three.
const Keys TEXT_RECORD = {"value", "plain_value", "style", "line_count", "source_line_count", "returned_line_count",
                          "lines"};
const Keys TEXT_LINE = {"line_index", "value", "style", "items"};
const Keys TEXT_ITEM = {"item_index", "value", "item_type", "number", "new_line", "hypertext"};
const Keys API5_FONT = {"font_name", "height", "narrowing", "color", "bit_vector"};

// Walks a text record down through its lines to their items. With api5_fonts false the font keys
// are merely not demanded; their presence is no failure.
void expect_text_record(const Plain& record, const std::string& what, bool api5_fonts) {
  expect_keys(record, TEXT_RECORD, what);
  for (const auto& line : record["lines"]) {
    expect_keys(line, TEXT_LINE, what + " line");
    for (const auto& item : line["items"]) {
      expect_keys(item, TEXT_ITEM, what + " item");
      if (api5_fonts) expect_keys(item, API5_FONT, what + " item fonts");
      // These three must not appear as keys of their own in either kind of record, so a reader
      // cannot rely on them.
      for (const char* absent : {"italic", "bold", "underline"}) EXPECT_FALSE(item.contains(absent)) << absent;
    }
  }
}

// The parameter is the file name of a fixture drawing; each test below runs once per drawing.
class GatewayContract : public ::testing::TestWithParam<std::string> {};

TEST_P(GatewayContract, DocumentOperationsAndTheExtractionCarryEveryNamedKey) {
  test_helpers::FixtureGateway fixture(GetParam());
  // The helper opens the drawing, passes its id to the callback and closes it again. The open and
  // close reports are therefore both available from the fixture once it returns.
  const Plain extraction = fixture.with_open_drawing([&](const std::string& id) {
    return fixture.gateway().call("kompas_extract_text_items", Plain{{"document_id", id}});
  });
  expect_keys(fixture.last_open(),
              {"document_id", "name", "path", "type", "mode", "read_only", "visible", "owned", "changed"},
              "document_open");
  expect_keys(fixture.last_close(),
              {"document_id", "closed", "saved", "discarded_changes", "changed_before", "controller_released"},
              "document_close");
  EXPECT_EQ(fixture.last_close()["closed"], true);

  expect_keys(
      extraction,
      {"document_id", "document_name", "document_path", "document_type", "items", "item_count", "category_counts",
       "coverage_complete", "unsupported_categories", "truncated", "errors", "read_only_verification"},
      "extraction");
  expect_keys(extraction["read_only_verification"],
              {"changed_before", "changed_after", "changed_flag_unchanged", "mutation_performed"}, "verification");
  // A view across two sheets leaves coverage incomplete with its category named.
  EXPECT_EQ(extraction["coverage_complete"], extraction["unsupported_categories"].empty());
  // An empty list would let the loop below pass without checking a single item, so the test stops
  // here instead.
  ASSERT_FALSE(extraction["items"].empty());
  EXPECT_EQ(extraction["item_count"], extraction["items"].size());
  // For a document id of d1 this gives "doc:d1/sheet:", the start demanded of each item's locator.
  const std::string prefix = "doc:" + extraction["document_id"].get<std::string>() + "/sheet:";
  for (const auto& item : extraction["items"]) {
    const std::string locator = item["locator"];
    SCOPED_TRACE(locator);
    expect_keys(
        item,
        {"locator", "sheet", "kind", "text", "writable", "linked_to_model", "editable_text", "link_source", "segments"},
        "item");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(locator.rfind(prefix, 0), 0u);
    // The stable form begins at the sheet part, without the document id, so it does not depend on
    // the id given to this opening.
    EXPECT_EQ(corvane::services::stable_locator_path(locator).rfind("/sheet:", 0), 0u);
    for (const auto& segment : item["segments"]) {
      expect_keys(segment,
                  {"type", "text", "line_index", "item_index", "item_type", "number", "new_line", "size_factor",
                   "symbol_font_name", "font_name", "height", "narrowing", "color", "bit_vector", "line_format",
                   "hypertext", "link_source"},
                  "segment");
      EXPECT_TRUE(segment["type"] == "literal" || segment["type"] == "hypertext");
    }
  }
  // The list may be empty. Only the shape of the errors that are present is checked.
  for (const auto& error : extraction["errors"]) expect_keys(error, {"category", "code", "message"}, "error");
}

TEST_P(GatewayContract, StampTextAndTableReadsCarryEveryNamedKey) {
  test_helpers::FixtureGateway fixture(GetParam());
  // Filled inside the callback and checked after the drawing is closed. This works because the
  // JSON values own their data and do not refer back to the document.
  Plain stamp, texts, tables;
  fixture.with_open_drawing([&](const std::string&) {
    auto& gw = fixture.gateway();
    stamp = gw.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}});
    texts = gw.call("inspect_drawing_texts", Plain{{"documentScope", "owned"}});
    tables = gw.call("inspect_drawing_tables", Plain{{"documentScope", "owned"}});
    return Plain();
  });

  expect_keys(stamp, {"document", "sheets", "sheet_count", "requested_cell_ids"}, "stamp");
  // No cell ids are passed in the call, so this is the default selection of 16 cells.
  EXPECT_EQ(stamp["requested_cell_ids"].size(), 16u);
  ASSERT_FALSE(stamp["sheets"].empty());
  EXPECT_EQ(stamp["sheet_count"], stamp["sheets"].size());
  for (const auto& sheet : stamp["sheets"]) {
    expect_keys(sheet,
                {"sheet_index", "sheet_type", "layout_style_number", "layout_library_file_name", "stamp_reference",
                 "stamp_crossed", "cells", "nonempty_cell_count"},
                "stamp sheet");
    // Each sheet must list all the requested cells, including those that could not be read, which
    // are marked by their available key.
    ASSERT_EQ(sheet["cells"].size(), 16u);
    for (const auto& cell : sheet["cells"]) {
      expect_keys(cell, {"cell_id", "label", "available", "value", "lines", "error"}, "stamp cell");
      // The back-end gives a cell's style only when the cell was read.
      EXPECT_EQ(cell.contains("style"), cell["available"] == true);
      for (const auto& line : cell["lines"])
        expect_keys(line, {"index", "value", "style", "align", "numbering", "level"}, "stamp cell line");
    }
  }

  // Only the key is required. A fixture without free texts has an empty list, and the loop then
  // has nothing to check.
  ASSERT_TRUE(texts.contains("free_texts"));
  for (const auto& text : texts["free_texts"]) {
    expect_keys(text,
                {"view_number", "reference", "drawing_object_type", "layer_number", "valid", "height", "allocation",
                 "horizontal_format", "vertical_format", "mirror_symmetry", "is_text_mark", "position", "text"},
                "free text");
    expect_keys(text["position"], {"x", "y", "angle"}, "free text position");
    // Free texts must carry the font keys, unlike the table cells further down, which pass false.
    expect_text_record(text["text"], "free text record", true);
  }

  ASSERT_TRUE(tables.contains("tables"));
  for (const auto& table : tables["tables"]) {
    expect_keys(table, {"view_number", "reference", "rows", "columns", "position", "cells"}, "table");
    expect_keys(table["position"], {"x", "y", "angle"}, "table position");
    std::vector<std::int64_t> ids;
    for (const auto& cell : table["cells"]) {
      expect_keys(cell, {"cell_id", "row", "column", "text"}, "table cell");
      expect_text_record(cell["text"], "table cell record", false);
      // Optional: the key is not required of a cell, but where it occurs it must have the same
      // shape as the cell's own text.
      if (cell.contains("nested_text")) expect_text_record(cell["nested_text"], "nested text record", false);
      ids.push_back(cell["cell_id"]);
    }
    // Sorting brings equal ids together, which adjacent_find needs. Ids 3, 1, 3 become 1, 3, 3 and
    // the repeated 3 is found; with no repeat it returns end().
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a cell id listed twice";
  }
}

INSTANTIATE_TEST_SUITE_P(FixtureDrawings, GatewayContract,
                         ::testing::Values("drawing_texts.cdw", "annotations.cdw", "two_sheets.cdw"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the extension is cut off: "two_sheets.cdw" becomes
                           // "two_sheets".
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

TEST(GatewayContractDimensions, DimensionRecordsCarryTheirTextUnder) {
  test_helpers::FixtureGateway fixture("annotations.cdw");
  Plain dimensions = fixture.with_open_drawing([&](const std::string&) {
    return fixture.gateway().call("inspect_drawing_dimensions", Plain{{"documentScope", "active_readonly"}});
  });
  ASSERT_TRUE(dimensions.contains("dimensions")) << dimensions.dump();
  ASSERT_FALSE(dimensions["dimensions"].empty());
  // One dimension with the expected text is enough; the others need only have the named keys.
  bool text_under_found = false;
  for (const auto& dimension : dimensions["dimensions"]) {
    expect_keys(dimension, {"view_number", "reference", "dimension_kind", "dimension_text"}, "dimension");
    // Gives null when the key is absent, which the is_object() test on the next line filters out
    // before the value is looked up.
    const auto& under = dimension["dimension_text"].value("text_under", Plain());
    if (under.is_object() && under.contains("value") && under["value"] == "Размер для справок") text_under_found = true;
  }
  EXPECT_TRUE(text_under_found) << dimensions.dump();
}

}  // namespace

namespace {

TEST(GatewayContractErrors, ScopeAndDocumentRefusalsCarryTheirCodes) {
  test_helpers::FixtureGateway fixture("two_sheets.cdw");
  auto& gw = fixture.gateway();
  try {
    // The fixture has already connected its gateway, so this second open must be refused. That
    // refusal carries a plain message without a bracketed code.
    gw.open();
    ADD_FAILURE() << "opened twice";
  } catch (const gateway::KompasGatewayError& error) {
    EXPECT_STREQ(error.what(), "Подключение к КОМПАС уже открыто.");
    EXPECT_EQ(error.code(), "");
  }
  const auto folder = fixture.working().parent_path();
  const auto existing = folder / "existing.cdw";
  // Creates the file that the clone case must collide with. It is a real copy of the drawing,
  // placed beside the working file.
  std::filesystem::copy_file(fixture.working(), existing);
  // One refused call and the code it must give. The cases cover a path that is not absolute, a
  // file that does not exist, an output that already exists and an output outside the permitted
  // folders.
  struct Case {
    const char* name;
    std::string operation;
    Plain arguments;
    std::string code;
  } cases[] = {
      {"relative path", "document_open", Plain{{"path", "two_sheets.cdw"}}, "path_not_absolute"},
      {"missing file", "document_open", Plain{{"path", (folder / "none.cdw").string()}}, "file_not_found"},
      // The write-target check refuses an existing output before the copy
      // ("target_exists" is left for a file that appears while copying).
      {"clone onto an existing file", "document_clone_owned",
       Plain{{"sourcePath", fixture.working().string()}, {"outputPath", existing.string()}}, "file_exists"},
      {"clone outside the write roots", "document_clone_owned",
       Plain{{"sourcePath", fixture.working().string()},
             {"outputPath", (std::filesystem::temp_directory_path() / "verlinde-outside.cdw").string()}},
       "write_path_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      gw.call(c.operation, c.arguments);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const gateway::KompasGatewayError& error) {
      EXPECT_EQ(error.code(), c.code) << error.what();
      // The code must also open the message in brackets, for example "[file_not_found] ", so it
      // survives where only the text is passed on.
      EXPECT_EQ(std::string(error.what()).rfind("[" + c.code + "] ", 0), 0u) << error.what();
    }
  }
}

}  // namespace

namespace {

TEST(GatewayContractStampWrites, CellAndStyleWritesThroughTheGateway) {
  test_helpers::FixtureGateway fixture("two_sheets.cdw");
  auto& gw = fixture.gateway();
  // Opened for writing and kept open over several calls. The close at the end is therefore made by
  // the test itself, not by the helper that the reading tests use.
  auto opened = gw.call("document_open", Plain{{"path", fixture.working().string()}, {"mode", "write"}});
  const std::string id = opened["document_id"];
  // Asking for cell 1 alone makes it the first entry in the list, which is why index 0 is used for
  // it below.
  const Plain before = gw.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}, {"cellIds", {1}}});
  // A reference into the first reading, which stays unchanged while the document is edited, so it
  // still gives the old style number at the end.
  const Plain& sheet = before["sheets"][0];
  // The replacement below names this text as the expected one, so there is no point in going on if
  // the fixture holds something else.
  ASSERT_EQ(sheet["cells"][0]["value"], "Вал приводной");

  gw.call("apply_drawing_stamp_replacements",
          Plain{{"replacements",
                 {{{"sheetIndex", 0}, {"cellId", 1}, {"expectedText", "Вал приводной"}, {"newText", "Drive shaft"}}}}});
  // The library name is the same on both sides; only the style number moves, up by one from the
  // number just read.
  const Plain style = gw.call("apply_drawing_stamp_style_replacements",
                              Plain{{"replacements",
                                     {{{"sheetIndex", 0},
                                       {"expectedLayoutLibraryFileName", sheet["layout_library_file_name"]},
                                       {"layoutLibraryFileName", sheet["layout_library_file_name"]},
                                       {"expectedLayoutStyleNumber", sheet["layout_style_number"]},
                                       {"layoutStyleNumber", sheet["layout_style_number"].get<std::int64_t>() + 1}}}}});
  for (const char* key :
       {"replacement_count", "replacements", "changed_before", "changed_after", "saved", "mutation_performed"})
    EXPECT_TRUE(style.contains(key)) << key;
  EXPECT_EQ(style["replacement_count"], 1);
  // The change lives in the open document only. Writing the file is not part of this operation.
  EXPECT_EQ(style["saved"], false);
  EXPECT_EQ(style["mutation_performed"], true);

  // Read again from the document rather than taken from the replies, so both edits are shown to
  // have really arrived.
  const Plain after = gw.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}, {"cellIds", {1}}});
  EXPECT_EQ(after["sheets"][0]["cells"][0]["value"], "Drive shaft");
  EXPECT_EQ(after["sheets"][0]["layout_style_number"], sheet["layout_style_number"].get<std::int64_t>() + 1);
  // Neither edit was saved, so the close has to say outright that the changes may be dropped.
  gw.call("document_close", Plain{{"document_id", id}, {"discard_changes", true}, {"keepConnected", true}});
}

}  // namespace
