// Focus of the owned document, the active document, STEP export and import.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "corvane/document_fixture.hpp"
#include "corvane/services/documents/documents.hpp"

using kompas_sim::Access;
using kompas_sim::Nth;

namespace fs = std::filesystem;

namespace {

class DocumentExchange : public corvane_test::DocumentFixture {
 protected:
  // The lease id is read from the core state by way of on_worker. An empty optional is how the
  // tests see that no lease is held.
  std::optional<std::string> owned_id() {
    return on_worker([this] { return documents.owned_state_core().document_id; });
  }
  // directory_iterator promises no order, so the names are sorted before a test compares them with
  // an exact list. Such a comparison also catches staging files left behind.
  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Binary mode keeps each newline a single byte on Windows. The stream closes on return, so the
  // text is in the file before the next call reads it.
  static void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A STEP file as KOMPAS's exporter writes it.
  fs::path step_file() {
    auto path = out() / "in.step";
    write_text(path, "ISO-10303-21;\nEND-ISO-10303-21;\n");
    return path;
  }
};

}  // namespace

// Walks from no lease, to an owned document behind the user's tab, to the same document in front,
// to a read-only lease. focus_owned refuses the first and the last state with different codes.
TEST_F(DocumentExchange, FocusAndActiveDocumentFollowTheLease) {
  EXPECT_EQ(documents.get_active(), std::nullopt);
  EXPECT_EQ(code_of([&] { documents.focus_owned(); }), "no_owned_document");
  EXPECT_EQ(last_error["details"]["operation"], "document_focus_owned");

  auto user_document = k->user().open(make_file(out() / "user.cdw"));
  // The fragment is neither visible nor kept active, so the tab goes back to user.cdw: a lease is
  // held while the active document is a foreign one.
  auto mine = documents.create("fragment", false, false);
  auto active = documents.get_active();
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(active->owned);
  EXPECT_EQ(active->path_name, (out() / "user.cdw").string());

  auto focused = documents.focus_owned();
  EXPECT_TRUE(focused.owned);
  EXPECT_EQ(focused.document_id, mine.document_id);
  EXPECT_TRUE(documents.get_active()->owned);
  EXPECT_NE(k->active(), user_document);
  // Only one lease can exist, so the fragment has to be closed before read.cdw can be opened.
  EXPECT_TRUE(documents.close());

  documents.open(make_file(out() / "read.cdw"), true);
  EXPECT_EQ(code_of([&] { documents.focus_owned(); }), "document_read_only");
}

TEST_F(DocumentExchange, ExportRefusesBadArgumentsAndAForeignTab) {
  // The part is in front here, so the next three refusals come from the arguments alone:
  // extension, folder and schema.
  documents.create("part", true, true);
  EXPECT_EQ(code_of([&] { documents.export_step(out() / "a.igs"); }), "invalid_step_extension");
  EXPECT_EQ(code_of([&] { documents.export_step(outside() / "a.step"); }), "write_path_denied");
  EXPECT_THROW(documents.export_step(out() / "a.step", "ap999"), corvane::ArgumentError);

  // The owned part is not brought to the front for an export.
  k->user().open(make_file(out() / "user.cdw"));
  EXPECT_EQ(code_of([&] { documents.export_step(out() / "a.step"); }), "foreign_active_document");
  EXPECT_FALSE(fs::exists(out() / "a.step"));
  documents.focus_owned();
  // The schema name is accepted with outer spaces and in capitals; the journal then holds it as
  // the number 214.
  documents.export_step(out() / "a.step", " AP214 ");
  // rfind limited to position 0 is a prefix test: it gives 0 just when the file begins with the
  // STEP signature.
  EXPECT_EQ(corvane_test::read_bytes(out() / "a.step").rfind("ISO-10303-21;", 0), 0u);
  EXPECT_EQ(files_in(out()), (std::vector<std::string>{"a.step", "user.cdw"}));
  EXPECT_EQ(journal_lines().back()["operation"], "export_step");
  EXPECT_EQ(journal_lines().back()["schema"], 214);

  // Overwriting has to be asked for: the same path is refused by default and accepted once the
  // third argument is true.
  EXPECT_EQ(code_of([&] { documents.export_step(out() / "a.step"); }), "file_exists");
  documents.export_step(out() / "a.step", "ap242", true);

  // Discarding lets the part close even if it counts as changed, which frees the lease. The
  // drawing that follows is owned and in front, so the refusal is about its not being 3D.
  documents.close(false, true);
  documents.create("drawing", true, true);
  EXPECT_EQ(code_of([&] { documents.export_step(out() / "b.stp"); }), "no_active_3d_document");
}

// Each case plants one exporter fault, exports onto kept.step, then checks the code, the folder
// and the bytes. The order matters: the first three cases rely on the user's file surviving the
// case before, while the last deletes it and leaves other text.
TEST_F(DocumentExchange, ExportNeverLeavesStagingNorReplacesAFileMadeMeanwhile) {
  documents.create("part", true, true);
  write_text(out() / "kept.step", "user's file");
  struct Case {
    const char* name;
    bool overwrite;
    std::function<void()> exporter_fault;
    const char* code;
    const char* target_after;  // nullptr: no target
  } cases[] = {
      {"no signature", true,
       [&] {
         // The staging file is found in the output folder by the marker in its name and
         // overwritten, so that its content lacks the STEP signature.
         k->faults().alter_call("ksDocument3D.SaveAsToAdditionFormat", [this](auto&, auto&, auto&) {
           for (const auto& entry : fs::directory_iterator(out()))
             if (entry.path().string().find(".conversion-temp") != std::string::npos)
               write_text(entry.path(), "PK not a step file");
         });
       },
       "step_export_unverified", "user's file"},
      {"empty staging", true,
       [&] { k->faults().answer("ksDocument3D.SaveAsToAdditionFormat", Access::call, Nth(1), com::Variant::i4(1)); },
       "step_export_unverified", "user's file"},
      {"exporter says false", true,
       [&] { k->faults().answer("ksDocument3D.SaveAsToAdditionFormat", Access::call, Nth(1), com::Variant::i4(0)); },
       "step_export_failed", "user's file"},
      {"target made after the checks", false,
       [&] {
         // With the target gone, the check for an existing file passes although overwrite is
         // false. The file then appears during the exporter's call, so it has to be noticed again
         // afterwards.
         fs::remove(out() / "kept.step");
         k->faults().alter_call("ksDocument3D.SaveAsToAdditionFormat",
                                [this](auto&, auto&, auto&) { write_text(out() / "kept.step", "made meanwhile"); });
       },
       "file_exists", "made meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k->faults().clear();
    c.exporter_fault();
    EXPECT_EQ(code_of([&] { documents.export_step(out() / "kept.step", "ap242", c.overwrite); }), c.code);
    EXPECT_EQ(files_in(out()), (std::vector<std::string>{"kept.step"}));
    EXPECT_EQ(corvane_test::read_bytes(out() / "kept.step"), c.target_after);
  }
}

TEST_F(DocumentExchange, ImportChecksItsArgumentsBeforeKompasIsAsked) {
  auto file = step_file();
  write_text(out() / "in.igs", "ISO-10303-21;");
  // Counting starts after the files are made, so the zero at the end speaks for the refused
  // imports alone.
  k->calls().reset();
  EXPECT_EQ(code_of([&] { documents.import_step(fs::path("in.step")); }), "path_not_absolute");
  EXPECT_EQ(code_of([&] { documents.import_step(out() / "none.step"); }), "file_not_found");
  EXPECT_EQ(code_of([&] { documents.import_step(out() / "in.igs"); }), "invalid_step_extension");
  // Covers zero, a negative, a non-finite and a too large number, and two values of the wrong
  // type. 0.5 and the integer 1 are accepted in the next test.
  const nlohmann::ordered_json bad_precisions[] = {0,       true, std::numeric_limits<double>::infinity(),
                                                   1000001, -1,   "0.1"};
  for (const auto& precision : bad_precisions) {
    // JSON has no infinity, so dump() shows that case as null in the trace.
    SCOPED_TRACE(precision.dump());
    EXPECT_THROW(documents.import_step(file, true, precision), corvane::ArgumentError);
  }
  EXPECT_EQ(k->calls().object_total(), 0);
}

TEST_F(DocumentExchange, ImportHoldsTheNewPartAndGivesTheTabBack) {
  auto user_document = k->user().open(make_file(out() / "user.cdw"));
  auto info = documents.import_step(step_file(), false, 0.5);
  EXPECT_EQ(info.type, "Part");
  EXPECT_TRUE(info.owned);
  EXPECT_EQ(info.visible, false);
  EXPECT_EQ(owned_id(), info.document_id);
  EXPECT_EQ(k->active(), user_document);
  EXPECT_EQ(code_of([&] { documents.import_step(step_file()); }), "owned_document_open");
  EXPECT_TRUE(documents.close(false, true));

  // Here the second and fourth arguments are true, and the new part stays in front instead of
  // giving the tab back.
  documents.import_step(step_file(), true, 1, true);
  EXPECT_NE(k->active(), user_document);
  EXPECT_TRUE(documents.close(false, true));

  write_text(out() / "bad.step", "not a step file");
  const auto before = k->documents().size();
  EXPECT_EQ(code_of([&] { documents.import_step(out() / "bad.step"); }), "step_import_failed");
  EXPECT_EQ(k->documents().size(), before);
  EXPECT_EQ(owned_id(), std::nullopt);
  EXPECT_EQ(k->active(), user_document);
}

TEST_F(DocumentExchange, AFailureOfAnyImportCallLeavesNoLeaseAndNoDocument) {
  auto user_document = k->user().open(make_file(out() / "user.cdw"));
  auto file = step_file();
  // The import's own calls, not the close's.
  k->calls().reset();
  documents.import_step(file);
  // The clean run serves as the list of calls to break. It is copied before the close so that the
  // close's own calls stay out of it.
  auto calls = k->calls().by_member();
  documents.close(false, true);
  const auto before = k->documents().size();
  int failures = 0;
  for (const auto& [member, count] : calls) {
    if (member.first.rfind("ComRuntime.", 0) == 0) continue;
    // A member called three times gives three imports, failing at its first, second and third call
    // in turn.
    for (std::int64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(member.first + " #" + std::to_string(n));
      k->faults().clear();
      k->faults().fail(member.first, member.second, Nth(n));
      bool raised = false;
      try {
        documents.import_step(file);
      } catch (const std::exception&) {
        raised = true;
      }
      // The fault is lifted before the checks and the close, which could otherwise run into it
      // themselves.
      k->faults().clear();
      if (!raised) {
        // A call whose failure the import may survive: then it must hold its part.
        EXPECT_TRUE(owned_id().has_value());
        documents.close(false, true);
        continue;
      }
      ++failures;
      EXPECT_EQ(owned_id(), std::nullopt);
      EXPECT_EQ(k->documents().size(), before);
      EXPECT_EQ(k->active(), user_document);
    }
  }
  // Keeps the sweep from passing emptily, for instance if the recorded calls were few or the
  // faults never took hold.
  EXPECT_GT(failures, 5);
}

TEST_F(DocumentExchange, AnImportWhosePartIsClosedMeanwhileIsNotClaimed) {
  auto file = step_file();
  const auto before = k->documents().size();
  // The part is closed while KOMPAS loads into it, as a user closing its tab would.
  k->faults().alter_call("ksDocument3D.LoadFromAdditionFormat", [this](kompas_sim::DocumentModel& model, auto&, auto&) {
    // The model is matched by address to get the list's own pointer, which close takes. Returning
    // at once means the list is not walked further after the close.
    for (const auto& document : k->documents())
      if (document.get() == &model) return k->user().close(document);
    ADD_FAILURE() << "the part being loaded is not among the documents";
  });
  EXPECT_EQ(code_of([&] { documents.import_step(file); }), "step_import_unverified");
  EXPECT_EQ(last_error["message"], "Ownership STEP-документа потерян.");
  k->faults().clear();
  EXPECT_EQ(owned_id(), std::nullopt);
  EXPECT_EQ(k->documents().size(), before);
}
