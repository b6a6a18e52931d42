/*
 * Checks that a specification made from an assembly agrees with a plan made beforehand, on a
 * simulated KOMPAS. A test service gives the component list, plan_from_assembly groups it into
 * rows under a plan id, and create_from_assembly and synchronize take that id and compare the
 * generated rows with the planned ones. The components come from the test service and the
 * generated rows from the assembly file, so a test can make the two disagree. After a refusal or
 * an injected failure the tests look at which documents are open and whether a file was left.
 */
#include "corvane/services/assembly/assembly.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "corvane/document_fixture.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"

using json = nlohmann::ordered_json;
using kompas_sim::DocKind;
namespace assembly = corvane::services::assembly;

namespace {

// The assembly service of the tests: its inspection gives the components the
// test sets, and it remembers what it was asked.
class GivenAssembly : public assembly::AssemblyService {
 public:
  // Answers from its own copy of the components, so a later change to the service's list does not
  // reach an inspector already handed out.
  class Inspector : public assembly::AssemblyDependencyInspector {
   public:
    explicit Inspector(json components) : components_(std::move(components)) {}
    json inspect() override { return json{{"components", components_}, {"diagnostics", json::array({"walked"})}}; }

   private:
    json components_;
  };
  std::unique_ptr<assembly::AssemblyDependencyInspector> dependency_inspector(
      const com::Dispatch& document, const assembly::DependencyRequest& request) override {
    // Counted before the early return below, so a request that ends with no inspector is counted
    // too.
    ++inspections;
    last = request;
    // The enricher adds nothing to items that are not components.
    enriched = request.enricher(document, "document", json::object());
    // Runs while the plan is being made, so a change to the source file here falls between the
    // plan's checks of it before and after the walk.
    if (during_inspection) during_inspection();
    if (gives_no_inspector) return nullptr;
    return std::make_unique<Inspector>(components);
  }
  json components = json::array();
  std::function<void()> during_inspection;  // what else happens while the assembly is walked
  bool gives_no_inspector = false;
  int inspections = 0;
  assembly::DependencyRequest last;
  json enriched;
};

// The key is what ties a component to the row with the same UniqueMetaObjectKey in the assembly
// file. A depth other than 0 sets the parent path to "3", the sub-assembly of the fixture.
json component(const char* path, const char* source, bool detail, int key, const char* marking, const char* name,
               int depth = 0) {
  return json{{"componentPath", path},
              {"parentPath", depth == 0 ? "" : "3"},
              {"depth", depth},
              {"excluded", false},
              {"detail", detail},
              {"current_embodiment", {{"index", 0}}},
              {"normalized_source_path", source},
              {"is_local", false},
              {"uniqueMetaObjectKey", key},
              {"name", name},
              {"marking", marking}};
}

// What KOMPAS generates from the assembly: one part row (quantity 2) and one assembly row.
std::string assembly_file(const char* part_quantity = "2") {
  // Keys 7 and 8 match the fixture's components, and column types 4, 5 and 6 hold the marking, the
  // name and the quantity. The quantity is put in as text between two raw strings; "3" gives a
  // file that contradicts a plan with two occurrences.
  return std::string(R"a3d({"format":"verlinde-kompas-sim","version":1,"kind":"assembly","next_id":10,
"content":{"specification_rows":[
 {"Section":20,"UniqueMetaObjectKey":7,"Documents":["Вал.m3d"],"columns":[{"ColumnType":4,"items":[{"Value":"АБВГ.001"}]},
   {"ColumnType":5,"items":[{"Value":"Вал"}]},{"ColumnType":6,"items":[{"Value":")a3d") +
         part_quantity + R"a3d("}]}]},
 {"Section":15,"UniqueMetaObjectKey":8,"Documents":["Узел.a3d"],"columns":[{"ColumnType":4,"items":[{"Value":"АБВГ.002"}]},
   {"ColumnType":5,"items":[{"Value":"Узел"}]},{"ColumnType":6,"items":[{"Value":"1"}]}]}]}})a3d";
}

// Opens an assembly whose generated rows agree with the given components, so a test that needs a
// mismatch or a refusal has to bring it about itself.
class AssemblyPlanning : public corvane_test::DocumentFixture {
 protected:
  void SetUp() override {
    DocumentFixture::SetUp();
    // Paths 1 and 2 name one file in different letter case and share key 7, so they must fall into
    // one row. Component 3/1 lies inside the sub-assembly 3 and is reported as nested, without a
    // row of its own.
    given.components = json::array({component("1", "C:/p/Вал.m3d", true, 7, "АБВГ.001", "Вал"),
                                    component("2", "c:/p/вал.m3d", true, 7, "АБВГ.001", "Вал"),
                                    component("3", "C:/p/Узел.a3d", false, 8, "АБВГ.002", "Узел"),
                                    component("3/1", "C:/p/Винт.m3d", true, 9, "АБВГ.003", "Винт", 1)});
    open_assembly();
  }
  void open_assembly(const std::string& text = assembly_file()) {
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before open reads it.
    std::ofstream(assembly_path, std::ios::binary) << text;
    documents.open(assembly_path, false);
  }
  // Asks the simulator and not the service under test, so a specification that a failed call left
  // open is seen.
  bool specification_open() const {
    for (const auto& d : k->documents())
      if (d->kind() == DocKind::specification) return true;
    return false;
  }

  GivenAssembly given;
  std::filesystem::path assembly_path = out() / "Сборка.a3d";
  std::filesystem::path output = out() / "Сборка.spw";
  // Holds a pointer to given, which therefore has to be declared earlier: members are destroyed in
  // reverse order, and the service goes first.
  corvane::services::SpecificationService specifications{session, worker, journal, documents, &given};
};

TEST_F(AssemblyPlanning, APlanCreatesAndSynchronisesAnAttachedSpecification) {
  auto plan = specifications.plan_from_assembly();
  EXPECT_EQ(plan["validForApply"], true);
  ASSERT_EQ(plan["plannedRows"].size(), 2u);
  // Two occurrences of one part in one embodiment give one row of quantity 2.
  EXPECT_EQ(plan["plannedRows"][0]["columns"]["quantity"], 2);
  EXPECT_EQ(plan["plannedRows"][0]["componentPaths"], json::array({"1", "2"}));
  EXPECT_EQ(plan["plannedRows"][0]["sectionNumber"], 20);
  EXPECT_EQ(plan["plannedRows"][1]["sectionName"], "Сборочные единицы");
  EXPECT_EQ(plan["nestedComponents"].size(), 1u);
  EXPECT_EQ(plan["diagnostics"], json::array({"walked"}));
  EXPECT_EQ(plan["readonlyVerification"]["changedBefore"], false);
  // Equal hashes before and after show that making the plan left the assembly's file as it was.
  EXPECT_EQ(plan["readonlyVerification"]["sha256Before"], plan["readonlyVerification"]["sha256After"]);
  EXPECT_EQ(plan["planId"].get<std::string>().size(), 36u);
  // The call above names no arguments, so these are the values an inspector gets by default.
  EXPECT_EQ(given.last.max_depth, 100);
  EXPECT_FALSE(given.last.include_variables);
  EXPECT_EQ(given.enriched, json::object());

  // The last argument allows the association to be written; the same call without it is refused,
  // as a later test shows.
  auto created = specifications.create_from_assembly(plan["planId"], output.string(), true);
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["reconciliation"]["valid"], true) << created["reconciliation"].dump();
  EXPECT_EQ(created["reconciliation"]["mappings"].size(), 2u);
  EXPECT_EQ(created["sourceAssemblyUnchanged"], true);
  EXPECT_TRUE(std::filesystem::is_regular_file(output));
  // The new specification takes over as the owned document, and the source assembly is no longer
  // open.
  EXPECT_EQ(documents.owned_document_id(), created["documentId"].get<std::string>());
  for (const auto& d : k->documents()) EXPECT_NE(d->kind(), DocKind::assembly);

  const std::string id = created["documentId"];
  // The caller states the row count it expects, here the two planned rows. The specification was
  // just made from this plan, so there is nothing to add or remove, and a wrong count of 3 is
  // refused.
  auto synchronized = specifications.synchronize(id, plan["planId"], {{"rowCount", 2}});
  EXPECT_EQ(synchronized["synchronized"], true);
  EXPECT_EQ(synchronized["addedObjectIds"], json::array());
  EXPECT_EQ(synchronized["removedObjectIds"], json::array());
  EXPECT_EQ(code_of([&] {
              specifications.synchronize(id, plan["planId"], {{"rowCount", 3}});
            }),
            "expected_state_mismatch");
}

TEST_F(AssemblyPlanning, AServiceGivingNoInspectorIsRefusedAsUnavailable) {
  given.gives_no_inspector = true;
  EXPECT_EQ(code_of([&] { specifications.plan_from_assembly(); }), "assembly_service_unavailable");
  EXPECT_EQ(given.inspections, 1);
  EXPECT_FALSE(specification_open());
}

TEST_F(AssemblyPlanning, RefusalsComeBeforeTheirWrites) {
  corvane::services::SpecificationService without{session, worker, journal, documents};
  // The total of automation calls is taken before the three refusals and compared after them: an
  // equal total shows that they came before KOMPAS was asked anything.
  auto calls = k->calls().object_total();
  EXPECT_EQ(code_of([&] { without.plan_from_assembly(); }), "assembly_service_unavailable");
  EXPECT_EQ(code_of([&] { without.create_from_assembly("x", output.string()); }), "assembly_service_unavailable");
  EXPECT_EQ(code_of([&] { without.synchronize("x", "x", {{"rowCount", 1}}); }), "assembly_service_unavailable");
  EXPECT_EQ(k->calls().object_total(), calls);
  // A zero as the second argument and an empty expected state are argument errors, not refusals
  // with a code.
  EXPECT_TRUE(test_helpers::failure_of<corvane::ArgumentError>([&] { specifications.plan_from_assembly(false, 0); }));
  EXPECT_TRUE(
      test_helpers::failure_of<corvane::ArgumentError>([&] { specifications.synchronize("x", "x", json::object()); }));

  auto plan = specifications.plan_from_assembly();
  EXPECT_EQ(code_of([&] { specifications.create_from_assembly(plan["planId"], output.string()); }),
            "assembly_association_write_not_allowed");
  EXPECT_FALSE(specification_open());
  // A 33rd plan drops the first.
  for (int i = 0; i < 32; ++i) specifications.plan_from_assembly();
  // The association write is allowed this time, so the dropped plan is the one cause left for the
  // refusal.
  EXPECT_EQ(code_of([&] { specifications.create_from_assembly(plan["planId"], output.string(), true); }),
            "stale_plan_id");
  // A plan with an unresolved component is never applied.
  given.components.push_back(component("4", "", true, 0, "АБВГ.009", "Шайба"));
  // The added component has no source path, is not marked local and has key 0, so nothing
  // identifies it. The plan is still returned, but marked as not valid, and applying it is
  // refused.
  auto invalid = specifications.plan_from_assembly();
  EXPECT_EQ(invalid["validForApply"], false);
  EXPECT_EQ(code_of([&] { specifications.create_from_assembly(invalid["planId"], output.string(), true); }),
            "specification_plan_invalid");
}

TEST_F(AssemblyPlanning, AGenerationThatMissesThePlanLeavesNoSpecificationAndNoFile) {
  // The assembly from SetUp has to be closed first, since its file is rewritten under the same
  // name and opened again.
  documents.close(false, true);
  open_assembly(assembly_file("3"));
  auto plan = specifications.plan_from_assembly();
  EXPECT_EQ(code_of([&] { specifications.create_from_assembly(plan["planId"], output.string(), true); }),
            "generated_specification_validation_failed");
  // The plan counts two occurrences and the generated row says 3, so the quantity of that one row
  // is the whole conflict.
  EXPECT_EQ(last_error["diagnostics"]["valueConflicts"].size(), 1u);
  EXPECT_FALSE(specification_open());
  EXPECT_FALSE(std::filesystem::exists(output));
  // The failed creation also has to bring the source assembly back as the active document.
  EXPECT_TRUE(k->active() && k->active()->kind() == DocKind::assembly);
}

TEST_F(AssemblyPlanning, PlansGroupBySourceTypeAndEmbodiment) {
  // The parts made here share key 1 and, unless told otherwise, the marking М, so neither can be
  // what keeps two rows apart. Only the path, the source, the embodiment and sometimes the marking
  // differ.
  auto part = [](const char* path, const char* source, const json& embodiment, const char* marking = "М") {
    auto c = component(path, source, true, 1, marking, "Деталь");
    c["current_embodiment"] = embodiment;
    return c;
  };
  struct Case {
    const char* name;
    json components;
    json rules;
    // One quantity for each expected row, in row order; the length also gives the expected number
    // of rows.
    std::vector<std::int64_t> quantities;
    bool valid;
  };
  auto local = component("L", "", true, 41, "Л", "Локальная");
  local["is_local"] = true;
  auto as_assembly = part("B", "C:/a.m3d", json{{"index", 0}}, "Б");
  as_assembly["detail"] = false;
  // The second components of the first two cases have a marking of their own, because one marking
  // in two groups is itself a conflict. The last case shows that: two files with the marking М
  // still give two rows, but an invalid plan.
  const std::vector<Case> cases{
      {"two embodiments",
       json::array({part("1", "C:/a.m3d", {{"index", 0}}), part("2", "C:/a.m3d", {{"index", 1}}, "Н")}),
       nullptr,
       {1, 1},
       true},
      {"a part and an assembly of one file",
       json::array({part("1", "C:/a.m3d", {{"index", 0}}), as_assembly}),
       nullptr,
       {1, 1},
       true},
      {"a local component by its key", json::array({local}), nullptr, {1}, true},
      {"one marking in two groups",
       json::array({part("1", "C:/a.m3d", {{"index", 0}}), part("2", "C:/b.m3d", {{"index", 0}})}),
       nullptr,
       {1, 1},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = assembly::build_plan(json{{"components", c.components}}, false, c.rules);
    ASSERT_EQ(plan["plannedRows"].size(), c.quantities.size());
    for (std::size_t i = 0; i < c.quantities.size(); ++i)
      EXPECT_EQ(plan["plannedRows"][i]["columns"]["quantity"], c.quantities[i]);
    EXPECT_EQ(plan["validForApply"], c.valid);
  }
  // The rule changes the section number of parts from the usual 20 to 25 and gives no name, so the
  // name stays as it was.
  auto ruled = assembly::build_plan(json{{"components", json::array({part("1", "C:/a.m3d", {{"index", 0}})})}}, false,
                                    json{{"part", {{"number", 25}}}});
  EXPECT_EQ(ruled["plannedRows"][0]["sectionNumber"], 25);
  EXPECT_EQ(ruled["plannedRows"][0]["sectionName"], "Детали");
  auto conflicted = assembly::build_plan(json{{"components", cases[3].components}}, false, nullptr);
  ASSERT_EQ(conflicted["conflicts"].size(), 1u);
  EXPECT_EQ(conflicted["conflicts"][0]["type"], "duplicate_marking");
  // Planned quantities are numbers and generated columns hold text, so 2 and "2" have to compare
  // equal. A boolean is not taken for a number.
  EXPECT_TRUE(assembly::values_equal(2, "2"));
  EXPECT_FALSE(assembly::values_equal(2, "два"));
  EXPECT_FALSE(assembly::values_equal(2, true));
}

// A failure injected into each automation call of a creation in turn (but
// for the read-only inspection between the rebuild and the save): a run that
// reports success left the saved specification proved against the plan;
// every other run left no new specification open and no file of its own.
TEST_F(AssemblyPlanning, ACreationFailingAtEveryWriteCallNeverClaimsWhatDidNotHappen) {
  auto plan = specifications.plan_from_assembly();
  const std::string plan_id = plan["planId"];
  std::int64_t rebuilt = 0, saving = 0;
  // The two hooks note the call total right after the rebuild and right before the save in a clean
  // run. They mark the span that the loop below leaves out.
  k->on_call("ISpecificationDocument.RebuildDocument", kompas_sim::Access::call, kompas_sim::Nth{1},
             kompas_sim::When::after, [&] { rebuilt = k->calls().object_total(); });
  k->on_call("IKompasDocument.Save", kompas_sim::Access::call, kompas_sim::Nth{1}, kompas_sim::When::before,
             [&] { saving = k->calls().object_total(); });
  auto start = k->calls().object_total();
  auto created = specifications.create_from_assembly(plan_id, output.string(), true);
  // The length of a clean creation in automation calls, which is how many places there are to
  // fail.
  const auto total = k->calls().object_total() - start;
  ASSERT_GT(rebuilt, start);
  ASSERT_GT(saving, rebuilt);
  int failures = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    // Jumps over the inspection. With start 100, rebuilt 140 and saving 300, the loop takes 1 to
    // 41, and at 42 it goes on with 200.
    if (n > rebuilt - start + 1 && n < saving - start) n = saving - start;
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    // Each round starts afresh: no open documents, nothing held by the document service, and
    // neither the output nor its .bak file from the round before.
    for (const auto& d : k->documents()) k->user().close(d, kompas_sim::Save::no);
    on_worker([&] { documents.release_core(); });
    std::filesystem::remove(output);
    std::filesystem::remove(std::filesystem::path(output.string() + ".bak"));
    // Writes the same bytes again, so the plan made before the loop still matches its source.
    open_assembly();
    // Calls are numbered from the simulator's start, and the set-up of the round has added to
    // them, so n is counted from the current total.
    k->faults().fail_call_number(k->calls().object_total() + n);
    bool succeeded = false;
    try {
      created = specifications.create_from_assembly(plan_id, output.string(), true);
      succeeded = true;
    } catch (const corvane::CorvaneError& error) {
      EXPECT_FALSE(error.code().empty());
      ++failures;
    }
    // A run that never reached its numbered call would leave the fault waiting for the set-up of
    // the next round.
    k->faults().clear();
    // A creation may survive a failed call, so success is accepted, but then the file and the
    // reconciliation have to bear it out.
    if (succeeded) {
      EXPECT_TRUE(std::filesystem::is_regular_file(output));
      EXPECT_EQ(created["reconciliation"]["valid"], true);
    } else {
      EXPECT_FALSE(specification_open());
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
  // Without this the test would also pass if no fault had ever struck.
  EXPECT_GT(failures, 0);
}

}  // namespace

namespace {

// The one write of a synchronisation is the rebuild; a failed rebuild and a
// readback that cannot read the model keys are both failures, never a
// synchronised result.
TEST_F(AssemblyPlanning, ASynchronisationWhoseRebuildOrReadbackFailsIsNoSuccess) {
  auto plan = specifications.plan_from_assembly();
  const std::string plan_id = plan["planId"];
  const std::string id = specifications.create_from_assembly(plan_id, output.string(), true)["documentId"];
  const json expected{{"rowCount", 2}};
  // The fault counts from its own entry, so the rebuild done by the creation above does not use it
  // up; the first one hit is that of synchronize.
  k->faults().fail("ISpecificationDocument.RebuildDocument", kompas_sim::Access::call, kompas_sim::Nth{1});
  EXPECT_EQ(code_of([&] { specifications.synchronize(id, plan_id, expected); }), "com_error");
  k->faults().clear();
  // Each read of the key now answers null. The rebuild itself passes, but neither of the two rows
  // can be matched with the plan, so both are listed as rows without keys.
  k->faults().answer("ISpecificationBaseObject.UniqueMetaObjectKey", kompas_sim::Access::get, kompas_sim::Nth::every(),
                     com::Variant::null());
  EXPECT_EQ(code_of([&] { specifications.synchronize(id, plan_id, expected); }),
            "generated_specification_validation_failed");
  EXPECT_EQ(last_error["diagnostics"]["rowsWithoutIdentityKeys"].size(), 2u);
  k->faults().clear();
  // The same id and plan work once the faults are gone, so the failed attempts cost neither the
  // plan nor the document.
  EXPECT_EQ(specifications.synchronize(id, plan_id, expected)["synchronized"], true);
}

}  // namespace

// The refusals that keep a plan from being applied to an assembly other than
// the one it was made from, or to one Corvane does not own; and a plan whose
// walk changed its source is never made. None creates a specification.
TEST_F(AssemblyPlanning, APlanIsAppliedOnlyToItsOwnUnchangedOwnedSourceAndNeverMadeFromAChangedWalk) {
  const auto other = out() / "Другая.a3d";
  // The other assembly has the same contents, so its bytes cannot tell it from the source; the
  // plan has to know which document it was made from.
  std::ofstream(other, std::ios::binary) << assembly_file();
  struct Case {
    const char* name;
    std::function<void()> after_plan;  // empty: the refusal is the plan's own
    const char* code;
  } cases[] = {
      {"another assembly active",
       [&] {
         documents.close(false, true);
         documents.open(other, false);
       },
       "plan_source_mismatch"},
      {"the source's file changed", [&] { std::ofstream(assembly_path, std::ios::binary | std::ios::app) << " "; },
       "plan_source_changed"},
      {"the source opened by the user, not owned",
       [&] {
         // The same unchanged file is active again, but the user opened it, so ownership is all
         // that differs from a creation that would succeed.
         documents.close(false, true);
         k->user().activate(k->user().open(assembly_path));
       },
       "source_assembly_not_owned"},
      {"the walk changes the source", {}, "readonly_invariant_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& document : std::vector(k->documents())) k->user().close(document);
    // Rewrites the source as well, which undoes the blank that an earlier case appended to it.
    open_assembly();
    if (c.after_plan) {
      auto plan = specifications.plan_from_assembly();
      c.after_plan();
      EXPECT_EQ(code_of([&] { specifications.create_from_assembly(plan["planId"], output.string(), true); }), c.code);
    } else {
      // The appended blank leaves the JSON valid but changes the file's bytes during the walk, so
      // the plan has to be refused before it gets an id to apply.
      given.during_inspection = [&] { std::ofstream(assembly_path, std::ios::binary | std::ios::app) << " "; };
      EXPECT_EQ(code_of([&] { specifications.plan_from_assembly(); }), c.code);
      given.during_inspection = nullptr;
    }
    EXPECT_FALSE(specification_open());
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}
