/*
 * Runs the drawing content inspections against a simulated KOMPAS instance and checks the JSON
 * they return. A typical test copies a fixture into its output directory, opens it as the user
 * would, calls the service with the scope "active_readonly" and compares fields of the result.
 * Failures are arranged through the simulator before the call: a fault or hook names a COM member
 * and which read of it is hit, so these tests depend on the order in which the service reads. The
 * sheet resolution and rectangle tests need no simulator and feed plain JSON and rectangles to the
 * geometry code.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "corvane/document_fixture.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/text.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/sim_drawing_fixtures.hpp"

using corvane::services::DrawingContentService;
using kompas_sim::Access;
using kompas_sim::Nth;
using Json = nlohmann::ordered_json;

namespace {

// The service is built anew for each test from members of the base fixture. They are constructed
// before it and destroyed after it, so what it is given outlives it.
class DrawingContent : public corvane_test::DocumentFixture {
 protected:
  // A fixture drawing opened by the user (scope "active_readonly").
  kompas_sim::DocumentPtr user_opens(const std::string& fixture) {
    // Work on a copy: some tests append bytes to the opened file, and doing that to the shared
    // fixture would spoil it for later tests. An earlier copy of the same name is overwritten, so
    // each call starts from the original bytes.
    auto path = out() / fixture;
    std::filesystem::copy_file(sim_test::drawing_fixture_path(fixture), path,
                               std::filesystem::copy_options::overwrite_existing);
    return k->user().open(path);
  }
  // Keeps the order and the duplicates of the findings, so a comparison with a whole vector also
  // pins how often and in which sequence a code is reported.
  static std::vector<std::string> codes(const Json& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f["code"].get<std::string>());
    return out;
  }
  DrawingContentService service{session, worker, journal, documents};
};

}  // namespace

TEST_F(DrawingContent, FreeTextRecordsKeyByKey) {
  user_opens("drawing_texts.cdw");
  auto result = service.inspect_texts("active_readonly");
  // Fatal on a mismatch, because the checks below index the records 0 to 3.
  ASSERT_EQ(result["count"], 4);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_TRUE(result["view_errors"].empty());

  // The caption: both items link to the owner view.
  const auto& caption = result["free_texts"][0];
  // The JSON type is the ordered one, so this comparison pins the sequence of the keys as well as
  // their names. Adding, dropping or moving a field of the record fails here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : caption.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"view_index",
                                            "view_number",
                                            "view_name",
                                            "view_visible",
                                            "view_position",
                                            "reference",
                                            "bounding_rectangle",
                                            "drawing_object_type",
                                            "object_type",
                                            "drawing_object_param_type",
                                            "layer_number",
                                            "temp",
                                            "valid",
                                            "position",
                                            "height",
                                            "width",
                                            "allocation",
                                            "horizontal_format",
                                            "vertical_format",
                                            "mirror_symmetry",
                                            "is_text_mark",
                                            "text",
                                            "sheet_resolution",
                                            "sheet_number"}));
  EXPECT_EQ(caption["view_number"], 1);
  EXPECT_EQ(caption["view_name"], "Вид спереди");
  const auto& text = caption["text"];
  EXPECT_EQ(text["text_kind"], "view_generated_hypertext");
  // The caption consists of links, so its plain value is empty while the readable text stands in
  // "value". A caller that looked only at the plain value would take the caption for a blank text.
  EXPECT_EQ(text["plain_value"], "");
  EXPECT_EQ(text["editable"], false);
  EXPECT_EQ(text["value"], "(Вид спереди) 1:2");
  const auto& link = text["lines"][0]["items"][0]["hypertext"];
  EXPECT_EQ(link["hypertext_type_name"], "view_name");
  EXPECT_EQ(link["resolved_kind"], "view");
  EXPECT_EQ(link["broken_link"], false);
  EXPECT_EQ(link["brackets"], true);
  EXPECT_EQ(text["lines"][0]["items"][2]["hypertext"]["hypertext_type_name"], "view_scale");
  // API5 fonts on every item.
  EXPECT_EQ(text["api5_formatting"]["available"], true);
  EXPECT_EQ(text["lines"][0]["items"][1]["font_name"], "GOST type A");
  EXPECT_EQ(caption["sheet_number"], 1);
  EXPECT_EQ(caption["sheet_resolution"]["source"], "API5.ksGetObjGabaritRect");
  EXPECT_EQ(caption["sheet_resolution"]["exactness"], "exact");

  const auto& plain = result["free_texts"][1]["text"];
  EXPECT_EQ(plain["text_kind"], "plain_text");
  EXPECT_EQ(plain["line_count"], 2);
  EXPECT_EQ(plain["lines"][1]["items"][0]["height"], 7.0);
  // A free text line has a null locator; lines of the technical requirements carry a path instead.
  EXPECT_EQ(plain["lines"][1]["locator"], nullptr);
  EXPECT_EQ(result["free_texts"][1]["height"], 12.0);

  // No gabarit: the owner view's position decides; on the seam: ambiguous.
  EXPECT_EQ(result["free_texts"][2]["sheet_resolution"]["source"], "IView.X/IView.Y fallback");
  EXPECT_EQ(result["free_texts"][2]["sheet_number"], 1);
  // The fourth text touches both sheets, so both numbers are offered as candidates and the sheet
  // number itself stays null instead of being picked.
  const auto& seam = result["free_texts"][3]["sheet_resolution"];
  EXPECT_EQ(seam["exactness"], "ambiguous");
  EXPECT_EQ(seam["candidate_sheet_numbers"], Json::array({1, 2}));
  EXPECT_EQ(result["free_texts"][3]["sheet_number"], nullptr);

  EXPECT_EQ(result["spec_rough"]["sign_type_name"], "material_removal_required");
  EXPECT_EQ(result["spec_rough"]["text"], "Ra 6,3");
  EXPECT_EQ(result["sheet_working_areas"].size(), 2u);
  EXPECT_EQ(result["document_scope"], "active_readonly");
  EXPECT_EQ(result["read_only_integrity"]["file_sha256_unchanged"], true);
  EXPECT_EQ(result["read_only_verification"]["changed_flag_unchanged"], true);
}

// The text on the seam of the two sheets is ambiguous when both frames are
// read; with the second frame unreadable it may be that sheet's, and is placed
// on neither. The texts wholly inside the first frame keep their sheet.
TEST_F(DrawingContent, AnUnreadableSheetFrameLeavesTheTextsItMightHoldUnplaced) {
  user_opens("drawing_texts.cdw");
  // Only the second call fails, which is the frame of the second sheet: area 0 stays available and
  // area 1 does not.
  k->faults().fail("ILayoutSheet.GetPlaceInsideFrames", Access::call, Nth(2));
  auto result = service.inspect_texts("active_readonly");
  ASSERT_EQ(result["sheet_working_areas"].size(), 2u);
  EXPECT_EQ(result["sheet_working_areas"][0]["available"], true);
  EXPECT_EQ(result["sheet_working_areas"][1]["available"], false);
  ASSERT_EQ(result["free_texts"].size(), 4u);
  for (int i : {0, 1, 2}) EXPECT_EQ(result["free_texts"][i]["sheet_number"], 1) << i;
  const auto& seam = result["free_texts"][3];
  EXPECT_EQ(seam["sheet_number"], nullptr);
  EXPECT_EQ(seam["sheet_resolution"]["exactness"], "unresolved");
  EXPECT_EQ(seam["sheet_resolution"]["error"]["type"], "sheet_working_areas_unavailable");
}

// The sample is inconsistent on purpose: its block metadata and its numbering disagree with the
// lines, and the inspection has to report that as diagnostics while still returning the blocks.
TEST_F(DrawingContent, TechnicalRequirementsWhoseBlocksDisagree) {
  user_opens("drawing_texts.cdw");
  auto td = service.inspect_technical_requirements("active_readonly");
  EXPECT_EQ(td["blocks_start_line_number_base"], "zero_based");
  ASSERT_EQ(td["block_count"], 2);
  EXPECT_EQ(td["blocks"][0]["line_count"], 3);
  EXPECT_EQ(td["blocks"][1]["lines"][0]["locator"], "technical-demand/block/1/line/3");
  EXPECT_EQ(td["blocks"][1]["gabarit"], nullptr);
  // Compared as a whole vector, so the order of the diagnostics matters too; the index 1 used
  // below relies on "duplicate_numbering" being second.
  EXPECT_EQ(codes(td["diagnostics"]),
            (std::vector<std::string>{"block_metadata_count_mismatch", "duplicate_numbering",
                                      "broken_numbering_sequence", "broken_numbering_sequence"}));
  EXPECT_EQ(td["diagnostics"][1]["line_indices"], Json::array({1, 2}));
  EXPECT_EQ(td["synchronized_state"], "suspected_mismatch");
  EXPECT_EQ(td["limits"]["max_lines"], 1000);

  // Budgets: two lines read; the text is cut and no block counts as empty.
  auto cut = service.inspect_technical_requirements("active_readonly", 2, 30);
  EXPECT_EQ(cut["returned_line_count"], 2);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["blocks"][0]["empty"], nullptr);
  // Measured in code points, not bytes: a Cyrillic letter takes two bytes in UTF-8, so a byte
  // count could exceed 30 on a text that respects the budget.
  EXPECT_EQ(corvane::text::code_points(cut["full_text"].get<std::string>()), 30u);
  // The envelope of inspect_texts is truncated with it.
  EXPECT_EQ(service.inspect_texts("active_readonly", 1000, 2, 30)["truncated"], true);

  // This inspection refuses the scope "owned" as a bad argument, although inspect_texts accepts it
  // for a drawing created through the documents service.
  EXPECT_THROW(service.inspect_technical_requirements("owned"), corvane::ArgumentError);
}

TEST_F(DrawingContent, AHugeBlockIndexIsAFindingNotARunOfEmptyBlocks) {
  user_opens("drawing_texts.cdw");
  // The first line claims to belong to block 1000000. If the block list were grown up to that
  // index, one bad value would produce a million empty blocks.
  k->faults().answer("ITextLine.BlockIndex", Access::get, Nth(1), ::com::Variant(std::int32_t{1000000}));
  auto td = service.inspect_technical_requirements("active_readonly");
  // Bounds the result without fixing an exact number: there may not be more blocks than lines.
  EXPECT_LE(td["block_count"].get<std::int64_t>(), td["line_count"].get<std::int64_t>());
  const auto found = codes(td["diagnostics"]);
  // Fatal when the code is missing, since the loop below would then skip every finding and pass
  // without checking anything.
  ASSERT_NE(std::find(found.begin(), found.end(), "block_index_out_of_range"), found.end());
  for (const auto& f : td["diagnostics"]) {
    if (f["code"] != "block_index_out_of_range") continue;
    EXPECT_EQ(f["block_index"], 1000000);
    EXPECT_EQ(f["line_index"], 0);
  }
  EXPECT_EQ(td["synchronized_state"], "suspected_mismatch");
  // The line with the absurd index is not dropped: it is still delivered as the first line of
  // block 0.
  EXPECT_EQ(td["blocks"][0]["lines"][0]["line_index"], 0);
}

TEST_F(DrawingContent, FreeTextsExactlyAtTheLimitAreComplete) {
  user_opens("drawing_texts.cdw");
  auto all = service.inspect_texts("active_readonly");
  // The total is taken from a run with default limits, so the two limits below sit exactly at it
  // and one under it whatever the fixture holds. With four texts, a limit of 4 is complete and a
  // limit of 3 is truncated.
  const auto total = all["count"].get<std::int64_t>();
  ASSERT_GT(total, 1);
  auto exact = service.inspect_texts("active_readonly", total);
  EXPECT_EQ(exact["count"], total);
  EXPECT_EQ(exact["truncated"], false);
  auto cut = service.inspect_texts("active_readonly", total - 1);
  EXPECT_EQ(cut["count"], total - 1);
  EXPECT_EQ(cut["truncated"], true);
  // The table limit follows the same rule: one table under a limit of 1 is complete.
  auto tables = service.inspect_tables("active_readonly", 1);
  EXPECT_EQ(tables["count"], 1);
  EXPECT_EQ(tables["truncated"], false);
}

TEST_F(DrawingContent, TablesWithMergedAndVerticalCells) {
  user_opens("drawing_texts.cdw");
  auto result = service.inspect_tables("active_readonly");
  ASSERT_EQ(result["count"], 1);
  const auto& table = result["tables"][0];
  EXPECT_EQ(table["title"]["value"], "Таблица параметров");
  std::vector<std::int64_t> ids;
  for (const auto& cell : table["cells"]) ids.push_back(cell["cell_id"].get<std::int64_t>());
  // The id 4 is absent, so positions and ids part after the third cell: index 3 below is cell 5
  // and index 4 is cell 6.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 5, 6}));  // the merged cell once
  EXPECT_EQ(table["cells"][3]["text"]["nested_text"]["value"], "Вертикально");
  EXPECT_EQ(table["cells"][4]["text"]["value"], "m = $m+0,1;-0,2$");
  EXPECT_TRUE(table["cell_errors"].empty());
  EXPECT_EQ(result["cell_count"], 5);
  EXPECT_EQ(result["cells_truncated"], false);
  EXPECT_EQ(table["sheet_number"], 1);

  // A cell budget of exactly the cells returned counts as reached.
  auto limited = service.inspect_tables("active_readonly", 100, 5);
  // The cell budget differs from the limits on texts and tables, where reaching the limit exactly
  // still counts as complete. Here 5 cells under a budget of 5 report truncation, so the flag
  // means that the budget was used up, not that cells were certainly lost.
  EXPECT_EQ(limited["cells_truncated"], true);
  EXPECT_EQ(service.inspect_tables("active_readonly", 100, 3)["tables"][0]["cells"].size(), 3u);

  // A failing cell is listed and the others are still read.
  k->faults().fail("ITableCell.Text", Access::get, Nth(2));
  auto failed = service.inspect_tables("active_readonly");
  EXPECT_EQ(failed["tables"][0]["cell_errors"].size(), 1u);
  EXPECT_EQ(failed["tables"][0]["cell_errors"][0]["cell_id"], 2);
  EXPECT_EQ(failed["tables"][0]["cells"].size(), 4u);
}

// Each inspection accepts one kind of document. A drawing inspection of a fragment and a fragment
// inspection of a drawing both end in an error code that names the kind required.
TEST_F(DrawingContent, FragmentsAndDocumentKinds) {
  user_opens("fragment_texts.frw");
  auto texts = service.inspect_fragment_texts("active_readonly");
  EXPECT_EQ(texts["count"], 2);
  EXPECT_EQ(texts["source_kind"], "fragment_plain_2d_text");
  // A fragment has no sheets, so the sheet fields are left out altogether instead of being present
  // as null.
  EXPECT_FALSE(texts["free_texts"][0].contains("sheet_resolution"));
  EXPECT_FALSE(texts.contains("sheet_working_areas"));
  EXPECT_EQ(code_of([&] { service.inspect_tables("active_readonly"); }), "drawing_document_required");
  EXPECT_EQ(code_of([&] { service.inspect_technical_requirements(); }), "drawing_document_required");
  // Opening the drawing makes it the active document, which is what the scope "active_readonly"
  // looks at; the fragment opened earlier no longer counts.
  user_opens("drawing_texts.cdw");
  EXPECT_EQ(code_of([&] { service.inspect_fragment_texts("active_readonly"); }), "fragment_document_required");
}

TEST_F(DrawingContent, GuardRefusesChangesDuringTheRead) {
  auto document = user_opens("drawing_texts.cdw");
  // Each case arranges one disturbance and names the error code it must lead to. The lambdas
  // capture by reference, so the document, the other path and the simulator have to outlive the
  // loop.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
  };
  auto other = out() / "other.cdw";
  make_file(other);
  // The changes hang on the first read of a view name. That read happens in the middle of an
  // inspection, after the state before was recorded and ahead of the comparison afterwards; a
  // change made before the call would just become part of the starting state. The last case
  // appends one space to the file on disk and leaves the changed flag alone, so only the file
  // digest can reveal it.
  std::vector<Case> cases{
      {"changed flag unreadable before", [&] { k->faults().fail("IKompasDocument.Changed", Access::get, Nth(1)); },
       "readonly_changed_verification_unavailable"},
      {"document changed during the read",
       [&] {
         k->on_call("IView.Name", Access::get, Nth(1), kompas_sim::When::after, [&] { document->changed = true; });
       },
       "readonly_drawing_inspection_modified_document"},
      {"another document active afterwards",
       [&] { k->on_call("IView.Name", Access::get, Nth(1), kompas_sim::When::after, [&] { k->user().open(other); }); },
       "readonly_active_document_changed"},
      {"file rewritten during the read",
       [&] {
         k->on_call("IView.Name", Access::get, Nth(1), kompas_sim::When::after,
                    [&] { std::ofstream(document->path_name, std::ios::app) << " "; });
       },
       "readonly_drawing_file_changed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undo what the previous case left behind: a fault, a raised changed flag, or another document
    // being active. Without this a case could fail with the code of the one before it.
    k->faults().clear();
    k->user().activate(document);
    document->changed = false;
    c.arrange();
    EXPECT_EQ(code_of([&] { service.inspect_texts("active_readonly"); }), c.code);
  }
}

// In a read-only run an inspection's digest before is the digest after of the inspection before it: a file
// rewritten between two inspections fails the second; outside a run, or once a run has ended, each inspection
// hashes afresh; an inspection that failed leaves no digest to trust.
TEST_F(DrawingContent, ADigestRunChainsTheInspectionsDigests) {
  auto document = user_opens("drawing_texts.cdw");
  const std::string path = document->path_name;
  // The flags are independent steps between a first and a second inspection, applied in the order
  // in which they are declared.
  struct Case {
    const char* name;
    bool run;
    bool failed_between;  // an inspection of the run fails between the two
    bool run_ends_between;
    bool rewrite;
    std::string code;  // of the second inspection; empty: it succeeds
  };
  const std::vector<Case> cases{
      {"no run, file rewritten between", false, false, false, true, ""},
      {"run, file unchanged", true, false, false, false, ""},
      {"run, file rewritten between", true, false, false, true, "readonly_drawing_file_changed"},
      {"run ended, file rewritten after", true, false, true, true, ""},
      {"run, an inspection failed, file rewritten", true, true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k->faults().clear();
    // Held in an optional so that a case can end the run early with reset(); otherwise it ends
    // with the iteration, also when the iteration leaves through continue.
    std::optional<DrawingContentService::DigestRun> run;
    if (c.run) run.emplace(service);
    const auto first = service.inspect_texts("active_readonly");
    // With a run open this digest becomes the one before of the next inspection, which is what the
    // checks below observe.
    const auto first_after = first["read_only_integrity"]["file_sha256_after"];
    EXPECT_EQ(first_after, corvane::file_sha256(path));
    if (c.failed_between) {
      // The inspection fails while verifying the changed flag, so it yields no digest after. The
      // next one cannot chain to it and must hash the file itself.
      k->faults().fail("IKompasDocument.Changed", Access::get, Nth(1));
      EXPECT_EQ(code_of([&] { service.inspect_texts("active_readonly"); }),
                "readonly_changed_verification_unavailable");
    }
    if (c.run_ends_between) run.reset();
    // Every rewriting case makes the file one byte longer and the cases share one file, so the
    // expected digests are computed from the disk each time and not kept as constants.
    if (c.rewrite) std::ofstream(path, std::ios::app) << " ";
    if (!c.code.empty()) {
      // Here the digest before is that of the first inspection, while the file already has one
      // more byte. The second inspection is of another kind, which shows that the chain belongs to
      // the service and not to one method.
      EXPECT_EQ(code_of([&] { service.inspect_tables("active_readonly"); }), c.code);
      continue;
    }
    const auto second = service.inspect_tables("active_readonly");
    const auto& integrity = second["read_only_integrity"];
    EXPECT_EQ(integrity["file_sha256_after"], corvane::file_sha256(path));
    EXPECT_EQ(integrity["file_sha256_before"], integrity["file_sha256_after"]);
    EXPECT_EQ(integrity["file_sha256_unchanged"], true);
    // Tells chaining from fresh hashing by its effect. After a rewrite that is accepted, the
    // digest before must be that of the new bytes and thus differ from the first one; with an
    // untouched file the two are equal.
    EXPECT_EQ(integrity["file_sha256_before"] == first_after, !c.rewrite);
  }
}

TEST_F(DrawingContent, LimitsAndScopesAreCheckedFirst) {
  user_opens("drawing_texts.cdw");
  // Reset after the drawing is opened, so that the total checked below covers only calls made by
  // the rejected inspections.
  k->calls().reset();
  EXPECT_THROW(service.inspect_texts("active_readonly", 0), corvane::ArgumentError);
  // A boolean is refused as a limit; it is not converted to 1.
  EXPECT_THROW(service.inspect_texts("active_readonly", true), corvane::ArgumentError);
  EXPECT_THROW(service.inspect_tables("active_readonly", 501), corvane::ArgumentError);
  EXPECT_THROW(service.inspect_texts("everything"), corvane::ArgumentError);
  // No COM object was touched: arguments are validated before the application is asked for
  // anything.
  EXPECT_EQ(k->calls().object_total(), 0);
  try {
    // One above the upper bound given in the message; the other limits are in range, so the
    // message must name the character budget.
    service.inspect_texts("active_readonly", 1000, 1000, 1000001);
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "maxChars должен быть в диапазоне 1..1000000.");
  }
  // Exactly as many texts as the limit: complete; one fewer allowed: truncated.
  EXPECT_EQ(service.inspect_texts("active_readonly", 4)["truncated"], false);
  EXPECT_EQ(service.inspect_texts("active_readonly", 3)["truncated"], true);
  // A fractional limit is cut, not rounded: 2.9 allows two texts, where rounding would allow
  // three.
  EXPECT_EQ(service.inspect_texts("active_readonly", 2.9)["count"], 2);
}

// A drawing that was created but not saved has no file to hash. The digest fields are then null,
// and so is the "unchanged" verdict, which must not read as a confirmed true.
TEST_F(DrawingContent, OwnedScopeOnAnUnsavedDrawing) {
  documents.create("drawing");
  auto result = service.inspect_texts("owned");
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result["read_only_integrity"]["file_sha256_before"], nullptr);
  EXPECT_EQ(result["read_only_integrity"]["file_sha256_unchanged"], nullptr);
  EXPECT_EQ(result["spec_rough"]["available"], false);
  // A missing roughness interface is recorded within its own part of the result, and the
  // inspection as a whole still succeeds.
  EXPECT_EQ(result["spec_rough"]["error"]["type"], "missing_interface");
  EXPECT_EQ(result["technical_demand"]["blocks"].size(), 0u);
  EXPECT_EQ(result["free_texts"].size(), 0u);
}

// Sheet resolution over work area records.
TEST(DrawingSheetResolution, CasesOverWorkAreas) {
  // All areas span y from 0 to 100, so x alone decides. The index counts from 0 while the resolved
  // sheet number counts from 1: index 0 is sheet 1. The rectangle is filled in even for an
  // unavailable area, which checks that the flag is respected and the numbers are not used.
  auto area = [](std::int64_t index, double x_min, double x_max, bool available = true) {
    Json a = Json::object();
    a["available"] = available;
    a["sheet_index"] = index;
    a["normalized"] = Json{{"x_min", x_min}, {"y_min", 0.0}, {"x_max", x_max}, {"y_max", 100.0}};
    return a;
  };
  // Objects lie at y 10 to 20, inside the height of every area. The view position is null, so the
  // rectangle is the only geometry there is to decide by.
  auto object = [](double x_min, double x_max) {
    Json o = Json::object();
    o["bounding_rectangle"] =
        Json{{"available", true}, {"x_min", x_min}, {"y_min", 10.0}, {"x_max", x_max}, {"y_max", 20.0}};
    o["view_position"] = Json{{"x", nullptr}, {"y", nullptr}};
    return o;
  };
  struct Case {
    const char* name;
    Json areas;
    Json item;
    Json sheet;
    std::string exactness;
    Json error_type;
  };
  // Distances explain the second case: an object at x 120 to 130 is 20 away from the area ending
  // at 100 and 70 from the one starting at 200, so sheet 1 wins, but only as "spatial". With one
  // area unreadable a nearest match is no longer accepted. An object at 10 to 20 lies strictly
  // inside the known area and stays exact, while one at 90 to 100 merely touches its edge and
  // remains unresolved.
  std::vector<Case> cases{
      {"one sheet: far away, still exact", Json::array({area(0, 0, 100)}), object(500, 600), 1, "exact", nullptr},
      {"nearest of two", Json::array({area(0, 0, 100), area(1, 200, 300)}), object(120, 130), 1, "spatial", nullptr},
      {"overlapping both", Json::array({area(0, 0, 100), area(1, 90, 300)}), object(95, 96), nullptr, "ambiguous",
       "object_sheet_mapping_ambiguous"},
      {"only one of two areas readable, object inside it", Json::array({area(0, 0, 100), area(1, 200, 300, false)}),
       object(10, 20), 1, "exact", nullptr},
      {"only one of two areas readable, object off it", Json::array({area(0, 0, 100), area(1, 200, 300, false)}),
       object(250, 260), nullptr, "unresolved", "sheet_working_areas_unavailable"},
      // The unknown area may begin where the known one ends.
      {"only one of two areas readable, object across its edge",
       Json::array({area(0, 0, 100), area(1, 200, 300, false)}), object(95, 110), nullptr, "unresolved",
       "sheet_working_areas_unavailable"},
      {"only one of two areas readable, object touching its edge",
       Json::array({area(0, 0, 100), area(1, 200, 300, false)}), object(90, 100), nullptr, "unresolved",
       "sheet_working_areas_unavailable"},
      {"no usable area", Json::array({area(0, 0, 100, false)}), object(10, 20), nullptr, "unresolved",
       "sheet_working_areas_unavailable"},
      {"no geometry", Json::array({area(0, 0, 100), area(1, 200, 300)}), Json::object(), nullptr, "unresolved",
       "object_sheet_geometry_unavailable"},
      // A gabarit that failed to read is unknown: the view's position is no placement.
      {"gabarit read failed", Json::array({area(0, 0, 100), area(1, 200, 300)}),
       Json{{"bounding_rectangle", {{"available", false}, {"error", {{"type", "ComError"}, {"message", "x"}}}}},
            {"view_position", {{"x", 10.0}, {"y", 10.0}}}},
       nullptr, "unresolved", "ComError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on the class without a reader or session, as the resolution depends only on the two
    // JSON arguments.
    auto r = corvane::services::drawing::ContentReader::object_sheet_resolution(c.item, c.areas);
    EXPECT_EQ(r["sheet_number"], c.sheet);
    EXPECT_EQ(r["exactness"], c.exactness);
    // A resolution without an error is compared as JSON null, which matches the nullptr in the
    // table.
    EXPECT_EQ(r["error"].is_null() ? Json() : r["error"]["type"], c.error_type);
  }
}

TEST_F(DrawingContent, Api5FontsPairByTheirOwnIndex) {
  user_opens("drawing_texts.cdw");
  // The caption's line and three items take the first four reads; the fifth
  // is the first line of the second text, which API5 fails to deliver.
  k->faults().answer("ksDynamicArray.ksGetArrayItem", Access::call, Nth(5), com::Variant::i4(0));
  auto text = service.inspect_texts("active_readonly")["free_texts"][1]["text"];
  // The first line keeps its item but gets no height, as its formatting never arrived.
  EXPECT_FALSE(text["lines"][0]["items"][0].contains("height"));
  // The second line still has its own height of 7.0. Pairing by the order of delivered lines would
  // have moved this formatting up to the first line.
  EXPECT_EQ(text["lines"][1]["items"][0]["height"], 7.0);
  // The line API5 did not give is an error of the text, though no line was lost.
  EXPECT_TRUE(text["line_errors"].empty());
  ASSERT_EQ(text["field_errors"].size(), 1u);
  EXPECT_EQ(text["field_errors"][0]["line_index"], 0);
}

// A font, line or item member that fails to read, and an API5 line that is
// not given, are errors of the text: never a formatting field left null with
// the text read whole. A member the object lacks stays the record's null.
TEST_F(DrawingContent, AFailedFormattingReadIsAnErrorOfItsText) {
  user_opens("drawing_texts.cdw");
  // The undisturbed result is the reference: it must hold no errors itself, or the faults below
  // would prove nothing.
  const auto clean = service.inspect_texts("active_readonly")["free_texts"][1]["text"];
  ASSERT_FALSE(clean.contains("field_errors"));
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  // The cases cover item, line and font members of both API generations. Each fault hits every
  // read, so the case does not depend on how often a member is read before the second text is
  // reached.
  const std::vector<Case> cases{
      {"ITextItem.NewLine", [&] { k->faults().fail("ITextItem.NewLine", Access::get, Nth::every()); }},
      {"ITextItem.SizeFactor", [&] { k->faults().fail("ITextItem.SizeFactor", Access::get, Nth::every()); }},
      {"ITextLine.Align", [&] { k->faults().fail("ITextLine.Align", Access::get, Nth::every()); }},
      {"ITextLine.Numbering", [&] { k->faults().fail("ITextLine.Numbering", Access::get, Nth::every()); }},
      {"ITextLine.StepBeforeParagraph",
       [&] { k->faults().fail("ITextLine.StepBeforeParagraph", Access::get, Nth::every()); }},
      {"ksTextItemFont.height", [&] { k->faults().fail("ksTextItemFont.height", Access::get, Nth::every()); }},
      {"ksTextLineParam.style", [&] { k->faults().fail("ksTextLineParam.style", Access::get, Nth::every()); }},
      {"API5 item not given",
       [&] { k->faults().answer("ksDynamicArray.ksGetArrayItem", Access::call, Nth::every(), com::Variant::i4(0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k->faults().clear();
    c.fault();
    auto text = service.inspect_texts("active_readonly")["free_texts"][1]["text"];
    k->faults().clear();
    ASSERT_TRUE(text.contains("field_errors")) << text.dump();
    EXPECT_FALSE(text["field_errors"].empty());
    // The text itself arrived whole.
    EXPECT_EQ(text["value"], clean["value"]);
  }
  // Absent members read as the record's null, and nothing is an error.
  k->faults().absent("ITextItem.SizeFactor");
  auto without = service.inspect_texts("active_readonly")["free_texts"][1]["text"];
  k->faults().clear();
  EXPECT_FALSE(without.contains("field_errors")) << without.dump();
  EXPECT_EQ(without["lines"][0]["items"][0]["size_factor"], nullptr);
}

TEST(DrawingRect, ContainsOverlapsAndDistanceIncludeTheEdges) {
  using corvane::services::drawing::Rect;
  const Rect area{0.0, 0.0, 10.0, 20.0};
  EXPECT_EQ(Rect::of(Json{{"x_min", 0.0}, {"y_min", 0.0}, {"x_max", 10.0}, {"y_max", 20.0}}).y_max, 20.0);
  // Expected answers of the area for one other rectangle; the three relations are checked
  // independently because they treat edges differently.
  struct Case {
    const char* name;
    Rect other;
    bool contained;
    bool overlapping;
    double distance;
  };
  // Containment includes the edges, overlap does not: a rectangle starting at x 10, where the area
  // ends, does not overlap it although their distance is 0. For the diagonal case the gaps are 13
  // - 10 = 3 and 24 - 20 = 4, and the distance is the straight line of 5, not the sum of 7.
  const std::vector<Case> cases{
      {"inside", {1.0, 1.0, 9.0, 19.0}, true, true, 0.0},
      {"on the edges", {0.0, 0.0, 10.0, 20.0}, true, true, 0.0},
      {"sharing one edge only", {10.0, 0.0, 15.0, 20.0}, false, false, 0.0},
      {"across one edge", {8.0, 5.0, 12.0, 6.0}, false, true, 0.0},
      {"apart diagonally", {13.0, 24.0, 14.0, 25.0}, false, false, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(area.contains(c.other), c.contained);
    EXPECT_EQ(area.overlaps(c.other), c.overlapping);
    EXPECT_DOUBLE_EQ(area.distance_to(c.other), c.distance);
  }
  // The point form includes the corner as well and has no tolerance: a millionth beyond the edge
  // is already outside.
  EXPECT_TRUE(area.contains(10.0, 20.0));
  EXPECT_FALSE(area.contains(10.000001, 5.0));
}

// Whether a link names its own view rests on the view's Reference: when that
// read fails the link is unread, never a link to some other object.
TEST_F(DrawingContent, AViewLinkWhoseViewReferenceFailsToReadIsAFieldErrorOfTheLink) {
  user_opens("drawing_texts.cdw");
  // The link's own read of its target (the same view) passes; the owner's read fails.
  k->faults().fail("IDrawingObject.Reference", Access::get, Nth(2), ::com::E_FAIL_, "injected failure",
                   kompas_sim::Selector("drawing_texts.cdw#6"));
  auto result = service.inspect_texts("active_readonly");
  const auto& caption = result["free_texts"][0]["text"];
  // The failed read concerns only what the link points to; the caption's text is still complete.
  ASSERT_EQ(caption["value"], "(Вид спереди) 1:2");
  const auto& link = caption["lines"][0]["items"][0]["hypertext"];
  // Its kind is then a guess: the field error keeps the text from counting as read whole.
  ASSERT_TRUE(link.contains("field_errors"));
  std::vector<std::string> names;
  // An entry without a "field" key becomes an empty string here instead of making the lookup
  // throw.
  for (const auto& error : link["field_errors"]) names.push_back(error.value("field", std::string()));
  // Searched for and not compared as a whole list, so further field errors on the same link do not
  // break the test.
  EXPECT_NE(std::find(names.begin(), names.end(), "owner_view.Reference"), names.end()) << link.dump();
}
