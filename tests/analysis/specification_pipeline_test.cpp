// The specification semantic snapshot: the API5 readback check, the stable
// signature, the translation items, and the layout clone on the simulated KOMPAS.
#include "analysis/specification_pipeline/specification_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "gateway/kompas_gateway.hpp"
#include "helpers/scoped_env.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using kompas_sim::Access;
using kompas_sim::Nth;

std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

using test_helpers::ScopedEnv;

// ---- The readback check and the snapshot on hand-made readings ----

// A copy of `base` with the keys of `patch` set.
Json with(Json base, const Json& patch) {
  // The base is taken by value, so the caller's JSON stays as it was. The update works on the top
  // level only: a nested map in the patch replaces the old one whole and is not merged into it.
  base.update(patch);
  return base;
}

// A column holding one visible item whose value equals the column's value. The display text is
// given apart from it, which lets a case describe a column that shows something other than what it
// stores, the situation the readback check has to judge.
Json literal_column(const std::string& value, const std::string& display) {
  return Json{{"value", value},
              {"displayText", display},
              {"items", {{{"index", 0}, {"value", value}, {"valueType", 3}, {"visible", true}, {"key", 0}}}},
              {"valueType", 3},
              {"columnTypeNumber", 1},
              {"blockNumber", 0}};
}

// One row seen through both interfaces, tied together by reference 7. The page count of 1 has to
// agree with the stamp passed beside it, so this goes with ONE_SHEET; the other lists are empty so
// that an edit made by a test is the single reason for a refusal.
Json reading(const Json& columns, const Json& api5_columns) {
  return Json{{"descriptions", {{{"layoutName", "graphic.lyt"}, {"styleId", 1}, {"active", true}}}},
              {"sections", Json::array()},
              {"rows", {{{"objectId", "unique:1"}, {"reference", 7}, {"objectType", 1}, {"columns", columns}}}},
              {"structuralObjects", Json::array()},
              {"attachedDocuments", Json::array()},
              {"diagnostics", Json::array()},
              {"api5Readback",
               {{"available", true},
                {"pageCount", 1},
                {"rows", {{{"reference", 7}, {"exists", true}, {"columns", api5_columns}}}}}}};
}

const Json ONE_SHEET = {{"page_count", 1}, {"sheets", {{{"sheet_number", 1}, {"cells", Json::array()}}}}};

constexpr const char* MISMATCH = "Независимое чтение строк SPW через API5 не совпало с API7: ";

// The two interfaces may give different texts for one column. The check accepts a difference only
// where it can be explained: a line end written another way, a format moved to the note, or a line
// break put into a single literal.
TEST(SpecificationReadbackCheck, AcceptsOnlyTheDisplayFormsKompasUses) {
  struct Case {
    std::string label;
    Json columns;
    Json api5;
    std::string failure;  // "" when the check passes
  };
  // The format cell shows @100~) while its item holds А3, and the note shows the same mark
  // followed by that value, @100~)А3. Only the two together account for an API5 format of А3, so
  // an API5 note that says А4 instead makes the format column fail.
  const Json footnote_format = literal_column("А3", "@100~)");
  const Json footnote_note = literal_column("", "@100~)А3");
  // Traces for the line breaks: in Корпус\nприводной the break stands for the blank of Корпус
  // приводной, and in Вал-\nшестерня it stands for nothing, so both match. With приводно the last
  // letter is gone and the texts no longer agree. A literal that already contains a break, or a
  // column of two items, is not excused this way. The note-first case shows that the order of the
  // two columns has no effect.
  const std::vector<Case> cases = {
      {"equal texts, stored line end against a line feed",
       {{"name", literal_column("А\nБ", "А\nБ")}},
       {{"name", "А@/Б"}},
       ""},
      {"format footnote",
       {{"format", footnote_format}, {"note", footnote_note}},
       {{"format", "А3"}, {"note", "@100~)А3"}},
       ""},
      {"format footnote with the note read first",
       {{"note", footnote_note}, {"format", footnote_format}},
       {{"note", "@100~)А3"}, {"format", "А3"}},
       ""},
      {"footnote of the second quantity block",
       {{"format:2:0", with(footnote_format, {{"columnTypeNumber", 2}})},
        {"note:2:0", with(footnote_note, {{"columnTypeNumber", 2}})}},
       {{"format:2:0", "А3"}, {"note:2:0", "@100~)А3"}},
       ""},
      {"footnote whose note API5 disagrees",
       {{"format", footnote_format}, {"note", footnote_note}},
       {{"format", "А3"}, {"note", "@100~)А4"}},
       "Reference 7, колонка format"},
      {"footnote with a blank API5 format",
       {{"format", literal_column(" ", "@100~)")}, {"note", literal_column("", "@100~) ")}},
       {{"format", " "}, {"note", "@100~) "}},
       "Reference 7, колонка format"},
      {"line break over a blank",
       {{"name", literal_column("Корпус приводной", "Корпус\nприводной")}},
       {{"name", "Корпус приводной"}},
       ""},
      {"line break over nothing",
       {{"name", literal_column("Вал-шестерня", "Вал-\nшестерня")}},
       {{"name", "Вал-шестерня"}},
       ""},
      {"a line break that hides a character",
       {{"name", literal_column("Корпус приводной", "Корпус\nприводно")}},
       {{"name", "Корпус приводной"}},
       "Reference 7, колонка name"},
      {"a literal that itself holds a line break",
       {{"name", literal_column("Корпус\nприводной", "Корпус\nприводной")}},
       {{"name", "Корпус приводной"}},
       "Reference 7, колонка name"},
      {"two items are no single literal",
       {{"name", with(literal_column("Корпус приводной", "Корпус\nприводной"),
                      {{"items",
                        {{{"value", "Корпус приводной"}, {"valueType", 3}, {"visible", true}},
                         {{"value", ""}, {"valueType", 3}, {"visible", true}}}}})}},
       {{"name", "Корпус приводной"}},
       "Reference 7, колонка name"},
      {"a column API5 does not know",
       {{"name", literal_column("А", "А")}},
       Json::object(),
       "Reference 7, колонка name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got =
        failure([&] { analysis::specification_semantic_snapshot(reading(c.columns, c.api5), ONE_SHEET); });
    if (c.failure.empty()) {
      EXPECT_EQ(got, "<no failure>");
    } else {
      // Finding the text at position 0 is a prefix test. The message goes on after the column name
      // with both texts, which the next test compares in full.
      EXPECT_EQ(got.rfind(std::string(MISMATCH) + c.failure, 0), 0u) << got;
    }
  }
}

TEST(SpecificationReadbackCheck, RecordsWhatApi5StoredAndNamesTheFirstEightFailures) {
  // The stored text comes from the API5 side: the display text keeps the mark @100~), while А3 is
  // recorded beside it, so the snapshot holds both what the cell shows and what it contains.
  const Json snapshot = analysis::specification_semantic_snapshot(
      reading({{"format", literal_column("А3", "@100~)")}, {"note", literal_column("", "@100~)А3")}},
              {{"format", "А3"}, {"note", "@100~)А3"}}),
      ONE_SHEET);
  EXPECT_EQ(snapshot["rows"][0]["columns"]["format"]["display_text"], "@100~)");
  EXPECT_EQ(snapshot["rows"][0]["columns"]["format"]["stored_text"], "А3");

  // The message names where each text came from: Б is what API5 stored, А is what API7 displays,
  // and the literal item is added so that the three can be compared at once.
  EXPECT_EQ(failure([&] {
              analysis::specification_semantic_snapshot(reading({{"name", literal_column("А", "А")}}, {{"name", "Б"}}),
                                                        ONE_SHEET);
            }),
            std::string(MISMATCH) +
                R"(Reference 7, колонка name: API5/API7 различаются; API5="Б" (stored), API7="А" (display), )"
                R"(literal ColumnItem="А" (тип колонки=1, блок=0))");

  struct Case {
    std::string label;
    std::function<void(Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing reference", [](Json& r) { r["api5Readback"]["rows"][0]["reference"] = 8; },
       std::string(MISMATCH) + "Reference 7 отсутствует в API5"},
      {"not existing in API5", [](Json& r) { r["api5Readback"]["rows"][0]["exists"] = false; },
       std::string(MISMATCH) + "Reference 7 отсутствует в API5"},
      {"row without reference", [](Json& r) { r["rows"][0].erase("reference"); },
       std::string(MISMATCH) + "строка API7 без Reference"},
      {"API5 without columns", [](Json& r) { r["api5Readback"]["rows"][0]["columns"] = Json::array(); },
       std::string(MISMATCH) + "Reference 7: API5 не вернул колонки"},
      {"nine rows missing, eight named",
       [](Json& r) {
         // The row is copied before the list is emptied, since it lives inside that list.
         // References 101 to 109 are then all absent from the API5 side, which knows only 7; the
         // expected message stops at 108, so the ninth is left out.
         Json row = r["rows"][0];
         r["rows"] = Json::array();
         for (int i = 1; i <= 9; ++i) r["rows"].push_back(with(row, {{"reference", 100 + i}}));
       },
       std::string(MISMATCH) +
           "Reference 101 отсутствует в API5; Reference 102 отсутствует в API5; Reference 103 отсутствует в API5; "
           "Reference 104 отсутствует в API5; Reference 105 отсутствует в API5; Reference 106 отсутствует в API5; "
           "Reference 107 отсутствует в API5; Reference 108 отсутствует в API5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json edited = reading({{"name", literal_column("А", "А")}}, {{"name", "А"}});
    c.edit(edited);
    EXPECT_EQ(failure([&] { analysis::specification_semantic_snapshot(edited, ONE_SHEET); }), c.message);
  }
}

TEST(SpecificationSnapshot, RefusesReadingsItCannotTrust) {
  const Json good = reading({{"name", literal_column("А", "А")}}, {{"name", "А"}});
  struct Case {
    std::string label;
    std::function<void(Json&, Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"inspection not a map", [](Json& r, Json&) { r = Json::array(); },
       "Чтение структуры SPW вернуло неподдерживаемый формат."},
      {"no description list", [](Json& r, Json&) { r.erase("descriptions"); },
       "В SPW не найдено описание спецификации."},
      {"empty description list", [](Json& r, Json&) { r["descriptions"] = Json::array(); },
       "В SPW не найдено описание спецификации."},
      {"no readable description",
       [](Json& r, Json&) {
         // The list is not empty but neither entry is a map, which gets a message of its own,
         // apart from the one for a missing or empty list.
         r["descriptions"] = {1, "x"};
       },
       "Описания SPW не удалось прочитать."},
      {"two active descriptions", [](Json& r, Json&) { r["descriptions"].push_back(r["descriptions"][0]); },
       "В SPW найдено несколько активных описаний спецификации."},
      {"diagnostics",
       [](Json& r, Json&) {
         r["diagnostics"] = {{{"message", "x"}}};
       },
       "Не все семантические объекты SPW удалось прочитать."},
      {"readback unavailable", [](Json& r, Json&) { r["api5Readback"]["available"] = false; },
       "Независимое чтение строк SPW через API5 недоступно."},
      {"readback absent", [](Json& r, Json&) { r.erase("api5Readback"); },
       "Независимое чтение строк SPW через API5 недоступно."},
      {"structural objects missing", [](Json& r, Json&) { r.erase("structuralObjects"); },
       "Чтение SPW не вернуло строки и структурные объекты."},
      {"readback rows not a list", [](Json& r, Json&) { r["api5Readback"]["rows"] = Json::object(); },
       "Контрольное чтение API5 не вернуло список строк SPW."},
      {"stamp not a map", [](Json&, Json& s) { s = Json::array(); },
       "Чтение штампа SPW вернуло неподдерживаемый формат."},
      {"stamp without sheets", [](Json&, Json& s) { s.erase("sheets"); },
       "В чтении штампа SPW отсутствует список листов."},
      {"page counts differ", [](Json&, Json& s) { s["page_count"] = 2; },
       "API5 и штамп SPW вернули разное число листов."},
      {"a stamp cell that could not be read",
       [](Json&, Json& s) {
         // The error member is what makes this cell fail. An unavailable cell without one, as in
         // the stamps of the next two tests, is accepted.
         s["sheets"][0]["cells"] = {
             {{"cell_id", 2}, {"available", false}, {"value", ""}, {"error", {{"message", "x"}}}}};
       },
       "Не удалось прочитать графу 2 штампа SPW на листе 1."},
      {"page count from the sheets",
       [](Json&, Json& s) {
         // With page_count removed the number of sheets stands in for it: two sheets against the
         // one page of the API5 side.
         s["sheets"].push_back(s["sheets"][0]);
         s.erase("page_count");
       },
       "API5 и штамп SPW вернули разное число листов."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json inspection = good;
    Json stamp = ONE_SHEET;
    c.edit(inspection, stamp);
    // The same pair goes through three ways in: a constant reading, a temporary the snapshot may
    // take apart, and the reading object whose constructor does the checking. They have to refuse
    // with one message, so a check added to one of them has to hold for the others.
    EXPECT_EQ(failure([&] { analysis::specification_semantic_snapshot(inspection, stamp); }), c.message);
    // An inspection given up to the snapshot is refused with the same message.
    EXPECT_EQ(failure([&] { analysis::specification_semantic_snapshot(Json(inspection), stamp); }), c.message);
    // And so is a reading proved for its signature alone.
    EXPECT_EQ(failure([&] { analysis::SpecificationSemanticReading(inspection, stamp); }), c.message);
  }
}

TEST(SpecificationSnapshot, AnInspectionGivenUpGivesTheSnapshotOfItsCopy) {
  // Reference 8 appears in no API5 row, and the snapshot is still built: the comparison with API5
  // covers the rows and not the structural objects.
  Json structural = {{"objectId", "unique:2"}, {"reference", 8}, {"objectType", 2},
                     {"sectionNumber", 5},     {"draw", true},   {"columns", {{"name", literal_column("Б", "Б")}}}};
  // The note comes before the format, whose check needs the note's texts. A builder that moved
  // each column out of the inspection as soon as it was read would have lost the note by then, so
  // this order catches it.
  Json two_rows = reading({{"note", literal_column("", "@100~)А3")},
                           {"format", literal_column("А3", "@100~)")},
                           {"name", literal_column("Корпус приводной", "Корпус\nприводной")}},
                          {{"note", "@100~)А3"}, {"format", "А3"}, {"name", "Корпус приводной"}});
  two_rows["structuralObjects"] = Json::array({structural});
  // The second row copies the first under reference 9, and the next line adds its partner on the
  // API5 side; without it the row would be refused as absent there.
  two_rows["rows"].push_back(with(two_rows["rows"][0], {{"reference", 9}, {"linkState", {{"linked", true}}}}));
  two_rows["api5Readback"]["rows"].push_back(with(two_rows["api5Readback"]["rows"][0], {{"reference", 9}}));
  two_rows["sections"] = {{{"number", 15}, {"name", "Детали"}, {"subsections", {{{"number", 1}, {"name", "x"}}}}}};
  const Json stamp = {{"page_count", 1},
                      {"sheets",
                       {{{"sheet_number", 1},
                         {"cells",
                          {{{"cell_id", 1}, {"available", true}, {"value", "Редуктор"}},
                           {{"cell_id", 2}, {"available", false}, {"value", ""}}}}}}}};
  const struct {
    std::string label;
    Json inspection;
  } cases[] = {{"one row", reading({{"name", literal_column("А", "А")}}, {{"name", "А"}})},
               {"rows, a footnote read note first, a structural object, sections", two_rows}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json before = c.inspection;
    const Json copied = analysis::specification_semantic_snapshot(c.inspection, stamp);
    EXPECT_EQ(c.inspection, before);
    const Json taken = analysis::specification_semantic_snapshot(Json(c.inspection), stamp);
    // Texts are compared because they also tell 1 from 1.0, which JSON equality treats as the same
    // number.
    EXPECT_EQ(taken.dump(), copied.dump());
    EXPECT_EQ(analysis::specification_semantic_signature(taken), analysis::specification_semantic_signature(copied));
    EXPECT_EQ(analysis::specification_translation_items(taken, "d").dump(),
              analysis::specification_translation_items(copied, "d").dump());
  }
  const Json snapshot = analysis::specification_semantic_snapshot(Json(two_rows), stamp);
  const Json& columns = snapshot["rows"][1]["columns"];
  EXPECT_EQ(columns["format"]["stored_text"], "А3");
  EXPECT_EQ(columns["note"]["stored_text"], "@100~)А3");
  EXPECT_EQ(columns["name"]["stored_text"], "Корпус приводной");
  EXPECT_EQ(snapshot["rows"][1]["linked"], true);
  EXPECT_EQ(snapshot["structural_objects"][0]["section_number"], 5);
  EXPECT_EQ(analysis::specification_translation_items(snapshot, "d").size(), 8u);  // six columns, the object, the cell
}

// Whether a snapshot shows a link, as the writer's independence check judges it.
bool snapshot_linked(const Json& snapshot) {
  // Reads transmit as a boolean, and value() throws if the entry is no map or the member has
  // another type. It works here because the snapshot builder hands on attachments in a fixed form,
  // also for the inspections below that hold a number among them.
  auto transmits = [](const Json& list) {
    for (const auto& attachment : list)
      if (attachment.value("transmit", false)) return true;
    return false;
  };
  bool linked = transmits(snapshot["document_attachments"]);
  // An object counts when its own flag is true or when one of its attachments transmits. Comparing
  // with a JSON true means a null flag neither counts nor throws.
  for (const char* collection : {"rows", "structural_objects"})
    for (const auto& object : snapshot[collection])
      linked = linked || object["linked"] == Json(true) || transmits(object["attached_documents"]);
  return linked;
}

// A reading proved for its signature writes the stable form from the inspection in place: every shape the
// snapshot takes in must give the signature and the links of the snapshot built, and the snapshot itself.
TEST(SpecificationSnapshot, AProvedReadingSignsAndJudgesLinksAsItsSnapshotBuilt) {
  const Json plain = reading({{"name", literal_column("А", "А")}}, {{"name", "А"}});
  Json two_rows = reading({{"note", literal_column("", "@100~)А3")},
                           {"format", literal_column("А3", "@100~)")},
                           {"name", literal_column("Корпус приводной", "Корпус\nприводной")}},
                          {{"note", "@100~)А3"}, {"format", "А3"}, {"name", "Корпус приводной"}});
  two_rows["rows"].push_back(with(two_rows["rows"][0], {{"reference", 9}, {"objectId", "unique:9"}}));
  two_rows["api5Readback"]["rows"].push_back(with(two_rows["api5Readback"]["rows"][0], {{"reference", 9}}));
  two_rows["sections"] = {{{"number", 15}, {"name", "Детали"}, {"subsections", {{{"number", 1}, {"name", "x"}}}}}};
  const Json structural = {{"objectId", "unique:2"}, {"reference", 8},
                           {"objectType", 2},        {"sectionNumber", 5},
                           {"draw", true},           {"columns", {{"name", literal_column("Б", "Б")}}}};
  // Members of every kind and none: reals, escapes, a column that is no map, items with holes, odd names.
  Json odd = reading({{"name", literal_column("Вал \"Ø\"\t\\", "Вал \"Ø\"\t\\")},
                      {"zone", 2.5},
                      {"column_\"x\"", Json::object()},
                      {"mass",
                       {{"value", 1e-05},
                        {"items", {7, {{"value", 1e+16}}, {{"index", "x"}, {"visible", nullptr}, {"key", 3}}}},
                        {"valueType", nullptr},
                        {"columnNumber", 4}}},
                      {"Ä", {{"displayText", 5}, {"storedText", "s"}, {"items", "no list"}}}},
                     {{"name", "Вал \"Ø\"\t\\"}, {"Ä", "s"}});
  // Awkward values: a negative zero, a whole number kept as a real, a section number given as text
  // and a map that stands for a COM object. Written straight from the inspection they must come
  // out exactly as they do from a built snapshot.
  odd["rows"][0].update({{"attributeNumber", -0.0},
                         {"draw", false},
                         {"summaryQuantity", 3.0},
                         {"sectionNumber", "20"},
                         {"nestedBlock", 4},
                         {"performance", {{"available", true}, {"type", "COMObject"}}}});
  odd["rows"].push_back("not a row");
  odd["structuralObjects"] = Json::array({structural, with(structural, {{"objectType", 3}}), 5});
  // Both slashes, a parent step and mixed case put the layout name through path normalising while
  // the signature is being written. The extra description has no active member, so the first one
  // stays selected.
  odd["descriptions"][0]["layoutName"] = "C:/Lib/../LIB/Graphic.LYT";
  odd["descriptions"].push_back({{"layoutName", "x"}, {"styleId", 3}});
  struct Case {
    std::string label;
    Json inspection;
  };
  // The link cases include near misses: transmit set to 1 is a number and not true, and a linked
  // object of type 4 is one the snapshot leaves out. The expected answer comes from the built
  // snapshot, so the table holds none. The last check of this test uses entry 3, the linked row,
  // so new entries belong after it.
  std::vector<Case> cases = {
      {"one row", plain},
      {"rows, a footnote read note first, sections", two_rows},
      {"odd members and shapes", odd},
      {"a linked row", with(plain, {{"rows", {with(plain["rows"][0], {{"linkState", {{"linked", true}}}})}}})},
      {"a linked model face",
       with(plain, {{"rows", {with(plain["rows"][0], {{"baseObject", {{"linkState", {{"linked", true}}}}}})}}})},
      {"a row attachment that transmits",
       with(plain,
            {{"rows", {with(plain["rows"][0], {{"attachedDocuments", {{{"name", "a"}, {"transmit", true}}}}})}}})},
      {"a row attachment that does not",
       with(plain, {{"rows", {with(plain["rows"][0], {{"attachedDocuments", {{{"name", "a"}, {"transmit", 1}}}}})}}})},
      {"a document attachment that transmits",
       with(plain, {{"attachedDocuments", {{{"name", "a"}, {"transmit", true}}, 3}}})},
      {"a linked structural object",
       with(plain, {{"structuralObjects", {with(structural, {{"linkState", {{"linked", true}}}})}}})},
      {"a linked object KOMPAS lays out itself",
       with(plain,
            {{"structuralObjects", {with(structural, {{"objectType", 4}, {"linkState", {{"linked", true}}}})}}})},
  };
  const Json stamp = {{"page_count", 1},
                      {"sheets",
                       {{{"sheet_number", 1},
                         {"cells",
                          {{{"cell_id", 1}, {"available", true}, {"value", "Редуктор"}},
                           {{"cell_id", 2}, {"available", false}, {"value", ""}}}}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json built = analysis::specification_semantic_snapshot(c.inspection, stamp);
    analysis::SpecificationSemanticReading proved(c.inspection, stamp);
    EXPECT_EQ(proved.signature(), analysis::specification_semantic_signature(built));
    EXPECT_EQ(proved.linked(), snapshot_linked(built));
    for (const char* collection : {"rows", "structural_objects"}) {
      const Json& objects = built[collection];
      // Walks the built snapshot and asks the reading for the same place, so indexes have to count
      // the objects that were kept and not the raw entries.
      for (std::size_t index = 0; index < objects.size(); ++index)
        for (const auto& [name, column] : objects[index]["columns"].items())
          EXPECT_EQ(proved.column(collection, index, name).dump(), column.dump()) << collection << index << name;
      // An index past the end, an unknown column and a collection without columns give null
      // instead of an exception. The second query also covers an empty collection, where index 0
      // is already past the end.
      EXPECT_TRUE(proved.column(collection, objects.size(), "name").is_null());
      EXPECT_TRUE(proved.column(collection, 0, "no such column").is_null());
    }
    EXPECT_TRUE(proved.column("sections", 0, "name").is_null());
    // Called on an rvalue, so the reading may give up its content. It has to be the last use of
    // proved; the other questions about it are asked above.
    EXPECT_EQ(std::move(proved).snapshot().dump(), built.dump());
  }
  // The table covers both judgements.
  EXPECT_FALSE(analysis::SpecificationSemanticReading(plain, stamp).linked());
  EXPECT_TRUE(analysis::SpecificationSemanticReading(cases[3].inspection, stamp).linked());
}

TEST(SpecificationSnapshot, SelectsTheActiveDescriptionElseTheFirst) {
  Json inspection = reading({{"name", literal_column("А", "А")}}, {{"name", "А"}});
  // With no active entry the first one is used, index 0 and style 3. Once the second is marked
  // active the result moves to index 1 and style 4.
  inspection["descriptions"] = {{{"layoutName", "a.lyt"}, {"styleId", 3}, {"active", false}},
                                {{"layoutName", "b.lyt"}, {"styleId", 4}, {"active", false}}};
  Json snapshot = analysis::specification_semantic_snapshot(inspection, ONE_SHEET);
  EXPECT_EQ(snapshot["description_index"], 0);
  EXPECT_EQ(snapshot["layout_name"], "a.lyt");
  EXPECT_EQ(snapshot["style_id"], 3);
  inspection["descriptions"][1]["active"] = true;
  snapshot = analysis::specification_semantic_snapshot(inspection, ONE_SHEET);
  EXPECT_EQ(snapshot["description_index"], 1);
  EXPECT_EQ(snapshot["layout_name"], "b.lyt");
  EXPECT_EQ(snapshot["style_id"], 4);
}

// Links, attachments, object identifiers and summed quantities may come out differently when the
// same file is read in another folder, so the signature leaves them out. Here they change together
// and the signature holds; one letter in a display text changes it.
TEST(SpecificationSignature, IgnoresWhatTheCopysFolderDecides) {
  Json inspection = reading({{"name", literal_column("А", "А")}}, {{"name", "А"}});
  inspection["rows"][0]["linkState"] = {{"linked", true}};
  inspection["rows"][0]["attachedDocuments"] = {{{"name", "C:\\a\\x.cdw"}, {"transmit", true}}};
  inspection["rows"][0]["summaryQuantity"] = 2.0;
  inspection["attachedDocuments"] = {{{"name", "C:\\a\\x.a3d"}}};
  const Json snapshot = analysis::specification_semantic_snapshot(inspection, ONE_SHEET);
  const std::string signature = analysis::specification_semantic_signature(snapshot);

  Json elsewhere = snapshot;
  elsewhere["rows"][0]["object_id"] = "unique:99";
  elsewhere["rows"][0]["linked"] = false;
  elsewhere["rows"][0]["attached_documents"] = Json::array();
  elsewhere["rows"][0]["summary_quantity"] = nullptr;
  elsewhere["document_attachments"] = Json::array();
  EXPECT_EQ(analysis::specification_semantic_signature(elsewhere), signature);

  Json changed = snapshot;
  changed["rows"][0]["columns"]["name"]["display_text"] = "Б";
  EXPECT_NE(analysis::specification_semantic_signature(changed), signature);

  // The stable form leaves its input alone.
  const Json stable = analysis::stable_specification_semantic_snapshot(snapshot);
  // The stable form is a new value without the members left out. The snapshot still has them, so
  // the link judgement can be made afterwards.
  EXPECT_FALSE(stable.contains("document_attachments"));
  EXPECT_FALSE(stable["rows"][0].contains("object_id"));
  EXPECT_TRUE(snapshot.contains("document_attachments"));
  EXPECT_EQ(snapshot["rows"][0]["linked"], true);
}

TEST(SpecificationSignature, ReadsTheLayoutLibraryAsAWindowsPath) {
  // Traces: in the long C: example slashes turn into backslashes, the doubled one and the dot fall
  // away, and the parent step removes Sys. A parent step at a drive or share root has nothing to
  // remove and disappears, while at the start of a relative path it stays. D:lib has no backslash
  // after the colon and stays relative to the drive. Lower case covers Cyrillic letters too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"graphic.lyt", "graphic.lyt"},
      {"GRAPHIC.LYT", "graphic.lyt"},
      {"C:/Program Files//ASCON/./Sys/../Graphic.lyt", "c:\\program files\\ascon\\graphic.lyt"},
      {"C:\\..\\x.lyt", "c:\\x.lyt"},
      {"\\\\Server\\Share\\x\\..\\Y.lyt", "\\\\server\\share\\y.lyt"},
      {"//Server/Share/../Y.lyt", "\\\\server\\share\\y.lyt"},
      {"../lib/./x.lyt", "..\\lib\\x.lyt"},
      {"D:lib\\..\\x.lyt", "d:x.lyt"},
      {"Библиотеки/Стиль.LYT", "библиотеки\\стиль.lyt"},
  };
  for (const auto& [name, form] : cases) {
    SCOPED_TRACE(name);
    const Json stable = analysis::stable_specification_semantic_snapshot(Json{{"layout_name", name}});
    EXPECT_EQ(stable["layout_name"], form);
    EXPECT_EQ(analysis::specification_semantic_signature(Json{{"layout_name", name}}),
              analysis::specification_semantic_signature(Json{{"layout_name", form}}));
  }
}

// The signature is written from the snapshot in place: it must give the digits
// of the stable form built, whatever shape the snapshot has (a report's
// snapshot comes from outside).
TEST(SpecificationSignature, IsTheHashOfTheStableFormBuilt) {
  Json real = analysis::specification_semantic_snapshot(
      reading({{"name", literal_column("Вал \"А\"", "Вал \"А\"")}, {"format", literal_column("A4", "A4")}},
              {{"name", "Вал \"А\""}, {"format", "A4"}}),
      ONE_SHEET);
  real["structural_objects"] = real["rows"];
  // The cases aim at places where writing JSON directly can part from building and dumping it:
  // keys sorted by code point and not by insertion, escapes for quotes and control characters,
  // reals such as 1e-7 and -0.0, and the integer limits 18446744073709551615 and
  // -9223372036854775808, which would lose digits if passed through a double. Collections that are
  // no lists and a layout name that is no text must still give the digits of the stable form.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"a snapshot as read", real},
      {"no object", Json::array({1, "a"})},
      {"a text", Json("layout")},
      {"empty", Json::object()},
      {"collections that are no lists", Json{{"rows", 3}, {"structural_objects", {{"object_id", 1}}}}},
      {"lists with other values",
       Json{{"rows", {1, nullptr, Json::array(), {{"object_id", "x"}, {"b", 2.5}, {"a", -0.0}}}},
            {"structural_objects", Json::array()}}},
      {"keys to escape and to order by code point",
       Json{{"Я", 1},
            {"z\"\\\n", true},
            {"A", {{"linked", true}}},
            {"rows", {{{"Ж", 1}, {"summary_quantity", 2}, {"ж", {{"object_id", 3}}}, {"B", 1e-7}}}}}},
      {"a layout name that is no text", Json{{"layout_name", 7}, {"document_attachments", "x"}}},
      {"a layout name to resolve", Json{{"layout_name", "C:/A/../B.LYT"}, {"style_id", 2}}},
      {"values of every kind, nested",
       Json{
           {"sections", {{{"n", std::uint64_t{18446744073709551615u}}, {"m", std::int64_t{-9223372036854775807 - 1}}}}},
           {"stamp",
            {{"\x01\x1f\x7f\b\f\r\t", "ц\u0000\"\\/"}, {"l", {1.5, false, nullptr, Json::array(), Json::object()}}}},
           {"rows", {{{"columns", {{"я", {{"items", {{{"value", 0.1}, {"key", "\x02"}}}}}}, {"a", {{"value", 3}}}}}}}},
           {"layout_name", "\\\\srv\\Share\\x\"y.lyt"}}},
  };
  for (const auto& [name, snapshot] : cases) {
    SCOPED_TRACE(name);
    // The right side builds the stable form and hashes it; it is the reference, so a change to the
    // stable form alone makes this fail until the direct writer follows.
    EXPECT_EQ(analysis::specification_semantic_signature(snapshot),
              corvane::canonical_hash(analysis::stable_specification_semantic_snapshot(snapshot)));
  }
}

// The columns of a snapshot's objects are written without sorting when they have the snapshot
// builder's shape: a column or item of any other shape must still give the stable form's digits.
TEST(SpecificationSignature, WritesColumnsOfEveryShapeAsTheStableFormBuilt) {
  const Json real = analysis::specification_semantic_snapshot(
      reading({{"name", literal_column("Вал", "Вал")}, {"format", literal_column("A4", "A4")}},
              {{"name", "Вал"}, {"format", "A4"}}),
      ONE_SHEET);
  // The edits below reach columns with operator[], which adds a missing key without a word.
  // Stopping here when the name column is no map keeps them from working on an empty value.
  ASSERT_TRUE(real.at("rows").at(0).at("columns").at("name").is_object());
  const auto with_columns = [&real](const std::function<void(Json&)>& change) {
    Json snapshot = real;
    change(snapshot["rows"][0]["columns"]);
    return snapshot;
  };
  const auto with_name = [&with_columns](const std::function<void(Json&)>& change) {
    return with_columns([&change](Json& columns) { change(columns["name"]); });
  };
  const std::vector<std::pair<const char*, Json>> cases = {
      {"columns as built", real},
      {"a column whose keys come in another order", with_name([](Json& column) {
         // Re-inserting from the end reverses the key order, as the JSON type used here keeps
         // insertion order. A writer that trusts the builder's order without comparing the keys
         // would put them out unsorted.
         Json moved = Json::object();
         for (auto it = column.rbegin(); it != column.rend(); ++it) moved[it.key()] = it.value();
         column = std::move(moved);
       })},
      {"a column with a member more", with_name([](Json& column) {
         column["a\"b"] = {1, "ж"};
       })},
      {"a column with a member less", with_name([](Json& column) { column.erase("stored_text"); })},
      {"a column that is no map", with_name([](Json& column) { column = "Вал"; })},
      {"items that are no list", with_name([](Json& column) {
         // These braces make a map with the key 0 and not a list: nlohmann reads a list of pairs
         // that start with a text as an object.
         column["items"] = {{"0", "x"}};
       })},
      {"items of other shapes", with_name([](Json& column) {
         // In turn: the builder's keys in another order, an item without key, a plain number, and
         // an item whose value is itself a map that needs sorting, with a null type and a control
         // character to escape. One odd item must not spoil the writing of its neighbours.
         column["items"] = {{{"value", 1}, {"index", 0}, {"key", 0}, {"visible", true}, {"value_type", 3}},
                            {{"index", 1}, {"value", "a"}, {"value_type", 3}, {"visible", true}},
                            7,
                            {{"index", 2},
                             {"value", {{"z", 1}, {"a", 2}}},
                             {"value_type", nullptr},
                             {"visible", false},
                             {"key", "\x01"}}};
       })},
      {"values of every kind in a built column", with_name([](Json& column) {
         // The column keeps the builder's keys, so only its values are unusual. The writing
         // without sorting still has to put a before b inside the value and escape the text.
         column["value"] = {{"b", 1.5}, {"a", Json::array()}};
         column["display_text"] = "\"\\\n\u0001ё";
         column["column_number"] = std::uint64_t{18446744073709551615u};
       })},
      {"column names to escape and to order by code point", with_columns([](Json& columns) {
         // The new names are added last, but A sorts before format and name, and the Cyrillic one
         // after them, with a tab to escape.
         columns["Я\t"] = columns["name"];
         columns["A"] = columns["format"];
       })},
  };
  for (const auto& [name, snapshot] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(analysis::specification_semantic_signature(snapshot),
              corvane::canonical_hash(analysis::stable_specification_semantic_snapshot(snapshot)));
  }
}

TEST(SpecificationConfiguration, ReadsTheEnvironment) {
  struct Case {
    const char* value;
    std::string result;  // the style number, or the failure
  };
  // Unset, empty and blank values give the default 2. Surrounding blanks are cut, so 5 is read
  // from its padded form. The twenty-digit number does not fit a 64-bit integer and gets the
  // message for a text that is no whole number, while 0 and -3 are numbers and fail on their sign.
  const std::vector<Case> cases = {
      {nullptr, "2"},
      {"", "2"},
      {"  ", "2"},
      {" 5 ", "5"},
      {"x", "VERLINDE_SPEC_STYLE_ID должен быть целым числом."},
      {"2.5", "VERLINDE_SPEC_STYLE_ID должен быть целым числом."},
      {"99999999999999999999", "VERLINDE_SPEC_STYLE_ID должен быть целым числом."},
      {"0", "VERLINDE_SPEC_STYLE_ID должен быть положительным."},
      {"-3", "VERLINDE_SPEC_STYLE_ID должен быть положительным."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env("VERLINDE_SPEC_STYLE_ID", c.value);
    std::string got;
    try {
      // The number and the message share one string so that a table row needs one expected value.
      // Only ArgumentError is caught; another exception type ends the test as a failure.
      got = std::to_string(analysis::configured_specification_style_id());
    } catch (const corvane::ArgumentError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.result);
  }
  {
    ScopedEnv env("VERLINDE_SPEC_LAYOUT_LIBRARY", nullptr);
    EXPECT_EQ(analysis::configured_specification_layout(), "");
  }
  ScopedEnv env("VERLINDE_SPEC_LAYOUT_LIBRARY", "  english.lyt ");
  EXPECT_EQ(analysis::configured_specification_layout(), "english.lyt");
}

// ---- The layout clone on the simulated KOMPAS ----

// One description with one row and no section header: the smallest specification whose whole call
// sequence (every column of the row is read through both faces, twice) a fault can walk in turn.
constexpr const char* SMALL_SPECIFICATION =
    R"({"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[)"
    R"({"Section":20,"UniqueNumber":101,"columns":[{"ColumnType":5,"items":[{"Value":"Корпус"}]}]}],)"
    R"("tuning":{"ShowSectionName":false}}]},)"
    R"("format":"verlinde-kompas-sim","kind":"specification","next_id":200,"version":1})";

// Runs the preparation through the gateway class against a simulated KOMPAS in this process. The
// members depend on their order: the root folder name is made first, then the source path and the
// gateway settings are built from it. The instance pointer is set by start() and belongs to that
// run of the server, so it has to be set again after a reset.
class SpecificationPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "src");
    fs::copy_file(fs::path(VERLINDE_SOURCE_DIR) / "tests/fixtures/kompas_sim/sections_rows.spw", source);
    start();
  }
  void TearDown() override {
    // Closing comes before deleting, since the gateway keeps its artifacts under the root and
    // documents may still be open. The error_code form of remove_all reports a failure without
    // throwing, so clean-up cannot hide the test's own result.
    stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void start() {
    // The order counts: the reset drops an earlier instance, and the new one has to be running
    // before the gateway opens, because the settings forbid the gateway to launch one itself.
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    gw.open();
  }
  void stop() {
    try {
      gw.close();
    } catch (const std::exception&) {
      // A failed test may leave the gateway unable to close; the new instance replaces it.
    }
    kompas_sim::Server::instance().reset();
  }

  analysis::SpecificationSemanticPreparation prepare(const fs::path& working, bool apply_layout = true,
                                                     const std::optional<analysis::StyleTargetMap>& table = {}) {
    return analysis::prepare_specification_semantic_snapshot(gw, source, working, apply_layout, "", std::nullopt,
                                                             table);
  }

  fs::path root = [] {
    std::random_device rd;
    return fs::temp_directory_path() / ("verlinde-sp-" + std::to_string(rd()) + std::to_string(rd()));
  }();
  fs::path source = root / "src" / "sections_rows.spw";
  kompas_sim::Instance* k = nullptr;
  gateway::KompasGateway gw{
      gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", root.string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

TEST_F(SpecificationPipeline, FixtureIsCanonicalAndHoldsEveryAutomaticObjectType) {
  const std::string text = bytes(source);
  // The plain json type sorts keys and dumps without spaces, so equality means that the fixture is
  // stored in that one form. A hand edit that leaves spacing or another key order fails here.
  EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
  const Json opened = gw.call("document_open", Json{{"path", source.string()}, {"mode", "read"}});
  const Json inspection = gw.call("inspect_specification", Json{{"documentScope", "owned"}});
  gw.call("document_close", Json{{"document_id", opened["document_id"]}, {"keepConnected", true}});
  std::set<std::int64_t> types;
  for (const auto& object : inspection["structuralObjects"]) types.insert(object["objectType"].get<std::int64_t>());
  // The raw inspection holds every structural type from 2 to 6, which gives the next test
  // something to leave out: the snapshot of this same file keeps the one object of type 2.
  EXPECT_EQ(types, (std::set<std::int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(inspection["descriptions"].size(), 2u);
}

TEST_F(SpecificationPipeline, ReadsTheCloneAndTriesTheEnglishStyleWithoutSavingIt) {
  ScopedEnv style("VERLINDE_SPEC_STYLE_ID", nullptr);
  ScopedEnv library("VERLINDE_SPEC_LAYOUT_LIBRARY", nullptr);
  const std::string original = bytes(source);
  const fs::path working = root / "attempt" / "deep" / "sections_rows_0123456789ab.working.spw";
  k->calls().reset();
  const auto prep = prepare(working);
  // Calls were reset just before, so this counts the run alone. One write for a file with two
  // descriptions shows that the style was set on one of them and not on both.
  EXPECT_EQ(k->calls().count("ISpecificationDescription.StyleID", Access::put), 1);
  EXPECT_TRUE(prep.layout_replaced);
  EXPECT_TRUE(prep.source_unchanged());
  EXPECT_EQ(prep.working_spw_path, fs::weakly_canonical(working).string());
  EXPECT_EQ(prep.source_layout_name, "graphic.lyt");
  EXPECT_EQ(prep.source_style_id, 1);
  EXPECT_EQ(prep.target_layout_name, "graphic.lyt");
  EXPECT_EQ(prep.target_style_id, 2);
  EXPECT_TRUE(k->documents().empty());
  EXPECT_EQ(bytes(source), original);
  EXPECT_EQ(bytes(working), original);  // the clone was closed discarding the switch

  const Json& snapshot = prep.source_snapshot;
  EXPECT_EQ(snapshot["style_id"], 1);  // read before the switch
  EXPECT_EQ(prep.source_snapshot_sha256, analysis::specification_semantic_signature(snapshot));
  ASSERT_EQ(snapshot["rows"].size(), 4u);
  const Json& footnote = snapshot["rows"][2]["columns"];
  EXPECT_EQ(footnote["format"]["display_text"], "@100~)");
  EXPECT_EQ(footnote["format"]["stored_text"], "А3");
  EXPECT_EQ(footnote["note"]["display_text"], "@100~)А3");
  EXPECT_EQ(snapshot["rows"][1]["columns"]["name"]["display_text"], "Корпус\nприводной");
  EXPECT_EQ(snapshot["rows"][1]["columns"]["name"]["stored_text"], "Корпус приводной");
  EXPECT_EQ(snapshot["rows"][3]["columns"]["name"]["display_text"], "Вал-\nшестерня");
  EXPECT_EQ(snapshot["rows"][3]["columns"]["name"]["stored_text"], "Вал-шестерня");
  // Section headers, the block, the reserve and the empty object are KOMPAS's own; the comment stays.
  ASSERT_EQ(snapshot["structural_objects"].size(), 1u);
  EXPECT_EQ(snapshot["structural_objects"][0]["object_type"], 2);
  EXPECT_EQ(snapshot["rows"][0]["attached_documents"],
            Json::parse(R"([{"name":"АБВГ.123456.001СБ.cdw","transmit":true,"fill_text":false,)"
                        R"("embodiment_marking":""}])"));
  EXPECT_EQ(snapshot["document_attachments"][0]["name"], "Вал приводной.a3d");
  EXPECT_EQ(snapshot["stamp"]["page_count"], 1);
  EXPECT_EQ(snapshot["stamp"]["sheets"][0]["cells"].size(), analysis::SPECIFICATION_STAMP_CELL_IDS.size());

  const Json metadata = prep.report_metadata();
  EXPECT_FALSE(metadata.contains("working_spw_path"));
  EXPECT_TRUE(metadata["style_mappings"].is_null());
  EXPECT_EQ(metadata["source_snapshot_sha256"], prep.source_snapshot_sha256);
  // What the analysis report keeps gives the same signature when read back.
  const Json reread = Json::parse(metadata.dump());
  // The dump and parse stand for a report written and read again. The signature must survive this,
  // so it may not depend on anything that JSON text loses, and reals in particular have to come
  // back to the same digits.
  EXPECT_EQ(analysis::specification_semantic_signature(reread["source_snapshot"]), prep.source_snapshot_sha256);
  EXPECT_EQ(reread["source_snapshot"], snapshot);
}

// The caller's digest of the source stands for the state before the clone: the
// source must still give it afterwards, else the reading is refused.
TEST_F(SpecificationPipeline, TheCallersDigestIsTheSourceBeforeTheClone) {
  const std::string digest = corvane::file_sha256(source);
  const auto prepare_with = [&](const fs::path& working, const std::string& given) {
    return analysis::prepare_specification_semantic_snapshot(gw, source, working, true, "", std::nullopt, std::nullopt,
                                                             given);
  };
  const auto prep = prepare_with(root / "a" / "own.working.spw", digest);
  EXPECT_EQ(prep.source_sha256_before, digest);
  EXPECT_EQ(prep.source_sha256_after, digest);
  // Sixty-four f characters have the form of a digest but are not the source's. The file did not
  // change, yet the digest taken after the reading differs from the given one, so the call fails;
  // the clone is closed all the same.
  EXPECT_EQ(failure([&] { prepare_with(root / "b" / "other.working.spw", std::string(64, 'f')); }),
            "Исходный SPW изменился при семантическом анализе.");
  EXPECT_TRUE(k->documents().empty());
}

TEST_F(SpecificationPipeline, ByteIdenticalCopiesInTwoFoldersSignAlike) {
  const fs::path other = root / "elsewhere" / "Копия.spw";
  fs::create_directories(other.parent_path());
  fs::copy_file(source, other);
  const auto first = prepare(root / "w1" / "a.working.spw");
  // Folder, file name and working name all differ, and only the bytes agree. The signature
  // therefore cannot contain a path of the source or of its copy.
  const auto second = analysis::prepare_specification_semantic_snapshot(gw, other, root / "w2" / "b.working.spw");
  EXPECT_EQ(first.source_snapshot_sha256, second.source_snapshot_sha256);
  EXPECT_NE(first.source_sha256_before, "");
  EXPECT_EQ(first.source_sha256_before, second.source_sha256_before);
}

TEST_F(SpecificationPipeline, TheStyleStepFollowsTheSwitchTheTableAndTheLibrary) {
  ScopedEnv style("VERLINDE_SPEC_STYLE_ID", nullptr);
  // A second library whose specification style 1 is the English form.
  kompas_sim::StyleLibrary english = *k->catalogue().library("graphic.lyt");
  english.file_name = "english.lyt";
  english.drawing_styles.clear();
  k->catalogue().libraries.push_back(english);
  struct Case {
    std::string label;
    bool apply;
    std::optional<analysis::StyleTargetMap> table;
    const char* library_env;
    std::string target_library;
    std::int64_t target_style;
    bool replaced;
  };
  // How the target is chosen: without a table the style is the default 2. With a table the source
  // style 1 is looked up, and a miss, as with 7 to 8, keeps style 1; an empty table does the same,
  // so a configured library can be tested alone. Switching off ignores the configured library as
  // well. GRAPHIC.LYT equals graphic.lyt apart from case, so nothing is replaced, though the
  // target name is reported as configured.
  const std::vector<Case> cases = {
      {"fixed style", true, std::nullopt, nullptr, "graphic.lyt", 2, true},
      {"switch off", false, std::nullopt, "english.lyt", "graphic.lyt", 1, false},
      {"table with the source style", true, analysis::StyleTargetMap{{1, 2}}, nullptr, "graphic.lyt", 2, true},
      {"table without the source style", true, analysis::StyleTargetMap{{7, 8}}, nullptr, "graphic.lyt", 1, false},
      {"same library in other case", true, analysis::StyleTargetMap{}, "GRAPHIC.LYT", "GRAPHIC.LYT", 1, false},
      {"configured library alone", true, analysis::StyleTargetMap{}, "english.lyt", "english.lyt", 1, true},
  };
  const std::string original = bytes(source);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv library("VERLINDE_SPEC_LAYOUT_LIBRARY", c.library_env);
    // A new name for each case, since an existing working copy is refused. The upper-case ending
    // shows that the extension check ignores case.
    const fs::path working = root / "w" / ("copy" + std::to_string(n++) + ".SPW");
    k->calls().reset();
    const auto prep = prepare(working, c.apply, c.table);
    EXPECT_EQ(prep.layout_replaced, c.replaced);
    EXPECT_EQ(prep.layout_enabled, c.apply);
    EXPECT_EQ(prep.target_layout_name, c.target_library);
    EXPECT_EQ(prep.target_style_id, c.target_style);
    EXPECT_EQ(k->calls().count("ISpecificationDescription.LayoutName", Access::put) > 0, c.replaced);
    // The readback inspection runs whether or not anything was switched.
    EXPECT_EQ(k->calls().count("ISpecificationDescription.StyleID", Access::get) > 0, true);
    EXPECT_EQ(prep.report_metadata()["style_mappings"].is_null(), !c.table.has_value());
    EXPECT_TRUE(k->documents().empty());
    EXPECT_EQ(bytes(working), original);
  }
  EXPECT_EQ(bytes(source), original);
}

TEST_F(SpecificationPipeline, RefusesBadArgumentsBeforeAnyKompasCall) {
  const fs::path existing = root / "w" / "exists.spw";
  fs::create_directories(existing.parent_path());
  std::ofstream(existing) << "keep me";
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string message;
  };
  // The first case has two faults, an absent source and an existing copy. The message about the
  // copy shows that this is looked at first. The others depend on names, paths or table numbers
  // alone, which can be judged before a file is touched.
  const std::vector<Case> cases = {
      {"existing copy, before the source is read",
       [&] { analysis::prepare_specification_semantic_snapshot(gw, root / "src" / "absent.spw", existing); },
       "Временная SPW уже существует: " + fs::weakly_canonical(existing).string()},
      {"source not a specification",
       [&] { analysis::prepare_specification_semantic_snapshot(gw, root / "a.cdw", root / "w" / "b.spw"); },
       "Исходник и рабочая копия спецификации должны быть SPW."},
      {"copy not a specification", [&] { prepare(root / "w" / "b.cdw"); },
       "Исходник и рабочая копия спецификации должны быть SPW."},
      {"copy is the source", [&] { prepare(source); }, "Рабочая SPW не должна совпадать с исходной."},
      {"bad table",
       [&] {
         prepare(root / "w" / "b.spw", true, analysis::StyleTargetMap{{0, 2}});
       },
       "Русский номер стиля должен быть положительным целым числом."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    k->calls().reset();
    EXPECT_EQ(failure(c.call), c.message);
    EXPECT_EQ(k->calls().object_total(), 0);
  }
  EXPECT_EQ(bytes(existing), "keep me");
  // The bad-table case named this copy with a valid source, so its absence shows that the table is
  // checked before the clone is made.
  EXPECT_FALSE(fs::exists(root / "w" / "b.spw"));
}

TEST_F(SpecificationPipeline, FailuresAfterTheCloneCloseItAndLeaveTheSourceAlone) {
  const std::string original = bytes(source);
  const fs::path corrupt = root / "src" / "corrupt.spw";
  std::ofstream(corrupt, std::ios::binary) << "not a specification";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    fs::path source;
    std::string message;
  };
  // The corrupt file has to stay first: its expected message names run0.spw, and the number comes
  // from the position in the table. An empty message accepts whatever text the failure has.
  const std::vector<Case> cases = {
      {"corrupt file", [] {}, corrupt,
       "[document_open_failed] Не удалось открыть документ: " + fs::weakly_canonical(root / "w" / "run0.spw").string()},
      {"style readback answers the old style",
       [&] {
         // The readback inspection reads both descriptions' StyleID last.
         k->calls().reset();
         // An undisturbed run first counts how often StyleID is read. With N reads the answer is
         // forced from N - 1 on, which covers the last two: the switch happens normally, and the
         // readback then reports style 1 where 2 was asked for.
         prepare(root / "w" / "probe.spw");
         const auto reads = k->calls().count("ISpecificationDescription.StyleID", Access::get);
         k->faults().answer("ISpecificationDescription.StyleID", Access::get, Nth::from_on(reads - 1), com::Variant(1));
       },
       source, "Readback SPW не подтвердил целевой стиль."},
      {"KOMPAS refuses the style", [&] { k->faults().fail("ISpecificationDescription.Update", Access::call, Nth(1)); },
       source, ""},
      {"two active descriptions",
       [&] { k->faults().answer("ISpecificationDescription.Active", Access::get, Nth::every(), com::Variant(true)); },
       source, "В SPW найдено несколько активных описаний спецификации."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    k->faults().clear();
    c.arrange();
    const std::string before = bytes(c.source);
    const fs::path working = root / "w" / ("run" + std::to_string(n++) + ".spw");
    const std::string message =
        failure([&] { analysis::prepare_specification_semantic_snapshot(gw, c.source, working); });
    k->faults().clear();
    if (c.message.empty()) {
      EXPECT_NE(message, "<no failure>");
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(k->documents().empty()) << message;
    EXPECT_EQ(bytes(c.source), before);
    // A run can fail before or after the copy is written. If it is there, it must hold the
    // source's bytes, with no style switch saved.
    if (fs::exists(working)) {
      EXPECT_EQ(bytes(working), before);
    }
  }
  EXPECT_EQ(bytes(source), original);
}

// A close of the clone that fails once (its last call) is tried again: the
// clone does not stay open in KOMPAS-3D, and the reading is whole.
TEST_F(SpecificationPipeline, AFailedCloseOfTheCloneIsTriedOnceMore) {
  std::ofstream(source, std::ios::binary | std::ios::trunc) << SMALL_SPECIFICATION;
  k->calls().reset();
  const auto clean = prepare(root / "w" / "clean.spw");
  // The undisturbed run gives the number of its calls, and the last of them belongs to closing the
  // clone. Failing exactly that number in an equal run hits the close and nothing before it.
  const auto total = k->calls().object_total();
  k->faults().clear();
  k->calls().reset();
  k->faults().fail_call_number(total);
  const auto retried = prepare(root / "w" / "retried.spw");
  EXPECT_EQ(retried.source_snapshot, clean.source_snapshot);
  EXPECT_TRUE(retried.layout_replaced);
  EXPECT_TRUE(k->documents().empty());
}

TEST_F(SpecificationPipeline, AFailureAtAnyCallNeverClaimsSuccess) {
  std::ofstream(source, std::ios::binary | std::ios::trunc) << SMALL_SPECIFICATION;
  const std::string original = bytes(source);
  k->calls().reset();
  const auto clean = prepare(root / "w" / "probe.spw");
  const auto total = k->calls().object_total();
  // With a total of 0 the loop below would not run and the test would pass without checking a
  // thing.
  ASSERT_GT(total, 0);
  // The calls of the final close, the tail of every run.
  const Json cloned = gw.call("document_clone_owned", Json{{"sourcePath", source.string()},
                                                           {"outputPath", (root / "w" / "close.spw").string()}});
  k->calls().reset();
  gw.call("document_close", Json{{"document_id", cloned["document"]["document_id"]},
                                 {"save", false},
                                 {"discard_changes", true},
                                 {"keepConnected", true}});
  const auto close_calls = k->calls().object_total();
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    k->faults().clear();
    k->calls().reset();
    k->faults().fail_call_number(n);
    const fs::path working = root / "w" / ("run" + std::to_string(n) + ".spw");
    try {
      const auto prep = prepare(working);
      // A run that got over the failure must have read everything and proved the switch.
      EXPECT_EQ(prep.source_snapshot, clean.source_snapshot);
      EXPECT_EQ(prep.source_snapshot_sha256, clean.source_snapshot_sha256);
      EXPECT_TRUE(prep.layout_replaced);
      EXPECT_EQ(prep.target_style_id, 2);
      EXPECT_TRUE(k->documents().empty());
    } catch (const std::exception& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
      // Only a failed close may leave the clone open; start the next run afresh.
      if (!k->documents().empty()) {
        // Calls are numbered from 1, so the close takes the last close_calls of them. With 100
        // calls in all and 6 for the close, only failures at 95 to 100 may leave a document open;
        // an earlier one means that an error path skipped the close.
        EXPECT_GT(n, total - close_calls) << error.what();
        k->faults().clear();
        stop();
        start();
      }
    }
    k->faults().clear();
    EXPECT_EQ(bytes(source), original);
    if (fs::exists(working)) {
      EXPECT_EQ(bytes(working), original);
    }
  }
}

TEST_F(SpecificationPipeline, ListsTheTranslationItemsOfRowsStructuralObjectsAndStamp) {
  const auto prep = prepare(root / "w" / "items.spw");
  Json snapshot = prep.source_snapshot;
  // An untyped column with an empty value and an unavailable stamp cell offer nothing.
  snapshot["rows"][0]["columns"]["user"] = {{"value", ""}};
  snapshot["rows"][0]["columns"]["material"] = {{"value", "Сталь 45"}};
  const Json items = analysis::specification_translation_items(snapshot, "0123456789abcdef");
  std::vector<std::string> locators;
  for (const auto& item : items) locators.push_back(item["locator"]);
  const std::string doc = "doc:0123456789abcdef";
  // Rows come first, then structural objects, then stamp cells, and the row and object numbers in
  // the locators are places in the snapshot's lists. The material column appended to row 0 follows
  // that row's other columns.
  const std::vector<std::string> expected = {
      doc + "/specification/rows:0/column:format",
      doc + "/specification/rows:0/column:marking",
      doc + "/specification/rows:0/column:name",
      doc + "/specification/rows:0/column:material",
      doc + "/specification/rows:1/column:position",
      doc + "/specification/rows:1/column:marking",
      doc + "/specification/rows:1/column:name",
      doc + "/specification/rows:1/column:quantity",
      doc + "/specification/rows:2/column:format",
      doc + "/specification/rows:2/column:position",
      doc + "/specification/rows:2/column:marking",
      doc + "/specification/rows:2/column:name",
      doc + "/specification/rows:2/column:quantity",
      doc + "/specification/rows:2/column:note",
      doc + "/specification/rows:3/column:position",
      doc + "/specification/rows:3/column:marking",
      doc + "/specification/rows:3/column:name",
      doc + "/specification/rows:3/column:quantity",
      doc + "/specification/structural_objects:0/column:name",
      doc + "/sheet:1/specification_stamp:1",
      doc + "/sheet:1/specification_stamp:2",
      doc + "/sheet:1/specification_stamp:110",
  };
  EXPECT_EQ(locators, expected);

  const Json& typed = items[6];
  EXPECT_EQ(typed["text"], "Корпус\nприводной");  // a typed column offers its display text
  EXPECT_EQ(typed["column_display_text"], true);
  // Position 1 is just after the opening brace, so kind has to be the first member and locator the
  // second. Key order is thus part of the expected output.
  EXPECT_EQ(typed.dump().find("\"kind\":\"specification_row\",\"locator\""), 1u);
  EXPECT_EQ(items[3]["text"], "Сталь 45");
  EXPECT_FALSE(items[3].contains("column_display_text"));
  const Json& comment = items[18];
  EXPECT_EQ(comment["kind"], "specification_structural");
  EXPECT_EQ(comment["snapshot_collection"], "structural_objects");
  EXPECT_EQ(comment["snapshot_index"], 0);
  EXPECT_EQ(comment["object_type"], 2);
  EXPECT_EQ(comment["section_number"], 20);
  EXPECT_EQ(comment["sheet"], 0);
  EXPECT_EQ(comment["writable"], true);
  EXPECT_EQ(comment["text"], "Допускается замена материала");
  const Json& stamp = items.back();
  EXPECT_EQ(stamp["kind"], "specification_stamp");
  EXPECT_EQ(stamp["sheet"], 1);
  EXPECT_EQ(stamp["cell_id"], 110);
  EXPECT_EQ(stamp["text"], "Иванов");
  EXPECT_EQ(stamp["linked_to_model"], false);

  // An automatic object slipped into the list is skipped again, and the positions stay.
  snapshot["structural_objects"].insert(snapshot["structural_objects"].begin(),
                                        with(snapshot["structural_objects"][0], {{"object_type", 5}}));
  const Json again = analysis::specification_translation_items(snapshot, "x");
  // The skipped object yields no item, so the comment stays item 18, but its locator counts the
  // skipped entry and says 1. Numbering only the offered objects would make it point at the wrong
  // one.
  EXPECT_EQ(again[18]["locator"], "doc:x/specification/structural_objects:1/column:name");
}

}  // namespace
