#include "corvane/services/service_frame.hpp"

#include <gtest/gtest.h>

#include "corvane/document_fixture.hpp"
#include "platform/com/com_error.hpp"

using corvane::services::DocumentScope;
using corvane::services::FrameCall;
using corvane::services::FrameKind;
using corvane::services::run_frame;
using kompas_sim::Access;
using kompas_sim::Nth;

namespace fs = std::filesystem;

namespace {

class ServiceFrame : public corvane_test::DocumentFixture {
 protected:
  // The owned document open, and the user looking at another tab.
  void own_and_look_elsewhere(bool read_only = false) {
    mine = make_file(out() / "mine.cdw");
    owned = documents.open(mine, read_only);
    user_document = k->user().open(make_file(out() / "user.cdw"));
  }
  bool active_is_mine() const { return k->active() && k->active()->path_name == mine.string(); }

  fs::path mine;
  corvane::services::DocumentInfo owned;
  kompas_sim::DocumentPtr user_document;
};

}  // namespace

TEST_F(ServiceFrame, OwnedScopeActivatesAndGivesTheUsersTabBack) {
  own_and_look_elsewhere();
  FrameCall call{.kind = FrameKind::inspection, .name = "inspect_probe"};
  bool active_inside = false;
  auto name = run_frame(documents, call, [&](const com::Dispatch& document) {
    active_inside = active_is_mine();
    return document.get("Name").to_string();
  });
  EXPECT_EQ(name, "mine.cdw");
  EXPECT_TRUE(active_inside);
  EXPECT_EQ(k->active(), user_document);

  // The user moves to a third document meanwhile: that one stays.
  auto third = k->user().open(make_file(out() / "third.cdw"));
  k->user().activate(user_document);
  run_frame(documents, call, [&](const com::Dispatch&) { k->user().activate(third); });
  EXPECT_EQ(k->active(), third);

  // The tab comes back before a failure leaves.
  k->user().activate(user_document);
  EXPECT_EQ(code_of([&] {
              run_frame(documents, call,
                        [&](const com::Dispatch&) { throw corvane::CorvaneError("probe_failed", "Проба."); });
            }),
            "probe_failed");
  EXPECT_EQ(k->active(), user_document);

  k->faults().activation_refused("mine.cdw", Nth(1));
  EXPECT_EQ(code_of([&] { run_frame(documents, call, [](const com::Dispatch&) {}); }),
            "owned_document_activation_failed");
}

TEST_F(ServiceFrame, ChangesNeedAWritableLeaseAndTheRightDocument) {
  own_and_look_elsewhere(true);
  k->calls().reset();
  bool ran = false;
  FrameCall write{.kind = FrameKind::guarded_write, .name = "write_probe"};
  EXPECT_EQ(code_of([&] { run_frame(documents, write, [&](const com::Dispatch&) { ran = true; }); }),
            "document_read_only");
  EXPECT_FALSE(ran);
  EXPECT_EQ(k->calls().count("IApplication.ActiveDocument", Access::put), 0);

  // A read in scope "owned" of the read-only lease is allowed.
  FrameCall read{.kind = FrameKind::inspection, .name = "read_probe"};
  EXPECT_NO_THROW(run_frame(documents, read, [](const com::Dispatch&) {}));

  // Named by an id that is not the lease's.
  FrameCall update{.kind = FrameKind::specification_object_update, .name = "update_probe", .document_id = "old"};
  EXPECT_EQ(code_of([&] { run_frame(documents, update, [](const com::Dispatch&) {}); }), "stale_document_id");
  update.document_id = owned.document_id;
  EXPECT_EQ(code_of([&] { run_frame(documents, update, [](const com::Dispatch&) {}); }), "document_read_only");
  EXPECT_EQ(k->active(), user_document);
}

TEST_F(ServiceFrame, MapsComFailuresInsideTheJournal) {
  own_and_look_elsewhere();
  struct Case {
    FrameKind kind;
    std::string expected_code;  // "" : the ComError passes unchanged
  } cases[] = {{FrameKind::inspection, "com_error"}, {FrameKind::specification_capture, ""}};
  for (const auto& c : cases) {
    FrameCall call{.kind = c.kind, .name = "probe", .fields = {{"view_number", 1}}};
    bool com_error_passed = false;
    try {
      run_frame(documents, call, [](const com::Dispatch&) { throw com::ComError(com::E_FAIL_, "IText", "injected"); });
    } catch (const corvane::CorvaneError& error) {
      EXPECT_EQ(error.code(), c.expected_code);
      EXPECT_EQ(error.details()->operation, "probe");
    } catch (const com::ComError&) {
      com_error_passed = true;
    }
    EXPECT_EQ(com_error_passed, c.expected_code.empty());
  }
  // Argument errors are never mapped.
  FrameCall call{.kind = FrameKind::inspection, .name = "probe"};
  EXPECT_THROW(run_frame(documents, call, [](const com::Dispatch&) { throw corvane::ArgumentError("x"); }),
               corvane::ArgumentError);

  auto lines = journal_lines();
  auto error_line = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& line) {
    return line["operation"] == "probe" && line["event"] == "error";
  });
  ASSERT_NE(error_line, lines.end());
  EXPECT_EQ((*error_line)["error_code"], "com_error");
  EXPECT_EQ((*error_line)["hresult"], com::E_FAIL_);
  EXPECT_EQ((*error_line)["document_scope"], "owned");
  EXPECT_EQ((*error_line)["view_number"], 1);
}

TEST_F(ServiceFrame, ActiveReadonlyScopeTakesTheActiveDocumentWithoutALease) {
  auto user_file = make_file(out() / "user.cdw");
  FrameCall call{.kind = FrameKind::inspection, .name = "probe", .scope = DocumentScope::active_readonly};
  EXPECT_EQ(code_of([&] { run_frame(documents, call, [](const com::Dispatch&) {}); }), "no_active_document");
  EXPECT_EQ(last_error["message"], "Нет активного документа КОМПАС.");
  call.kind = FrameKind::specification_inspection;
  EXPECT_EQ(code_of([&] { run_frame(documents, call, [](const com::Dispatch&) {}); }), "no_active_document");
  EXPECT_EQ(last_error["message"], "Нет активного документа.");

  k->user().open(user_file);
  auto path = run_frame(documents, call, [](const com::Dispatch& d) { return d.get("PathName").to_string(); });
  EXPECT_EQ(path, user_file.string());
  EXPECT_THROW(corvane::services::parse_document_scope("active"), corvane::ArgumentError);
}

// The owned document's activation is proved by one read of KOMPAS's active
// document when it is active already (an active document is an open one: the
// document list is not read), and by a read after the switch otherwise (the
// list first, for a document the user closed); the work gets that proof and
// nothing reads it again before the work. Giving the user's tab back reads it
// once more (the user may have moved).
TEST_F(ServiceFrame, ReadsTheActiveDocumentOnlyWhereAProofNeedsIt) {
  mine = make_file(out() / "mine.cdw");
  owned = documents.open(mine, false);
  const auto mine_document = k->active();
  ASSERT_TRUE(active_is_mine());
  user_document = k->user().open(make_file(out() / "user.cdw"));
  struct Case {
    const char* name;
    FrameKind kind;
    bool user_elsewhere;
    std::int64_t reads, puts, lists;
  };
  const Case cases[] = {
      {"an inspection of the active owned document", FrameKind::inspection, false, 1, 0, 0},
      {"a guarded write of the active owned document", FrameKind::guarded_write, false, 1, 0, 0},
      {"a write by document id", FrameKind::dimension_update, false, 1, 0, 0},
      {"an inspection while the user looks elsewhere", FrameKind::inspection, true, 3, 2, 1},
      {"a write by document id while the user looks elsewhere", FrameKind::dimension_update, true, 3, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k->user().activate(c.user_elsewhere ? user_document : mine_document);
    k->calls().reset();
    FrameCall call{.kind = c.kind, .name = "probe", .document_id = owned.document_id};
    bool on_mine = false;
    run_frame(documents, call, [&](const com::Dispatch& document) {
      on_mine = active_is_mine() && document.get("PathName").to_string() == mine.string();
    });
    EXPECT_TRUE(on_mine);
    EXPECT_EQ(k->calls().count("IApplication.ActiveDocument", Access::get), c.reads);
    EXPECT_EQ(k->calls().count("IApplication.ActiveDocument", Access::put), c.puts);
    EXPECT_EQ(k->calls().count("IApplication.Documents", Access::get), c.lists);
    EXPECT_EQ(k->active(), c.user_elsewhere ? user_document : mine_document);
  }
  // The user closes it: the list read finds the lease gone.
  k->user().close(mine_document, kompas_sim::Save::no);
  FrameCall call{.kind = FrameKind::inspection, .name = "probe"};
  EXPECT_EQ(code_of([&] { run_frame(documents, call, [](const com::Dispatch&) {}); }), "no_owned_document");
}

// A failure of any call the frame makes around the work: the work either ran
// on the owned, active document and the journal says success, or it never ran
// and the journal says error. A failure after the work (giving the tab back)
// loses nothing.
TEST_F(ServiceFrame, AFailureOfEveryFrameCallInTurnNeverPassesForAnotherOutcome) {
  own_and_look_elsewhere();
  FrameCall call{.kind = FrameKind::guarded_write, .name = "probe"};
  const auto run = [&](bool& ran) {
    ran = false;
    run_frame(documents, call, [&](const com::Dispatch&) { ran = active_is_mine(); });
  };
  bool ran = false;
  k->user().activate(user_document);
  const std::int64_t first = k->calls().object_total();
  run(ran);
  ASSERT_TRUE(ran);
  const std::int64_t frame_calls = k->calls().object_total() - first;
  ASSERT_GT(frame_calls, 3);
  for (std::int64_t n = 1; n <= frame_calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    k->user().activate(user_document);
    k->faults().fail_call_number(k->calls().object_total() + n, com::RPC_E_CALL_REJECTED_);
    const std::string code = code_of([&] { run(ran); });
    k->faults().clear();
    EXPECT_EQ(code.empty(), ran);
    const auto lines = journal_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["operation"], "probe");
    EXPECT_EQ(lines.back()["event"], ran ? "success" : "error");
  }
}
