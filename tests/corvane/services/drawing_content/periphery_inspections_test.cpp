// The periphery diagnostics of the drawing content service (roughness, views,
// breaks, view relations) on one drawing of several views.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "corvane/document_fixture.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

using corvane::services::DrawingContentService;
using kompas_sim::TextBuilder;
using Json = nlohmann::ordered_json;

namespace {

// Persistent ids of the fixture's objects.
struct Ids {
  std::int64_t rough1 = 0, rough2 = 0, rough3 = 0, cut_line = 0, pointer = 0, remote = 0, broken = 0, wave1 = 0,
               wave2 = 0, view1 = 0, view2 = 0, note = 0;
};

// View 1 "Главный вид" holds three roughness signs (two on one anchor, one
// crossing the first's shelf), a cut line "А", a view pointer "Б", a remote
// element "В", a break with a zero amplitude, a broken line 0.8 beside its
// boundary and two wave lines of one geometry. View 2 is the section А-А made
// by the cut line (RefObject), view 3 the arrow view Б found by its text only,
// views 4 and 5 are based on each other (4 also names a RefObject nobody
// carries), view 6 is the detail made by the remote element, view 7 a
// background view. The unspecified roughness reads "Ra3.2".
nlohmann::json periphery_drawing(Ids& ids) {
  kompas_sim::AnnotationBuilder a;
  a.view(1, {{"Name", "Главный вид"}, {"ViewType", 1}, {"X", 100.0}, {"Y", 150.0}});
  ids.view1 = a.id();
  a.rough()
      .set({{"SignType", 2}, {"BranchX0", 10.0}, {"BranchY0", 10.0}, {"ShelfX", 20.0}, {"ShelfY", 10.0}})
      .text("RoughParamText", "Ra 6,3")
      .text("ProcessText", "Фрезеровать");
  ids.rough1 = a.id();
  a.rough().set({{"SignType", 1}, {"BranchX0", 10.0000005}, {"BranchY0", 10.0}}).text("RoughParamText", "RA3.2");
  ids.rough2 = a.id();
  a.rough().set({{"SignType", 5}, {"BranchX0", 15.0}, {"BranchY0", 5.0}, {"ShelfX", 15.0}, {"ShelfY", 15.0}});
  ids.rough3 = a.id();
  a.cut_line().set({{"X1", 0.0}, {"Y1", 0.0}, {"X2", 50.0}, {"Y2", 0.0}}).text("Text", "А");
  ids.cut_line = a.id();
  a.variable({{"Name", "v1"}, {"Expression", "5"}, {"Value", 5.0}});
  a.object("view_pointer").text("Text", "Б");
  ids.pointer = a.id();
  a.object("remote_element").text("TextUp", "В");
  ids.remote = a.id();
  a.object("broken_line").set({{"X1", 10.8}, {"Y1", 0.0}, {"X2", 10.8}, {"Y2", 50.0}, {"Length", 50.0}});
  ids.broken = a.id();
  a.object("wave_line").set({{"X1", 70.0}, {"Y1", 0.0}, {"X2", 70.0}, {"Y2", 20.0}, {"Length", 20.0}, {"Style", 30}});
  ids.wave1 = a.id();
  a.object("wave_line").set({{"X1", 70.0}, {"Y1", 0.0}, {"X2", 70.0}, {"Y2", 20.0}, {"Length", 20.0}, {"Style", 12}});
  ids.wave2 = a.id();
  a.view_break(
      {{"position", {10.0, 0.0, 10.0, 50.0}}, {"params", {{"amplitude", 0.0}, {"line_type", 7}, {"clearance", 2.0}}}});
  a.view(2, {{"Name", "Разрез А-А"}, {"ViewType", 7}, {"X", 250.0}, {"Y", 150.0}});
  ids.view2 = a.id();
  a.association({{"Section", true}, {"base_view", 1}});
  a.view(3, {{"Name", "Вид Б"}, {"ViewType", 5}, {"X", 100.0}, {"Y", 60.0}});
  a.association({{"base_view", 1}});
  a.view(4, {{"Name", "Вид Г"}, {"ViewType", 4}, {"X", 150.0}, {"Y", 60.0}});
  a.association({{"Local", true}, {"base_view", 5}});
  a.view(5, {{"Name", "Вид Д"}, {"ViewType", 4}, {"X", 180.0}, {"Y", 60.0}});
  a.association({{"base_view", 4}});
  a.view(6, {{"Name", "Выносной элемент В"}, {"ViewType", 6}, {"X", 60.0}, {"Y", 60.0}});
  a.association({{"base_view", 1}});
  a.view(7, {{"Name", "Фон"}, {"ViewType", 1}, {"Background", true}});
  // Far off the only sheet's work area.
  a.rough().set({{"BranchX0", 500.0}, {"BranchY0", 500.0}}).text("RoughParamText", "Ra 12,5");

  kompas_sim::DrawingObjectsBuilder d(a.to_json());
  d.spec_rough({{"IsCreated", true}, {"Text", "Ra3.2"}, {"SignType", 2}});
  d.view(1).text(TextBuilder().lit("Примечание"));
  ids.note = d.id();
  d.view(2).text(TextBuilder().lit("А-А ").link(0, ids.note, "П"));
  d.designation(d.id(), {{"Designation", "А-А"}, {"ShowName", true}});
  d.view(3).text(TextBuilder().lit("Б"));
  d.designation(d.id(), {{"Designation", " б "}});
  // A scale link to view 1, not to its own view.
  d.view(4).text(TextBuilder().lit("Г ").link(1, ids.view1, "1:1"));
  d.designation(d.id(), {{"Designation", "Г"}, {"RefObject", 777}});
  d.view(6).text(TextBuilder().lit("В ").link(0, ids.note, "П"));
  d.designation(d.id(), {{"Designation", "В"}});
  auto drawing = d.to_json();
  auto& views = drawing["content"]["views"];
  for (auto& view : views) {
    if (view.value("Number", 0) == 2) view["designation"]["ref_object"] = ids.cut_line;
    if (view.value("Number", 0) == 6) view["designation"]["ref_object"] = ids.remote;
  }
  return drawing;
}

std::vector<std::string> codes(const Json& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f["code"].get<std::string>());
  return out;
}

std::size_t count_of(const std::vector<std::string>& list, const std::string& value) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), value));
}

const Json* finding(
    const Json& findings, const std::string& code,
    const std::function<bool(const Json&)>& also = [](const Json&) { return true; }) {
  for (const auto& f : findings)
    if (f["code"] == code && also(f)) return &f;
  return nullptr;
}

bool has_edge(const Json& edges, const std::string& from, const std::string& to, const std::string& relation,
              const std::string& resolution) {
  for (const auto& e : edges)
    if (e["from"] == from && e["to"] == to && e["relation"] == relation && e["resolution"] == resolution) return true;
  return false;
}

// Where some list of `complete` lost elements in `result` (walked by key and
// position), or "" when none did.
std::string lost_items(const Json& complete, const Json& result, const std::string& path = "$") {
  // Findings follow from the values read, and a value that could not be read shows as null.
  if (path == "$.diagnostics" || path.ends_with("sheet_geometry.points")) return "";
  if (complete.is_object() && result.is_object()) {
    for (const auto& [key, value] : complete.items()) {
      if (!result.contains(key)) continue;
      auto lost = lost_items(value, result[key], path + "." + key);
      if (!lost.empty()) return lost;
    }
    return "";
  }
  if (complete.is_array() && result.is_array()) {
    if (result.size() < complete.size()) return path;
    for (std::size_t i = 0; i < complete.size(); ++i) {
      auto lost = lost_items(complete[i], result[i], path + "[" + std::to_string(i) + "]");
      if (!lost.empty()) return lost;
    }
  }
  return "";
}

class PeripheryInspections : public corvane_test::DocumentFixture {
 protected:
  void SetUp() override {
    DocumentFixture::SetUp();
    path = out() / "periphery.cdw";
    kompas_sim::DrawingObjectsBuilder(periphery_drawing(ids)).save(path);
    k->user().open(path);
  }
  std::string ref(std::int64_t id) const { return std::to_string(reference_of(id)); }
  std::int64_t reference_of(std::int64_t id) const {
    auto document = k->active();
    auto node = kompas_sim::object_by_id(document.get(), id);
    return node ? node->reference : 0;
  }

  std::filesystem::path path;
  Ids ids;
  DrawingContentService service{session, worker, journal, documents};
};

// ---- roughness -----------------------------------------------------------------------------

TEST_F(PeripheryInspections, RoughnessFindingsFollowTheSignsGeometryAndTexts) {
  auto result = service.inspect_roughness();
  ASSERT_EQ(result["count"], 4);
  EXPECT_EQ(result["total_available"], 4);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["diagnostic_checks"].size(), 12u);
  EXPECT_EQ(result["compatibility"]["unsupported_v21_fields"].size(), 5u);
  EXPECT_EQ(result["mutation_performed"], false);
  EXPECT_EQ(result["read_only_verification"]["changed_flag_unchanged"], true);
  const auto& d = result["diagnostics"];
  auto all = codes(d);
  EXPECT_EQ(all.front(), "unsupported_v21_fields");
  const auto& roughs = result["local_roughness"];
  const auto first = roughs[0]["locator"], second = roughs[1]["locator"], third = roughs[2]["locator"];
  auto at = [](const Json& locator) { return [locator](const Json& f) { return f["locator"] == locator; }; };
  // "Ra 6,3" is rougher than "Ra3.2", and milling contradicts sign type 2.
  const auto* rougher = finding(d, "local_rougher_than_unspecified_roughness", at(first));
  ASSERT_NE(rougher, nullptr);
  EXPECT_EQ((*rougher)["local_ra"], 6.3);
  EXPECT_EQ((*rougher)["unspecified_ra"], 3.2);
  EXPECT_NE(finding(d, "sign_type_text_conflict", at(first)), nullptr);
  // "RA3.2" equals the general text but its sign type differs.
  EXPECT_NE(finding(d, "local_matches_unspecified_roughness", at(second)), nullptr);
  EXPECT_NE(finding(d, "unspecified_roughness_consistency", at(second)), nullptr);
  // Anchors 5e-07 apart: a duplicate, and that pair is not tested for overlap.
  const auto* duplicate = finding(d, "duplicate_local_roughness");
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ((*duplicate)["locator"], first);
  EXPECT_EQ((*duplicate)["other_locator"], second);
  const auto* overlap = finding(d, "roughness_geometry_overlap");
  ASSERT_NE(overlap, nullptr);
  EXPECT_EQ((*overlap)["locator"], first);
  EXPECT_EQ((*overlap)["other_locator"], third);
  EXPECT_EQ(count_of(all, "roughness_geometry_overlap"), 1u);
  // The third: no text, a sign type v21 does not know; every sign lacks a base object.
  EXPECT_NE(finding(d, "empty_rough_parameter", at(third)), nullptr);
  EXPECT_NE(finding(d, "unknown_sign_type", at(third)), nullptr);
  EXPECT_EQ(count_of(all, "local_roughness_without_base_object"), 4u);
  const auto* outside = finding(d, "roughness_outside_sheet");
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ((*outside)["locator"], roughs[3]["locator"]);
  // The anchor, and the shelf left at the view origin, which view 7 puts at the sheet origin.
  EXPECT_EQ((*outside)["outside_points"], Json::parse(R"([{"x":500.0,"y":500.0},{"x":0.0,"y":0.0}])"));
  EXPECT_EQ(count_of(all, "roughness_outside_sheet"), 1u);
}

TEST_F(PeripheryInspections, RoughnessRefusesBadArgumentsAndFragments) {
  EXPECT_THROW(
      {
        try {
          service.inspect_roughness("owned");
        } catch (const corvane::ArgumentError& e) {
          EXPECT_STREQ(e.what(), "inspect_drawing_roughness допускает только documentScope=\"active_readonly\".");
          throw;
        }
      },
      corvane::ArgumentError);
  for (const Json& bad : {Json(0), Json(5001), Json(true), Json("7")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(service.inspect_roughness("active_readonly", bad), corvane::ArgumentError);
  }
  auto fragment = out() / "piece.frw";
  kompas_sim::DrawingObjectsBuilder(kompas_sim::DrawingObjectsBuilder::fragment()).save(fragment);
  k->user().open(fragment);
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { service.inspect_roughness(); }, [&] { service.inspect_views(); }, [&] { service.inspect_breaks(); },
           [&] { service.inspect_view_relations(); }}) {
    try {
      run();
      ADD_FAILURE() << "a fragment was inspected";
    } catch (const corvane::CorvaneError& e) {
      EXPECT_EQ(e.code(), "drawing_document_required");
    }
  }
}

TEST_F(PeripheryInspections, RoughnessCountsEveryViewPastTheLimit) {
  auto result = service.inspect_roughness("active_readonly", 2);
  EXPECT_EQ(result["count"], 2);
  EXPECT_EQ(result["total_available"], 4);
  EXPECT_EQ(result["truncated"], true);
}

TEST(RoughnessHelpers, RaValuesAndSegments) {
  using namespace corvane::services::drawing;
  struct Case {
    const char* text;
    std::optional<double> ra;
  };
  for (const auto& c : {Case{"Ra 6,3", 6.3}, Case{"ra3.2", 3.2}, Case{"Rz 20", std::nullopt},
                        Case{"XRa 1", std::nullopt}, Case{"√Ra12", 12.0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roughness_ra_value(c.text), c.ra);
  }
  // Touching ends and collinear overlaps intersect; collinear segments apart do not.
  EXPECT_TRUE(segments_intersect({{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}));
  EXPECT_TRUE(segments_intersect({{0, 0}, {2, 0}}, {{1, 0}, {3, 0}}));
  EXPECT_FALSE(segments_intersect({{0, 0}, {1, 0}}, {{2, 0}, {3, 0}}));
  EXPECT_FALSE(segments_intersect({{0, 0}, {1, 1}}, {{0, 1}, {0.4, 0.7}}));
}

// ---- views -----------------------------------------------------------------------------------

TEST_F(PeripheryInspections, ViewsListPropertiesVariablesAndTransforms) {
  auto result = service.inspect_views();
  EXPECT_EQ(result["total_available"], 8);
  ASSERT_EQ(result["count"], 8);
  const auto& main = result["views"][1];
  EXPECT_EQ(main["name"], "Главный вид");
  EXPECT_EQ(main["view_type_name"], "normal");
  EXPECT_EQ(result["views"][0]["view_type_name"], "system");
  EXPECT_EQ(main["variables"]["count"], 1);
  EXPECT_EQ(main["variables"]["items"][0]["name"], "v1");
  EXPECT_EQ(main["variables"]["items"][0]["value"], 5.0);
  const auto& to_sheet = main["coordinate_transforms"]["view_to_sheet"];
  ASSERT_EQ(to_sheet["available"], true);
  EXPECT_EQ(to_sheet["matrix_3x3"], Json::parse("[[1.0,0.0,100.0],[0.0,1.0,150.0],[0.0,0.0,1.0]]"));
  EXPECT_EQ(main["coordinate_transforms"]["sheet_to_view"]["origin"], Json::parse("[-100.0,-150.0]"));
  EXPECT_TRUE(main["field_errors"].empty());

  // Without background views and with a limit: the background view is
  // counted as filtered, and only a further listable view proves the cut.
  auto limited = service.inspect_views("active_readonly", false, false, 7);
  EXPECT_EQ(limited["count"], 7);
  EXPECT_EQ(limited["filtered_background_count"], 1);
  EXPECT_EQ(limited["truncated"], false);
  EXPECT_EQ(limited["views"][1]["variables"], nullptr);
  auto cut = service.inspect_views("active_readonly", true, true, 7);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_THROW(service.inspect_views("owned"), corvane::ArgumentError);
}

TEST_F(PeripheryInspections, ViewsFallBackToIndexedVariablesAndKeepOneWorkingTransform) {
  k->faults().fail("IView.Variables", kompas_sim::Access::get, kompas_sim::Nth::every());
  k->faults().fail("IView1.TransformPointFromSheet", kompas_sim::Access::call, kompas_sim::Nth::every());
  auto result = service.inspect_views();
  const auto& main = result["views"][1];
  EXPECT_EQ(main["variables"]["items"].size(), 1u);
  EXPECT_EQ(main["variables"]["items"][0]["name"], "v1");
  EXPECT_EQ(main["coordinate_transforms"]["view_to_sheet"]["available"], true);
  EXPECT_EQ(main["coordinate_transforms"]["sheet_to_view"]["available"], false);
  std::vector<std::string> fields;
  for (const auto& e : main["field_errors"]) fields.push_back(e["field"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"Variables", "coordinate_transforms.sheet_to_view"}));
}

// ---- breaks ------------------------------------------------------------------------------------

TEST_F(PeripheryInspections, BreaksRelateLinesAndFindTheirFaults) {
  auto result = service.inspect_breaks();
  EXPECT_EQ(result["counts"]["view_breaks"], 1);
  EXPECT_EQ(result["counts"]["broken_lines"], 1);
  EXPECT_EQ(result["counts"]["wave_lines"], 2);
  const auto& system = result["view_breaks"][0];
  EXPECT_EQ(system["available"], false);
  EXPECT_EQ(system["not_applicable_reason"], "system_view");
  const auto& main = result["view_breaks"][1];
  EXPECT_EQ(main["break_index_base"], 0);
  ASSERT_EQ(main["breaks"].size(), 1u);
  const auto entry = main["breaks"][0]["locator"];
  EXPECT_EQ(entry, "view:1/break:0");
  const auto& line = result["broken_lines"][0];
  EXPECT_EQ(line["locator"], "view:1/broken_line:" + ref(ids.broken));
  EXPECT_EQ(line["expected_drawing_object_type"], 57);
  EXPECT_EQ(line["drawing_object_type"], 57);
  EXPECT_EQ(line["properties"]["style_name"], "thin");
  EXPECT_EQ(line["properties"]["type_name"], "type_1");
  EXPECT_EQ(result["wave_lines"][0]["properties"]["style_name"], "custom_or_unknown");
  EXPECT_EQ(result["wave_lines"][1]["properties"]["style_name"], "iso_02");
  const auto& relations = result["relations"];
  EXPECT_TRUE(has_edge(relations, line["locator"], "view:1", "belongs_to_view", "exact"));
  EXPECT_TRUE(has_edge(relations, entry, entry.get<std::string>() + "/boundary:2", "boundary_of_view_break", "exact"));
  // 0.8 from the boundary: near, by proximity only.
  EXPECT_TRUE(has_edge(relations, line["locator"], entry, "near_view_break", "heuristic"));
  const auto& d = result["diagnostics"];
  auto all = codes(d);
  EXPECT_NE(finding(d, "nonpositive_break_amplitude"), nullptr);
  EXPECT_NE(finding(d, "unknown_break_line_type"), nullptr);
  EXPECT_NE(finding(d, "heuristic_geometric_relation"), nullptr);
  const auto* duplicate = finding(d, "duplicate_standalone_line");
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ((*duplicate)["related"],
            Json::array({result["wave_lines"][0]["locator"], result["wave_lines"][1]["locator"]}));
  EXPECT_EQ(count_of(all, "unknown_line_style"), 1u);
  EXPECT_EQ(count_of(all, "break_count_mismatch"), 0u);
  EXPECT_EQ(result["compatibility"]["IBrokenLine"]["v21_status"], "supported_type_library_v21");
}

TEST_F(PeripheryInspections, BreakBudgetAndFailedProbes) {
  // A budget of one keeps the break entry and stops before the next view.
  auto limited = service.inspect_breaks("active_readonly", 1);
  EXPECT_EQ(limited["object_count"], 1);
  EXPECT_EQ(limited["truncated"], true);
  EXPECT_EQ(limited["view_breaks"].size(), 2u);
  EXPECT_TRUE(limited["broken_lines"].empty());
  // Both index probes fail: no entries, two probe errors and a count mismatch.
  k->faults().fail("IBreakViewParam.GetBreakLinePosition", kompas_sim::Access::call, kompas_sim::Nth::every());
  auto failed = service.inspect_breaks();
  const auto& main = failed["view_breaks"][1];
  EXPECT_EQ(main["break_index_base"], nullptr);
  EXPECT_TRUE(main["breaks"].empty());
  EXPECT_EQ(main["index_probe_errors"].size(), 2u);
  EXPECT_EQ(main["index_probe_errors"][1]["member"], "GetBreakLinePosition(1)");
  const auto* mismatch = finding(failed["diagnostics"], "break_count_mismatch");
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ((*mismatch)["declared"], 1);
  EXPECT_EQ((*mismatch)["returned"], 0);
}

// A view holding far more breaks, lines or dimensions than the budget: the walk
// reads the budget plus the one that proves the cut, never the whole count.
TEST_F(PeripheryInspections, BreakWalkReadsNoFurtherThanItsBudget) {
  constexpr int kMany = 1000;
  struct Case {
    const char* name;
    std::function<void(kompas_sim::AnnotationBuilder&)> fill;
    const char* member;  // the call that reads one entry
  };
  const std::vector<Case> cases{
      {"view breaks",
       [](auto& a) {
         for (int i = 0; i < kMany; ++i) a.view_break({{"position", {10.0 * i, 0.0, 10.0 * i, 50.0}}});
       },
       "IBreakViewParam.GetBreakLineParams"},
      {"broken lines",
       [](auto& a) {
         for (int i = 0; i < kMany; ++i) a.object("broken_line").set({{"X1", 1.0 * i}, {"X2", 1.0 * i}, {"Y2", 5.0}});
       },
       "IBrokenLines.BrokenLine"},
      {"break dimensions",
       [](auto& a) {
         for (int i = 0; i < kMany; ++i) a.dimension("break_line");
       },
       "IBreakLineDimensions.BreakLineDimension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kompas_sim::AnnotationBuilder a;
    a.view(1, {{"Name", "Главный вид"}, {"ViewType", 1}});
    c.fill(a);
    auto crowded = out() / (std::string(c.name) + ".cdw");
    a.save(crowded);
    k->user().open(crowded);
    k->calls().reset();
    auto result = service.inspect_breaks("active_readonly", 1);
    EXPECT_EQ(result["object_count"], 1);
    EXPECT_EQ(result["truncated"], true);
    // The first entry, the one past the budget, and for the breaks the index probe.
    std::string busiest;
    for (const auto& [key, n] : k->calls().by_member())
      if (n > 10) busiest += key.first + "=" + std::to_string(n) + " ";
    EXPECT_LE(k->calls().count(c.member, kompas_sim::Access::call), 2) << busiest;
    EXPECT_LE(k->calls().object_total(), 200) << busiest;
  }
}

// The same bound over the inspections that list a collection by its accessor
// (a collection without an enumerator): a budget of one reads the first items
// only, whatever Count names, and the list still says it was cut.
TEST_F(PeripheryInspections, ListingsWithoutAnEnumeratorReadNoFurtherThanTheirBudget) {
  constexpr int kMany = 500;
  kompas_sim::AnnotationBuilder a;
  a.view(1, {{"Name", "Главный вид"}, {"ViewType", 1}});
  for (int i = 0; i < kMany; ++i) {
    a.rough().set({{"BranchX0", 1.0 * i}});
    a.leader(20).branch(1.0 * i, 1.0);
    a.dimension("line");
  }
  kompas_sim::DrawingObjectsBuilder d(a.to_json());
  for (int i = 0; i < kMany; ++i) d.view(1).text(TextBuilder().lit("Текст"));
  auto crowded = out() / "crowded.cdw";
  d.save(crowded);
  k->user().open(crowded);
  struct Case {
    const char* collection;
    const char* accessor;  // the call that lists one item
    std::function<Json()> inspect;
    const char* truncated_key;
  };
  const std::vector<Case> cases{
      {"Roughs", "IRoughs.Rough", [&] { return service.inspect_roughness("active_readonly", 1); }, "truncated"},
      {"Roughs", "IRoughs.Rough", [&] { return service.inspect_annotations("active_readonly", 1); }, "truncated"},
      {"Leaders", "ILeaders.Leader", [&] { return service.inspect_leaders("active_readonly", 1); }, "truncated"},
      {"LineDimensions", "ILineDimensions.LineDimension",
       [&] { return service.inspect_dimensions("active_readonly", 1); }, "truncated"},
      {"DrawingTexts", "IDrawingTexts.DrawingText", [&] { return service.inspect_texts("active_readonly", 1); },
       "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accessor);
    k->faults().clear();
    k->faults().collection("any", c.collection).enumerator = kompas_sim::EnumFault::absent;
    k->calls().reset();
    auto result = c.inspect();
    EXPECT_EQ(result[c.truncated_key], true);
    EXPECT_GT(k->calls().count(c.accessor, kompas_sim::Access::call), 0);
    EXPECT_LE(k->calls().count(c.accessor, kompas_sim::Access::call), 3);
  }
  k->faults().clear();
}

TEST(BreakHelpers, RelationReadKeepsTheFailureBesideTheDefault) {
  using namespace corvane::services::drawing;
  Json errors = Json::array();
  ::com::Dispatch none;
  EXPECT_EQ(relation_read(none, "Style", to_int_json, "IWaveLine", errors, 7), 7);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["interface"], "IWaveLine");
  EXPECT_EQ(errors[0]["member"], "Style");
  EXPECT_EQ(errors[0]["view"], nullptr);
}

// ---- view relations ------------------------------------------------------------------------

TEST_F(PeripheryInspections, ViewRelationsResolveByReferenceTextAndAssociation) {
  auto result = service.inspect_view_relations();
  const auto& edges = result["edges"];
  const auto view = [&](std::int64_t number) {
    for (const auto& n : result["nodes"])
      if (n["kind"] == "view" && n["view"]["number"] == number) return n["node_id"].get<std::string>();
    return std::string();
  };
  const std::string cut = "cut_line:" + ref(ids.cut_line), pointer = "view_pointer:" + ref(ids.pointer),
                    remote = "remote_element:" + ref(ids.remote);
  const std::string designation2 = "view_designation:" + view(2);
  // Section А-А: its designation names the cut line by RefObject.
  EXPECT_TRUE(has_edge(edges, cut, view(2), "produces_view", "exact"));
  EXPECT_TRUE(has_edge(edges, designation2, cut, "references_object", "exact"));
  EXPECT_TRUE(has_edge(edges, designation2, cut, "label_for", "exact"));
  EXPECT_TRUE(has_edge(edges, view(2), view(1), "based_on_view", "exact"));
  EXPECT_TRUE(has_edge(edges, view(2), view(1), "section_of", "exact"));
  // View Б: found by its text only (" б " against "Б").
  EXPECT_TRUE(has_edge(edges, pointer, view(3), "produces_view", "heuristic"));
  // The detail made by the remote element, based on view 1.
  EXPECT_TRUE(has_edge(edges, view(6), view(1), "detail_of", "exact"));
  // RefObject 777 that nobody carries: a placeholder, never an exact edge.
  EXPECT_TRUE(
      has_edge(edges, "view_designation:" + view(4), "referenced_object:777", "references_object", "unresolved"));
  const auto& d = result["diagnostics"];
  auto all = codes(d);
  EXPECT_EQ(count_of(all, "broken_ref_object"), 1u);
  EXPECT_NE(finding(d, "hypertext_not_owner_view"), nullptr);
  const auto* cycle = finding(d, "base_view_cycle");
  ASSERT_NE(cycle, nullptr);
  EXPECT_EQ((*cycle)["related_nodes"], Json::array({view(4), view(5), view(4)}));
  EXPECT_EQ(count_of(all, "base_view_cycle"), 1u);
  // View 3 has only a heuristic source; the pointer produces nothing exactly.
  EXPECT_NE(finding(d, "derived_view_without_source_designation",
                    [&](const Json& f) { return f["related_node_id"] == view(3); }),
            nullptr);
  EXPECT_NE(
      finding(d, "designation_without_derived_view", [&](const Json& f) { return f["related_node_id"] == pointer; }),
      nullptr);
  EXPECT_EQ(finding(d, "designation_without_derived_view", [&](const Json& f) { return f["related_node_id"] == cut; }),
            nullptr);
  EXPECT_EQ(finding(d, "derived_view_without_source_designation",
                    [&](const Json& f) { return f["related_node_id"] == view(2); }),
            nullptr);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["graph"]["node_count"], result["nodes"].size());
  EXPECT_EQ(result["compatibility"]["ICutLine"]["v21_status"], "supported_type_library_v21");
}

TEST_F(PeripheryInspections, ViewRelationsWithoutBuildingInterfaceOrBudget) {
  kompas_sim::Server::instance().remove_interface("IBuildingContainer");
  auto result = service.inspect_view_relations("active_readonly", 1);
  std::size_t unsupported = 0;
  for (const auto& e : result["interface_errors"])
    if (e["type"] == "UnsupportedV21Interface" && e["interface"] == "IBuildingContainer") ++unsupported;
  EXPECT_EQ(unsupported, 8u);  // one per view
  EXPECT_EQ(count_of(codes(result["diagnostics"]), "unsupported_v21_interface"), 8u);
  EXPECT_EQ(result["compatibility"]["IBuildingContainer"]["runtime_status"], "not_loaded");
  EXPECT_EQ(result["object_count"], 1);
  EXPECT_EQ(result["truncated"], true);
  std::size_t views = 0;
  for (const auto& n : result["nodes"]) views += n["kind"] == "view";
  EXPECT_EQ(views, 8u);
}

TEST_F(PeripheryInspections, AHypertextWhoseOneCandidateIsAPlaceholderStaysUnresolved) {
  // Two captions link to a free text, which is no node of the graph: the
  // first makes its placeholder, the second finds that placeholder as its
  // one candidate and still resolves nothing.
  auto result = service.inspect_view_relations();
  const std::string placeholder = "referenced_object:" + ref(ids.note);
  std::size_t unresolved = 0;
  for (const auto& e : result["edges"]) {
    if (e["relation"] != "hypertext_links_to" || e["to"] != placeholder) continue;
    EXPECT_EQ(e["resolution"], "unresolved");
    EXPECT_EQ(e["error"]["code"], "unresolved_hypertext_link");
    ++unresolved;
  }
  EXPECT_EQ(unresolved, 2u);
}

// ---- a building drawing without an unspecified roughness -----------------------------------

class BuildingDrawing : public corvane_test::DocumentFixture {
 protected:
  void SetUp() override {
    DocumentFixture::SetUp();
    kompas_sim::AnnotationBuilder a;
    a.view(1, {{"Name", "План"}});
    a.rough().text("RoughParamText", "Ra 3,2");
    a.object("unit_marking").set({{"Form", 1}, {"ShelfDirection", 2}}).text("TextUp", "1");
    a.object("cut_unit_marking").branch(1.0, 2.0, {}, {{"Stroke", 3}}).text("TextDown", "2");
    a.object("building_cut_line").text("Text", "1-1");
    // Two derived views whose base views do not exist: one local, one plain.
    a.view(2, {{"Name", "Узел"}}).association({{"Local", true}, {"base_view", 42}});
    a.view(3, {{"Name", "Вид"}}).association({{"base_view", 43}});
    auto path = out() / "building.cdw";
    a.save(path);
    k->user().open(path);
  }
  DrawingContentService service{session, worker, journal, documents};
};

TEST_F(BuildingDrawing, WithoutSpecRoughTheSignsAreNotCompared) {
  auto result = service.inspect_roughness();
  const auto& d = result["diagnostics"];
  const auto* unreadable = finding(d, "interface_read_error", [](const Json& f) {
    return f["locator"] == "unspecified_roughness" && f["interface"] == "ISpecRough";
  });
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(result["unspecified_roughness"]["is_created"], false);
  auto all = codes(d);
  EXPECT_EQ(count_of(all, "local_matches_unspecified_roughness"), 0u);
  EXPECT_EQ(count_of(all, "local_rougher_than_unspecified_roughness"), 0u);
}

TEST_F(BuildingDrawing, BuildingObjectsBecomeNodesWithTheirStrokes) {
  auto result = service.inspect_view_relations();
  const Json* unit = nullptr;
  const Json* cut_unit = nullptr;
  const Json* building_cut = nullptr;
  for (const auto& n : result["nodes"]) {
    if (n["kind"] == "unit_marking") unit = &n;
    if (n["kind"] == "cut_unit_marking") cut_unit = &n;
    if (n["kind"] == "cut_line") building_cut = &n;
  }
  ASSERT_NE(unit, nullptr);
  ASSERT_NE(cut_unit, nullptr);
  ASSERT_NE(building_cut, nullptr);
  EXPECT_EQ((*unit)["properties"]["form_name"], "rectangle");
  EXPECT_EQ((*unit)["properties"]["shelf_direction_name"], "up");
  EXPECT_EQ((*unit)["designation"], "1");
  EXPECT_EQ((*unit)["properties"]["drawing_object_type"], 61);
  EXPECT_EQ((*cut_unit)["properties"]["stroke_count"], 1);
  EXPECT_EQ((*cut_unit)["properties"]["stroke_index_base"], 0);
  EXPECT_EQ((*cut_unit)["geometry"]["strokes"][0]["stroke"], 3);
  EXPECT_EQ((*cut_unit)["geometry"]["strokes"][0]["y"], 2.0);
  EXPECT_EQ((*building_cut)["properties"]["drawing_object_type"], 73);
  EXPECT_EQ((*building_cut)["properties"]["expected_drawing_object_types"], Json::array({19, 73}));
  EXPECT_EQ((*building_cut)["designation"], "1-1");
  EXPECT_EQ(result["compatibility"]["IBuildingContainer"]["v21_status"], "supported_type_library_v21");
  // Only the local view reports its unresolvable base view.
  auto broken = codes(result["diagnostics"]);
  EXPECT_EQ(count_of(broken, "broken_base_view"), 1u);
  const auto* local = finding(result["diagnostics"], "broken_base_view");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->at("related_reference"), nullptr);  // no view carries the number it names
}

// ---- every call of each read sequence failing in turn -----------------------------------------------

// A smaller drawing of the same kinds, so that a failure can visit every call:
// a roughness sign, a cut line and a broken line beside a break in view 1, and
// the section view 2 that the cut line makes.
nlohmann::json small_drawing() {
  kompas_sim::AnnotationBuilder a;
  a.view(1, {{"Name", "Главный вид"}, {"ViewType", 1}, {"X", 100.0}, {"Y", 150.0}});
  a.rough()
      .set({{"SignType", 2}, {"BranchX0", 10.0}, {"BranchY0", 10.0}, {"ShelfX", 20.0}, {"ShelfY", 10.0}})
      .text("RoughParamText", "Ra 6,3");
  a.cut_line().set({{"X1", 0.0}, {"Y1", 0.0}, {"X2", 50.0}, {"Y2", 0.0}}).text("Text", "А");
  const auto cut = a.id();
  a.variable({{"Name", "v1"}, {"Value", 5.0}});
  a.object("broken_line").set({{"X1", 10.8}, {"Y1", 0.0}, {"X2", 10.8}, {"Y2", 50.0}, {"Length", 50.0}});
  a.view_break({{"position", {10.0, 0.0, 10.0, 50.0}}, {"params", {{"amplitude", 1.0}, {"line_type", 1}}}});
  a.view(2, {{"Name", "Разрез А-А"}, {"ViewType", 7}, {"X", 250.0}, {"Y", 150.0}});
  a.association({{"Section", true}, {"base_view", 1}});
  kompas_sim::DrawingObjectsBuilder d(a.to_json());
  d.spec_rough({{"IsCreated", true}, {"Text", "Ra3.2"}, {"SignType", 2}});
  d.view(2).text(TextBuilder().lit("А-А"));
  d.designation(d.id(), {{"Designation", "А-А"}});
  auto drawing = d.to_json();
  for (auto& view : drawing["content"]["views"])
    if (view.value("Number", 0) == 2) view["designation"]["ref_object"] = cut;
  return drawing;
}

// Hypertext links come from the drawing text records, which read item types
// tolerantly (an unreadable type is no hypertext): they are left out here.
Json without_hypertext_edges(Json result) {
  for (auto* edges : {&result["edges"], &result["graph"]["edges"]}) {
    if (!edges->is_array()) continue;
    Json kept = Json::array();
    for (auto& e : *edges)
      if (e["relation"] != "hypertext_links_to") kept.push_back(e);
    *edges = kept;
  }
  return result;
}

class FailingCalls : public corvane_test::DocumentFixture {
 protected:
  void SetUp() override {
    DocumentFixture::SetUp();
    auto path = out() / "small.cdw";
    kompas_sim::DrawingObjectsBuilder(small_drawing()).save(path);
    k->user().open(path);
  }

  // A failure injected into each automation call of one inspection in turn:
  // a run that ends in an error is a failure the caller sees; a run that
  // returns and lost anything of what the clean run listed names the failure.
  void never_claims_more_than_was_read(const std::function<Json()>& run) {
    auto start = k->calls().object_total();
    const Json complete = without_hypertext_edges(run());
    const auto total = k->calls().object_total() - start;
    ASSERT_GT(total, 0);
    int failures = 0;
    for (std::int64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
      k->faults().fail_call_number(k->calls().object_total() + n);
      Json result;
      bool succeeded = false;
      try {
        result = without_hypertext_edges(run());
        succeeded = true;
      } catch (const corvane::CorvaneError& error) {
        ++failures;
        EXPECT_FALSE(error.code().empty());
      }
      k->faults().clear();
      if (!succeeded) continue;
      EXPECT_EQ(result["mutation_performed"], false);
      auto lost = lost_items(complete, result);
      if (!lost.empty()) {
        EXPECT_NE(result.dump().find("injected failure"), std::string::npos) << "lost silently at " << lost;
      }
    }
    EXPECT_GT(failures, 0);
    RecordProperty("calls", static_cast<int>(total));
  }

  DrawingContentService service{session, worker, journal, documents};
};

TEST_F(FailingCalls, RoughnessNeverClaimsMoreThanWasRead) {
  never_claims_more_than_was_read([&] { return service.inspect_roughness(); });
}
TEST_F(FailingCalls, ViewsNeverClaimMoreThanWasRead) {
  never_claims_more_than_was_read([&] { return service.inspect_views(); });
}
TEST_F(FailingCalls, BreaksNeverClaimMoreThanWasRead) {
  never_claims_more_than_was_read([&] { return service.inspect_breaks(); });
}
TEST_F(FailingCalls, ViewRelationsNeverClaimMoreThanWasRead) {
  never_claims_more_than_was_read([&] { return service.inspect_view_relations(); });
}

}  // namespace
