// update_dimension: checks, revision token, write order, readback and the
// proved rollback.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "corvane/canonical_json.hpp"
#include "corvane/document_fixture.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/sim_drawing_fixtures.hpp"

using corvane::services::DimensionUpdateRequest;
using corvane::services::DrawingContentService;
using kompas_sim::Access;
using kompas_sim::Nth;
using Json = nlohmann::ordered_json;

namespace {

// Each test gets its own copy of annotations.cdw, opened through the document service so that an
// update has a document id to name. A test that closes and reopens the file must store the new id
// in the id member, because update() sends whatever it holds.
class DimensionUpdate : public corvane_test::DocumentFixture {
 protected:
  void SetUp() override {
    DocumentFixture::SetUp();
    path = out() / "annotations.cdw";
    // copy_file throws when the target exists unless overwriting is asked for, so a copy left by
    // an earlier run does not stop the test.
    std::filesystem::copy_file(sim_test::drawing_fixture_path("annotations.cdw"), path,
                               std::filesystem::copy_options::overwrite_existing);
    id = documents.open(path, false).document_id.value();
  }
  // Runs a new inspection and returns the first record of that kind by value. The copy keeps its
  // old revision after an update, which lets a test compare before with after or send a stale
  // token; a second call gives the current state.
  Json dimension(const std::string& kind) {
    const auto listing = service.inspect_dimensions("active_readonly");
    for (const auto& d : listing["dimensions"])
      if (d["dimension_kind"] == kind) return d;
    throw std::runtime_error("no dimension of kind " + kind);
  }
  // The locator and the revision both come from the given record, so an edited or outdated record
  // is enough to provoke a refusal.
  Json update(const Json& record, const DimensionUpdateRequest& request) {
    return service.update_dimension(id, record["locator"], record["revision"], request);
  }
  bool changed() { return open_in_kompas(path)->changed; }

  std::filesystem::path path;
  std::string id;
  DrawingContentService service{session, worker, journal, documents};
};

}  // namespace

TEST_F(DimensionUpdate, ArgumentsAreCheckedBeforeKompasIsAsked) {
  // Far shorter than a real revision, yet check_dimension_update accepts it at the end of this
  // test. The argument check therefore does not demand the full digest, while "abc" without the
  // prefix is refused.
  const Json rev = "ddr_0";
  // The arguments are Json, so a row can carry a null locator or a value of the wrong type. Each
  // row has one fault, which keeps the expected message independent of the order of the checks.
  struct Case {
    const char* name;
    Json document_id, locator, revision;
    DimensionUpdateRequest request;
    const char* message;
  } cases[] = {
      {"blank id", " ", "x", rev, {.tolerance_on = true}, "documentId не должен быть пустым."},
      {"no locator", "d", nullptr, rev, {.tolerance_on = true}, "dimensionLocator не должен быть пустым."},
      {"foreign revision",
       "d",
       "x",
       "abc",
       {.tolerance_on = true},
       "expectedRevision должен быть revision из inspect_drawing_dimensions."},
      {"boolean nominal",
       "d",
       "x",
       rev,
       {.displayed_nominal_value = true},
       "displayedNominalValue должен быть конечным числом."},
      {"infinite low",
       "d",
       "x",
       rev,
       {.low_deviation = std::numeric_limits<double>::infinity()},
       "lowDeviation должен быть конечным числом."},
      {"no change", "d", "x", rev, {}, "update_drawing_dimension требует хотя бы одно изменение."},
      {"nominal with auto",
       "d",
       "x",
       rev,
       {.auto_nominal_value = true, .displayed_nominal_value = 25},
       "displayedNominalValue несовместим с autoNominalValue=true."},
      {"flag as number", "d", "x", rev, {.deviation_on = 1}, "deviationOn должен быть boolean."},
      {"deviation type 3", "d", "x", rev, {.deviation_type = 3}, "deviationType должен быть 0, 1 или 2."},
      {"tolerance as number", "d", "x", rev, {.tolerance = 7}, "tolerance должен быть строкой."},
      {"tolerance with deviations",
       "d",
       "x",
       rev,
       {.high_deviation = 0.1, .tolerance = "H7"},
       "tolerance нельзя менять одновременно с highDeviation/lowDeviation: стандартный допуск пересчитывает "
       "числовые отклонения."},
  };
  // SetUp has already opened a document, so the counters start again here; otherwise its calls
  // would be in the total checked after the loop.
  k->calls().reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      service.update_dimension(c.document_id, c.locator, c.revision, c.request);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the whole test.
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(k->calls().object_total(), 0);
  // The same pair as the "nominal with auto" row, but with the flag false: a displayed value of 25
  // is compatible with switching the automatic nominal off.
  EXPECT_NO_THROW(corvane::services::check_dimension_update(
      "d", "x", rev, {.auto_nominal_value = false, .displayed_nominal_value = 25}));
}

TEST_F(DimensionUpdate, TheRevisionIsTheDigestOfTheStableMembersAsOneObject) {
  const auto listing = service.inspect_dimensions("active_readonly");
  // Keeps the loop below from passing on an empty or nearly empty listing.
  ASSERT_GE(listing["dimensions"].size(), 2u);
  for (const auto& d : listing["dimensions"]) {
    SCOPED_TRACE(d["locator"].dump());
    Json stable = Json::object();
    // Only these members enter the digest. A change of view_name, layer_number or diagnostics
    // alone leaves the revision as it is, while a change inside dimension_text gives a new one.
    // at() throws if a member is missing, so a renamed key cannot slip through as null.
    for (const char* key : {"locator", "reference", "dimension_kind", "dimension_type", "geometry", "dimension_text",
                            "dimension_2d", "dimension_params", "base_object_references", "variable"})
      stable[key] = d.at(key);
    // The token is "ddr_" and the first 24 characters of the hash, 28 characters in all.
    EXPECT_EQ(d["revision"], "ddr_" + corvane::canonical_hash(stable).substr(0, 24));
  }
}

TEST_F(DimensionUpdate, AnUpdateIsReadBackAndLeavesTheDocumentChangedAndUnsaved) {
  auto line = dimension("line");
  const auto before = corvane_test::read_bytes(path);
  auto result = update(
      line,
      {.auto_nominal_value = false, .displayed_nominal_value = 42.5, .deviation_on = true, .low_deviation = -0.2});
  EXPECT_EQ(result["document_id"], id);
  EXPECT_EQ(result["previous_revision"], line["revision"]);
  EXPECT_NE(result["dimension"]["revision"], line["revision"]);
  const auto& text = result["dimension"]["dimension_text"];
  // The number 42.5 comes back as text with a decimal comma, so the request and the readback
  // differ in form as well as in type.
  EXPECT_EQ(text["nominal_text"]["value"], "42,5");
  EXPECT_EQ(text["auto_nominal_value"], false);
  // Only the low deviation was asked: the recorded high one goes with it.
  EXPECT_EQ(text["high_deviation_value"], line["dimension_text"]["high_deviation_value"]);
  EXPECT_EQ(text["low_deviation_value"], -0.2);
  EXPECT_EQ(result["update_returned"], true);
  EXPECT_EQ(result["false_return_accepted_by_readback"], false);
  EXPECT_EQ(result["changed_before"], false);
  EXPECT_EQ(result["changed_after"], true);
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(result["file_sha256_unchanged"], true);
  // The new value lives only in the open document: the bytes on disk are the same while the
  // changed flag below is set.
  EXPECT_EQ(corvane_test::read_bytes(path), before);
  EXPECT_TRUE(changed());
  EXPECT_EQ(journal_lines().back()["operation"], "update_drawing_dimension");

  // The old revision no longer matches; the new one does.
  EXPECT_EQ(code_of([&] { update(line, {.tolerance_on = true}); }), "drawing_dimension_precondition_failed");
  // A new inspection gives the same revision as the update's answer, so the answer's dimension can
  // serve as the token of the next update.
  auto again = dimension("line");
  EXPECT_EQ(again["revision"], result["dimension"]["revision"]);
  // Update is made to report FALSE once. The update is still accepted, because the requested
  // values are found when the dimension is read back; the answer records both facts. Nth(1) means
  // the next call here, although an Update has already run above.
  k->faults().answer("IDrawingObject.Update", Access::call, Nth(1), com::Variant(false));
  auto accepted = update(again, {.tolerance_on = true});
  EXPECT_EQ(accepted["update_returned"], false);
  EXPECT_EQ(accepted["false_return_accepted_by_readback"], true);
}

TEST_F(DimensionUpdate, RefusalsBeforeTheWriteChangeNothing) {
  auto line = dimension("line");
  Json stale = line;
  // Well formed, with the prefix and 24 hex digits, so it passes the argument check and is refused
  // only when compared with the dimension in the document.
  stale["revision"] = "ddr_000000000000000000000000";
  EXPECT_EQ(code_of([&] { update(stale, {.tolerance_on = true}); }), "drawing_dimension_precondition_failed");
  // "Ø12,5" does not read back through NominalValue.
  EXPECT_EQ(code_of([&] { update(dimension("diametral"), {.deviation_on = false}); }),
            "drawing_dimension_manual_nominal_not_roundtrippable");
  Json unknown = line;
  // Has the shape of a real line locator but names a reference that is not in the drawing. The
  // revision stays valid, so the lookup is what fails.
  unknown["locator"] = "view:1/dimension:line:999999";
  EXPECT_EQ(code_of([&] { update(unknown, {.tolerance_on = true}); }), "drawing_dimension_not_found");
  EXPECT_EQ(last_error["message"],
            "dimensionLocator='view:1/dimension:line:999999' найден 0 раз; требуется ровно "
            "одно exact совпадение.");
  EXPECT_EQ(
      code_of([&] { service.update_dimension("other", line["locator"], line["revision"], {.tolerance_on = true}); }),
      "stale_document_id");
  // Checked once after all the refusals: none of them may leave the flag set or the line altered.
  EXPECT_FALSE(changed());
  EXPECT_EQ(dimension("line")["revision"], line["revision"]);
}

TEST_F(DimensionUpdate, AFailedReadbackIsRolledBackWithRevisionAndChangedRestored) {
  auto line = dimension("line");
  // The first write of DeviationOn is dropped, so the readback finds the old value. The message
  // names deviation_on alone, and the restored revision shows that the tolerance_on write was
  // undone as well.
  k->faults().ignore_put("IDimensionText.DeviationOn", Nth(1));
  EXPECT_EQ(code_of([&] { update(line, {.deviation_on = true, .tolerance_on = true}); }),
            "drawing_dimension_readback_failed");
  EXPECT_EQ(last_error["message"],
            "Typed readback не подтвердил запрошенные параметры размера: fields=['deviation_on'].");
  EXPECT_FALSE(changed());
  EXPECT_EQ(dimension("line")["revision"], line["revision"]);

  // A rollback that cannot restore the flag says so with both texts.
  k->faults().ignore_put("IDimensionText.DeviationOn", Nth(1));
  // SetChanged is what puts the flag back during the rollback. With a FALSE answer the restoration
  // is not confirmed, and the error code changes from readback_failed to rollback_failed.
  k->faults().answer("IKompasDocument1.SetChanged", Access::call, Nth(1), com::Variant(false));
  EXPECT_EQ(code_of([&] { update(line, {.deviation_on = true}); }), "drawing_dimension_rollback_failed");
  EXPECT_NE(last_error["message"].get<std::string>().find("rollback не подтверждён: IKompasDocument1.SetChanged вернул "
                                                          "FALSE"),
            std::string::npos);
}

TEST_F(DimensionUpdate, AFailureOfAnyCallIsEitherConfirmedOrProvedRolledBack) {
  auto line = dimension("line");
  const DimensionUpdateRequest request{
      .auto_nominal_value = false, .displayed_nominal_value = 41, .deviation_on = true, .high_deviation = 0.3};
  // A run without faults records how often each member is called. Those counts drive the loop
  // below, so a new write in the update is covered without editing the test.
  k->calls().reset();
  update(line, request);
  auto calls = k->calls().by_member();
  documents.close(false, true);
  int rolled_back = 0;
  // The writes and the flag reads and writes; the reads of the locate are
  // tolerant and are covered by the inspection's own tests.
  auto is_write = [](const std::pair<std::string, Access>& member) {
    // The leading dot matters: ".Changed" does not match "IKompasDocument1.SetChanged", so both
    // names are listed. The length is compared first because the subtraction of unsigned sizes
    // would wrap for a shorter name.
    for (const char* name : {".InitDeviations", ".Update", ".SetChanged", ".SetTextPosition", ".Changed"})
      if (member.first.size() > std::strlen(name) &&
          member.first.compare(member.first.size() - std::strlen(name), std::string::npos, name) == 0)
        return true;
    return member.second == Access::put;
  };
  for (const auto& [member, count] : calls) {
    if (!is_write(member)) continue;
    // One run for each call: a member called three times gives three runs, failing its first,
    // second and third call in turn.
    for (std::int64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(member.first + " #" + std::to_string(n));
      id = documents.open(path, false).document_id.value();
      const auto fresh = dimension("line");  // references are drawn anew at each opening
      k->faults().clear();
      // The fault is set after the inspection that supplies the record, so n counts the calls of
      // the update and not those of the inspection.
      k->faults().fail(member.first, member.second, Nth(n));
      std::string code;
      bool succeeded = false;
      try {
        update(fresh, request);
        succeeded = true;
      } catch (const corvane::CorvaneError& error) {
        code = error.code();
      } catch (const std::exception&) {
        // Any other exception is held to the same rule as a refusal: the code is not
        // rollback_failed, so the old revision and a clean flag are required.
        code = "other";
      }
      // The faults go before the inspection below, which must show the true state of the
      // dimension.
      k->faults().clear();
      auto after = dimension("line");
      if (succeeded) {
        EXPECT_EQ(after["dimension_text"]["nominal_text"]["value"], "41");
        EXPECT_TRUE(changed());
      } else if (code != "drawing_dimension_rollback_failed") {
        // Runs that end in rollback_failed are not counted and nothing is asserted about their
        // state, since the service itself says that it could not prove the rollback.
        ++rolled_back;
        EXPECT_EQ(after["revision"], fresh["revision"]);
        EXPECT_FALSE(changed());
      }
      documents.close(false, true);
    }
  }
  // Without this bound the test would also pass if every run succeeded or ended in
  // rollback_failed.
  EXPECT_GT(rolled_back, 5);
}

// The refusals that keep an update from claiming what KOMPAS did not do: a
// dimension without the typed faces, a write that leaves the document clean,
// and a file that changed on disk without a save. None leaves a new value.
TEST_F(DimensionUpdate, AnUnsupportedDimensionACleanFlagAndAFileWrittenBehindItsBackAreRefused) {
  // A member cannot be captured by name in a lambda, so a local copy is captured by value.
  const auto path_on_disk = path;
  documents.close(false, true);  // each case opens a fresh copy
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool before_inspection;  // the record and its revision then see the fault too
    const char* code;
    const char* message_part;
  } cases[] = {
      {"no IDimensionText face", [&] { k->faults().refuse_query({}, "IDimensionText"); }, true,
       "drawing_dimension_update_unsupported", "Размер не предоставляет IDimension2D/IDimensionText v21: "},
      {"Changed still false after the write",
       [&] { k->faults().answer("IKompasDocument.Changed", Access::get, Nth(2), com::Variant(false)); }, false,
       "drawing_dimension_changed_flag_not_set", "Размер изменён, но document.Changed не установлен."},
      // The file is written behind the update's back: neither the update nor its rollback can be proved.
      {"the file changed without a save",
       [&] {
         k->faults().alter_call(
             "IDrawingObject.Update",
             [path_on_disk](kompas_sim::DocumentModel&, kompas_sim::Node&, const com::Variant&) {
               // The temporary stream closes at the end of the statement, so the extra byte is in
               // the file before the update goes on to compare it.
               std::ofstream(path_on_disk, std::ios::binary | std::ios::app) << " ";
             },
             Nth(1));
       },
       false, "drawing_dimension_rollback_failed", "Файл CDW изменился без явной команды сохранения."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(sim_test::drawing_fixture_path("annotations.cdw"), path,
                               std::filesystem::copy_options::overwrite_existing);
    id = documents.open(path, false).document_id.value();
    if (c.before_inspection) c.arrange();
    const auto line = dimension("line");
    // Faults on the update's own calls are set after the inspection. Nth(2) of Changed is then the
    // update's second read of the flag, the one after the write.
    if (!c.before_inspection) c.arrange();
    EXPECT_EQ(code_of([&] { update(line, {.deviation_on = true, .tolerance_on = true}); }), c.code);
    EXPECT_NE(last_error["message"].get<std::string>().find(c.message_part), std::string::npos)
        << last_error["message"];
    // The faults are still in place here. In the first case dimension_text is part of the digest
    // and cannot be read, so clearing them earlier would give a different revision for an
    // untouched dimension.
    EXPECT_EQ(dimension("line")["revision"], line["revision"]);
    k->faults().clear();
    documents.close(false, true);
  }
}
