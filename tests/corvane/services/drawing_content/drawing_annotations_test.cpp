/*
 * Checks what the read-only inspections of dimensions, leaders and annotations report for one
 * prepared drawing opened in the simulated KOMPAS. The fixture's tests call the service and
 * compare the JSON it returns; faults set on the simulator beforehand make chosen members fail or
 * answer differently. Two tests run the same core inspection for the answer and for the extraction
 * and compare both the records and the COM calls. The rest deal with scopes and limits, which are
 * refused before any object is called, and with the pure text and number helpers, which need no
 * document.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "corvane/document_fixture.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/sim_drawing_fixtures.hpp"

using corvane::services::DrawingContentService;
using kompas_sim::Access;
using kompas_sim::Nth;
using Json = nlohmann::ordered_json;

namespace {

// Object ids of annotations.cdw.
const std::string kLine = "annotations.cdw#6", kDiametral = "annotations.cdw#7", kSimpleLeader = "annotations.cdw#9",
                  kBrandLeader = "annotations.cdw#11", kRough = "annotations.cdw#12", kTolerance = "annotations.cdw#14";

class DrawingAnnotations : public corvane_test::DocumentFixture {
 protected:
  // The document is opened on the user's side of the simulator and not through the document
  // service. The inspections find it through the "active_readonly" scope, so the tests need no
  // document id.
  void SetUp() override {
    DocumentFixture::SetUp();
    auto path = out() / "annotations.cdw";
    std::filesystem::copy_file(sim_test::drawing_fixture_path("annotations.cdw"), path,
                               std::filesystem::copy_options::overwrite_existing);
    k->user().open(path);
  }
  // Json is ordered_json, so the names come out in the order in which the record was built.
  // Comparing the whole vector therefore fixes the order of the keys and not just their presence.
  static std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> out;
    for (const auto& [key, value] : record.items()) out.push_back(key);
    return out;
  }
  static std::vector<std::string> codes(const Json& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f["code"].get<std::string>());
    return out;
  }
  static bool has(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  }
  // Returns a reference into the argument and not a copy, so the listing must outlive it. With a
  // temporary listing the value has to be copied within the same statement, as the revision test
  // does.
  static const Json& by_kind(const Json& dimensions, const std::string& kind) {
    for (const auto& d : dimensions)
      if (d["dimension_kind"] == kind) return d;
    throw std::runtime_error("no dimension of kind " + kind);
  }
  DrawingContentService service{session, worker, journal, documents};
};

// ---- dimensions ----------------------------------------------------------------

TEST_F(DrawingAnnotations, DimensionRecordsKeyByKey) {
  auto result = service.inspect_dimensions("active_readonly");
  ASSERT_EQ(result["count"], 3);
  EXPECT_TRUE(result["view_errors"].empty());
  EXPECT_EQ(result["diagnostic_checks"].size(), 11u);

  const auto& line = by_kind(result["dimensions"], "line");
  // The full list of keys in order: adding, dropping or moving a member of the record breaks this
  // comparison.
  EXPECT_EQ(keys(line), (std::vector<std::string>{"view_index",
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
                                                  "locator",
                                                  "owner_view",
                                                  "dimension_kind",
                                                  "dimension_type",
                                                  "dimension_type_name",
                                                  "geometry",
                                                  "semantic_points",
                                                  "api5_shelf_points",
                                                  "dimension_text",
                                                  "dimension_text_error",
                                                  "dimension_2d",
                                                  "dimension_2d_error",
                                                  "dimension_params",
                                                  "dimension_params_error",
                                                  "base_objects",
                                                  "base_object_references",
                                                  "associativity_state",
                                                  "variable",
                                                  "measured_or_nominal_value",
                                                  "displayed_text",
                                                  "expression_or_variable",
                                                  "deviation_tolerance_presentation",
                                                  "interface_errors",
                                                  "compatibility",
                                                  "sheet_geometry",
                                                  "diagnostics",
                                                  "revision",
                                                  "sheet_resolution",
                                                  "sheet_number"}));
  // dump() turns the numeric reference into its digits, so the locator is the view, the kind and
  // the reference joined into one string.
  EXPECT_EQ(line["locator"], "view:1/dimension:line:" + line["reference"].dump());
  EXPECT_EQ(line["dimension_type"], nullptr);
  EXPECT_EQ(line["geometry"]["orientation_name"], "horizontal");
  // A line dimension offers no base objects through this API. That is reported as a state of its
  // own and an "info" finding, not as a read error.
  EXPECT_EQ(line["base_objects"]["api_available"], false);
  EXPECT_EQ(line["associativity_state"], "base_object_api_unavailable_v21");
  EXPECT_EQ(line["diagnostics"][0]["code"], "base_objects_unavailable");
  EXPECT_EQ(line["diagnostics"][0]["severity"], "info");
  // The texts the extraction takes.
  const auto& text = line["dimension_text"];
  EXPECT_EQ(text["prefix"]["value"], "Длина");  // the line gives no trailing blank
  EXPECT_EQ(text["suffix"]["value"], " max");
  EXPECT_EQ(text["text_under"]["value"], "Размер для справок");
  EXPECT_EQ(text["unit"]["available"], false);
  EXPECT_TRUE(text["field_errors"].empty());
  // The parts are joined with no separator. A nominal text of 40 would give "Длина40 max", where
  // the only blank is the one that the suffix brings.
  EXPECT_EQ(line["displayed_text"]["plain_value"], "Длина" + text["nominal_text"]["value"].get<std::string>() + " max");
  // Points: two measurement points, one dimension line point; two API5 shelf points.
  const auto& d2 = line["dimension_2d"];
  ASSERT_EQ(d2["dimension_point_count"], 3);
  EXPECT_EQ(d2["dimension_points"][1]["x"], 40.0);
  EXPECT_EQ(d2["dimension_points"][2]["point_type_name"], "dimension_line_point");
  EXPECT_EQ(d2["point_indexing"], "zero_based_or_mixed");
  EXPECT_EQ(d2["text_position"]["y"], 12.0);
  EXPECT_EQ(line["api5_shelf_points"]["available"], true);
  ASSERT_EQ(line["api5_shelf_points"]["points"].size(), 2u);
  EXPECT_EQ(line["api5_shelf_points"]["points"][1]["x"], 130.0);
  EXPECT_EQ(line["sheet_geometry"]["available"], true);
  // Five equals the three dimension points and the two shelf points checked above.
  EXPECT_EQ(line["sheet_geometry"]["points"].size(), 5u);
  EXPECT_EQ(line["variable"]["name"], "v1");
  EXPECT_EQ(line["variable"]["expression"], "40");
  // regex_match must cover the whole string, so a digest that is longer or shorter than 24 digits
  // fails.
  EXPECT_TRUE(std::regex_match(line["revision"].get<std::string>(), std::regex("ddr_[0-9a-f]{24}")));
  EXPECT_EQ(line["sheet_number"], 1);

  const auto& diametral = by_kind(result["dimensions"], "diametral");
  EXPECT_EQ(diametral["dimension_text"]["nominal_text"]["value"], "Ø12,5");
  EXPECT_EQ(diametral["dimension_text"]["high_deviation"]["value"], "+0,1");
  EXPECT_EQ(diametral["dimension_text"]["low_deviation"]["value"], "-0,2");
  EXPECT_EQ(diametral["dimension_text"]["sign_name"], "diameter");
  EXPECT_EQ(diametral["associativity_state"], "associated_valid");
  auto diametral_codes = codes(diametral["diagnostics"]);
  EXPECT_TRUE(has(diametral_codes, "manual_nominal_value"));
  // The displayed text reads as 12.5 while the nominal value is 12.0, so the record carries this
  // finding besides the one for a manual nominal.
  EXPECT_TRUE(has(diametral_codes, "nominal_display_mismatch"));  // 12.0 against "Ø12,5"

  const auto& radial = by_kind(result["dimensions"], "radial");
  ASSERT_EQ(radial["base_objects"]["radial_branches"].size(), 1u);
  EXPECT_EQ(radial["base_objects"]["radial_branches"][0]["geometry"]["angle2"], 90.0);
  EXPECT_EQ(radial["base_objects"]["items"].size(), 2u);
  EXPECT_EQ(radial["dimension_text"]["prefix"]["value"], "R");

  // Unchanged: the same revision.
  auto again = service.inspect_dimensions("active_readonly");
  // Reading the drawing does not alter the digest. An update depends on this, since it compares
  // the caller's revision with a new reading.
  EXPECT_EQ(by_kind(again["dimensions"], "line")["revision"], line["revision"]);
}

TEST_F(DrawingAnnotations, DimensionFailuresStayInTheRecord) {
  // The two faults act at different depths: a whole interface is refused for the diametral
  // dimension, while a single property fails for the line. Both are bound to one object id, so the
  // other dimensions read normally.
  k->faults().refuse_query(kDiametral, "IDimensionText");
  k->faults().fail("IDimensionText.Prefix", Access::get, Nth::every(), ::com::E_FAIL_, "prefix unreadable", kLine);
  auto result = service.inspect_dimensions("active_readonly");
  // A failing interface or property does not remove the dimension from the listing.
  ASSERT_EQ(result["count"], 3);

  const auto& diametral = by_kind(result["dimensions"], "diametral");
  EXPECT_EQ(diametral["dimension_text"], nullptr);
  EXPECT_FALSE(diametral["dimension_text_error"].is_null());
  EXPECT_EQ(diametral["displayed_text"], nullptr);
  EXPECT_EQ(diametral["compatibility"]["IDimensionText"], "qi_or_read_error");
  // The finding must name IDimensionText: the same code with another interface does not count.
  bool partial = false;
  for (const auto& f : diametral["diagnostics"])
    partial = partial || (f["code"] == "partial_v21_interface" && f["interface"] == "IDimensionText");
  EXPECT_TRUE(partial);

  const auto& prefix = by_kind(result["dimensions"], "line")["dimension_text"]["prefix"];
  EXPECT_EQ(prefix["available"], false);
  // The value of an unreadable text is an empty string, the same as for a text that is really
  // empty. Only "available" and "error" tell the two apart.
  EXPECT_EQ(prefix["value"], "");
  EXPECT_NE(prefix["error"]["message"].get<std::string>().find("prefix unreadable"), std::string::npos);
  // field_errors is keyed by the COM property name "Prefix", whereas the record's own member is
  // "prefix".
  EXPECT_TRUE(by_kind(result["dimensions"], "line")["dimension_text"]["field_errors"].contains("Prefix"));
}

TEST_F(DrawingAnnotations, DimensionLimitAndRevisionChange) {
  auto one = service.inspect_dimensions("active_readonly", 1);
  // The drawing has three dimensions; with a limit of 1 the count is that of the records returned,
  // and truncated shows that others were left out.
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["truncated"], true);
  auto before = by_kind(service.inspect_dimensions("active_readonly")["dimensions"], "line")["revision"];
  // AutoNominalValue belongs to dimension_text, which is part of the digest, so a different answer
  // for this one flag is enough to change the revision.
  k->faults().answer("IDimensionText.AutoNominalValue", Access::get, Nth::every(), ::com::Variant(false), kLine);
  auto after = by_kind(service.inspect_dimensions("active_readonly")["dimensions"], "line")["revision"];
  EXPECT_NE(before, after);
}

// ---- scope and limits ---------------------------------------------------------------

TEST_F(DrawingAnnotations, RefusesOtherScopesAndLimits) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The limits are tried just outside their ranges: 0 below the lower bound, 5001 and 50001 above
  // the upper ones. In the last row maxObjects is valid, so the message must be about maxCells.
  std::vector<Case> cases{
      {[&] { service.inspect_dimensions("owned"); },
       "inspect_drawing_dimensions допускает только documentScope=\"active_readonly\"."},
      {[&] { service.inspect_leaders("owned"); },
       "inspect_drawing_leaders допускает только documentScope=\"active_readonly\"."},
      {[&] { service.inspect_annotations("owned"); },
       "inspect_drawing_annotations допускает только documentScope=\"active_readonly\"."},
      {[&] { service.inspect_dimensions("active_readonly", 0); }, "maxObjects должен быть в диапазоне 1..5000."},
      {[&] { service.inspect_leaders("active_readonly", 5001); }, "maxObjects должен быть в диапазоне 1..5000."},
      {[&] { service.inspect_annotations("active_readonly", 1000, 50001); },
       "maxCells должен быть в диапазоне 1..50000."},
  };
  // Opening the drawing in SetUp made calls of its own; they are cleared so that the zero below
  // speaks for the refusals alone.
  k->calls().reset();
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no refusal for: " << c.message;
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Neither a wrong scope nor a wrong limit may reach a document object.
  EXPECT_EQ(k->calls().object_total(), 0);
}

// For the extraction the dimensions are read with the same calls, and their
// records are the answer's up to the checks that only the answer shows.
TEST_F(DrawingAnnotations, DimensionRecordsForTheExtractionLeaveOutOnlyTheChecks) {
  // Runs the core inspection inside the usual scope and returns its result with the number of
  // calls per member. The counters are reset first, so the two runs can be compared directly.
  auto inspect = [&](corvane::services::drawing::RecordNeeds needs) {
    k->calls().reset();
    Json result = service.invoke_scope("inspect_drawing_dimensions", "active_readonly", [&](const com::Dispatch& d) {
      return service.inspect_dimensions_core(d, 1000, needs);
    });
    // The document's own calls, without the runtime's (message pumping).
    auto calls = k->calls().by_member();
    // The key of the map is a pair of member name and access, hence first.first. rfind with
    // position 0 tests for a prefix. Message pumping can vary between runs and would make the
    // comparison unstable.
    std::erase_if(calls, [](const auto& entry) { return entry.first.first.rfind("ComRuntime.", 0) == 0; });
    return std::pair(result, calls);
  };
  auto [answer, answer_calls] = inspect(corvane::services::drawing::RecordNeeds::answer);
  auto [extraction, extraction_calls] = inspect(corvane::services::drawing::RecordNeeds::extraction);
  // Equal maps mean the same members with the same counts, so leaving the checks out saves no COM
  // call and must not add one either.
  EXPECT_EQ(extraction_calls, answer_calls);
  ASSERT_EQ(answer["count"], 3);
  ASSERT_EQ(extraction["dimensions"].size(), answer["dimensions"].size());
  // Records are compared by position, so both runs must also list the dimensions in the same
  // order.
  for (std::size_t i = 0; i < answer["dimensions"].size(); ++i) {
    SCOPED_TRACE(i);
    Json expected = answer["dimensions"][i];
    // erase() says nothing when a key is missing. This check makes sure that there was something
    // to remove, so a renamed member is noticed.
    ASSERT_TRUE(expected.contains("diagnostics") && expected.contains("revision"));
    expected.erase("diagnostics");
    expected.erase("revision");
    EXPECT_EQ(extraction["dimensions"][i], expected);
  }
  for (const char* key : {"count", "truncated", "view_errors", "sheet_working_areas", "document_scope"})
    EXPECT_EQ(extraction[key], answer[key]) << key;
  // The findings are absent from the listing as well as from the single records.
  EXPECT_FALSE(extraction.contains("diagnostics"));
}

// The leaders alike: the same calls, each record the answer's but its findings,
// the listing without the diagnostics, their catalogue and the compatibility block.
TEST_F(DrawingAnnotations, LeaderRecordsForTheExtractionLeaveOutOnlyTheChecks) {
  auto inspect = [&](corvane::services::drawing::RecordNeeds needs) {
    k->calls().reset();
    Json result = service.invoke_scope("inspect_drawing_leaders", "active_readonly", [&](const com::Dispatch& d) {
      return service.inspect_leaders_core(d, 1000, needs);
    });
    auto calls = k->calls().by_member();
    std::erase_if(calls, [](const auto& entry) { return entry.first.first.rfind("ComRuntime.", 0) == 0; });
    return std::pair(result, calls);
  };
  auto [answer, answer_calls] = inspect(corvane::services::drawing::RecordNeeds::answer);
  auto [extraction, extraction_calls] = inspect(corvane::services::drawing::RecordNeeds::extraction);
  // The call counts are compared before the records, as for the dimensions: a difference here
  // means that the two modes read the drawing differently.
  EXPECT_EQ(extraction_calls, answer_calls);
  ASSERT_EQ(answer["count"], 3);
  ASSERT_EQ(extraction["leaders"].size(), answer["leaders"].size());
  for (std::size_t i = 0; i < answer["leaders"].size(); ++i) {
    SCOPED_TRACE(i);
    // A leader record loses only its diagnostics; unlike a dimension it has no revision to remove
    // here.
    Json expected = answer["leaders"][i];
    ASSERT_TRUE(expected.contains("diagnostics"));
    expected.erase("diagnostics");
    EXPECT_EQ(extraction["leaders"][i], expected);
  }
  // The whole listing is compared here, not a chosen set of keys as for the dimensions. A new
  // top-level member must therefore appear in both modes or be added to the exceptions below.
  Json expected = answer;
  for (const char* key : {"diagnostics", "diagnostic_checks", "compatibility"}) {
    ASSERT_TRUE(expected.contains(key)) << key;
    expected.erase(key);
  }
  for (auto& leader : expected["leaders"]) leader.erase("diagnostics");
  // Every other member, the read-only proofs too, is the answer's, in the answer's order.
  EXPECT_EQ(extraction.dump(), expected.dump());
}

// ---- leaders ---------------------------------------------------------------------

TEST_F(DrawingAnnotations, LeaderRecordsTextsAndBranches) {
  auto result = service.inspect_leaders("active_readonly");
  ASSERT_EQ(result["count"], 3);
  // total_available counts the leaders in the drawing and count the records returned; they are
  // equal here because the default limit is not reached.
  EXPECT_EQ(result["total_available"], 3);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["diagnostic_checks"].size(), 14u);

  const auto& simple = result["leaders"][0];
  EXPECT_EQ(simple["leader_subtype"], "simple");
  EXPECT_EQ(simple["locator"], "view:1/leader:" + simple["reference"].dump());
  EXPECT_EQ(simple["texts"]["text_on_shelf"]["value"], "Паять ПОС-61");
  EXPECT_EQ(simple["texts"]["text_under_shelf"]["value"], "ГОСТ 21931-76");
  // An empty text keeps its record and is marked by its kind, so it is not taken for a text that
  // could not be read.
  EXPECT_EQ(simple["texts"]["text_after_shelf"]["text_kind"], "empty");
  EXPECT_EQ(simple["sign_type_name"], "glue");
  const auto& branches = simple["branches"];
  EXPECT_EQ(branches["count"], 2);
  EXPECT_EQ(branches["index_base"], 0);
  EXPECT_EQ(branches["origin"]["x"], 25.0);
  EXPECT_EQ(branches["items"][0]["branch_begin"], true);
  EXPECT_EQ(branches["items"][1]["points"][1]["y"], 30.0);
  // The length is a computed floating-point value, so it is compared with a tolerance of a few
  // units in the last place and not exactly.
  EXPECT_DOUBLE_EQ(branches["items"][0]["polyline_length"].get<double>(), 25.0);
  EXPECT_EQ(simple["branch_text_position"]["x"], 30.0);
  EXPECT_EQ(simple["branch_text_position"]["ok"], true);
  auto simple_codes = codes(simple["diagnostics"]);
  EXPECT_TRUE(has(simple_codes, "base_object_unavailable_v21"));
  // The leader has a glue sign and filled shelf texts, so the finding for a sign without text must
  // stay away.
  EXPECT_FALSE(has(simple_codes, "sign_without_text"));
  EXPECT_EQ(simple["sheet_number"], 1);

  const auto& position = result["leaders"][1];
  EXPECT_EQ(position["leader_subtype"], "position");
  EXPECT_EQ(position["texts"]["positions"]["value"], "3");
  EXPECT_EQ(position["texts"]["under_position_text"]["value"], "Втулка");
  const auto& brand = result["leaders"][2];
  EXPECT_EQ(brand["texts"]["designation"]["value"], "Клеймо ОТК");
  EXPECT_EQ(brand["subtype_data"]["direction_name"], "right");

  // A limit of 2 cuts the list but not the total: two records, three available, truncated true.
  auto two = service.inspect_leaders("active_readonly", 2);
  EXPECT_EQ(two["count"], 2);
  EXPECT_EQ(two["total_available"], 3);
  EXPECT_EQ(two["truncated"], true);
}

TEST_F(DrawingAnnotations, LeaderUnknownSubtypeAndFailingText) {
  // A type of 99 matches no known leader. The object is still listed, but only through the common
  // IBaseLeader interface, with no subtype data and no texts.
  k->faults().answer("IDrawingObject.DrawingObjectType", Access::get, Nth::every(), ::com::Variant(99), kBrandLeader);
  auto result = service.inspect_leaders("active_readonly");
  const auto& unknown = result["leaders"][2];
  EXPECT_EQ(unknown["leader_subtype"], "unknown");
  EXPECT_EQ(unknown["source_interface"], "IBaseLeader");
  EXPECT_EQ(unknown["subtype_data"], nullptr);
  EXPECT_TRUE(unknown["texts"].empty());
  EXPECT_EQ(unknown["diagnostics"][0]["code"], "unknown_leader_type");

  // A text that cannot be read at all ends the view.
  k->faults().fail("ILeader.TextOnShelf", Access::get, Nth::every(), ::com::E_FAIL_, "text gone", kSimpleLeader);
  auto failed = service.inspect_leaders("active_readonly");
  // Only the simple leader fails, yet the other two are lost with it: the error belongs to the
  // view and not to a record. This differs from the dimensions, where an unreadable text stays
  // inside its own record.
  EXPECT_EQ(failed["count"], 0);
  ASSERT_EQ(failed["view_errors"].size(), 1u);
  EXPECT_EQ(failed["view_errors"][0]["view_number"], 1);
  // The total is still known although no record could be returned, so a caller can see that three
  // leaders are missing.
  EXPECT_EQ(failed["total_available"], 3);
}

// ---- annotations -------------------------------------------------------------------

TEST_F(DrawingAnnotations, AnnotationRecordsAndGraph) {
  auto result = service.inspect_annotations("active_readonly");
  EXPECT_TRUE(result["view_errors"].empty());
  EXPECT_EQ(result["counts"]["roughs"], 1);
  EXPECT_EQ(result["counts"]["tolerances"], 1);
  EXPECT_EQ(result["datum_count"], 1);
  EXPECT_EQ(result["object_count"], 6);
  EXPECT_EQ(result["truncated"], false);

  const auto& rough = result["roughs"][0];
  EXPECT_EQ(rough["locator"], "view:1/rough:" + rough["reference"].dump());
  EXPECT_EQ(rough["parameters"]["rough_parameter_text"]["value"], "Ra 3,2");
  EXPECT_EQ(rough["parameters"]["process_text"]["value"], "Полировать");
  EXPECT_EQ(rough["parameters"]["trend_text"]["text_kind"], "empty");
  EXPECT_EQ(rough["parameters"]["sign_type_name"], "material_removal_required");
  EXPECT_EQ(rough["branches"]["items"][0]["arrow_type_name"], "closed_arrow");
  EXPECT_EQ(rough["base_object"]["state"], "valid");
  // Origin (0, 0), shelf (30, 40), branch end (30, 35); the branch points repeat them.
  EXPECT_EQ(rough["sheet_geometry"]["available"], true);
  EXPECT_EQ(rough["sheet_geometry"]["points"].size(), 3u);
  EXPECT_EQ(rough["sheet_number"], 1);

  const auto& tolerance = result["tolerances"][0];
  // The value is a plain string, while base_value1 is a text object with a "value" of its own.
  EXPECT_EQ(tolerance["parameters"]["value"], "0,02");
  EXPECT_EQ(tolerance["parameters"]["base_value1"]["value"], "А");
  const auto& table = tolerance["table"];
  EXPECT_EQ(table["rows"], 1);
  EXPECT_EQ(table["columns"], 3);
  // The merged cell 2 answers for ids 2 and 3 and is listed once.
  ASSERT_EQ(table["cells"].size(), 2u);
  EXPECT_EQ(table["cells"][1]["cell_id"], 2);
  EXPECT_EQ(table["cells"][1]["text"]["value"], "0,02 на длине 100");
  // A cell locator is the locator of its tolerance followed by the cell id, so it changes whenever
  // the tolerance's reference does.
  EXPECT_EQ(table["cells"][1]["locator"], tolerance["locator"].get<std::string>() + "/cell:2");
  EXPECT_EQ(table["cells"][0]["special_symbols"].size(), 1u);
  EXPECT_EQ(table["corrupted"], false);
  // The listed cells are counted, not the grid: one row of three columns gives 2, because the
  // merged cell counts once.
  EXPECT_EQ(result["cell_count"], 2);

  const auto& datum = result["datums"][0];
  EXPECT_EQ(datum["text"]["value"], "А");
  // The datum points to its base object by reference number, the same number that the axis line
  // carries in its own record.
  EXPECT_EQ(datum["base_object_reference"], result["axis_lines"][0]["reference"]);
  // Exact link from the base value, and the token "А" matched heuristically too.
  int exact = 0, heuristic = 0;
  // Only links from a tolerance to this datum are counted. The comparisons yield a bool, which
  // adds 0 or 1 to each counter.
  for (const auto& r : result["relations"]) {
    if (r["relation"] != "tolerance_uses_datum" || r["to"] != datum["locator"]) continue;
    exact += r["resolution"] == "exact";
    heuristic += r["resolution"] == "heuristic";
  }
  // Both links are kept for the same datum: an exact one does not suppress the heuristic one, and
  // each appears once.
  EXPECT_EQ(exact, 1);
  EXPECT_EQ(heuristic, 1);

  const auto& cut = result["cut_lines"][0];
  EXPECT_EQ(cut["text"]["value"], "А-А");
  EXPECT_EQ(cut["additional_text"]["value"], "Поворот");
  // The system view gives no section record.
  ASSERT_EQ(result["view_sections"].size(), 2u);
  const auto& section = result["view_sections"][1];
  EXPECT_EQ(section["cuts_count"], 2);
  EXPECT_EQ(section["cut_index_base"], 0);
  // The section and the cut line are tied by reference: the contour of the first cut is the cut
  // line found above.
  EXPECT_EQ(section["cuts"][0]["contour_reference"], cut["reference"]);
  EXPECT_EQ(section["cuts"][1]["local_cut"], true);
  EXPECT_EQ(result["counts"]["view_sections"], 2);
  EXPECT_EQ(result["view_breaks"][1]["breaks"][0]["parameters"]["break_line_type"], 1);

  auto hidden = service.inspect_annotations("active_readonly", 1000, 10000, true, false);
  EXPECT_TRUE(hidden["relations"].empty());
  EXPECT_TRUE(hidden["graph"]["nodes"].empty());
  // Turning the relations off empties the relations and the graph nodes in the answer but does not
  // change the findings, so switching off the output must not skip the checks.
  EXPECT_EQ(hidden["diagnostics"], result["diagnostics"]);
}

TEST_F(DrawingAnnotations, AnnotationFailuresStayInTheRecord) {
  k->faults().fail("IRoughParams.RoughParamText", Access::get, Nth::every(), ::com::E_FAIL_, "text gone", kRough);
  k->faults().refuse_query(kTolerance, "IToleranceParam");
  auto result = service.inspect_annotations("active_readonly");
  EXPECT_TRUE(result["view_errors"].empty());
  const auto& rough = result["roughs"][0];
  // One unreadable text costs the rough its whole parameter block, whereas an unreadable dimension
  // text marks just that field.
  EXPECT_EQ(rough["parameters"], nullptr);
  EXPECT_NE(rough["parameters_error"]["message"].get<std::string>().find("text gone"), std::string::npos);
  // The same error is stored in two places, under the parameters and under the interface that
  // caused it; the two must agree.
  EXPECT_EQ(rough["interface_errors"]["IRoughParams"], rough["parameters_error"]);
  EXPECT_EQ(rough["compatibility"]["IRoughParams"], "read_error");

  const auto& tolerance = result["tolerances"][0];
  EXPECT_EQ(tolerance["parameters"], nullptr);
  // Without IToleranceParam the table is null as well, which is why the finding about unfilled
  // cells is expected below.
  EXPECT_EQ(tolerance["table"], nullptr);
  EXPECT_TRUE(tolerance["source_interface_errors"].contains("IToleranceParam"));
  EXPECT_EQ(tolerance["compatibility_status"]["partial"], true);
  // The branches are still read, so the record is partial and not lost.
  EXPECT_EQ(tolerance["branches"]["count"], 1);
  std::vector<std::string> own;
  // Findings of all objects share one list, so those of this tolerance are picked out by their
  // first related locator.
  for (const auto& f : result["diagnostics"])
    if (f["related_locators"][0] == tolerance["locator"]) own.push_back(f["code"].get<std::string>());
  EXPECT_TRUE(has(own, "tolerance_without_filled_cells"));
  EXPECT_TRUE(has(own, "partial_v21_interface"));
}

TEST_F(DrawingAnnotations, AFailedSymbolCollectionBecomesAViewErrorOfItsView) {
  k->faults().fail("ISymbols2DContainer.Roughs", Access::get, Nth::every(), ::com::E_FAIL_, "roughs gone");
  auto result = service.inspect_annotations("active_readonly");
  ASSERT_FALSE(result["view_errors"].empty());
  bool named = false;
  // Each error must name its stage and its view. The text of the fault has to appear in at least
  // one of them, which shows that the original cause is passed on.
  for (const auto& error : result["view_errors"]) {
    EXPECT_EQ(error["stage"], "symbol_collections");
    EXPECT_TRUE(error.contains("view_index"));
    named = named || error.dump().find("roughs gone") != std::string::npos;
  }
  EXPECT_TRUE(named);
  // The record list stays in the answer as an empty one, so the view error is what tells a failed
  // collection from a drawing without roughs.
  EXPECT_TRUE(result["roughs"].empty());
}

TEST_F(DrawingAnnotations, AnnotationLimits) {
  // The drawing has two cells to list. With a cell limit of 1 both the answer and the table
  // concerned are marked as cut.
  auto cut = service.inspect_annotations("active_readonly", 1000, 1);
  EXPECT_EQ(cut["cell_count"], 1);
  EXPECT_EQ(cut["cells_truncated"], true);
  EXPECT_EQ(cut["tolerances"][0]["table"]["truncated"], true);

  auto one = service.inspect_annotations("active_readonly", 1);
  EXPECT_EQ(one["object_count"], 1);
  EXPECT_EQ(one["truncated"], true);
  // The single allowed object is used up before the datums, so their list is empty although the
  // drawing has one.
  EXPECT_TRUE(one["datums"].empty());
  EXPECT_EQ(one["view_sections"].size(), 2u);  // sections are not bounded by the object limit
}

TEST_F(DrawingAnnotations, AListExactlyAtItsLimitIsComplete) {
  struct Case {
    const char* name;
    // Wraps the three inspections in one signature that takes only the limit, so that the same
    // boundary checks run for each.
    std::function<Json(std::int64_t)> inspect;
    const char* count_key;
  };
  for (const auto& c : std::vector<Case>{
           {"dimensions", [&](std::int64_t n) { return service.inspect_dimensions("active_readonly", n); }, "count"},
           {"leaders", [&](std::int64_t n) { return service.inspect_leaders("active_readonly", n); }, "count"},
           {"annotations", [&](std::int64_t n) { return service.inspect_annotations("active_readonly", n); },
            "object_count"}}) {
    SCOPED_TRACE(c.name);
    auto all = c.inspect(1000);
    const auto total = all[c.count_key].get<std::int64_t>();
    // The last step asks for total - 1, and a limit of 0 is refused as an argument. A list with
    // one object would therefore break the test itself.
    ASSERT_GT(total, 1);
    EXPECT_EQ(all["truncated"], false);
    // Reaching the limit is not the same as being cut. With three leaders a limit of 3 is complete
    // and a limit of 2 is truncated, so truncated cannot be derived from count == limit.
    auto exact = c.inspect(total);
    EXPECT_EQ(exact[c.count_key], total);
    EXPECT_EQ(exact["truncated"], false);
    auto cut = c.inspect(total - 1);
    EXPECT_EQ(cut[c.count_key], total - 1);
    EXPECT_EQ(cut["truncated"], true);
  }
}

// ---- pure helpers -------------------------------------------------------------------

TEST(DrawingAnnotationHelpers, DatumTokens) {
  using corvane::services::drawing::datum_reference_tokens;
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // A token here is a short run of letters, returned in upper case: "ab" gives one token and not
  // two. Letters joined to digits and the four-letter "ABCD" give none, and a repeated letter is
  // returned once. "ё" shows that the case change also covers letters outside the basic Cyrillic
  // range.
  for (const auto& c : std::vector<Case>{
           {"A", {"A"}}, {"Б-В", {"Б", "В"}}, {"ab", {"AB"}}, {"A1 5A ABCD", {}}, {"0,02 А А", {"А"}}, {"ё", {"Ё"}}})
    EXPECT_EQ(datum_reference_tokens(c.text), c.tokens) << c.text;
}

TEST(DrawingAnnotationHelpers, CanonicalJsonAndNominalNumber) {
  using namespace corvane::services::drawing;
  Json value = Json::object();
  // The array mixes number forms: 25.0 keeps its fraction and stays distinct from the integer 7,
  // and very small and very large values take an exponent of two digits. A change in any of these
  // forms would alter a digest taken over this text.
  value["b"] = Json::array({25.0, 1e-05, 1e16, 0.1, 7, "Ø"});
  value["a"] = nullptr;
  // "b" was inserted first and ordered_json keeps that order, but the output begins with "a": the
  // keys are sorted, so the order of insertion has no effect. There are no blanks, and "Ø" is
  // written as it is, without an escape.
  EXPECT_EQ(canonical_json(value), "{\"a\":null,\"b\":[25.0,1e-05,1e+16,0.1,7,\"Ø\"]}");
  // Leading signs and letters are skipped, and the decimal comma is read as a point.
  EXPECT_EQ(dimension_numeric_value("Ø12,5"), 12.5);
  EXPECT_EQ(dimension_numeric_value("R-3"), -3.0);
  // A text without digits gives no value at all, which keeps it apart from a dimension of zero.
  EXPECT_EQ(dimension_numeric_value("нет"), std::nullopt);
}

}  // namespace
