/*
 * Checks how JSON records of drawing texts become text items, using small hand-built records in
 * place of a live drawing. The helpers in the unnamed namespace build the records and an
 * ItemBuild; the append_ functions read a result and add items, errors and uncovered category
 * names to that ItemBuild, and the tests compare these exactly, order included. The take_
 * functions do the same but may consume the result they are given, so the tests hand them a copy
 * or a result they no longer need. Two further tests cover the locator path and the strictness of
 * the JSON conversion.
 */
#include "corvane/services/text_extraction/text_extraction.hpp"

#include <gtest/gtest.h>

#include "corvane/contracts.hpp"
#include "corvane/errors.hpp"

using corvane::services::stable_locator_path;
using corvane::services::TextExtractionResult;
using corvane::services::TextItem;
using namespace corvane::services::extraction;
using Json = nlohmann::ordered_json;

namespace {

// Without items the line carries its text in value alone, with an empty items array rather than a
// missing key.
Json line(const std::string& value, Json items = Json::array()) {
  return Json{{"value", value}, {"items", std::move(items)}};
}
// Null lines stand for the common case: one line that repeats the whole value. Only null is
// replaced, so an explicit array, even an empty one, is kept as passed.
Json text(const std::string& value, Json lines = nullptr) {
  Json out{{"value", value}, {"contains_hypertext", false}, {"editable", true}};
  out["lines"] = lines.is_null() ? Json::array({line(value)}) : std::move(lines);
  return out;
}
// Adds the keys that locate a record. Passing nullptr as the sheet stores a JSON null, which is
// how a test describes a record whose sheet could not be determined.
Json placed(Json record, Json reference, Json sheet = 1, Json view = 1) {
  record["reference"] = std::move(reference);
  record["view_number"] = std::move(view);
  record["sheet_number"] = std::move(sheet);
  return record;
}
// The id "d" is why expected locators begin with "doc:d/". The sheet count matters as well: with
// one sheet the records' own sheet numbers are ignored.
ItemBuild build(std::int64_t sheets = 1, bool writable = true) {
  ItemBuild b;
  b.document_id = "d";
  b.document_writable = writable;
  b.sheet_count = sheets;
  return b;
}
// Keeps the order in which errors were reported and any repeats, so comparing the result also
// catches a duplicate or a reordering.
std::vector<std::string> codes(const ItemBuild& b) {
  std::vector<std::string> out;
  for (const auto& e : b.errors) out.push_back(e.code);
  return out;
}

}  // namespace

// The path is meant to stay equal when an object gets another Reference or the text sits in
// another document, so the document prefix goes and the Reference becomes "*".
TEST(StableLocatorPath, ReplacesReferencesOnly) {
  struct Case {
    const char* locator;
    const char* path;
  };
  // Sheet, view, cell and stamp numbers and the position after "index:" stay, as they are not
  // object References. A dimension has its kind before the number, so "dimension:line:1187"
  // becomes "dimension:line:*". "tables:7" is untouched because the word must match in full, and a
  // locator with an empty document id comes back whole, prefix included.
  const Case cases[] = {
      {"doc:x/sheet:1/view:0/table:77/cell:12", "/sheet:1/view:0/table:*/cell:12"},
      {"doc:x/sheet:1/stamp:110", "/sheet:1/stamp:110"},
      {"doc:3f6c/sheet:2/view:4/dimension:line:1187/field:TextUnder",
       "/sheet:2/view:4/dimension:line:*/field:TextUnder"},
      {"doc:x/sheet:1/view:3/drawing_text:index:4", "/sheet:1/view:3/drawing_text:index:4"},
      {"doc:x/sheet:0/view:2/leader:5/field:text_on_shelf", "/sheet:0/view:2/leader:*/field:text_on_shelf"},
      {"doc:x/sheet:1/view:1/rough:9/field:process_text", "/sheet:1/view:1/rough:*/field:process_text"},
      {"doc:x/sheet:1/view:1/tolerance:31/cell:2", "/sheet:1/view:1/tolerance:*/cell:2"},
      {"doc:x/sheet:1/view:1/cut_line:8/field:text", "/sheet:1/view:1/cut_line:*/field:text"},
      {"doc:x/sheet:1/technical-demand/block/0/line/3", "/sheet:1/technical-demand/block/0/line/3"},
      {"doc:x/sheet:1/view:1/tables:7", "/sheet:1/view:1/tables:7"},
      {"doc:/sheet:1/stamp:1", "doc:/sheet:1/stamp:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stable_locator_path(c.locator), c.path) << c.locator;
}

TEST(TextExtractionRecords, StrictAndComplete) {
  TextItem item;
  item.locator = "doc:d/sheet:1/stamp:1";
  item.sheet = 1;
  item.kind = "stamp_cell";
  item.text = "Вал";
  Json plain = item;
  // Unset fields are still written, as null or an empty array, so the key count is fixed. A field
  // added to TextItem changes this number.
  EXPECT_EQ(plain.size(), 9u);
  EXPECT_EQ(plain["editable_text"], nullptr);
  EXPECT_EQ(plain["segments"], Json::array());
  EXPECT_EQ(plain.get<TextItem>().text, "Вал");
  // Works on a copy so that plain remains a valid record for the missing-key case below.
  Json extra = plain;
  extra["colour"] = 1;
  EXPECT_THROW(extra.get<TextItem>(), corvane::ArgumentError);
  // Even a key that could have a default must be present: reading does not fill in a sheet that
  // was left out.
  Json missing = plain;
  missing.erase("sheet");
  EXPECT_THROW(missing.get<TextItem>(), corvane::ArgumentError);
  // An integer for a real field converts; a fraction for an integer does not.
  Json segment{{"type", "literal"}, {"text", "a"}, {"height", 5}, {"size_factor", 1.0}};
  // Four keys are enough here, so a segment, unlike an item, may omit the rest. The size factor
  // 1.0 has no fraction and is accepted as the integer 1, while 1.5 below is refused.
  auto converted = segment.get<corvane::services::TextSegment>();
  EXPECT_EQ(converted.height, 5.0);
  EXPECT_EQ(converted.size_factor, 1);
  segment["size_factor"] = 1.5;
  EXPECT_THROW(segment.get<corvane::services::TextSegment>(), corvane::ArgumentError);
  // A default result must survive the trip to JSON and back, and must already state that no
  // mutation was performed.
  TextExtractionResult result;
  Json whole = result;
  EXPECT_EQ(whole.get<TextExtractionResult>().read_only_verification.mutation_performed, false);
  EXPECT_EQ(whole["read_only_verification"].size(), 4u);
}

TEST(TextItemBuilders, ReferencesAndSheets) {
  // Three cases in one list: A has a sheet but Reference 0, B has a Reference but no sheet, and C
  // is hidden. C must give neither an item nor an error, although its Reference is 0 too.
  Json texts{{"free_texts",
              Json::array({placed(Json{{"text", text("A")}}, 0, 2), placed(Json{{"text", text("B")}}, 41, nullptr),
                           placed(Json{{"text", text("C")}, {"view_visible", false}}, 0, nullptr)})}};
  // Gives B the reason its sheet is unknown. The error's type becomes the reported code and its
  // message, "none", ends the reported text.
  texts["free_texts"][1]["sheet_resolution"] = {
      {"error", {{"type", "sheet_working_areas_unavailable"}, {"message", "none"}}}};
  auto two = build(2);
  append_free_texts(two, texts);
  ASSERT_EQ(two.items.size(), 2u);
  // Reference 0 cannot identify an object, so the locator falls back to the record's position in
  // the list, here index 0. B keeps its Reference 41 but lands on sheet 0, the mark for an
  // unresolved sheet.
  EXPECT_EQ(two.items[0].locator, "doc:d/sheet:2/view:1/drawing_text:index:0");
  EXPECT_EQ(two.items[1].locator, "doc:d/sheet:0/view:1/drawing_text:41");
  EXPECT_EQ(codes(two), (std::vector<std::string>{"missing_reference", "sheet_working_areas_unavailable"}));
  EXPECT_EQ(two.errors[1].message, "drawing_text Reference=41: не удалось однозначно определить лист. none");
  EXPECT_EQ(two.unsupported, (std::set<std::string>{"missing_object_references", "multi_sheet_view_mapping"}));
  // One sheet: the records' sheet numbers do not matter.
  auto one = build(1);
  // The same records with a single sheet: B goes to sheet 1 and its resolution error is dropped,
  // leaving just the missing Reference of A.
  append_free_texts(one, texts);
  EXPECT_EQ(one.items[1].sheet, 1);
  EXPECT_EQ(codes(one), (std::vector<std::string>{"missing_reference"}));
}

TEST(TextItemBuilders, SegmentsLinksAndWritability) {
  Json broken_link{{"hypertext_type", 128}, {"error", {{"type", "ComError"}, {"message", "x"}}}};
  Json good_link{{"hypertext_type", 6}, {"resolved_kind", "view"}, {"error", nullptr}, {"link_reference", 5}};
  // The second and third items both have an empty value. The second carries a link and must stay
  // as a segment, the third has nothing to show and is dropped, hence two segments from three
  // items.
  Json items = Json::array({Json{{"value", "Ø"}, {"item_type", 0}, {"hypertext", nullptr}},
                            Json{{"value", ""}, {"item_type", 8192}, {"hypertext", broken_link}},
                            Json{{"value", ""}, {"item_type", 0}, {"hypertext", nullptr}}});
  Json linked = text("Ø20", Json::array({line("Ø20", items)}));
  linked["contains_hypertext"] = true;
  linked["editable"] = false;
  auto b = build();
  // The document is writable and the last argument is true, yet the item must come out as not
  // writable, because the text itself is linked and marked as not editable.
  append_payload_text(b, "L1", 1, "drawing_text", linked, true);
  ASSERT_EQ(b.items.size(), 1u);
  const auto& item = b.items[0];
  ASSERT_EQ(item.segments.size(), 2u);
  EXPECT_EQ(item.segments[1].type, "hypertext");
  // The link record holds an error, so the segment is still of the hypertext type but has no
  // source to name. The item stays marked as linked to the model.
  EXPECT_FALSE(item.segments[1].link_source.has_value());
  EXPECT_TRUE(item.linked_to_model);
  EXPECT_FALSE(item.writable);
  EXPECT_FALSE(item.link_source.has_value());
  // After this call there must be exactly one error for the broken link: its code is the link
  // error's type and its message starts with the item's locator.
  append_model_property_link_diagnostics(b);
  EXPECT_EQ(codes(b), (std::vector<std::string>{"ComError"}));
  EXPECT_EQ(b.errors[0].message, "L1: не удалось подтвердить источник модельно-связанного свойства.");

  // A technical requirements text with an empty line between two paragraphs.
  Json lines = Json::array();
  // Each line carries its own locator, because items for technical requirements are addressed by
  // line and not by a Reference.
  for (int i : {0, 1, 2}) {
    Json l = line(i == 1 ? "" : "Абзац", Json::array({Json{{"value", i == 1 ? "" : "Абзац"}, {"item_type", 0}}}));
    l["locator"] = "technical-demand/block/0/line/" + std::to_string(i);
    lines.push_back(l);
  }
  // The joined text has two paragraphs while the block has three lines. Three items are expected,
  // so they come from the block lines and the empty one is not lost.
  Json demand{{"available", true},
              {"is_created", true},
              {"blocks", Json::array({Json{{"lines", lines}}})},
              {"text", text("Абзац\nАбзац")},
              {"error", nullptr}};
  auto t = build();
  append_free_texts(t, Json{{"free_texts", Json::array()}, {"technical_demand", demand}});
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items[1].text, "");
  // Unlike the empty item dropped from the linked text above, an empty requirements line keeps one
  // segment. Its line_index is 0 although it is the second line of the block, since each line is
  // an item of its own and counting starts again.
  ASSERT_EQ(t.items[1].segments.size(), 1u);
  EXPECT_EQ(t.items[1].segments[0].line_index, 0);
  for (const auto& i : t.items) EXPECT_FALSE(i.writable);
  EXPECT_EQ(t.items[2].locator, "doc:d/sheet:1/technical-demand/block/0/line/2");

  // A dimension: the linked nominal is not writable, the plain prefix is.
  Json nominal = line("20", Json::array({Json{{"value", "20"}, {"item_type", 8192}, {"hypertext", good_link}}}));
  // One part of each sort: a plain prefix, a linked nominal and a truncated suffix. The record's
  // keys are lower case, while the locators and messages use names such as Prefix and Suffix.
  Json dimension = placed(Json{{"dimension_kind", "line"},
                               {"dimension_text",
                                {{"prefix", line("2 отв.")},
                                 {"nominal_text", nominal},
                                 {"suffix", Json{{"value", "x"}, {"truncated", true}}}}}},
                          12);
  auto d = build();
  append_dimensions(d, Json{{"dimensions", Json::array({dimension})}});
  // The truncated suffix must not appear as an item with partial text. It is reported as an error
  // instead, and the other two parts are still delivered.
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].locator, "doc:d/sheet:1/view:1/dimension:line:12/field:Prefix");
  EXPECT_TRUE(d.items[0].writable);
  EXPECT_EQ(d.items[0].editable_text, "2 отв.");
  EXPECT_FALSE(d.items[1].writable);
  EXPECT_TRUE(d.items[1].linked_to_model);
  // The 5 comes from the link_reference of good_link, so the link's target reaches the item and
  // not just the segment.
  EXPECT_EQ(d.items[1].link_source->link_reference, 5);
  EXPECT_EQ(codes(d), (std::vector<std::string>{"dimension_field_unreadable"}));
  EXPECT_EQ(d.errors[0].message, "12/Suffix: truncated");
}

TEST(TextItemBuilders, UnreadableTextsAreReported) {
  Json error{{"type", "ComError"}, {"message", "lost"}};
  // Its value is empty, just like that of a text with nothing in it. The error kind and the error
  // record are what separate unreadable from empty.
  Json error_text{{"value", ""}, {"text_kind", "error"}, {"lines", Json::array()}, {"error", error}};
  // The append_ functions share one signature, so a plain function pointer lets a single loop run
  // every category.
  struct Case {
    const char* name;
    void (*append)(ItemBuild&, const Json&);
    Json result;
    std::string code;
    std::string category;
  };
  // The failure sits in a different place from case to case: inside the text, beside a null field,
  // on the whole requirements record, among the interface errors of a leader, or in a separate
  // list of cell errors. Each must lead to one error with its own code.
  const std::vector<Case> cases{
      {"stamp cell", append_stamp,
       Json{{"sheets",
             Json::array({Json{{"sheet_index", 0},
                               {"cells", Json::array({Json{{"cell_id", 2}, {"value", ""}, {"error", error}}})}}})}},
       "stamp_cell_unreadable", "stamp"},
      {"free text", append_free_texts, Json{{"free_texts", Json::array({placed(Json{{"text", error_text}}, 4)})}},
       "text_unreadable", "texts"},
      {"requirements", append_free_texts,
       Json{{"free_texts", Json::array()}, {"technical_demand", {{"available", false}, {"error", error}}}},
       "text_unreadable", "texts"},
      {"dimension text", append_dimensions,
       Json{{"dimensions",
             Json::array({placed(Json{{"dimension_text", nullptr}, {"dimension_text_error", error}}, 3)})}},
       "dimension_text_unreadable", "dimensions"},
      {"unknown leader", append_leaders,
       Json{{"leaders", Json::array({placed(Json{{"leader_subtype", "unknown"}, {"texts", Json::object()}}, 5)})}},
       "unsupported_leader_type", "leaders"},
      {"leader cast", append_leaders,
       Json{{"leaders", Json::array({placed(Json{{"leader_subtype", "simple"},
                                                 {"source_interface_errors", {{"ILeader", error}}},
                                                 {"texts", Json::object()}},
                                            5)})}},
       "leader_text_unreadable", "leaders"},
      {"rough parameters", append_annotations,
       Json{{"roughs", Json::array({placed(Json{{"parameters", nullptr}, {"parameters_error", error}}, 6)})}},
       "rough_parameters_unreadable", "annotations"},
      {"tolerance parameters", append_annotations,
       Json{{"tolerances", Json::array({placed(Json{{"parameters", nullptr}, {"parameters_error", error}}, 7)})}},
       "tolerance_parameters_unreadable", "annotations"},
      {"tolerance cell", append_annotations,
       Json{{"tolerances",
             Json::array(
                 {placed(Json{{"parameters", {{"value", "0,1"}}},
                              {"table",
                               {{"cells", Json::array()},
                                {"cell_errors",
                                 Json::array({Json{{"cell_id", 2}, {"type", "ComError"}, {"message", "lost"}}})}}}},
                         7)})}},
       "tolerance_cell_unreadable", "annotations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh build for each case keeps errors from piling up, so the exact comparison below sees
    // this case alone.
    auto b = build();
    c.append(b, c.result);
    // Must be an ASSERT, since the next line reads errors[0] and would be out of range if nothing
    // had been reported.
    ASSERT_EQ(codes(b), (std::vector<std::string>{c.code}));
    EXPECT_EQ(b.errors[0].category, c.category);
    EXPECT_EQ(b.unsupported, (std::set<std::string>{c.category}));
  }
  // The absent shapes stay silent: no text object, requirements not created, no leader text.
  auto quiet = build();
  append_free_texts(
      quiet, Json{{"free_texts",
                   Json::array({placed(
                       Json{{"text", Json{{"value", ""}, {"text_kind", "empty"}, {"lines", Json::array()}}}}, 4)})},
                  {"technical_demand", {{"available", true}, {"is_created", false}, {"error", nullptr}}}});
  // The leader has Reference 0, yet no missing_reference is expected: without a text there is no
  // item that would need a locator.
  append_leaders(
      quiet,
      Json{{"leaders", Json::array({placed(Json{{"leader_subtype", "simple"}, {"texts", Json::object()}}, 0)})}});
  EXPECT_TRUE(quiet.errors.empty());
  EXPECT_TRUE(quiet.items.empty());
}

TEST(TextItemBuilders, TablesLeadersAndTolerances) {
  // The cell has a text of its own and a nested one. The nested text wins, so the item reads
  // "Вертикально" and not "В".
  Json vertical = text("В");
  vertical["nested_text"] = text("Вертикально");
  Json table = placed(Json{{"title", Json{{"value", ""}}},
                           {"cells", Json::array({Json{{"cell_id", 3}, {"text", vertical}},
                                                  Json{{"cell_id", 4}, {"text", Json{{"value", ""}}}}})},
                           {"cell_errors", Json::array()}},
                      77);
  // A table with no readable content but one failed cell. Its error must still be reported, and
  // its Reference 0 must add no second error.
  Json empty_table = placed(Json{{"title", Json{{"value", ""}}},
                                 {"cells", Json::array()},
                                 {"cell_errors", Json::array({Json{{"cell_id", 1}, {"type", "ComError"}}})}},
                            0);
  auto b = build();
  append_tables(b, Json{{"tables", Json::array({table, empty_table})}});
  // Only cell 3 has text. The empty titles and the empty cell 4 produce neither items nor errors.
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(b.items[0].locator, "doc:d/sheet:1/view:1/table:77/cell:3");
  EXPECT_EQ(b.items[0].text, "Вертикально");
  EXPECT_EQ(codes(b), (std::vector<std::string>{"table_cell_unreadable"}));
  EXPECT_EQ(b.unsupported, (std::set<std::string>{"table_cells"}));

  Json leader = placed(Json{{"leader_subtype", "simple"},
                            {"texts", {{"text_on_shelf", text("Сварка")}, {"text_under_shelf", Json{{"value", ""}}}}}},
                       5, 1, 2);
  // Covers the three places a tolerance keeps text: a plain string value, a base given as a
  // record, and a table cell.
  Json tolerance = placed(Json{{"parameters", {{"value", "0,05"}, {"base_value1", Json{{"value", "А"}}}}},
                               {"table", {{"cells", Json::array({Json{{"cell_id", 2}, {"text", text("Б")}}})}}}},
                          31);
  auto a = build(1, true);
  append_leaders(a, Json{{"leaders", Json::array({leader})}});
  append_annotations(a, Json{{"tolerances", Json::array({tolerance})}});
  std::vector<std::string> locators;
  for (const auto& i : a.items) locators.push_back(i.locator);
  // The order is part of the result: the leader comes first as it was appended first, then the
  // tolerance's value, its base field and its table cell.
  EXPECT_EQ(locators,
            (std::vector<std::string>{
                "doc:d/sheet:1/view:2/leader:5/field:text_on_shelf", "doc:d/sheet:1/view:1/tolerance:31/value",
                "doc:d/sheet:1/view:1/tolerance:31/field:base_value1", "doc:d/sheet:1/view:1/tolerance:31/cell:2"}));
  EXPECT_TRUE(a.items[0].writable);
  // Tolerance texts stay read-only although the document is writable and the leader's text in the
  // same build can be written.
  for (std::size_t i = 1; i < a.items.size(); ++i) EXPECT_FALSE(a.items[i].writable);
  // The base record has only a value, without lines, and must still yield one segment.
  EXPECT_EQ(a.items[2].segments.size(), 1u);
  EXPECT_TRUE(a.errors.empty());
}

// A segment takes its item's fields and its line's format in place: the values
// arrive whole whichever order the records list their keys in, from a result
// the builder keeps and from one it takes apart, and a value of the wrong kind
// is refused as the segment's own record refuses it.
TEST(TextItemBuilders, SegmentsTakeTheirFieldsInPlace) {
  // The order here is the order the finished line format must have, whatever order the line record
  // uses.
  const std::vector<std::string> format_keys{"style",
                                             "align",
                                             "align_name",
                                             "align_names",
                                             "numbering",
                                             "numbering_name",
                                             "level",
                                             "text_line_type",
                                             "text_line_type_name",
                                             "step",
                                             "step_before_paragraph",
                                             "step_after_paragraph",
                                             "left_edge",
                                             "right_edge",
                                             "indentation",
                                             "tabulators",
                                             "block_index",
                                             "section_block_index",
                                             "new_section",
                                             "new_page",
                                             "compatibility_status"};
  // The item has a compatibility_status of its own, an object, while the line's is a string. The
  // two share a name but must end up in different places: the segment field and its line_format.
  Json item{{"value", "Вал"},
            {"item_index", 0},
            {"item_type", 0},
            {"item_type_name", "string"},
            {"item_category", "plain_text"},
            {"number", 3},
            {"new_line", false},
            {"size_factor", 1.0},
            {"symbol_font_name", "GOST"},
            {"hypertext", nullptr},
            {"compatibility_status", {{"sdk_v22", "documented"}}},
            {"font_name", "GOST type A"},
            {"height", 5},
            {"narrowing", 1.0},
            {"color", 0},
            {"bit_vector", 4096}};
  // The line lists its format keys backwards, with keys of its own between them.
  Json format_line = Json::object();
  format_line["value"] = "Вал";
  // Walking backwards and putting a stray key before each real one, such as "before_style" before
  // "style", shows that keys are picked by name. The stray ones must not reach line_format.
  for (auto key = format_keys.rbegin(); key != format_keys.rend(); ++key) {
    format_line["before_" + *key] = "other";
    format_line[*key] = "format " + *key;
  }
  format_line["items"] = Json::array({item});
  Json expected_format = Json::object();
  for (const auto& key : format_keys) expected_format[key] = "format " + key;

  // A failed ASSERT inside the lambda leaves only the lambda, so the test carries on with the next
  // build.
  auto check = [&](const ItemBuild& b) {
    ASSERT_EQ(b.items.size(), 1u);
    ASSERT_EQ(b.items[0].segments.size(), 1u);
    const auto& segment = b.items[0].segments[0];
    EXPECT_EQ(segment.type, "literal");
    EXPECT_EQ(segment.text, "Вал");
    EXPECT_EQ(segment.item_index, 0);
    EXPECT_EQ(segment.item_type_name, "string");
    EXPECT_EQ(segment.number, 3);
    EXPECT_EQ(segment.new_line, false);
    EXPECT_EQ(segment.size_factor, 1);
    EXPECT_EQ(segment.symbol_font_name, "GOST");
    EXPECT_EQ(segment.font_name, "GOST type A");
    EXPECT_EQ(segment.height, 5.0);
    EXPECT_EQ(segment.bit_vector, 4096);
    EXPECT_EQ(segment.compatibility_status, (Json{{"sdk_v22", "documented"}}));
    // Comparing the dumped text makes the key order count as well as the values.
    EXPECT_EQ(segment.line_format.dump(), expected_format.dump());
  };
  Json kept{{"free_texts", Json::array({placed(Json{{"text", text("Вал", Json::array({format_line}))}}, 9)})}};
  auto from_kept = build();
  append_free_texts(from_kept, kept);
  check(from_kept);
  // Reading must leave the source record whole, which is also what makes the copy taken next a
  // full one.
  EXPECT_EQ(kept["free_texts"][0]["text"]["lines"][0]["style"], "format style");
  Json taken = kept;
  auto from_taken = build();
  take_free_texts(from_taken, taken);
  check(from_taken);

  struct Case {
    const char* field;
    Json value;
  };
  // Near misses are refused, not coerced: 1 is no boolean, "4096" is not parsed as a number, and
  // 1.5 is not rounded. An empty array does not pass for a missing link.
  const Case refused[] = {
      {"size_factor", 1.5},   {"height", "high"},          {"item_type_name", 7},       {"new_line", 1},
      {"bit_vector", "4096"}, {"compatibility_status", 5}, {"hypertext", Json::array()}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.field);
    Json odd = item;
    // Spoils one field of an otherwise valid item, so a refusal can be traced to that field.
    odd[c.field] = c.value;
    Json result{{"free_texts", Json::array({placed(
                                   Json{{"text", text("Вал", Json::array({line("Вал", Json::array({odd}))}))}}, 9)})}};
    auto b = build();
    try {
      take_free_texts(b, result);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      // Finding the text at position 0 makes this a prefix check: for the first case the message
      // must start with "TextSegment.size_factor: ", followed by wording that is left open.
      EXPECT_EQ(std::string(error.what()).rfind("TextSegment." + std::string(c.field) + ": ", 0), 0u) << error.what();
    }
  }
}

// A builder that takes a result apart (its records' texts moved into the items)
// gives the same items, errors and uncovered names as one that only reads it,
// for every category, and leaves what the extraction reads of a result
// afterwards (its truncation and view errors) in place.
TEST(TextItemBuilders, TakingAResultApartGivesWhatReadingItGives) {
  Json link{{"hypertext_type", 6}, {"resolved_kind", "view"}, {"error", nullptr}, {"link_reference", 5}};
  Json two_items = Json::array({Json{{"value", "Ø"},
                                     {"item_type", 0},
                                     {"hypertext", nullptr},
                                     {"compatibility_status", {{"sdk_v22", "documented"}}}},
                                Json{{"value", "20"}, {"item_type", 8192}, {"hypertext", link}}});
  // Combines a plain item, a linked item and line format keys, so that moving values out has
  // strings, arrays and objects to lose.
  Json styled_line = line("Ø20", two_items);
  styled_line["style"] = 3;
  styled_line["align_names"] = Json::array({"left"});
  styled_line["compatibility_status"] = {{"sdk_v22", "documented"}};
  Json rich = text("Ø20", Json::array({styled_line, line("второй", Json::array({Json{{"value", "второй"}}}))}));
  Json part_line = styled_line;  // a dimension's part is a line record of its own
  part_line["locator"] = nullptr;
  // Has a value and an error at once, so the dimension case also compares the reported errors of
  // both ways and not just their items.
  Json broken_part = line("x");
  broken_part["error"] = {{"type", "ComError"}, {"message", "нет"}};
  Json dimension = placed(
      Json{{"dimension_kind", "line"},
           {"dimension_text",
            {{"prefix", part_line}, {"nominal_text", line("12")}, {"suffix", broken_part}, {"text_under", rich}}},
           {"dimension_text_error", nullptr}},
      11);
  // A copy of rich with a nested text, so the table case holds a cell where another text takes the
  // place of the cell's own.
  Json vertical = rich;
  vertical["nested_text"] = text("Вертикально");
  Json table = placed(
      Json{{"title", rich},
           {"cells", Json::array({Json{{"cell_id", 3}, {"text", vertical}}, Json{{"cell_id", 4}, {"text", rich}}})},
           {"cell_errors", Json::array({"ячейка 5"})}},
      77);
  Json leader = placed(
      Json{{"leader_subtype", "simple"}, {"texts", {{"text_on_shelf", rich}, {"text_under_shelf", text("Сварка")}}}}, 5,
      1, 2);
  Json rough = placed(Json{{"parameters", {{"process_text", rich}, {"kind", 1}}}}, 9);
  Json tolerance = placed(Json{{"parameters", {{"value", "0,05"}, {"base_value1", rich}}},
                               {"table", {{"cells", Json::array({Json{{"cell_id", 2}, {"text", rich}}})}}}},
                          31);
  Json cut_line = placed(Json{{"text", text("А")}, {"additional_text", rich}}, 8);
  Json demand{{"available", true},
              {"is_created", true},
              {"text", rich},
              {"blocks", Json::array({Json{{"lines", Json::array({[&] {
                                              // The lambda runs at once and puts a copy of
                                              // styled_line with a locator into the block, leaving
                                              // the original without one for the other records.
                                              Json l = styled_line;
                                              l["locator"] = "technical-demand/block/0/line/0";
                                              return l;
                                            }()})}}})}};
  // Adds the two keys that are read after the builders have run, so each case can check that
  // taking a result apart leaves them alone.
  auto tail = [](Json result) {
    result["truncated"] = true;
    result["view_errors"] = Json::array({Json{{"type", "ComError"}, {"message", "вид 2"}}});
    return result;
  };
  struct Case {
    // Pairs the two functions of a category. The take function needs a non-const result, as it may
    // move values out of it.
    const char* name;
    Json result;
    void (*read)(ItemBuild&, const Json&);
    void (*take)(ItemBuild&, Json&);
  };
  const Case cases[] = {
      {"texts",
       tail(Json{{"free_texts", Json::array({placed(Json{{"text", rich}}, 4)})}, {"technical_demand", demand}}),
       append_free_texts, take_free_texts},
      {"dimensions", tail(Json{{"dimensions", Json::array({dimension})}}), append_dimensions, take_dimensions},
      {"leaders", tail(Json{{"leaders", Json::array({leader})}}), append_leaders, take_leaders},
      {"tables", tail(Json{{"tables", Json::array({table})}}), append_tables, take_tables},
      {"annotations",
       tail(Json{{"roughs", Json::array({rough})},
                 {"tolerances", Json::array({tolerance})},
                 {"cut_lines", Json::array({cut_line})}}),
       append_annotations, take_annotations},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = build(1, true), taken = build(1, true);
    c.read(read, c.result);
    // The taking builder gets its own copy, as c.result is still needed for the view_errors
    // comparison at the end.
    Json owned = c.result;
    c.take(taken, owned);
    // Without this check two empty builds would count as equal, and a category that produced
    // nothing would pass.
    ASSERT_FALSE(read.items.empty());
    // Comparing as JSON covers every field the items write, segments included, without needing an
    // equality operator on the item type.
    EXPECT_EQ(Json(taken.items), Json(read.items));
    EXPECT_EQ(codes(taken), codes(read));
    EXPECT_EQ(taken.unsupported, read.unsupported);
    EXPECT_EQ(owned["truncated"], true);
    EXPECT_EQ(owned["view_errors"], c.result["view_errors"]);
  }
}
