// Output path planning with the one suffix rule, and the designation test
// that decides which drawing items a batch hands its writer.
#include <gtest/gtest.h>

#include "corvane/text.hpp"
#include "translation/batch/batch_fixture.hpp"
#include "translation/translation_core.hpp"

namespace batch_test {
namespace {

using translation::drawing_output_paths;
using translation::translation_output_paths;

// Checks how a batch turns analysed sources into output paths, which drawing items count as
// designations, and which items and records the writers are handed. The planning tests build a
// bare analysis result from path strings, pass it to the planner and compare either the planned
// outputs or the text of the ArgumentError it throws. The designation test feeds single JSON items
// to the predicate. The fixture tests run a whole batch and then read the requests its writers
// recorded. In the tables with an error column, an empty error text means that planning must
// succeed.
analysis::AnalysisResult analysis_of(const std::vector<std::string>& paths) {
  analysis::AnalysisResult result;
  for (const auto& path : paths) {
    analysis::FileAnalysis file;
    file.file_path = path;
    file.document_type = analysis::document_type_for_path(path);
    result.files.push_back(file);
  }
  return result;
}

TEST(OutputPlanning, OutputsAreKeyedByTheFoldedSourceAndRefusedWhenTheyCollide) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::string suffix, mode;
    std::optional<fs::path> root;
    // The key is the whole source path folded, folders included, while the output keeps the
    // source's spelling: "/p/Один/A.cdw" is found under "/p/один/a.cdw" and still gives
    // "/p/Один/A_eng.cdw".
    std::vector<std::pair<std::string, std::string>> expected;  // key, output
    std::string error;
  };
  // In "separate" mode the part of the source path below "/p" is rebuilt under the chosen root, so
  // /p/x/a.cdw becomes /out/x/a_eng.cdw. The collision case has two outputs, /p/a_eng.cdw and
  // /p/A_eng.cdw, that are different strings but equal once folded. An empty suffix beside the
  // source would make the output the source itself, so it is refused with the source's name.
  const std::vector<Case> cases = {
      {"beside the sources",
       {"/p/Один/A.cdw", "/p/b.spw"},
       "_eng",
       "alongside",
       std::nullopt,
       {{"/p/один/a.cdw", "/p/Один/A_eng.cdw"}, {"/p/b.spw", "/p/b_eng.spw"}},
       ""},
      {"structure kept in a separate folder",
       {"/p/x/a.cdw"},
       "_eng",
       "separate",
       fs::path("/out"),
       {{"/p/x/a.cdw", "/out/x/a_eng.cdw"}},
       ""},
      {"outputs that differ in letter case only",
       {"/p/a.cdw", "/p/A.cdw"},
       "_eng",
       "alongside",
       std::nullopt,
       {},
       "Два исходных документа дают одинаковый выход: /p/a.cdw и /p/A.cdw."},
      {"an empty suffix beside the source",
       {"/p/a.cdw"},
       "",
       "alongside",
       std::nullopt,
       {},
       "Выход совпадает с исходным документом: /p/a.cdw"},
      {"a separate output without its folder",
       {"/p/a.cdw"},
       "_eng",
       "separate",
       std::nullopt,
       {},
       "Для отдельного сохранения не выбрана выходная папка."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto outputs = translation_output_paths(analysis_of(c.sources), "/p", c.suffix, c.mode, c.root, true);
      // Reached only when nothing was thrown, so a case that names an error fails here if the
      // planner accepts its sources.
      EXPECT_TRUE(c.error.empty());
      std::vector<std::pair<std::string, std::string>> actual;
      for (const auto& [key, output] : outputs) actual.emplace_back(key, output.string());
      auto expected = c.expected;
      // The actual pairs come in the map's own key order, so the readable order of the table is
      // sorted to match. In the first case "/p/b.spw" moves ahead of "/p/один/a.cdw", because the
      // bytes of a Cyrillic letter sort after "b".
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(actual, expected);
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// Every suffix the settings page refuses is refused here too, before any document is looked at.
TEST(OutputPlanning, TheSettingsPagesSuffixRuleHoldsBeforeAnyDocument) {
  // The explicit length 3 keeps the zero byte and the "b" after it; built from the bare literal,
  // the string would end at "a" and the case would not test a control character at all.
  for (const std::string& suffix :
       std::vector<std::string>{"/x", "\\x", "..", "_a..b", "a:b", "a*", "a?", "a\"", "a<", "a>", "a|",
                                std::string("a\x01"), std::string("a\x1f"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(suffix);
    EXPECT_FALSE(translation::output_suffix_allowed(suffix));
    // The empty source list shows that the suffix is checked first: with no document to plan, only
    // the suffix itself can cause the refusal.
    for (const auto& sources : {std::vector<std::string>{}, std::vector<std::string>{"/p/a.cdw"}}) {
      try {
        translation_output_paths(analysis_of(sources), "/p", suffix, "alongside", std::nullopt, true);
        ADD_FAILURE() << "not refused";
      } catch (const corvane::ArgumentError& error) {
        // what() is a C string and ends at the first zero byte, so the expected text is cut the
        // same way through c_str(). For the suffix "a\0b" both sides end in "a".
        EXPECT_EQ(std::string(error.what()), "Недопустимый суффикс выходного файла: " + std::string(suffix.c_str()));
      }
    }
  }
  // The empty suffix passes this rule, although planning still refuses it where the output would
  // fall on the source. One dot is accepted, as in "-EN.1"; two in a row are not.
  for (const std::string suffix : {"", "_eng", "-EN.1", "_англ", "a b"})
    EXPECT_TRUE(translation::output_suffix_allowed(suffix)) << suffix;
}

TEST(OutputPlanning, DrawingOutputsLeaveSpecificationsOutAndSpeakOfDrawings) {
  // The specification is dropped without an error, so one entry is left from two sources.
  const auto outputs =
      drawing_output_paths(analysis_of({"/p/a.cdw", "/p/b.spw"}), "/p", "_e", "alongside", std::nullopt, true);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs.at("/p/a.cdw"), "/p/a_e.cdw");
  try {
    // The refusals are the same as for the general planner but are worded for drawings, which is
    // why the full text is compared.
    drawing_output_paths(analysis_of({"/p/a.cdw"}), "/p", "", "alongside", std::nullopt, true);
    ADD_FAILURE();
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Выход совпадает с исходным CDW: /p/a.cdw");
  }
  try {
    // Here the last argument is false, and sources from two different folders meet directly in /o.
    // With the empty suffix they would become a.cdw and A.cdw, which differ in letter case only
    // and therefore collide.
    drawing_output_paths(analysis_of({"/p/a.cdw", "/q/A.cdw"}), "/p", "", "separate", fs::path("/o"), false);
    ADD_FAILURE();
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Два исходных чертежа дают одинаковый выход: /p/a.cdw и /q/A.cdw.");
  }
}

// The batch's list of its documents holds what the output map holds, in the
// analysis's order: the drawings and specifications alone, each with its own
// analysed file, its resolved source and its output; the refusals are the map's.
TEST(OutputPlanning, TheBatchsListHoldsTheMapsDocumentsInTheAnalysisOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    // The type is overwritten after analysis_of has set it from the path, so these cases do not
    // depend on what document_type_for_path makes of a name such as notes.txt.
    std::vector<std::size_t> other;  // positions of files that are no document
    std::string mode;
    std::optional<fs::path> root;
    // These are indices into analysis.files, listed in the order the plan must have. In the first
    // case {0, 2} leaves out position 1, the file marked as "other".
    std::vector<std::size_t> expected;  // positions of the planned documents
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a specification, a file that is no document, a drawing",
       {"/p/b.spw", "/p/x/notes.txt", "/p/Один/A.cdw"},
       {1},
       "alongside",
       std::nullopt,
       {0, 2},
       ""},
      {"the same names in two folders, kept apart in a separate folder",
       {"/p/y/a.cdw", "/p/x/a.cdw"},
       {},
       "separate",
       fs::path("/out"),
       {0, 1},
       ""},
      {"outputs that differ in letter case only",
       {"/p/a.cdw", "/p/A.cdw"},
       {},
       "alongside",
       std::nullopt,
       {},
       "Два исходных документа дают одинаковый выход: /p/a.cdw и /p/A.cdw."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto analysis = analysis_of(c.sources);
    for (const auto position : c.other) analysis.files[position].document_type = "other";
    try {
      // A refusal case leaves the try block at this call, so the map below is built only for the
      // cases that succeed, from the same arguments.
      const auto planned = translation::planned_translation_outputs(analysis, "/p", "_eng", c.mode, c.root, true);
      EXPECT_TRUE(c.error.empty());
      const auto outputs = translation_output_paths(analysis, "/p", "_eng", c.mode, c.root, true);
      ASSERT_EQ(planned.size(), c.expected.size());
      EXPECT_EQ(outputs.size(), c.expected.size());
      for (std::size_t i = 0; i < planned.size(); ++i) {
        const auto& file = analysis.files[c.expected[i]];
        // Compares addresses: a planned entry points into analysis.files instead of holding a
        // copy. The analysis must therefore outlive the plan, and its file vector must not grow or
        // be reordered in between.
        EXPECT_EQ(planned[i].file, &file);
        EXPECT_EQ(planned[i].source, fs::path(file.file_path));
        // The map is keyed by the folded path, so a lookup with the path as spelled would miss
        // "/p/Один/A.cdw".
        const auto output = outputs.find(corvane::text::fold_case(file.file_path));
        ASSERT_NE(output, outputs.end());
        EXPECT_EQ(planned[i].output, output->second);
      }
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// The locator names an ordinary drawing text and the item is linked to the model, so the segments
// alone decide whether a caption counts as a designation.
Json caption(Json segments) {
  return Json{{"kind", "drawing_text"},
              {"locator", "doc:1/sheet:1/view:1/drawing_text:7"},
              {"linked_to_model", true},
              {"segments", std::move(segments)}};
}

const Json VIEW_LINK = {{"type", "hypertext"}, {"item_type", 0}, {"hypertext", {{"resolved_kind", "view"}}}};

TEST(Designations, TolerancesAndViewDesignationsWithoutWordsOfTheirOwn) {
  struct Case {
    const char* name;
    Json item;
    bool designation;
  };
  // The tolerance kinds qualify by kind alone, and cut lines, view pointers and remote elements by
  // the part of the locator that names them. A drawing text may also qualify through a link to a
  // view, on the item or in a segment, but only while linked_to_model is true and no literal
  // segment adds words. A leader text does not qualify through such a link, and a value that is
  // not an object gives false instead of an exception.
  const std::vector<Case> cases = {
      {"tolerance text", {{"kind", "tolerance_text"}}, true},
      {"tolerance table cell", {{"kind", "tolerance_table_cell"}}, true},
      {"cut line", {{"kind", "drawing_text"}, {"locator", "doc:1/sheet:1/view:1/cut_line:3/text"}}, true},
      {"view pointer", {{"kind", "leader_text"}, {"locator", "doc:1/sheet:1/view:1/view_pointer:2"}}, true},
      {"remote element", {{"kind", "drawing_text"}, {"locator", "doc:1/sheet:1/view:1/remote_element:2"}}, true},
      {"plain drawing text", {{"kind", "drawing_text"}, {"locator", "doc:1/sheet:1/view:0/drawing_text:5"}}, false},
      {"linked to a view by its own link source",
       {{"kind", "drawing_text"}, {"linked_to_model", true}, {"link_source", {{"resolved_kind", "view"}}}},
       true},
      {"the same, not linked to the model",
       {{"kind", "drawing_text"}, {"linked_to_model", false}, {"link_source", {{"resolved_kind", "view"}}}},
       false},
      {"a caption of links alone", caption(Json::array({VIEW_LINK})), true},
      {"a caption with words of its own",
       caption(Json::array({{{"type", "literal"}, {"item_type", 0}, {"text", "Вид "}}, VIEW_LINK})), false},
      {"a segment's link source to a view",
       caption(Json::array({{{"type", "hypertext"}, {"item_type", 0}, {"link_source", {{"resolved_kind", "view"}}}}})),
       true},
      {"a link to the model, not a view",
       caption(Json::array({{{"type", "hypertext"}, {"hypertext", {{"resolved_kind", "model"}}}}})), false},
      {"a leader linked to a view",
       {{"kind", "leader_text"}, {"linked_to_model", true}, {"link_source", {{"resolved_kind", "view"}}}},
       false},
      {"not a map", Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translation::is_drawing_designation_item(c.item), c.designation);
  }
}

// Which items of a drawing reach its writer, by the section switches.
TEST_F(BatchTest, TheSectionSwitchesSelectTheItemsAWriterGets) {
  const Json tolerance = {{"kind", "tolerance_text"}, {"locator", "t"}};
  const Json caption_with_words =
      caption(Json::array({{{"type", "literal"}, {"item_type", 0}, {"text", "Вид "}}, VIEW_LINK}));
  const Json bare_caption = caption(Json::array({VIEW_LINK}));
  const Json stamp = {{"kind", "stamp_cell"}, {"locator", "s"}};
  const Json cell = {{"kind", "table_cell"}, {"locator", "c"}};
  const Json text = {{"kind", "drawing_text"}, {"locator", "x"}};
  // The tolerance and the bare caption are designations; the caption with the word "Вид " is
  // ordinary text. The expected lists below keep this order, because the vectors are compared
  // element by element.
  analysis.files[0].translation_items = {tolerance, caption_with_words, bare_caption, stamp, cell, text};
  struct Case {
    const char* name;
    bool skip, stamp, layout, text;
    std::vector<Json> expected;
  };
  // The four flags stand in the order skip, stamp, layout, text. In the second case every section
  // is off and yet both designations arrive: the skip switch alone governs them. The caption with
  // words follows the text switch, as the two text cases show.
  const std::vector<Case> cases = {
      {"all on, designations skipped", true, true, true, true, {caption_with_words, stamp, cell, text}},
      {"designations written", false, false, false, false, {tolerance, bare_caption}},
      {"texts only", true, false, false, true, {caption_with_words, text}},
      {"stamp only", true, true, false, false, {stamp}},
      {"table cells only", true, false, true, false, {cell}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each pass starts without the copies of the pass before it, and the error_code overload keeps
    // a failed removal from throwing.
    for (const char* name : {"a.cdw", "b.cdw", "c.spw"}) fs::remove(output_of(name), ignored);
    // The requests pile up in the fixture, so without clearing them index 0 would still show the
    // first case.
    writers.drawing_requests.clear();
    auto o = options();
    o.skip_drawing_designations = c.skip;
    o.drawing_stamp = c.stamp;
    o.drawing_layout = c.layout;
    o.drawing_text = c.text;
    // The layout switch must agree with the analysis; a drawing without layout keeps its analysed style.
    for (auto& file : analysis.files)
      if (file.document_type == "drawing") file.pipeline_metadata["layout_enabled"] = c.layout;
    run(o);
    ASSERT_FALSE(writers.drawing_requests.empty());
    EXPECT_EQ(writers.drawing_requests[0].analysis_items, c.expected);
    EXPECT_EQ(writers.drawing_requests[0].drawing_style_metadata, analysis.files[0].pipeline_metadata);
  }
}

// The specification writer reads its document's analysis where the batch holds
// it: the record of that document, not a copy made per document.
TEST_F(BatchTest, TheSpecificationWriterReadsTheAnalysisOfItsOwnDocument) {
  const auto batch = run(options());
  ASSERT_EQ(writers.specification_requests.size(), 1u);
  const auto& request = writers.specification_requests[0];
  // The address is taken from the fixture's own analysis, so the comparison below fails for a copy
  // even if its contents are equal.
  const analysis::FileAnalysis* specification = nullptr;
  for (const auto& file : analysis.files)
    if (file.document_type == "specification") specification = &file;
  ASSERT_NE(specification, nullptr);
  EXPECT_EQ(request.analysis_file, specification);
  EXPECT_EQ(request.expected_source_sha256, specification->source_sha256);
  EXPECT_EQ(batch.failed_count(), 0);
}

}  // namespace
}  // namespace batch_test
