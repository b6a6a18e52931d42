/*
 * Exercises the document service against a simulated KOMPAS: how a lease on a document is taken,
 * refused, used for saving and cloning, and given up. A typical test makes files under out() or
 * outside(), may put a user's document in front, plants a fault and calls the service. It then
 * compares the error code with the lease, the simulator's documents and the bytes on disk. Faults
 * and call counters belong to the simulator and outlast a single call, so tests clear or reset
 * them where a later step must not be affected. Since one lease excludes another, loops close the
 * owned document before the next round.
 */
#include "corvane/services/documents/documents.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "corvane/contracts.hpp"
#include "corvane/document_fixture.hpp"
#include "platform/com/com_error.hpp"

using corvane::services::DocumentCloseResult;
using corvane::services::DocumentOpenResult;
using corvane::services::SpecificationStyle;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::When;

namespace fs = std::filesystem;

namespace {

class Documents : public corvane_test::DocumentFixture {
 protected:
  // Asks the core state itself, so the answer does not depend on knowing an id, as a check through
  // get_owned with an id would. Empty means no lease.
  std::optional<std::string> owned_id() {
    return on_worker([this] { return documents.owned_state_core().document_id; });
  }
  // Lists the bare names in sorted order, since the iterator's order is unspecified. Tests compare
  // the whole list, so a forgotten temporary or backup file fails them.
  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(Documents, LeaseNeverTakesAUserDocumentAndAllowsOnlyOne) {
  auto user_file = make_file(out() / "user.cdw");
  auto mine = make_file(out() / "mine.cdw");
  auto other = make_file(out() / "other.cdw");
  // Taken before the service touches anything, for the comparison at the end that shows the user's
  // file was not rewritten.
  const auto user_bytes = corvane_test::read_bytes(user_file);
  auto user_document = k->user().open(user_file);

  // The user already has this file open, so the service must neither share that document nor
  // record a lease on it.
  EXPECT_EQ(code_of([&] { documents.open(user_file, false); }), "document_already_open");
  EXPECT_EQ(owned_id(), std::nullopt);

  auto info = documents.open(mine, false);
  EXPECT_TRUE(info.owned);
  EXPECT_EQ(info.type, "Drawing");
  EXPECT_EQ(info.read_only, false);
  EXPECT_EQ(info.visible, true);
  // The id has the textual form of a UUID in lower-case hex, grouped 8-4-4-4-12. value() throws if
  // there is no id, which also fails the test.
  EXPECT_TRUE(std::regex_match(info.document_id.value(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(code_of([&] { documents.open(other); }), "owned_document_open");

  // The user closes the owned document by hand: the lease ends with it.
  k->user().close(open_in_kompas(mine));
  // No close was called on the service: open has to find out that the leased document is gone and
  // take a new lease instead of answering owned_document_open.
  auto next = documents.open(other);
  EXPECT_NE(next.document_id, info.document_id);
  // The old id stays invalid although a lease exists again, so a caller holding it cannot reach
  // the newer document by mistake.
  EXPECT_EQ(code_of([&] { documents.get_owned(info.document_id); }), "stale_document_id");
  EXPECT_EQ(documents.get_owned(next.document_id).path_name, other.string());
  EXPECT_TRUE(documents.close(false, false, next.document_id));

  EXPECT_TRUE(user_document->open);
  EXPECT_FALSE(user_document->changed);
  EXPECT_EQ(corvane_test::read_bytes(user_file), user_bytes);
}

// With user.cdw open, a list one short of the count would hide a user's document from the check
// for files already open, so the lease is refused. An unreadable count leaves nothing to compare
// with. If just the enumerator fails, the items can still be read and agree with the count, and
// the open succeeds.
TEST_F(Documents, AnOpenDocumentListThatDisagreesWithCountRefusesTheLease) {
  auto user_file = make_file(out() / "user.cdw");
  auto mine = make_file(out() / "mine.cdw");
  auto user_document = k->user().open(user_file);
  struct Case {
    const char* name;
    kompas_sim::EnumFault enumerator;
    bool count_fails;
    std::string code;
  };
  for (const auto& c :
       std::vector<Case>{{"short enumeration", kompas_sim::EnumFault::short_by_one, false, "document_state_unknown"},
                         {"unreadable count", kompas_sim::EnumFault::none, true, "document_state_unknown"},
                         {"both fail", kompas_sim::EnumFault::raises, true, "document_state_unknown"},
                         {"enumeration fails, items read", kompas_sim::EnumFault::raises, false, ""}}) {
    SCOPED_TRACE(c.name);
    k->faults().clear();
    // The reference points into the simulator's fault table, so the two assignments below take
    // effect without another call.
    auto& fault = k->faults().collection("any", "Documents");
    fault.enumerator = c.enumerator;
    fault.count_fails = c.count_fails;
    EXPECT_EQ(code_of([&] { documents.open(mine, false); }), c.code);
    // Cleared before the close and the lease check, which must see the document list undisturbed.
    k->faults().clear();
    // An empty code stands for success. The document is closed then, so that the next round starts
    // without a lease.
    if (c.code.empty()) {
      EXPECT_TRUE(documents.close());
    } else {
      EXPECT_EQ(owned_id(), std::nullopt);
    }
    EXPECT_TRUE(user_document->open);
  }
}

TEST_F(Documents, OpenChecksPathsBeforeKompasIsAsked) {
  auto foreign = make_file(outside() / "a.cdw");
  // Makes the later count of IDocuments.Open cover the refused paths only, not the setup.
  k->calls().reset();
  EXPECT_EQ(code_of([&] { documents.open(foreign, false); }), "write_path_denied");
  EXPECT_EQ(code_of([&] { documents.open("relative.cdw"); }), "path_not_absolute");
  EXPECT_EQ(code_of([&] { documents.open(out() / "missing.cdw"); }), "file_not_found");
  // A link inside a root that leads out of it: the path KOMPAS would open is the one judged.
  std::filesystem::create_directory_symlink(outside(), out() / "escape");
  // As text this path lies under out(), but the link resolves it to the foreign file. A check on
  // the text alone would let it through.
  EXPECT_EQ(code_of([&] { documents.open(out() / "escape" / "a.cdw", false); }), "write_path_denied");
  EXPECT_EQ(k->calls().count("IDocuments.Open", Access::call), 0);

  // The same foreign file opens read-only: the write roots limit writable leases, not reading.
  auto info = documents.open(foreign, true);
  EXPECT_EQ(info.read_only, true);
  EXPECT_TRUE(documents.close());
}

TEST_F(Documents, SpecificationOpenPutsHideMessageBack) {
  auto file = make_file(out() / "s.spw");
  // The user's value is 1 while the open works with 2, so a setting that is not restored shows up
  // as a wrong number.
  k->user().set_hide_message(1);
  k->faults().answer("IDocuments.Open", Access::call, Nth(1), com::Variant::null());
  // A null document is the failing path: the setting has to be put back there as well as after a
  // successful open.
  EXPECT_EQ(code_of([&] { documents.open(file); }), "document_open_failed");
  EXPECT_EQ(k->hide_message(), 1);

  documents.open(file);
  EXPECT_EQ(k->hide_message(), 1);
  // Asserted, not merely expected, because back() on an empty container is undefined.
  ASSERT_FALSE(k->messages().empty());
  EXPECT_EQ(k->messages().back().operation, "IDocuments.Open");
  // The value seen during the call was 2, and the line above shows 1 again after it, so the change
  // lasts only for the open.
  EXPECT_EQ(k->messages().back().hide_message, 2);
}

TEST_F(Documents, CloseRefusesUnsavedChangesAndStaleIds) {
  auto file = make_file(out() / "a.cdw");
  const auto bytes = corvane_test::read_bytes(file);
  auto info = documents.open(file, false);
  // The first argument saves and the second discards; asking for both is contradictory and is
  // refused without ending the lease.
  EXPECT_EQ(code_of([&] { documents.close(true, true); }), "invalid_close_options");

  // The edit does nothing to the model, yet it marks the document as changed, which is all the
  // refusal needs.
  k->user().edit(open_in_kompas(file), [](kompas_sim::DocumentModel&) {});
  EXPECT_EQ(code_of([&] { documents.close(); }), "unsaved_changes");
  EXPECT_EQ(documents.get_owned(info.document_id).changed, true);
  // A wrong id stops even a discarding close, so a caller cannot throw away changes in a document
  // it does not hold.
  EXPECT_EQ(code_of([&] { documents.close(false, true, "00000000-0000-0000-0000-000000000000"); }),
            "stale_document_id");

  EXPECT_TRUE(documents.close(false, true, info.document_id));
  EXPECT_EQ(open_in_kompas(file), nullptr);
  EXPECT_EQ(corvane_test::read_bytes(file), bytes);
  // Without a lease the code depends on the call: no id gives no_owned_document, while a once
  // valid id gives stale_document_id.
  EXPECT_EQ(code_of([&] { documents.close(); }), "no_owned_document");
  EXPECT_EQ(code_of([&] { documents.close(false, false, info.document_id); }), "stale_document_id");
}

// The Changed flag of a close is read once more when a read fails; a close
// that discards needs no flag at all, while one that keeps the changes still
// refuses when the flag stays unreadable.
TEST_F(Documents, CloseReadsAnUnreadableChangedFlagOnceMoreAndADiscardNeedsNone) {
  struct Case {
    const char* name;
    Nth failing;  // the Changed reads that fail, counted from the close's
    bool discard;
    std::string code;  // "" when the close succeeds
  } cases[] = {{"one failed read", Nth{1}, false, ""},
               {"every read, discarding", Nth::every(), true, ""},
               {"every read, keeping the changes", Nth::every(), false, "document_state_unknown"}};
  auto file = make_file(out() / "a.cdw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = documents.open(file, false);
    // Planted after the open, so the numbering starts with the close's reads. With Nth{1} the
    // first read fails, the second finds no changes, and the close succeeds.
    k->faults().fail("IKompasDocument.Changed", Access::get, c.failing, com::E_FAIL_, "Changed unreadable");
    EXPECT_EQ(code_of([&] { documents.close(false, c.discard, info.document_id); }), c.code);
    k->faults().clear();
    // The document must be gone exactly when no error was reported; the next line asks the same of
    // the lease.
    EXPECT_EQ(open_in_kompas(file) == nullptr, c.code.empty());
    EXPECT_EQ(owned_id().has_value(), !c.code.empty());
    // A refused close keeps the lease. It is ended here by discarding, after the faults are
    // cleared, because the next round opens the same file.
    if (!c.code.empty()) documents.close(false, true, info.document_id);
  }
}

// A read-only drawing is closed with one ksCloseDocument call, a writable one with none. Both must
// end up closed, so the count tells the two routes apart.
TEST_F(Documents, DrawingCloseHookUsesApi5OnlyForReadOnlyLeases) {
  struct Case {
    bool read_only;
    std::int64_t api5_closes;
  } cases[] = {{true, 1}, {false, 0}};
  for (const auto& c : cases) {
    auto file = make_file(out() / (c.read_only ? "ro.cdw" : "rw.cdw"));
    documents.open(file, c.read_only);
    // Reset between open and close, so that the count belongs to the closing alone.
    k->calls().reset();
    EXPECT_TRUE(documents.close());
    EXPECT_EQ(open_in_kompas(file), nullptr);
    EXPECT_EQ(k->calls().count("ksDocument2D.ksCloseDocument", Access::call), c.api5_closes) << c.read_only;
  }
}

TEST_F(Documents, SaveAndSaveAsStayInsideTheWriteRoots) {
  // The type name is accepted in Russian, capitalised and with outer spaces.
  auto created = documents.create(" Чертёж ");
  EXPECT_EQ(created.type, "Drawing");
  // A new document has no path until the first save_as, which is why save and the saving close
  // below are both refused.
  EXPECT_EQ(created.path_name, "");
  EXPECT_EQ(code_of([&] { documents.save(); }), "document_has_no_path");
  EXPECT_EQ(code_of([&] { documents.save_as(outside() / "x.cdw"); }), "write_path_denied");
  EXPECT_EQ(code_of([&] { documents.close(true); }), "document_has_no_path");

  documents.save_as(out() / "new.cdw");
  EXPECT_TRUE(fs::exists(out() / "new.cdw"));
  // The id given at creation still finds the document after save_as; only its path has changed.
  EXPECT_EQ(documents.get_owned(created.document_id).path_name, (out() / "new.cdw").string());
  // The document's own file counts as existing too, so save_as onto it needs overwrite, while
  // plain save does not.
  EXPECT_EQ(code_of([&] { documents.save_as(out() / "new.cdw"); }), "file_exists");
  documents.save();

  k->faults().save_without_file();
  // SaveAs reports success but no file appears. The service has to look at the disk instead of
  // believing the answer.
  EXPECT_EQ(code_of([&] { documents.save_as(out() / "ghost.cdw"); }), "document_save_unverified");
  EXPECT_TRUE(documents.close(true));
}

TEST_F(Documents, SaveAsProvesItsWriteAndNeverTakesAnotherDocumentsFile) {
  auto user_file = make_file(out() / "user.cdw");
  const auto user_bytes = corvane_test::read_bytes(user_file);
  auto user_document = k->user().open(user_file);
  auto created = documents.create("Чертёж");
  // Overwrite is true here and still does not help: it permits replacing a file, not one that
  // another document has open.
  EXPECT_EQ(code_of([&] { documents.save_as(user_file, true); }), "document_already_open");
  EXPECT_EQ(corvane_test::read_bytes(user_file), user_bytes);
  EXPECT_TRUE(user_document->open);

  // SaveAs answers true over an existing file and writes nothing.
  const auto stale = out() / "stale.cdw";
  // The target exists beforehand, so finding a file there after SaveAs proves nothing. The save
  // must be shown to have written it.
  std::ofstream(stale, std::ios::binary) << "stale";
  k->faults().save_without_file();
  EXPECT_EQ(code_of([&] { documents.save_as(stale, true); }), "document_save_unverified");
  k->faults().clear();

  // The file is written, but the document does not name it.
  k->on_call("IKompasDocument.SaveAs", Access::call, Nth(1), When::after,
             [&] { k->faults().answer("IKompasDocument.PathName", Access::get, Nth(1), com::Variant(std::string())); });
  // The hook falsifies the first PathName read after SaveAs. A file on disk is not enough, since
  // the document must also name the requested path.
  EXPECT_EQ(code_of([&] { documents.save_as(out() / "named.cdw"); }), "document_save_unverified");

  // The failed saves did not cost the lease: the same document can be saved again, and its id is
  // still valid afterwards.
  documents.save_as(stale, true);
  EXPECT_NE(corvane_test::read_bytes(stale), "stale");
  EXPECT_EQ(documents.get_owned(created.document_id).path_name, stale.string());
  EXPECT_TRUE(documents.close());
}

TEST_F(Documents, ReadOnlyLeaseRefusesChangesBeforeActivating) {
  auto file = make_file(out() / "a.cdw");
  auto user_file = make_file(out() / "user.cdw");
  documents.open(file, true);
  // Putting the user's document in front makes an activation visible, as the owned one would have
  // to take its place.
  auto user_document = k->user().open(user_file);
  k->calls().reset();
  EXPECT_EQ(code_of([&] { documents.save(); }), "document_read_only");
  EXPECT_EQ(code_of([&] { documents.save_as(out() / "b.cdw"); }), "document_read_only");
  EXPECT_EQ(code_of([&] { documents.close(true); }), "document_read_only");
  // Counts attempts to set the active document. Checking only the final tab would miss a switch
  // that was undone again.
  EXPECT_EQ(k->calls().count("IApplication.ActiveDocument", Access::put), 0);
  EXPECT_EQ(k->active(), user_document);
}

TEST_F(Documents, CreateSpecificationChecksTheStyleItGot) {
  // The library name in capitals is accepted, and so is the Russian type name.
  auto info = documents.create("спецификация", true, false, SpecificationStyle{"GRAPHIC.LYT", 2});
  EXPECT_EQ(info.type, "Specification");
  auto created = k->active();
  ASSERT_TRUE(created);
  EXPECT_TRUE(documents.close());
  EXPECT_FALSE(created->open);

  // Later compared with the count after the refusals, to show that none of them left a new
  // document open.
  const auto before = k->documents().size();
  EXPECT_EQ(code_of([&] {
              documents.create("specification", true, false, SpecificationStyle{"graphic.lyt", 0});
            }),
            "com_error");
  // The text has to carry both the step that failed and the reason, since com_error alone tells
  // the caller neither.
  EXPECT_NE(last_text.find("создание документа"), std::string::npos) << last_text;
  EXPECT_NE(last_text.find("Стиль спецификации допустим только для новой SPW."), std::string::npos) << last_text;
  EXPECT_EQ(code_of([&] {
              documents.create("drawing", true, false, SpecificationStyle{"graphic.lyt", 1});
            }),
            "com_error");

  // From here the simulator creates style 1 whatever is asked for. The request below asks for 2,
  // so reading the style back reveals the mismatch, and the new document must be closed again.
  k->faults().create_style_override("graphic.lyt", 1);
  EXPECT_EQ(code_of([&] {
              documents.create("specification", true, false, SpecificationStyle{"graphic.lyt", 2});
            }),
            "specification_create_style");
  EXPECT_EQ(k->documents().size(), before);
  EXPECT_EQ(owned_id(), std::nullopt);

  // Type names are matched whole: this word merely resembles the one for a drawing and is not
  // accepted.
  EXPECT_THROW(documents.create("чертежик"), corvane::ArgumentError);
}

// The tab returns to the user in one of these cases: invisible and not kept active. Being visible
// or being kept active is each enough to leave the new fragment in front.
TEST_F(Documents, InvisibleCreateGivesTheTabBackUnlessKeptActive) {
  auto user_document = k->user().open(make_file(out() / "user.cdw"));
  struct Case {
    bool visible;
    bool keep_active;
    bool user_tab_back;
  } cases[] = {{false, false, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    documents.create("fragment", c.visible, c.keep_active);
    EXPECT_EQ(k->active() == user_document, c.user_tab_back) << c.visible << c.keep_active;
    EXPECT_TRUE(documents.close());
  }
}

TEST_F(Documents, FailureAfterTheLeaseBeganClosesTheNewDocument) {
  auto file = make_file(out() / "a.cdw");
  // The second read of DocumentType is the one after the lease began.
  k->faults().fail("IKompasDocument.DocumentType", Access::get, Nth(2));
  // The document is already open in KOMPAS when this read fails, so the service has to close it
  // and drop the lease before reporting the error.
  EXPECT_EQ(code_of([&] { documents.open(file, false); }), "com_error");
  EXPECT_EQ(open_in_kompas(file), nullptr);
  EXPECT_EQ(owned_id(), std::nullopt);

  // When the close fails too, the error says so, and no lease is left behind.
  k->faults().fail("IKompasDocument.DocumentType", Access::get, Nth(2));
  k->faults().fail("IKompasDocument.Close", Access::call, Nth(1));
  EXPECT_EQ(code_of([&] { documents.open(file, false); }), "com_error");
  // The first failure stays the reported code, and the failed close is added to its diagnostics
  // instead of replacing it.
  EXPECT_TRUE(last_error["diagnostics"].contains("close_error")) << last_error.dump();
  EXPECT_EQ(owned_id(), std::nullopt);
  // KOMPAS still has the document open because its close failed. Closing it by hand here lets the
  // file be opened again at the end and keeps the next count right.
  k->user().close(open_in_kompas(file));

  const auto before = k->documents().size();
  // Strikes while the style of the new specification is being handled, so creating has to clean up
  // after itself just as opening does.
  k->faults().fail("ISpecificationDescriptions.Active", Access::get, Nth(1));
  EXPECT_EQ(code_of([&] {
              documents.create("specification", true, false, SpecificationStyle{"graphic.lyt", 1});
            }),
            "com_error");
  EXPECT_EQ(k->documents().size(), before);
  EXPECT_EQ(owned_id(), std::nullopt);
  // After all these failures the service must still be able to take a lease.
  EXPECT_NO_THROW(documents.open(file));
}

TEST_F(Documents, OpenAndCloseResultsAreStrictRecords) {
  auto info = documents.open(make_file(out() / "a.cdw"), true, false);
  nlohmann::ordered_json open_map = DocumentOpenResult::from_info(info, "read");
  Names keys;
  for (const auto& [key, value] : open_map.items()) keys.push_back(key);
  // ordered_json keeps the order of insertion, so this fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (Names{"document_id", "name", "path", "type", "mode", "read_only", "visible", "owned", "changed"}));
  EXPECT_EQ(open_map["visible"], false);
  // Reads the map back into the record, so writing and reading have to agree on the keys.
  EXPECT_EQ(corvane::contract_from_map<DocumentOpenResult>(open_map).document_id, info.document_id.value());

  // Only two fields are set; the rest of the text below shows the defaults, among them closed as
  // true.
  nlohmann::ordered_json close_map = DocumentCloseResult{.document_id = "x", .changed_before = false};
  EXPECT_EQ(close_map.dump(),
            R"({"document_id":"x","closed":true,"saved":false,"discarded_changes":false,"changed_before":false,)"
            R"("controller_released":false})");
  // An unknown key is refused, not ignored, so a misspelt field cannot pass unnoticed.
  close_map["extra"] = 1;
  EXPECT_THROW(corvane::contract_from_map<DocumentCloseResult>(close_map), corvane::ArgumentError);
}

// ---- Clones ------------------------------------------------------------------

TEST_F(Documents, CloneOwnedCopiesProvedBytesAndKeepsThePreviousOutputOnFailure) {
  // The source lies outside the write roots, since cloning only reads it. Only the output has to
  // be inside them.
  auto source = make_file(outside() / "src.spw");
  const auto source_bytes = corvane_test::read_bytes(source);
  const auto output = out() / "copy.spw";

  auto result = documents.clone_owned(source, output);
  EXPECT_EQ(result["byte_identical_before_open"], true);
  // Both hashes describe the state before KOMPAS opens the copy, because opening might alter the
  // file.
  EXPECT_EQ(result["source_sha256"], result["clone_sha256_before_open"]);
  EXPECT_EQ(result["overwrote_existing"], false);
  EXPECT_EQ(result["document"]["path"], output.string());
  EXPECT_EQ(result["document"]["read_only"], false);
  EXPECT_EQ(corvane_test::read_bytes(output), source_bytes);
  EXPECT_TRUE(documents.close());

  // An existing output whose replacement cannot be opened comes back.
  std::ofstream(output, std::ios::binary | std::ios::trunc) << "previous";
  k->faults().answer("IDocuments.Open", Access::call, Nth(1), com::Variant::null());
  // The open fails after the replacement, so the old bytes must have been kept somewhere and put
  // back. The file list then shows that no backup remains.
  EXPECT_EQ(code_of([&] { documents.clone_owned(source, output, true); }), "document_open_failed");
  EXPECT_EQ(corvane_test::read_bytes(output), "previous");
  EXPECT_EQ(files_in(out()), Names{"copy.spw"});
  EXPECT_EQ(owned_id(), std::nullopt);

  // The same call without the fault succeeds, so the failed attempt blocks neither the output nor
  // the lease.
  result = documents.clone_owned(source, output, true);
  EXPECT_EQ(result["overwrote_existing"], true);
  EXPECT_EQ(corvane_test::read_bytes(output), source_bytes);
  EXPECT_EQ(files_in(out()), Names{"copy.spw"});
  EXPECT_TRUE(documents.close());
  EXPECT_EQ(corvane_test::read_bytes(source), source_bytes);
}

// A failure at any automation call of a clone over an existing output either
// ends in a clone that stands, or leaves the previous output as it was.
TEST_F(Documents, CloneOwnedFailingAtEveryCallKeepsThePreviousOutput) {
  auto source = make_file(outside() / "src.cdw");
  const auto source_bytes = corvane_test::read_bytes(source);
  const auto output = out() / "copy.cdw";
  auto user = make_file(outside() / "user.cdw");
  k->user().open(user);
  std::ofstream(output, std::ios::binary | std::ios::trunc) << "previous";
  k->calls().reset();
  // A clean run records which calls a clone makes. The list is copied before the close, so the
  // close's calls are not broken in the sweep.
  documents.clone_owned(source, output, true);
  const auto calls = k->calls().by_member();
  EXPECT_TRUE(documents.close());
  for (const auto& [member, count] : calls) {
    // Skips the runtime's own entries by prefix; only calls on automation objects are made to
    // fail.
    if (member.first.rfind("ComRuntime.", 0) == 0) continue;
    for (std::int64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(member.first + " " + kompas_sim::access_name(member.second) + " #" + std::to_string(n));
      // Written anew each round, because a clone that survived its fault has left the source's
      // bytes in the output.
      std::ofstream(output, std::ios::binary | std::ios::trunc) << "previous";
      k->faults().clear();
      k->faults().fail(member.first, member.second, Nth(n));
      // Stays empty when the clone succeeds, and so decides which of the two sets of checks
      // applies.
      std::string failure;
      try {
        documents.clone_owned(source, output, true);
      } catch (const corvane::CorvaneError& error) {
        failure = error.code();
      }
      const bool ok = failure.empty();
      // Lifted before the close and the checks, so that a fault not yet used up cannot strike
      // there.
      k->faults().clear();
      if (ok) {
        EXPECT_EQ(corvane_test::read_bytes(output), source_bytes);
        EXPECT_TRUE(documents.close());
      } else {
        EXPECT_EQ(corvane_test::read_bytes(output), "previous");
        EXPECT_EQ(owned_id(), std::nullopt);
        EXPECT_EQ(open_in_kompas(output), nullptr);
      }
      // Holds for both outcomes: neither a staging file nor a backup may remain beside the output.
      EXPECT_EQ(files_in(out()), Names{"copy.cdw"});
      EXPECT_NE(open_in_kompas(user), nullptr);
    }
  }
}

TEST_F(Documents, CloneOwnedRefusals) {
  auto source = make_file(outside() / "src.cdw");
  k->calls().reset();
  // The output must keep the source's extension, as copying bytes does not convert a drawing into
  // a fragment.
  EXPECT_THROW(documents.clone_owned(source, out() / "copy.frw"), corvane::ArgumentError);
  auto inside = make_file(out() / "in.cdw");
  // Source and output are the same file, which even overwrite does not allow.
  EXPECT_THROW(documents.clone_owned(inside, inside, true), corvane::ArgumentError);
  EXPECT_EQ(code_of([&] { documents.clone_owned("src.cdw", out() / "copy.cdw"); }), "path_not_absolute");
  EXPECT_EQ(code_of([&] { documents.clone_owned(source, outside() / "copy.cdw"); }), "write_path_denied");
  // Zero object calls shows that the four refusals above were decided from the arguments alone.
  EXPECT_EQ(k->calls().object_total(), 0);

  // The output is a file the user has open.
  auto user_file = make_file(out() / "user.cdw");
  const auto user_bytes = corvane_test::read_bytes(user_file);
  k->user().open(user_file);
  EXPECT_EQ(code_of([&] { documents.clone_owned(source, user_file, true); }), "document_already_open");
  EXPECT_EQ(corvane_test::read_bytes(user_file), user_bytes);

  // After the opening, a failure closes the copy and puts the output back.
  k->faults().fail("IKompasDocument.Name", Access::get, Nth(1));
  EXPECT_EQ(code_of([&] { documents.clone_owned(source, out() / "copy.cdw"); }), "com_error");
  EXPECT_EQ(owned_id(), std::nullopt);
  EXPECT_EQ(open_in_kompas(out() / "copy.cdw"), nullptr);
  // There was no earlier copy.cdw, so putting things back means that the file is absent again.
  EXPECT_EQ(files_in(out()), (Names{"in.cdw", "user.cdw"}));
}

TEST_F(Documents, SpecificationDataCloneStagesSavesAndReopens) {
  std::string materialized;
  // The callback notes which path the document has when it is called. The check below expects the
  // final output there, not the staging name src.spw.
  documents.set_specification_copy_materializer(
      [&](const com::Dispatch& document) { materialized = document.get("PathName").to_string(); });
  auto source = make_file(outside() / "src.spw");
  const auto source_bytes = corvane_test::read_bytes(source);
  const auto output = out() / "copy.spw";

  auto result = documents.clone_specification_data_owned(source, output);
  EXPECT_EQ(result["native_specification_copy"], true);
  EXPECT_EQ(result["stabilized_after_save_reopen"], true);
  // KOMPAS saves this kind of copy itself, so the result makes no claim about equal bytes before
  // opening.
  EXPECT_FALSE(result.contains("clone_sha256_before_open"));
  EXPECT_EQ(materialized, output.string());
  // The id must belong to the document as reopened, so it is used for a lookup and not just
  // checked for presence.
  auto id = result["document"]["document_id"].get<std::string>();
  EXPECT_EQ(documents.get_owned(id).path_name, output.string());
  EXPECT_EQ(corvane_test::read_bytes(source), source_bytes);
  // The staging copy and its companion are gone; KOMPAS's own save copy stays.
  EXPECT_FALSE(fs::exists(out() / "src.spw"));
  EXPECT_FALSE(fs::exists(out() / "src.spw.bak"));
  EXPECT_TRUE(documents.close());
  // The source, the staging copy and the first opening of the output must all be closed, not only
  // the leased document.
  EXPECT_EQ(k->documents().size(), 0u);
}

TEST_F(Documents, SpecificationDataCloneNeverRemovesWhatWasThere) {
  // This materializer does nothing, so the refusals below come from the cloning steps and not from
  // the callback.
  documents.set_specification_copy_materializer([](const com::Dispatch&) {});
  auto source = make_file(outside() / "src.spw");
  const auto output = out() / "copy.spw";
  std::ofstream(output, std::ios::binary) << "previous";

  // Into the source's own folder: the staging name is the source itself.
  auto inside = make_file(out() / "inside.spw");
  // The staging copy takes the source's name in the output folder. For inside.spw that is the
  // source itself, and removing the staging copy later would delete it.
  const auto inside_bytes = corvane_test::read_bytes(inside);
  EXPECT_EQ(code_of([&] { documents.clone_specification_data_owned(inside, out() / "other.spw"); }),
            "specification_staging_conflict");
  EXPECT_EQ(corvane_test::read_bytes(inside), inside_bytes);

  // An output named like the source would be the staging copy itself.
  EXPECT_EQ(code_of([&] { documents.clone_specification_data_owned(source, out() / "src.spw"); }),
            "specification_staging_conflict");

  // A save copy of the source's name that stands in the output folder is never replaced.
  const auto user_bak = out() / "src.spw.bak";
  std::ofstream(user_bak, std::ios::binary) << "user's copy";
  EXPECT_EQ(code_of([&] { documents.clone_specification_data_owned(source, output, true); }),
            "specification_staging_conflict");
  EXPECT_EQ(corvane_test::read_bytes(user_bak), "user's copy");
  EXPECT_EQ(corvane_test::read_bytes(output), "previous");
  // Left in place, this file would keep causing the staging conflict and hide the case that
  // follows.
  fs::remove(user_bak);

  // The source changes during KOMPAS's SaveAs: the previous output survives.
  k->on_call("IKompasDocument.SaveAs", Access::call, Nth(1), When::after,
             [&] { std::ofstream(source, std::ios::binary | std::ios::trunc) << "changed"; });
  // The source no longer matches what was read at the start, so the copy cannot be vouched for and
  // must not replace the previous output.
  EXPECT_EQ(code_of([&] { documents.clone_specification_data_owned(source, output, true); }),
            "specification_source_changed");
  EXPECT_EQ(corvane_test::read_bytes(output), "previous");
  EXPECT_EQ(files_in(out()), (Names{"copy.spw", "inside.spw"}));
  EXPECT_EQ(k->documents().size(), 0u);
  EXPECT_EQ(owned_id(), std::nullopt);

  // Without a materializer nothing stays: no document, no lease, no new file.
  documents.set_specification_copy_materializer(nullptr);
  // A new source is needed because src.spw now holds plain text written by the hook above.
  auto fresh = make_file(outside() / "fresh.spw");
  EXPECT_EQ(code_of([&] { documents.clone_specification_data_owned(fresh, out() / "new.spw"); }),
            "specification_materializer_unavailable");
  EXPECT_EQ(files_in(out()), (Names{"copy.spw", "inside.spw"}));
  EXPECT_EQ(k->documents().size(), 0u);
  EXPECT_EQ(owned_id(), std::nullopt);
}
