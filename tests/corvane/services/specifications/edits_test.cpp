/*
 * Drives the editing of specification rows through the service against a simulated KOMPAS:
 * updates, column replacements, batches, additions and deletions, along with external files and
 * the choice of a description. SetUp opens a document and keeps its id, and a test then passes a
 * change together with the state it expects to find. Results are read back through the service's
 * inspection or straight from the simulator's model. Faults are armed by member name and call
 * number before the action, so the order of calls inside an edit matters here. The recurring rule
 * is that a failed edit leaves the rows as they were or says that its rollback failed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "corvane/services/specifications/specification_fixture.hpp"
#include "helpers/failures.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/specification_rows.hpp"

using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;
namespace model = corvane::services::specification_model;

namespace {

class SpecificationEdits : public corvane_test::SpecificationFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since opening the document builds on it.
    SpecificationFixture::SetUp();
    id = documents.open(write_specification(), false).document_id.value();
  }

  // The specification row of an object id, read through the inspection.
  json row(const std::string& object_id) {
    // Each call makes a fresh inspection, so the answer is the row as it stands now. A row that
    // does not exist gives a JSON null, which the deletion test relies on.
    json rows = specifications.inspect("owned")["rows"];
    for (const auto& r : rows) {
      if (r["objectId"] == object_id) return r;
    }
    return nullptr;
  }
  // For a missing row the conversion of null to a string throws, so a vanished row fails the test
  // instead of passing as an empty name.
  std::string name_of(const std::string& object_id) { return row(object_id)["columns"]["name"]["value"]; }

  // The displayed name of a row in the simulator's own model.
  static void set_name(kompas_sim::DocumentModel& d, std::int64_t unique, const std::string& value) {
    for (const auto& r : kompas_sim::rows_of(*kompas_sim::descriptions_of(d)->items[0]).rows) {
      if (r->unique_number() == unique) kompas_sim::write_item_value(*r->columns[4]->items[0], value);
    }
  }

  json update(const std::string& object_id, const json& changes, const json& expected) {
    return specifications.update_object(id, object_id, changes, expected);
  }

  std::string id;
};

// The name that row 104 has when the document is opened, in the short form where a column maps
// straight to its value.
const json EXPECT_CRYSHKA = {{"columns", {{"name", "Крышка"}}}};

}  // namespace

TEST_F(SpecificationEdits, UpdateChecksTheExpectedStateAndReadsTheRowBack) {
  // The expected state names item "0" of the cell, the long form of a column, while the change
  // uses the short form. Both forms have to be understood within one request.
  auto result = update("unique:104", {{"sectionNumber", 25}, {"columns", {{"name", "Cover"}}}},
                       {{"sectionNumber", 20}, {"columns", {{"name", {{"items", {{"0", "Крышка"}}}}}}}});
  EXPECT_EQ(result["before"]["columns"]["name"]["value"], "Крышка");
  EXPECT_EQ(result["after"]["columns"]["name"]["value"], "Cover");
  EXPECT_EQ(result["after"]["sectionNumber"], 25);
  EXPECT_EQ(result["saved"], false);

  // The row now reads "Cover", so an expectation of "Крышка" is out of date. The diagnostics must
  // name the field and give the value actually found.
  EXPECT_EQ(code_of([&] {
              update("unique:104", {{"columns", {{"name", "x"}}}}, EXPECT_CRYSHKA);
            }),
            "expected_state_mismatch");
  EXPECT_EQ(last_error["diagnostics"]["field"], "columns");
  EXPECT_EQ(last_error["diagnostics"]["actual"]["name"]["actual"], "Cover");
  EXPECT_EQ(code_of([&] { update("unique:999", {{"draw", true}}, EXPECT_CRYSHKA); }), "specification_object_not_found");
  // Neither of the two refused calls may have changed the row.
  EXPECT_EQ(name_of("unique:104"), "Cover");
}

// An expected item that the cell does not have cannot match the readback,
// however large its index.
TEST_F(SpecificationEdits, AnExpectedItemIndexBeyondTheCellsItemsIsAMismatch) {
  // The cell has one item, at index 0, so "1" is the first index past it. 18446744073709551616 is
  // 2^64: cut to 64 bits it would become 0, find "Крышка" there and wrongly match.
  for (const char* index : {"1", "-1", "18446744073709551616", "99999999999999999999999"}) {
    SCOPED_TRACE(index);
    const json expected = {{"columns", {{"name", {{"items", {{index, "Крышка"}}}}}}}};
    EXPECT_EQ(code_of([&] {
                update("unique:104", {{"columns", {{"name", "Cover"}}}}, expected);
              }),
              "expected_state_mismatch");
    // The absent item is reported with a null actual value under the index exactly as it was
    // written in the request.
    EXPECT_EQ(last_error["diagnostics"]["actual"]["name"]["items"][index]["actual"], nullptr);
    EXPECT_EQ(name_of("unique:104"), "Крышка");
  }
}

// An item index no cell can have is refused with the other index checks,
// before the row is touched.
TEST_F(SpecificationEdits, AnItemIndexBeyondEveryPositionIsRefusedBeforeAnyWrite) {
  const json changes = {{"columns", {{"name", {{"items", {{"99999999999999999999999", "Cover"}}}}}}}};
  try {
    model::validate_changes(changes);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_EQ(std::string(error.what()), "[invalid_argument] Колонка 'name': индекс элемента слишком велик.");
  }
  // The counter already holds earlier calls, so it is compared with its value before the request,
  // not with zero. An equal count means that no write was tried.
  const auto writes = k->calls().count("ISpecificationObject.Update", Access::call);
  EXPECT_THROW(update("unique:104", changes, EXPECT_CRYSHKA), corvane::ArgumentError);
  EXPECT_EQ(k->calls().count("ISpecificationObject.Update", Access::call), writes);
  EXPECT_EQ(name_of("unique:104"), "Крышка");
}

TEST_F(SpecificationEdits, AFailedUpdateRestoresARowWithAnUnknownColumnType) {
  // Only the first Update answers false. The undo makes its own Update call later, which goes
  // through, so the row must end with "Крышка" and section 20 again.
  k->faults().answer("ISpecificationObject.Update", Access::call, Nth{1}, com::Variant(false));
  EXPECT_EQ(code_of([&] {
              update("unique:104", {{"sectionNumber", 25}, {"columns", {{"name", "Cover"}}}}, EXPECT_CRYSHKA);
            }),
            "specification_update_failed");
  auto restored = row("unique:104");
  EXPECT_EQ(restored["columns"]["name"]["value"], "Крышка");
  EXPECT_EQ(restored["sectionNumber"], 20);
  // A column type without a name is shown under its number, here type 99. The undo must cope with
  // such a column and keep it.
  EXPECT_TRUE(restored["columns"].contains("column_99"));

  // An undo that fails too is reported with both failures.
  k->faults().answer("ISpecificationObject.Update", Access::call, Nth::every(), com::Variant(false));
  EXPECT_EQ(code_of([&] {
              update("unique:104", {{"columns", {{"name", "Cover"}}}}, EXPECT_CRYSHKA);
            }),
            "specification_rollback_failed");
  EXPECT_NE(last_text.find("Update вернул FALSE."), std::string::npos);
  EXPECT_NE(last_text.find("Rollback Update вернул FALSE."), std::string::npos);
  // The rollback error carries the first failure in its diagnostics, so the cause of the undo is
  // not lost behind the undo's own message.
  EXPECT_EQ(last_error["diagnostics"]["original_error"]["message"],
            "[specification_update_failed] Update вернул FALSE.");
}

// Name and section of row 104 as the simulator holds them.
std::pair<std::string, int> held(kompas_sim::DocumentModel& d) {
  for (const auto& r : kompas_sim::rows_of(*kompas_sim::descriptions_of(d)->items[0]).rows) {
    if (r->unique_number() == 104) return {r->columns[4]->items[0]->props.value("Value", std::string()), r->section()};
  }
  // An empty name with section 0 stands for a missing row. It equals neither state accepted by the
  // test below, so a lost row cannot pass.
  return {};
}

TEST_F(SpecificationEdits, AFailureAtEveryCallOfAnUpdateLeavesTheRowAsItWas) {
  // A specification of the one row, so that the loop stays short.
  documents.close(false, true);
  auto path = out() / "one.spw";
  std::ofstream(path, std::ios::binary)
      << R"({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":200,"content":{)"
         R"("descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[)"
         R"({"Section":20,"UniqueNumber":104,"columns":[{"ColumnType":5,"items":[{"Value":"Крышка"}]},)"
         R"({"ColumnType":99,"items":[{"Value":"x"}]}]}]}]}})";
  id = documents.open(path, false).document_id.value();
  auto model = open_in_kompas(path);
  const json changes = {{"sectionNumber", 25}, {"columns", {{"name", "Cover"}}}};
  const json expected = {{"sectionNumber", 20}, {"columns", {{"name", "Крышка"}}}};
  // Puts back name and section directly in the model, so every run starts from the same row
  // whatever the run before it left.
  auto reset = [&] {
    k->user().edit(model, [](kompas_sim::DocumentModel& d) {
      for (const auto& r : kompas_sim::rows_of(*kompas_sim::descriptions_of(d)->items[0]).rows) {
        kompas_sim::write_item_value(*r->columns[4]->items[0], "Крышка");
        r->props["Section"] = 20;
      }
    });
  };
  // The log is emptied so that by_member, read after one undisturbed update, counts the calls of
  // that update alone. These counts decide which calls are made to fail below.
  k->calls().reset();
  update("unique:104", changes, expected);
  // The counts are of use only if this run carried the update through to the end.
  EXPECT_EQ(held(*model), std::make_pair(std::string("Cover"), 25));
  auto calls = k->calls().by_member();
  std::size_t refused = 0;
  for (const auto& [member, count] : calls) {
    if (member.first.rfind("ComRuntime", 0) == 0) continue;
    // The first and the last call of every member: every call would take half a minute.
    for (std::int64_t n : std::set<std::int64_t>{1, count}) {
      SCOPED_TRACE(member.first + " #" + std::to_string(n));
      // The row is put back before the new fault is armed, so that restoring it cannot run into
      // that fault.
      reset();
      k->faults().clear();
      k->faults().fail(member.first, member.second, Nth{n});
      bool threw = false;
      std::string code;
      try {
        update("unique:104", changes, expected);
      } catch (const corvane::CorvaneError& error) {
        threw = true;
        code = error.code();
      } catch (const std::exception&) {
        // An exception without a code leaves the string empty, so such a failure is held to the
        // strict rule below that the row is unchanged.
        threw = true;
      }
      // The fault is removed before the state is examined, so a fault that never fired cannot leak
      // into the check or the next run.
      k->faults().clear();
      auto now = held(*model);
      if (!threw) {
        // Only a tolerant read failed: the write took and was read back.
        EXPECT_EQ(now, std::make_pair(std::string("Cover"), 25));
        continue;
      }
      ++refused;
      // A refused update never leaves a half-written row behind unless it says the undo failed.
      if (code != "specification_rollback_failed") {
        EXPECT_EQ(now, std::make_pair(std::string("Крышка"), 20));
      }
    }
  }
  // If every injected failure were tolerated, the loop would never test an undo. This makes sure
  // that at least one run was refused.
  EXPECT_GT(refused, 0u);
}

// An integer that a 32-bit member cannot hold is refused before the row is
// read, never cut into another value ("-1294967296").
TEST_F(SpecificationEdits, AnIntegerBeyond32BitsIsRefusedNeverCut) {
  const json expected{{"columns", {{"name", {{"items", {{"0", "Крышка"}}}}}}}};
  // Cut to 32 bits, 3000000000 would become 3000000000 - 4294967296 = -1294967296. The section
  // number is chosen with more malice: 4294967321 - 4294967296 = 25, a section these tests use, so
  // a cut value would look right. The remaining cases have the wrong JSON type.
  const std::vector<std::pair<const char*, json>> cases{
      {"a column value", {{"columns", {{"name", 3000000000LL}}}}},
      {"a column item", {{"columns", {{"name", {{"items", {{"0", -3000000000LL}}}}}}}}},
      {"a section number", {{"sectionNumber", 4294967321LL}}},
      {"a subsection number that is a fraction", {{"subsectionNumber", 1.5}}},
      {"a section number that is a text", {{"sectionNumber", "двадцать"}}},
      {"a column value that is a list", {{"columns", {{"name", json::array({1})}}}}},
  };
  for (const auto& [name, changes] : cases) {
    SCOPED_TRACE(name);
    // The total must not move, which proves that the request is refused before the first call to
    // KOMPAS.
    const auto calls = k->calls().object_total();
    EXPECT_EQ(test_helpers::bracketed_code_of([&] { update("unique:104", changes, expected); }), "invalid_argument");
    EXPECT_EQ(k->calls().object_total(), calls);
  }
  EXPECT_EQ(name_of("unique:104"), "Крышка");
}

TEST_F(SpecificationEdits, ValidationOfChangesAndColumns) {
  // Unknown keys are given as zeta, alpha but reported in sorted order, although ordered_json
  // keeps the order of insertion. An index is checked in two steps: "x" is not an integer at all,
  // while "01" and "-1" are integers but not canonical non-negative ones.
  struct Case {
    json changes;
    std::string message;
  } cases[] = {
      {json::object(), "changes должен быть непустым объектом."},
      {{{"zeta", 1}, {"alpha", 2}}, "Неизвестные изменения: alpha, zeta"},
      {{{"draw", 1}}, "changes.draw должен быть логическим значением."},
      {{{"columns", {{"nom", "x"}}}}, "Неизвестная колонка: nom"},
      {{{"columns", {{"name", {{"items", json::object()}}}}}}, "Колонка 'name': items не должен быть пустым."},
      {{{"columns", {{"name", {{"value", 1}}}}}},
       "Колонка 'name': структурная запись должна содержать только непустой объект items."},
      {{{"columns", {{"name", {{"items", {{"x", 1}}}}}}}}, "Колонка 'name': индекс элемента должен быть целым."},
      {{{"columns", {{"name", {{"items", {{"01", 1}}}}}}}},
       "Колонка 'name': индекс элемента должен быть неотрицательной канонической строкой."},
      {{{"columns", {{"name", {{"items", {{"-1", 1}}}}}}}},
       "Колонка 'name': индекс элемента должен быть неотрицательной канонической строкой."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      model::validate_changes(c.changes);
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), "[invalid_argument] " + c.message);
    }
  }
  // An empty expected state is refused: an update has to say what it believes it is replacing.
  EXPECT_THROW(update("unique:104", {{"draw", true}}, json::object()), corvane::ArgumentError);
  // Items given as "2" and then "0" come back ordered by index, with the keys turned into numbers.
  auto pairs = model::column_item_changes({{"items", {{"2", "c"}, {"0", "a"}}}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, 0u);
  EXPECT_EQ(pairs[1].second, "c");
}

// The numbers of the IText.Str writes matter: the first puts the new text in row 101 and the
// second in row 104, then the undo runs backwards, so the third restores 104 and the fourth 101.
// Distorting the second write makes its readback fail after both rows have been touched.
TEST_F(SpecificationEdits, ColumnReplacementsAreProvedAndUndoneInReverse) {
  const json replacements = json::array(
      {json{{"objectId", "unique:101"},
            {"column", "name"},
            {"expectedText", "Вал приводной. Сборочный чертеж"},
            {"newText", "Drive shaft. Assembly drawing"}},
       json{{"objectId", "unique:104"}, {"column", "name"}, {"expectedText", "Крышка"}, {"newText", "Cover"}}});
  // KOMPAS takes the second write but shows another text.
  k->faults().alter_put(
      "IText.Str",
      [](kompas_sim::DocumentModel& d, kompas_sim::Node&, const com::Variant&) { set_name(d, 104, "Искажено"); },
      Nth{2});
  try {
    specifications.replace_manual_columns(replacements);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "КОМПАС не подтвердил цельную запись ручной графы.");
  }
  // Row 101 had been written and confirmed before the failure, and it must be undone together with
  // the row that failed.
  EXPECT_EQ(name_of("unique:101"), "Вал приводной. Сборочный чертеж");
  EXPECT_EQ(name_of("unique:104"), "Крышка");

  k->faults().clear();
  k->faults().alter_put(
      "IText.Str",
      [](kompas_sim::DocumentModel& d, kompas_sim::Node&, const com::Variant&) { set_name(d, 104, "Искажено"); },
      Nth{2});
  // The third write is the first one of the undo. Its COM error must be reported next to the
  // failed readback that caused the undo.
  k->faults().fail("IText.Str", Access::put, Nth{3}, com::E_FAIL_, "undo refused");
  EXPECT_EQ(code_of([&] { specifications.replace_manual_columns(replacements); }), "specification_rollback_failed");
  EXPECT_NE(last_text.find("КОМПАС не подтвердил цельную запись ручной графы."), std::string::npos);
  EXPECT_NE(last_text.find("undo refused"), std::string::npos);

  k->faults().clear();
  // The failed undo may have left other texts in the rows, so both are put back directly.
  // Otherwise the next replacement would be refused over its expectedText.
  set_name(*open_in_kompas(out() / "Вал.spw"), 104, "Крышка");
  set_name(*open_in_kompas(out() / "Вал.spw"), 101, "Вал приводной. Сборочный чертеж");
  EXPECT_EQ(specifications.replace_manual_columns(replacements)["replaced"], 2);
  EXPECT_EQ(name_of("unique:101"), "Drive shaft. Assembly drawing");

  // The replacement has just succeeded, so the expectedText of the first entry describes the old
  // name and no longer matches what is shown.
  json stale = replacements;
  stale[0]["newText"] = "x";
  try {
    specifications.replace_manual_columns(stale);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Отображаемое содержимое ручной графы изменилось.");
  }
  json linked = json::array(
      {json{{"objectId", "unique:102"}, {"column", "name"}, {"expectedText", "Корпус (сталь)"}, {"newText", "Body"}}});
  EXPECT_THROW(specifications.replace_manual_columns(linked), corvane::ArgumentError);
}

// The displayed name of a row as the simulator holds it.
std::string held_name(kompas_sim::DocumentModel& d, std::int64_t unique) {
  for (const auto& r : kompas_sim::rows_of(*kompas_sim::descriptions_of(d)->items[0]).rows) {
    if (r->unique_number() == unique) return r->columns[4]->items[0]->props.value("Value", std::string());
  }
  return {};
}

// The undo of a column replacement is proved like the write: a restore that
// KOMPAS takes without effect, or whose Update answers false, is a failed
// rollback, never the plain first failure.
TEST_F(SpecificationEdits, AColumnRestoreThatDoesNotHoldIsAFailedRollback) {
  const json replacements = json::array(
      {json{{"objectId", "unique:101"},
            {"column", "name"},
            {"expectedText", "Вал приводной. Сборочный чертеж"},
            {"newText", "Drive shaft. Assembly drawing"}},
       json{{"objectId", "unique:104"}, {"column", "name"}, {"expectedText", "Крышка"}, {"newText", "Cover"}}});
  // Changes row 104 whichever write sets it off, so it can spoil both the second write and the
  // third, which restores that same row.
  auto distort = [](kompas_sim::DocumentModel& d, kompas_sim::Node&, const com::Variant&) {
    set_name(d, 104, "Искажено");
  };
  // The writes of new text are calls 1 and 2, and the restores of 104 and 101 are calls 3 and 4.
  // Update follows the same order, so its third call belongs to the first restore. Each case
  // spoils one step of the undo, by its text or by its answer.
  struct Case {
    const char* name;
    std::function<void()> undo_fault;  // the second write fails its readback first
  } cases[] = {
      {"the restore of the failed cell is ignored", [&] { k->faults().ignore_put("IText.Str", Nth{3}); }},
      {"the restore of the first cell is ignored", [&] { k->faults().ignore_put("IText.Str", Nth{4}); }},
      {"the restore shows another text", [&] { k->faults().alter_put("IText.Str", distort, Nth{3}); }},
      {"the restore's Update answers false",
       [&] { k->faults().answer("ISpecificationObject.Update", Access::call, Nth{3}, com::Variant(false)); }},
  };
  auto model = open_in_kompas(out() / "Вал.spw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k->faults().clear();
    // This fault stays armed together with the one from the case: the second write has to fail its
    // readback first, or no undo would run at all.
    k->faults().alter_put("IText.Str", distort, Nth{2});
    c.undo_fault();
    EXPECT_EQ(code_of([&] { specifications.replace_manual_columns(replacements); }), "specification_rollback_failed");
    EXPECT_NE(last_text.find("КОМПАС не подтвердил цельную запись ручной графы."), std::string::npos) << last_text;
    EXPECT_NE(last_text.find("КОМПАС не подтвердил восстановление ручной графы."), std::string::npos) << last_text;
    // The faults go before the names are put back, and the names before the next case, which
    // expects the original texts in both rows.
    k->faults().clear();
    set_name(*model, 101, "Вал приводной. Сборочный чертеж");
    set_name(*model, 104, "Крышка");
  }
}

// A failure injected into each call of a replacement whose second write
// KOMPAS ignores: every run fails, and one that does not say its rollback
// failed left both cells as they were.
TEST_F(SpecificationEdits, AFailureAtEveryCallOfAColumnUndoNeverClaimsARollback) {
  const json replacements = json::array(
      {json{{"objectId", "unique:101"},
            {"column", "name"},
            {"expectedText", "Вал приводной. Сборочный чертеж"},
            {"newText", "Drive shaft. Assembly drawing"}},
       json{{"objectId", "unique:104"}, {"column", "name"}, {"expectedText", "Крышка"}, {"newText", "Cover"}}});
  auto model = open_in_kompas(out() / "Вал.spw");
  const auto before = std::make_pair(held_name(*model, 101), held_name(*model, 104));
  // Ignoring the second write leaves "Крышка" where "Cover" should be read back, so each run fails
  // by itself and enters the undo. The names are put back first because an earlier run may have
  // ended in a failed rollback.
  auto arrange = [&] {
    k->faults().clear();
    set_name(*model, 101, before.first);
    set_name(*model, 104, before.second);
    k->faults().ignore_put("IText.Str", Nth{2});
  };
  arrange();
  // The counter keeps running, so the length of one run is the difference between two readings.
  // This run has no other fault, so it covers the write, the failed readback and the complete
  // undo.
  auto start = k->calls().object_total();
  EXPECT_THROW(specifications.replace_manual_columns(replacements), corvane::ArgumentError);
  const auto total = k->calls().object_total() - start;
  // With only the ignored write, the undo must succeed. Later differences then come from the
  // additional failure.
  ASSERT_EQ(std::make_pair(held_name(*model, 101), held_name(*model, 104)), before);
  int rollbacks_failed = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    arrange();
    // The call number is absolute, so the calls made so far are added: with 500 calls behind it, n
    // = 3 fails call 503. It is computed after arrange, so anything counted there is included.
    k->faults().fail_call_number(k->calls().object_total() + n);
    // Two markers are kept apart: "(none)" means that nothing was thrown, which is itself a
    // failure here, and an empty string means an exception without a code.
    std::string code = "(none)";
    try {
      specifications.replace_manual_columns(replacements);
    } catch (const corvane::CorvaneError& error) {
      code = error.code();
    } catch (const std::exception&) {
      code = "";
    }
    k->faults().clear();
    EXPECT_NE(code, "(none)");
    if (code == "specification_rollback_failed") {
      ++rollbacks_failed;
    } else {
      // Any error other than a failed rollback implies that both cells are back, whichever call
      // was hit.
      EXPECT_EQ(std::make_pair(held_name(*model, 101), held_name(*model, 104)), before) << code;
    }
  }
  // Shows that some of the failures did land inside the undo, where the claim is put to the test.
  EXPECT_GT(rollbacks_failed, 0);
}

TEST_F(SpecificationEdits, ABatchChecksEveryRowFirstAndRestoresAllOnFailure) {
  const json operations = json::array({json{{"objectId", "unique:104"},
                                            {"changes", {{"columns", {{"name", "Cover"}}}}},
                                            {"expectedState", EXPECT_CRYSHKA}},
                                       json{{"objectId", "unique:101"},
                                            {"changes", {{"subsectionNumber", 3}}},
                                            {"expectedState", {{"sectionNumber", 5}}}}});
  // The second Update belongs to row 101, so row 104 has already been written when the batch fails
  // and has to be taken back as well.
  k->faults().answer("ISpecificationObject.Update", Access::call, Nth{2}, com::Variant(false));
  EXPECT_EQ(code_of([&] { specifications.update_objects(id, operations); }), "specification_update_failed");
  EXPECT_EQ(name_of("unique:104"), "Крышка");
  EXPECT_EQ(row("unique:101")["subsectionNumber"], 0);

  k->faults().clear();
  // The same operations are sent again with the same expected states, which hold only because the
  // failed batch was undone in full.
  auto result = specifications.update_objects(id, operations);
  EXPECT_EQ(result["update_count"], 2);
  EXPECT_EQ(result["objects"][0]["after"]["columns"]["name"]["value"], "Cover");
  EXPECT_EQ(result["objects"][1]["after"]["subsectionNumber"], 3);

  // A stale expected state of the second row stops the batch before any write.
  json stale = operations;
  // After the successful batch row 104 reads "Cover", so the first expectation is brought up to
  // date. The second is wrong on purpose: the subsection is now 3, not 0.
  stale[0]["expectedState"] = {{"columns", {{"name", "Cover"}}}};
  stale[0]["changes"] = {{"columns", {{"name", "Lid"}}}};
  stale[1]["expectedState"] = {{"subsectionNumber", 0}};
  EXPECT_EQ(code_of([&] { specifications.update_objects(id, stale); }), "expected_state_mismatch");
  // "Lid" was never written, although the first row by itself would have passed its check.
  EXPECT_EQ(name_of("unique:104"), "Cover");
  // An empty batch, an entry that is not an object, and the same row named twice are each refused.
  for (const auto& bad : {json::array(), json::array({1}), json::array({operations[0], operations[0]})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(specifications.update_objects(id, bad), corvane::ArgumentError);
  }
}

TEST_F(SpecificationEdits, ListsTheExternalFilesOfTheOwnedSpecification) {
  documents.close(false, true);
  auto path = out() / "linked.spw";
  auto model_file = out() / "Вал.spw";  // an existing file stands in for the model
  // The file path goes through a JSON dump, which adds the quotes and escapes characters such as
  // backslashes that would break the document.
  std::ofstream(path, std::ios::binary)
      << R"({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":10,"content":{)"
         R"("external_files":[{"name":)"
      << json(model_file.string()).dump() << R"(,"type":16},{"name":"/nowhere/Вал.m3d","type":11,"indirect":true}]}})";
  documents.open(path, true);
  // The argument decides whether indirect links are listed. One of the two files is marked
  // indirect, so false gives 1 and true gives 2.
  auto direct = specifications.list_external_files(false);
  EXPECT_EQ(direct["count"], 1);
  EXPECT_EQ(direct["files"][0]["file_type_name"], "assembly");
  EXPECT_EQ(direct["files"][0]["exists"], true);
  auto all = specifications.list_external_files(true);
  ASSERT_EQ(all["count"], 2);
  // A listed file need not exist: "exists" tells whether it was found, and a missing one is still
  // returned with its type.
  EXPECT_EQ(all["files"][1], (json{{"index", 1},
                                   {"file_name", "/nowhere/Вал.m3d"},
                                   {"file_type", 11},
                                   {"file_type_name", "part"},
                                   {"exists", false}}));

  // A call that answers false and a call that fails outright are different errors: the first gets
  // a code of its own, the second is reported as com_error.
  k->faults().answer("IKompasDocument1.GetExternalFilesNamesEx", Access::call, Nth::every(), com::Variant(false));
  EXPECT_EQ(code_of([&] { specifications.list_external_files(); }), "external_files_read_failed");
  k->faults().clear();
  k->faults().fail("IKompasDocument1.GetExternalFilesNamesEx", Access::call, Nth::every());
  EXPECT_EQ(code_of([&] { specifications.list_external_files(); }), "com_error");
}

TEST_F(SpecificationEdits, RowsAreAddedAndDeletedUnderTheirChecks) {
  auto added = specifications.add_object(id, 25, {{"name", "Болт М8"}, {"quantity", "4"}}, 1);
  EXPECT_EQ(added["added"], true);
  EXPECT_EQ(added["saved"], false);
  // The id of a new row is known only from the answer, and every later step of this test addresses
  // the row through it.
  std::string object_id = added["row"]["objectId"];
  EXPECT_EQ(added["row"]["sectionNumber"], 25);
  EXPECT_EQ(added["row"]["subsectionNumber"], 1);
  EXPECT_EQ(name_of(object_id), "Болт М8");

  // Deleting demands an expected state just as updating does, and an empty one is refused.
  EXPECT_THROW(specifications.delete_object(id, object_id, json::object()), corvane::ArgumentError);
  EXPECT_EQ(code_of([&] {
              specifications.delete_object(id, object_id, {{"columns", {{"name", "Гайка"}}}});
            }),
            "expected_state_mismatch");
  EXPECT_EQ(name_of(object_id), "Болт М8");
  // The refused deletion leaves the row in place, which is why the next deletion can still find it
  // and succeed.
  k->faults().answer("ISpecificationObject.Delete", Access::call, Nth{1}, com::Variant(false));
  EXPECT_EQ(code_of([&] {
              specifications.delete_object(id, object_id, {{"sectionNumber", 25}});
            }),
            "specification_delete_failed");
  auto deleted = specifications.delete_object(id, object_id, {{"columns", {{"name", "Болт М8"}}}});
  EXPECT_EQ(deleted["deleted"], true);
  // The answer still describes the deleted row, the last place where its content can be read.
  EXPECT_EQ(deleted["before"]["columns"]["quantity"]["value"], "4");
  EXPECT_TRUE(row(object_id).is_null());
  EXPECT_EQ(code_of([&] {
              specifications.delete_object(id, object_id, {{"sectionNumber", 25}});
            }),
            "specification_object_not_found");
  // A delete that KOMPAS reports but does not carry out is caught by the readback.
  k->faults().answer("ISpecificationObject.Delete", Access::call, Nth{1}, com::Variant(true));
  EXPECT_EQ(code_of([&] { specifications.delete_object(id, "unique:104", EXPECT_CRYSHKA); }),
            "specification_delete_readback_failed");
  EXPECT_EQ(journal_lines().back()["operation"], "delete_specification_object");
}

TEST_F(SpecificationEdits, AnAddThatFailsAfterTheRowExistsDeletesIt) {
  // Counted through the inspection, so a row left behind by a failed addition shows up whatever
  // its content is.
  auto count_rows = [&] { return specifications.inspect("owned")["rows"].size(); };
  const auto before = count_rows();
  struct Case {
    const char* name;
    std::function<void()> fault;
    json columns;
    std::string code;
  };
  // The second case needs no fault: index 3 is well formed, but the name cell of the new row has
  // no such item, which comes to light only when the row is there. The third case fails at the
  // adding call itself.
  const std::vector<Case> cases{
      {"Update answers false",
       [&] { k->faults().answer("ISpecificationObject.Update", Access::call, Nth{1}, com::Variant(false)); },
       {{"name", "Болт"}},
       "specification_update_failed"},
      {"an item index beyond the column",
       [] {},
       {{"name", {{"items", {{"3", "Болт"}}}}}},
       "specification_column_item_missing"},
      {"BaseObjects.Add answers null",
       [&] { k->faults().answer("ISpecificationBaseObjects.Add", Access::call, Nth{1}, com::Variant::null()); },
       {{"name", "Болт"}},
       "specification_add_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    EXPECT_EQ(code_of([&] { specifications.add_object(id, 25, c.columns); }), c.code);
    // The faults are removed before counting, because the inspection goes through the same
    // simulator.
    k->faults().clear();
    // The count is compared with the one taken before the first case, so a row left over from any
    // case also fails those after it.
    EXPECT_EQ(count_rows(), before);
  }
}

TEST_F(SpecificationEdits, ADescriptionIsSelectedByStyleOrAdded) {
  auto document = k->documents().front();
  auto descriptions = [&] { return kompas_sim::descriptions_of(*document)->items.size(); };
  // The style number is read inside the worker's call, so a plain integer leaves it and no COM
  // object is used outside.
  auto select = [&](std::optional<std::string> library, std::optional<int> style) {
    return worker.invoke([&] {
      auto doc = session.application().get("ActiveDocument").as_dispatch();
      auto chosen = corvane::services::SpecificationService::select_description(doc, library, style);
      return chosen.get("StyleID").as_i4();
    });
  };
  // Library and style go together: a library without a style is refused, and so is an empty
  // library name.
  EXPECT_THROW(select(std::string("graphic.lyt"), std::nullopt), corvane::ArgumentError);
  EXPECT_THROW(select(std::string(""), 1), corvane::ArgumentError);
  // With neither given, the description already in the document is chosen. Naming its own library
  // and style finds it again, and the count stays at 1.
  EXPECT_EQ(select(std::nullopt, std::nullopt), 1);
  EXPECT_EQ(select(std::string("graphic.lyt"), 1), 1);
  EXPECT_EQ(descriptions(), 1u);
  // The document has no description of style 2, so one is added and the count grows to 2.
  EXPECT_EQ(select(std::string("graphic.lyt"), 2), 2);
  EXPECT_EQ(descriptions(), 2u);
  // A style that cannot be had from the library ends in an error of its own, not in a fallback to
  // another description.
  EXPECT_EQ(code_of([&] { select(std::string("graphic.lyt"), 7); }), "specification_style_unavailable");
}
