/*
 * Runs the specification inspection against a simulated KOMPAS and checks the JSON it returns,
 * then checks the helpers for column addresses and structure differences on their own. The fixture
 * tests write a specification, open it through the document service (scope "owned") or as the
 * user's active document (default scope), inject faults where needed, and inspect. One result
 * holds several views of the same rows: display rows, model rows and an API5 readback, so many
 * assertions compare one view with another. Injected faults outlive an inspection and have to be
 * cleared before the next scenario in the same test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "corvane/services/specifications/specification_fixture.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "platform/kompas_sim/faults.hpp"

using corvane::services::SpecificationService;
using corvane_test::SpecificationInspection;
namespace model = corvane::services::specification_model;
using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;
namespace fs = std::filesystem;

TEST_F(SpecificationInspection, ReadsRowsCommentsFootnotesAttachmentsAndSheets) {
  documents.open(write_specification(), false);
  json result = specifications.inspect("owned");

  EXPECT_EQ(result["document"]["documentType"], 3);
  EXPECT_TRUE(result["diagnostics"].empty()) << result["diagnostics"].dump();
  EXPECT_FALSE(result.contains("readonlyVerification"));
  ASSERT_EQ(result["descriptions"].size(), 1u);
  const auto& description = result["descriptions"][0];
  EXPECT_EQ(description["layoutName"], "graphic.lyt");
  EXPECT_EQ(description["libraryStyleComparison"], 0);
  EXPECT_EQ(description["objectCount"], 6);  // two section headers, three rows, a comment
  // The base objects are the three ordinary rows. The other three of the six objects, two section
  // headers and a comment, come back under structuralObjects, so 6 = 3 + 3.
  EXPECT_EQ(description["baseObjectCount"], 3);
  EXPECT_EQ(description["style"]["styleId"], 1);
  EXPECT_EQ(result["sheets"].size(), 2u);

  const auto& rows = result["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(result["displayObjects"], rows);
  const auto& documentation = rows[0]["columns"]["name"];
  // The cell displays a shortened name: the leading "Вал приводной. " is dropped. Code that needs
  // the whole name has to read storedText or value, which keep it.
  EXPECT_EQ(documentation["displayText"], "Сборочный чертеж");
  EXPECT_EQ(documentation["storedText"], "Вал приводной. Сборочный чертеж");
  EXPECT_EQ(documentation["value"], "Вал приводной. Сборочный чертеж");
  EXPECT_EQ(documentation["displayResolution"]["document_code"], "СБ");
  EXPECT_EQ(rows[0]["sectionName"], "Документация");

  const auto& body = rows[1];
  EXPECT_EQ(body["objectId"], "unique:102");
  EXPECT_EQ(body["stateName"], "independent");
  EXPECT_EQ(body["sectionName"], "Детали");
  EXPECT_EQ(body["columns"]["name"]["displayText"], "Корпус (сталь)");
  EXPECT_EQ(body["columns"]["name"]["items"].size(), 2u);
  EXPECT_EQ(body["columns"]["format"]["displayText"], "@100~)");
  EXPECT_EQ(body["columns"]["note"]["displayText"], "@100~)А3, А4");
  EXPECT_EQ(body["columns"]["note:2:0"]["value"], "Прим.");
  EXPECT_EQ(body["attachedDocuments"][0]["name"], "Корпус.cdw");
  EXPECT_EQ(body["baseObjectResolution"], "QI_same_dispatch_ISpecificationBaseObject");
  EXPECT_EQ(body["baseObject"]["summaryQuantity"], 2.0);
  EXPECT_EQ(body["baseObject"]["summaryQuantitySource"], "ISpecificationBaseObject.SummaryCount(1,0)");
  EXPECT_EQ(body["linkState"]["status"], "independent");
  // A column type without a name of its own is kept under column_ plus its number instead of being
  // dropped. Such a key is no valid column address, and the API5 readback below has no entry for
  // it.
  EXPECT_TRUE(rows[2]["columns"].contains("column_99"));

  ASSERT_EQ(result["structuralObjects"].size(), 3u);
  EXPECT_EQ(result["structuralObjects"][0]["objectTypeName"], "section");
  EXPECT_EQ(result["structuralObjects"][0]["columns"]["name"]["displayText"], "Документация");
  EXPECT_EQ(result["structuralObjects"][2]["objectTypeName"], "comment");

  ASSERT_EQ(result["modelObjects"].size(), 3u);
  // The model row and the display row are two objects with different references.
  // specificationObjectReference is the link from the first to the second, so the two reference
  // fields must not be compared for identity.
  EXPECT_EQ(result["modelObjects"][1]["specificationObjectReference"], body["reference"]);
  EXPECT_EQ(result["modelObjects"][1]["attachedDocumentsSource"], "ISpecificationObject.AttachedDocuments");
  EXPECT_NE(result["modelObjects"][1]["reference"], body["reference"]);
  EXPECT_EQ(result["attachedDocuments"][0]["name"], "Вал.a3d");

  const auto& readback = result["api5Readback"];
  EXPECT_EQ(readback["available"], true);
  EXPECT_EQ(readback["pageCount"], 2);
  ASSERT_EQ(readback["rows"].size(), 3u);
  const auto& cells = readback["rows"][1]["columns"];
  EXPECT_EQ(readback["rows"][1]["exists"], true);
  // The two readings disagree on this cell: the display row above shows "@100~)" as the format,
  // while the readback gives "А3, А4". The note cell reads the same in both.
  EXPECT_EQ(cells["format"], "А3, А4");
  EXPECT_EQ(cells["note"], "@100~)А3, А4");
  EXPECT_EQ(cells["note:2:0"], "Прим.");
  EXPECT_EQ(cells["name"], "Корпус (сталь)");
  EXPECT_FALSE(readback["rows"][2]["columns"].contains("column_99"));
  EXPECT_EQ(readback["rows"][0]["columns"]["name"], "Вал приводной. Сборочный чертеж");
}

// A model row takes its columns from its display face only when exactly one
// display row has its UniqueNumber: two rows that share one (a damaged file)
// and a row shown on no sheet keep the columns their own model face holds.
TEST_F(SpecificationInspection, AModelRowShowsItsOwnColumnsWhenItsDisplayTwinIsNotUnique) {
  // Each object covers one way of matching. The two rows numbered 104 share their number, 105 is
  // hidden and so has no display row, and 106 has exactly one display row. Distinct names make it
  // visible if a model row picks up the columns of the wrong twin.
  auto path = out() / "twins.spw";
  std::ofstream(path, std::ios::binary)
      << R"({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":200,"content":{)"
         R"("descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[)"
         R"({"Section":20,"UniqueNumber":104,"columns":[{"ColumnType":5,"items":[{"Value":"Крышка"}]}]},)"
         R"({"Section":20,"UniqueNumber":104,"columns":[{"ColumnType":5,"items":[{"Value":"Втулка"}]}]},)"
         R"({"Section":20,"UniqueNumber":105,"hidden":true,"columns":[{"ColumnType":5,"items":[{"Value":"Шайба"}]}]},)"
         R"({"Section":20,"UniqueNumber":106,"Draw":false,)"
         R"("columns":[{"ColumnType":5,"items":[{"Value":"Винт"}]},{"ColumnType":6,"items":[{"Value":"4"}]}]}]}]}})";
  documents.open(path, false);
  json result = specifications.inspect("owned");
  EXPECT_TRUE(result["diagnostics"].empty()) << result["diagnostics"].dump();
  const auto& model_rows = result["modelObjects"];
  ASSERT_EQ(model_rows.size(), 4u);
  const char* names[] = {"Крышка", "Втулка", "Шайба", "Винт"};
  for (std::size_t i = 0; i < model_rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(model_rows[i]["columns"]["name"]["displayText"], names[i]);
    EXPECT_EQ(model_rows[i]["source"], "ISpecificationBaseObject");
  }
  // The one row with a unique twin: its display face carries the model members its model row read.
  const auto& rows = result["rows"];
  ASSERT_EQ(rows.size(), 3u);
  const auto& screw = rows[2];
  EXPECT_EQ(screw["columns"]["name"]["displayText"], "Винт");
  // Draw false does not take a row out of the display rows; the hidden flag does. That is why
  // three of the four objects are listed and this one is still among them.
  EXPECT_EQ(screw["baseObject"]["draw"], false);
  // The file states no SummaryCount for this row. Its quantity cell holds the text "4", and the
  // total comes back as the number 4.0.
  EXPECT_EQ(screw["baseObject"]["summaryQuantity"], 4.0);
  EXPECT_EQ(screw["baseObject"]["columns"], model_rows[3]["columns"]);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(rows[i]["columns"]["name"]["displayText"], names[i]);
    EXPECT_EQ(rows[i]["baseObject"]["draw"], true);
  }
}

TEST_F(SpecificationInspection, ActiveReadonlyProvesTheChangedFlag) {
  k->user().open(write_specification());
  json result = specifications.inspect();
  // ordered_json compares objects member by member in order, so the order of these three keys is
  // part of what is checked, not just their values.
  EXPECT_EQ(result["readonlyVerification"],
            (json{{"changedBefore", false}, {"changedAfter", false}, {"unchanged", true}}));

  // When Changed cannot be read, nothing can be said about the document staying unchanged, so the
  // whole inspection fails instead of returning a diagnostic.
  k->faults().fail("IKompasDocument.Changed", Access::get, Nth::every());
  EXPECT_EQ(code_of([&] { specifications.inspect(); }), "readonly_invariant_failed");
}

TEST_F(SpecificationInspection, RefusesOtherDocumentsScopesAndMissingCatalogues) {
  EXPECT_THROW(specifications.inspect("mine"), corvane::ArgumentError);
  k->user().open(make_file(out() / "plan.cdw"));
  EXPECT_EQ(code_of([&] { specifications.inspect(); }), "wrong_document_type");

  k->user().open(write_specification());
  // The document stays valid here; what is missing is the catalogue in the system folder that
  // display names are resolved from. The inspection stops with an error and does not fall back to
  // stored names.
  fs::remove(k->system_folder() / "Graphic.kds");
  EXPECT_EQ(code_of([&] { specifications.inspect(); }), "specification_display_catalog");
  EXPECT_NE(last_text.find("Не удалось определить отображение наименований по Graphic.kds: "), std::string::npos);
}

TEST_F(SpecificationInspection, AFailingReadIsADiagnosticAndTheReadbackMaySoftFail) {
  k->user().open(write_specification());
  k->faults().fail("ISpecificationDescription.SpecificationStyle", Access::get, Nth::every());
  // The readback failure lands in api5Readback.error and not in diagnostics, which is why the loop
  // below can demand that every diagnostic names SpecificationStyle.
  k->faults().fail("KompasObject.SpcActiveDocument", Access::call, Nth::every());
  json result = specifications.inspect();
  // The style is read tolerantly, so the description still reads; no style, no
  // sections, and the failed reads say that the reading is not complete.
  EXPECT_TRUE(result["descriptions"][0]["style"].is_null());
  ASSERT_FALSE(result["diagnostics"].empty());
  for (const auto& entry : result["diagnostics"]) EXPECT_EQ(entry["interface"], "SpecificationStyle");
  EXPECT_EQ(result["api5Readback"]["available"], false);
  EXPECT_EQ(result["api5Readback"]["error"]["interface"], "ksSpcDocument");

  // A collection that cannot be listed is no empty collection.
  k->faults().clear();
  // Both ways of listing have to fail together, or the enumerator could stand in for the count.
  // Count fails on its first read alone, so one listing is lost and exactly one diagnostic is
  // expected.
  k->faults().fail("ISpecificationColumns.Count", Access::get, Nth(1));
  k->faults().fail("ISpecificationColumns._NewEnum", Access::call, Nth::every());
  result = specifications.inspect();
  ASSERT_EQ(result["diagnostics"].size(), 1u) << result["diagnostics"].dump();
  EXPECT_EQ(result["diagnostics"][0]["interface"], "Count");

  // A member the object does not have is no failure.
  k->faults().clear();
  // absent differs from fail: the member is missing from the object rather than raising an error.
  // The field becomes null and the reading still counts as complete.
  k->faults().absent("ISpecificationDescription.CompareStyleWithLibStyle");
  result = specifications.inspect();
  EXPECT_TRUE(result["diagnostics"].empty()) << result["diagnostics"].dump();
  EXPECT_TRUE(result["descriptions"][0]["libraryStyleComparison"].is_null());
}

TEST_F(SpecificationInspection, ASectionNumberThatCannotBeReadFailsItsDescription) {
  k->user().open(write_specification());
  // Unlike the unreadable style above, which leaves a null field, this failure drops the whole
  // description together with its rows.
  k->faults().fail("ISpecificationSection.Number", Access::get, Nth::every());
  json result = specifications.inspect();
  // The description's failure first, then every section number that could not be read.
  ASSERT_GT(result["diagnostics"].size(), 1u);
  EXPECT_EQ(result["diagnostics"][0]["interface"], "ISpecificationDescription");
  EXPECT_EQ(result["diagnostics"][1]["interface"], "Number");
  EXPECT_TRUE(result["rows"].empty());
  EXPECT_TRUE(result["descriptions"].empty());
}

TEST(SpecificationModel, ColumnAddresses) {
  EXPECT_EQ(model::column_address("name:1:0"), model::column_address("name"));
  EXPECT_EQ(model::column_address("note:2:0"), (model::ColumnAddress{7, 2, 0}));
  EXPECT_EQ(model::column_address("okp_code:3:12"), (model::ColumnAddress{16, 3, 12}));
  EXPECT_EQ(model::column_address("note:123456789:987654321"), (model::ColumnAddress{7, 123456789, 987654321}));
  // The lookup that does not throw answers as column_address does.
  for (const char* good : {"name", "name:1:0", "note:2:0", "okp_code:3:12", "note:123456789:987654321"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(model::find_column_address(good), std::optional(model::column_address(good)));
  }
  // Numbers are accepted in one spelling: no leading zero, no sign, at most nine digits, so
  // 123456789 passes and 1234567890 does not. The column number starts at 1 while the last number
  // may be 0. Both numbers must be given or neither, names are case-sensitive, and generated names
  // such as column_3 are not addresses.
  for (const char* bad : {"name:01:0", "name:+1:0", "name:1", "name:0:0", "name:1:-1", "name:x:0", "column_3",
                          "name:1:0:", "Name", "", "note:1234567890:0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(model::find_column_address(bad), std::nullopt);
    try {
      model::column_address(bad);
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Неизвестная колонка: ") + bad);
    }
  }
  EXPECT_EQ(model::column_cell_name(7, 2, 0), "note:2:0");
  // Zero and null are treated like the defaults 1 and 0, so the short name comes out. The address
  // parser is stricter and refuses "name:0:0".
  EXPECT_EQ(model::column_cell_name(5, 0, nullptr), "name");
  EXPECT_EQ(model::column_cell_name(42, 1, 0), "column_42");
  EXPECT_EQ(model::object_state_name(0), "independent");
  EXPECT_EQ(model::object_state_name(nullptr), "unknown");
}

TEST(SpecificationModel, FirstStructureDifference) {
  // The cases cover, in order, a differing element reported with its zero-based index, keys
  // missing and added, arrays of unequal length, values of different types, and equal inputs,
  // which yield a fixed text instead of an empty one.
  struct Case {
    json expected, actual;
    std::string text;
  } cases[] = {
      {{{"rows", {1, 2}}}, {{"rows", {1, 3}}}, "specification.rows[1]: ожидалось 2, получено 3."},
      {{{"a", 1}, {"b", 2}}, {{"b", 2}, {"c", 3}}, "specification: отсутствуют ['a'], добавлены ['c']."},
      {{{"rows", {1}}}, {{"rows", {1, 2}}}, "specification.rows: ожидалось элементов 1, получено 2."},
      {{{"t", "да"}}, {{"t", json::array()}}, "specification.t: ожидалось 'да', получено []."},
      {{{"t", 1}}, {{"t", 1}}, "specification: различие не локализовано."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(model::first_structure_difference(c.expected, c.actual, "specification"), c.text);
  }
  std::string longer(200, 'x');
  // A long value is cut to 160 characters after quoting: the opening quote plus 159 of the 200
  // letters. The closing quote is lost in the cut.
  auto text = model::first_structure_difference(json(longer), json("y"), "p");
  EXPECT_EQ(text, "p: ожидалось '" + std::string(159, 'x') + ", получено 'y'.");
}
