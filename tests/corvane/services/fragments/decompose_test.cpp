/*
 * Exports a two-sheet specification into one fragment file and checks the result, the saved file,
 * the journal and the state in which the simulated KOMPAS is left. The fixture writes the
 * specification and opens it read-only; an export then creates a fragment, places the sheets side
 * by side, saves and closes it, and makes the specification active again. The later tests disturb
 * that sequence through injected answers, a user's tab switch and failing calls, and look for
 * leftovers: an open fragment, a file on disk or a changed source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "corvane/services/specifications/specification_fixture.hpp"
#include "corvane/services/stamp/stamp.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"

using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::DocKind;
using kompas_sim::Nth;
using kompas_sim::When;

namespace {

class Decomposition : public corvane_test::SpecificationFixture {
 protected:
  void SetUp() override {
    SpecificationFixture::SetUp();
    source = write_specification();
    documents.open(source, true);
  }

  // Spacing and approximation are json so that tests can pass a flag or an infinite number. The
  // defaults are valid, which lets a test vary one argument at a time.
  json decompose(const json& path, const json& spacing = 300.0, const json& approximation = 0.4,
                 bool overwrite = false) {
    return stamp.decompose_specification_to_fragment(path, spacing, approximation, overwrite);
  }

  // Returns its own list of pointers, so a caller can close the documents while walking through
  // it.
  std::vector<kompas_sim::DocumentPtr> open_fragments() const {
    std::vector<kompas_sim::DocumentPtr> out;
    for (const auto& d : k->documents())
      if (d->kind() == DocKind::fragment) out.push_back(d);
    return out;
  }
  bool specification_active() const { return k->active() && k->active()->kind() == DocKind::specification; }

  std::filesystem::path source;
  // The upper-case extension is deliberate input: the check for .frw has to ignore case.
  std::filesystem::path target = out() / "Вал.FRW";
  corvane::services::StampService stamp{session, worker, journal, documents, &policy};
};

TEST_F(Decomposition, TwoSheetsLieSideBySideInOneSavedClosedFragment) {
  auto result = decompose(target.string());
  ASSERT_EQ(result["page_count"], 2);
  ASSERT_EQ(result["sheets"].size(), 2u);
  EXPECT_EQ(result["sheets"][0]["offset_x"], 0.0);
  // The offset is the sheet's index times the spacing: 0 * 300 = 0 for the first and 1 * 300 = 300
  // for the second.
  EXPECT_EQ(result["sheets"][1]["offset_x"], 300.0);
  EXPECT_EQ(result["sheets"][1]["offset_y"], 0.0);
  EXPECT_GT(result["sheets"][1]["temporary_group_reference"].get<std::int64_t>(), 0);
  EXPECT_EQ(result["saved"], true);
  EXPECT_EQ(result["fragment_closed_after_export"], true);
  EXPECT_EQ(result["source_changed_before"], false);
  EXPECT_EQ(result["source_changed_after"], false);
  EXPECT_EQ(result["output_bytes"], std::filesystem::file_size(target));
  // Only the second sheet moves; the fragment is gone and the specification is active again.
  EXPECT_EQ(k->calls().count("ksDocument2D.ksMoveObj", Access::call), 1);
  EXPECT_TRUE(open_fragments().empty());
  EXPECT_TRUE(specification_active());
  // The saved fragment holds the texts of both sheets, the second one moved along x.
  auto file = nlohmann::json::parse(corvane_test::read_bytes(target));
  EXPECT_EQ(file["kind"], "fragment");
  // Both flags start false, so a text missing from the file fails the test just like a misplaced
  // one.
  bool first = false, second = false;
  for (const auto& view : file["content"]["views"]) {
    for (const auto& text : view.value("drawing_texts", nlohmann::json::array())) {
      auto dumped = text.dump();
      // A text saved without X counts as lying at 0.
      if (dumped.find("Корпус") != std::string::npos) first = text.value("X", 0.0) == 0.0;
      if (dumped.find("Крышка") != std::string::npos) second = text.value("X", 0.0) == 300.0;
    }
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  auto line = journal_lines().back();
  EXPECT_EQ(line["operation"], "decompose_specification_to_fragment");
  EXPECT_EQ(line["document_scope"], "owned");
  EXPECT_EQ(line["overwrite"], false);
}

TEST_F(Decomposition, ArgumentsAreRefusedBeforeAnyKompasCall) {
  // Occupies the path for the case where overwrite is off; the same file is later replaced with
  // overwrite on.
  std::ofstream(out() / "Есть.frw") << "x";
  struct Case {
    const char* name;
    json path, spacing, approximation;
    std::string message;  // of the ArgumentError; empty: a CorvaneError
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"another extension", (out() / "Вал.cdw").string(), 300.0, 0.4, "outputPath должен иметь расширение .frw."},
      {"a flag as approximation", target.string(), 300.0, true, "approximation должен быть конечным числом > 0."},
      {"an infinite spacing", target.string(), inf, 0.4, "sheetSpacing должен быть конечным числом > 0."},
      {"a zero spacing", target.string(), 0.0, 0.4, "sheetSpacing должен быть конечным числом > 0."},
      {"an existing file", (out() / "Есть.frw").string(), 300.0, 0.4, ""},
      {"outside the write roots", (outside() / "Вал.frw").string(), 300.0, 0.4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken per case and must be unchanged afterwards, which proves that the refusal
    // came before any automation call.
    auto calls = k->calls().object_total();
    if (c.message.empty()) {
      // Any error code will do here; code_of gives an empty string when nothing was thrown.
      EXPECT_NE(code_of([&] { decompose(c.path, c.spacing, c.approximation); }), "");
    } else {
      auto error =
          test_helpers::failure_of<corvane::ArgumentError>([&] { decompose(c.path, c.spacing, c.approximation); });
      ASSERT_TRUE(error);
      EXPECT_EQ(std::string(error->what()), c.message);
    }
    EXPECT_EQ(k->calls().object_total(), calls);
  }
  // With overwrite the existing file is replaced.
  EXPECT_EQ(decompose((out() / "Есть.frw").string(), 300.0, 0.4, true)["saved"], true);
  // Built without the path policy. The export is then refused even for a target that the other
  // service accepts.
  corvane::services::StampService without_policy{session, worker, journal, documents};
  EXPECT_EQ(code_of([&] { without_policy.decompose_specification_to_fragment(target.string()); }),
            "path_policy_unavailable");
}

TEST_F(Decomposition, AFailedSheetStillClosesTheFragmentAndGivesTheSpecificationBack) {
  // The first sheet succeeds and the second gets 0, which counts as failure. The fragment already
  // has content by then and must still be closed unsaved.
  k->faults().answer("ksDocument2D.ksDecomposeObj", Access::call, Nth{2}, com::Variant::i4(0));
  EXPECT_EQ(code_of([&] { decompose(target.string()); }), "specification_decompose_failed");
  EXPECT_EQ(last_error["message"], "Не удалось декомпозировать лист 2 SPW.");
  EXPECT_TRUE(open_fragments().empty());
  EXPECT_TRUE(specification_active());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Decomposition, AnotherDocumentActiveAfterCreationIsNotClosed) {
  auto specification = k->active();
  // Runs right after the fragment is created and puts the specification in front, so the active
  // document is not the new one when the service looks.
  k->on_call("ksDocument2D.ksCreateDocument", Access::call, Nth{1}, When::after,
             [&] { k->user().activate(specification); });
  EXPECT_EQ(code_of([&] { decompose(target.string()); }), "fragment_activation_failed");
  // The fragment stays open: closing the active document at this point would have closed the
  // specification instead.
  EXPECT_EQ(open_fragments().size(), 1u);
  EXPECT_TRUE(specification->open);
}

TEST_F(Decomposition, ASpecificationThatWasChangedBeforeIsNotRefused) {
  // The edit alters nothing in the model but marks the document as changed.
  k->user().edit(k->active(), [](kompas_sim::DocumentModel&) {});
  auto result = decompose(target.string());
  EXPECT_EQ(result["source_changed_before"], true);
  // Still true because the mark was there before the export, not because the export set it.
  EXPECT_EQ(result["source_changed_after"], true);
}

// A failure injected into each automation call in turn: a run that reports
// success left a saved fragment file, closed the fragment and gave the
// specification back; no run changed the specification.
TEST_F(Decomposition, AFailureAtEveryCallNeverClaimsWhatDidNotHappen) {
  auto start = k->calls().object_total();
  decompose(target.string());
  const auto total = k->calls().object_total() - start;
  // Overwrite is off, so the file from the measuring run would make the first round fail before
  // its first call.
  std::filesystem::remove(target);
  int failures = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    k->faults().fail_call_number(k->calls().object_total() + n);
    bool succeeded = false;
    try {
      decompose(target.string());
      succeeded = true;
    } catch (const corvane::CorvaneError& error) {
      EXPECT_FALSE(error.code().empty());
    }
    k->faults().clear();
    // Checked after failed and successful runs alike.
    for (const auto& d : k->documents()) {
      if (d->kind() == DocKind::specification) {
        EXPECT_FALSE(d->changed);
      }
    }
    if (succeeded) {
      // file_size throws when the file does not exist, so a claimed success without a file fails
      // here too.
      EXPECT_GT(std::filesystem::file_size(target), 0u);
      EXPECT_TRUE(open_fragments().empty());
      EXPECT_TRUE(specification_active());
    } else {
      ++failures;
    }
    // A failed run may leave its fragment open; it is closed without saving so that the next round
    // starts from the same state.
    for (const auto& fragment : open_fragments()) k->user().close(fragment, kompas_sim::Save::no);
    std::error_code ec;
    std::filesystem::remove(target, ec);
  }
  // At least one injected fault must have surfaced, or the loop would have tested nothing but
  // undisturbed runs.
  EXPECT_GT(failures, 0);
}

}  // namespace
