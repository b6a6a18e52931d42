/*
 * Drives the gateway against a simulated KOMPAS server and checks both the replies and what is
 * left in the simulator afterwards. A test usually starts a running instance, opens a gateway, and
 * sends named operations with JSON-like arguments; the document id in a reply is what later calls
 * use to reach that document. The simulator is one object shared by the whole process, so the
 * fixture resets it before and after each test. A close with keepConnected false also gives up the
 * controller lock and ends the life of earlier ids, while a true value keeps both the connection
 * and the lock. Faults, call counters and hooks are set between two calls so that they affect just
 * the step under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "gateway/kompas_gateway.hpp"
#include "gateway/translator_runtime.hpp"
#include "helpers/failures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"

using gateway::KompasGateway;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;

namespace fs = std::filesystem;

namespace {

// A gateway as analysis opens it: a batch folder as artifacts folder and only
// write root, and a lock name of its own (tests run in parallel processes).
class Gateway : public ::testing::Test {
 protected:
  // The source drawing is saved beside "out", not inside it, so it lies outside the write root.
  // Tests that open it for writing therefore copy it into "out" first.
  void SetUp() override {
    Server::instance().reset();
    fs::create_directories(work / "out");
    kompas_sim::DrawingBuilder drawing;
    drawing.sheet("graphic.lyt", 1).stamp_cell(1, 1, "Вал приводной");
    drawing.save(source);
  }
  void TearDown() override { Server::instance().reset(); }

  // Values are strings, as the settings map requires, so a test can also pass odd spellings such
  // as " 0 ". The default of "0" makes a gateway depend on an instance that the test has started.
  gateway::SettingsMap settings(const std::string& allow_launch = "0") {
    return {{"KOMPAS_API_ARTIFACTS_DIR", (work / "out").string()},
            {"KOMPAS_API_VISIBLE", "1"},
            {"KOMPAS_API_ALLOW_LAUNCH", allow_launch}};
  }

  // Returns a copy of the error so that a test can check code, text and retriable flag after the
  // throw. ADD_FAILURE marks the test as failed without leaving the function, which is why an
  // empty error still has to be returned.
  KompasGatewayError error_of(const std::function<void()>& action) {
    if (auto error = test_helpers::failure_of<KompasGatewayError>(action)) return *error;
    ADD_FAILURE() << "no KompasGatewayError";
    return KompasGatewayError("");
  }

  // Must stay declared before source: members are initialised in declaration order, and the
  // initialiser of source reads work.
  test_helpers::TempDir work{"verlinde-gw-"};
  fs::path source = work / "Вал.cdw";
};

}  // namespace

TEST_F(Gateway, OpenSaveAsCloseReleasesTheControllerLock) {
  // Started hidden so that both changes show: opening with KOMPAS_API_VISIBLE set to 1 makes it
  // visible, and the release has to hide it again.
  auto& k = Server::instance().start_running({.visible = false});
  KompasGateway gw(settings());
  gw.open();
  EXPECT_TRUE(k.visible());
  ASSERT_TRUE(gw.runtime()->controller_lock.is_owned());

  // Analysis works on a copy inside its batch folder, the only write root.
  auto working = work / "out" / "working.cdw";
  fs::copy_file(source, working);
  auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", "write"}});
  EXPECT_EQ(opened["mode"], "write");
  EXPECT_EQ(opened["read_only"], false);
  EXPECT_EQ(opened["visible"], false);
  EXPECT_EQ(opened["owned"], true);
  std::string id = opened["document_id"];
  EXPECT_EQ(id.size(), 36u);
  // Collects the keys in iteration order, so an added, missing or moved field fails the
  // comparison. The expected order is not alphabetical, so the reply must keep the order in which
  // its fields were inserted.
  std::vector<std::string> keys;
  for (auto it = opened.begin(); it != opened.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "name", "path", "type", "mode", "read_only", "visible",
                                            "owned", "changed"}));

  auto copy = work / "out" / "copy.cdw";
  // The save names no document id; one document is open at this point. Comparing the whole reply
  // means that an extra field would fail too.
  EXPECT_EQ(gw.call("document_save_as", Plain{{"path", copy.string()}}), (Plain{{"saved", true}}));
  EXPECT_TRUE(fs::exists(copy));

  auto closed = gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", false}});
  EXPECT_EQ(closed["closed"], true);
  EXPECT_EQ(closed["controller_released"], true);
  EXPECT_FALSE(gw.runtime()->controller_lock.is_owned());
  EXPECT_FALSE(k.visible());  // the user's visibility came back with the release
  EXPECT_TRUE(k.documents().empty());

  // The next call of any name connects again and takes the lock.
  auto unknown = error_of([&] { gw.call("no_such_operation"); });
  EXPECT_STREQ(unknown.what(), "Неподдерживаемая операция КОМПАС: no_such_operation.");
  EXPECT_EQ(unknown.code(), "");
  EXPECT_TRUE(gw.runtime()->controller_lock.is_owned());

  // An id of the earlier lease is stale.
  auto stale = error_of([&] { gw.call("document_close", Plain{{"document_id", id}}); });
  EXPECT_EQ(stale.code(), "stale_document_id");
  gw.close();
  gw.close();  // harmless
  // After an explicit close a call no longer connects by itself, unlike after a document_close
  // that released the controller. The std::string on the right makes this a comparison of text
  // rather than of two pointers.
  EXPECT_EQ(error_of([&] { gw.call("document_open"); }).what(), std::string("Подключение к КОМПАС не открыто."));
  // The journal went to the artifacts folder.
  EXPECT_TRUE(fs::exists(work / "out" / "logs" / "operations.jsonl"));
}

TEST_F(Gateway, KeepConnectedHoldsTheLockAndModesAreChecked) {
  Server::instance().start_running();
  KompasGateway gw(settings());
  gw.open();
  // Editing a file outside every write root is refused; reading it is not.
  auto denied = error_of([&] { gw.call("document_open", Plain{{"path", source.string()}, {"mode", "edit"}}); });
  EXPECT_EQ(denied.code(), "write_path_denied");
  // A misspelt mode is refused instead of falling back to reading. The code is empty here, so the
  // text has to name the argument.
  auto bad_mode = error_of([&] { gw.call("document_open", Plain{{"path", source.string()}, {"mode", "wirte"}}); });
  EXPECT_EQ(bad_mode.code(), "");
  EXPECT_NE(std::string(bad_mode.what()).find("mode"), std::string::npos);
  auto missing = error_of([&] { gw.call("document_open", Plain::object()); });
  EXPECT_NE(std::string(missing.what()).find("'path'"), std::string::npos);

  // A null mode is accepted and opens the document read-only, which is why this path outside the
  // write root is not denied.
  auto opened = gw.call("document_open", Plain{{"path", source.string()}, {"mode", nullptr}});
  EXPECT_EQ(opened["read_only"], true);
  // This close and the next one are refused for their arguments and must leave the lease intact,
  // because the same id is used again for the close that succeeds.
  auto bad_flag = error_of([&] {
    gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", "maybe"}});
  });
  EXPECT_EQ(bad_flag.code(), "invalid_argument");
  auto scope = error_of([&] {
    gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"documentScope", "active_readonly"}});
  });
  EXPECT_STREQ(scope.what(), "documentScope должен быть owned.");
  // The Russian word for yes counts as true, so the document closes but the controller stays with
  // this gateway.
  auto closed = gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", "да"}});
  EXPECT_EQ(closed["controller_released"], false);
  EXPECT_TRUE(gw.runtime()->controller_lock.is_owned());
}

TEST_F(Gateway, OpeningWithoutKompasExplainsItselfAndReleasesEverything) {
  // No instance was started, so there is nothing to attach to. The gateway lives inside the lambda
  // and is destroyed while the exception leaves it; a lock left behind would make the second
  // attempt below report controller_busy instead of connection_failed.
  auto error = error_of([&] {
    KompasGateway gw(settings("0"));
    gw.open();
  });
  EXPECT_EQ(error.code(), "connection_failed");
  EXPECT_STREQ(error.what(), "Не найден активный сеанс КОМПАС-3D. Запустите КОМПАС и повторите операцию.");

  // The padded " 0 " does not give the same message as "0". Launching is switched off in the
  // simulator beforehand, so that opening fails here as well.
  Server::instance().set_launch_allowed(false);
  auto blanks = error_of([&] {
    KompasGateway gw(settings(" 0 "));
    gw.open();
  });
  EXPECT_EQ(blanks.code(), "connection_failed");
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test and
  // leaves the rest of the message open.
  EXPECT_EQ(std::string(blanks.what()).rfind("[connection_failed] Не удалось подключиться к КОМПАС.", 0), 0u);
}

TEST_F(Gateway, FailedOpeningsCloseTheRuntime) {
  Server::instance().start_running();
  Server::instance().unregister_type_library(gateway::KOMPAS_API7_GUID);
  KompasGateway gw(settings());
  auto error = error_of([&] { gw.open(); });
  EXPECT_STREQ(error.what(), "Не удалось загрузить зарегистрированные библиотеки типов API5/API7 КОМПАС.");
  // A failed open must leave the object closed and reusable: the same gateway is opened again
  // below.
  EXPECT_FALSE(gw.is_open());

  // The reset discards the first instance and its faults, so a new reference is taken. It also
  // brings the type library back; otherwise the next open would stop at the earlier error and
  // never reach the binding step.
  Server::instance().reset();
  auto& k = Server::instance().start_running();
  k.faults().absent("IDocuments.Open");
  auto binding = error_of([&] { gw.open(); });
  EXPECT_STREQ(binding.what(), "Не удалось привязать COM-сеанс к типизированным интерфейсам API5/API7 КОМПАС.");
  EXPECT_FALSE(gw.is_open());
  // Everything that opening took is free again: another gateway connects.
  k.faults().clear();
  KompasGateway other(settings());
  other.open();
  // Opening a gateway that is already open throws; it neither does nothing nor reconnects.
  EXPECT_THROW(other.open(), KompasGatewayError);
  other.close();
}

TEST_F(Gateway, SecondGatewayInTheProcessIsBusyAndRetriable) {
  Server::instance().start_running();
  KompasGateway first(settings());
  first.open();
  KompasGateway second(settings());
  // The refused gateway is not spoilt by the failure: once the first one closes, the same object
  // opens.
  auto error = error_of([&] { second.open(); });
  EXPECT_EQ(error.code(), "controller_busy");
  EXPECT_TRUE(error.retriable());
  first.close();
  second.open();
  second.close();
}

TEST_F(Gateway, CreateAndCloneThroughTheTable) {
  Server::instance().start_running();
  KompasGateway gw(settings());
  gw.open();
  // Shows how lenient the arguments are: the layout name is in upper case, the style id is text,
  // and the close below gives discard_changes as the number 1.
  auto created = gw.call("document_create",
                         Plain{{"documentType", "specification"}, {"layoutName", "GRAPHIC.LYT"}, {"styleId", "2"}});
  EXPECT_EQ(created["owned"], true);
  auto closed =
      gw.call("document_close",
              Plain{{"document_id", created["document_id"]}, {"discard_changes", 1}, {"keepConnected", true}});
  EXPECT_EQ(closed["discarded_changes"], true);

  auto output = work / "out" / "clone.cdw";
  // The source outside the write root is only read, while the output lies inside it. The reply
  // nests the lease under "document", so the id sits one level deeper than after document_open.
  auto clone = gw.call("document_clone_owned", Plain{{"sourcePath", source.string()}, {"outputPath", output.string()}});
  ASSERT_TRUE(clone.is_object());
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(clone["byte_identical_before_open"], true);
  EXPECT_EQ(clone["document"]["owned"], true);
  gw.call("document_close", Plain{{"document_id", clone["document"]["document_id"]}});
}

namespace {

// A release that KOMPAS answers only after close_sync gave up on it runs on a
// runtime that is gone: it must touch nothing freed (the sanitizers watch).
TEST_F(Gateway, AReleaseAnsweredAfterCloseSyncGaveUpTouchesNothingFreed) {
  // The runtime is built directly, without a gateway, because the test has to choose the waits of
  // close_sync itself. The random number keeps the lock name apart from those of tests in other
  // processes.
  std::random_device rd;
  const corvane::Settings settings{.allow_launch = false,
                                   .artifacts_dir = work / "out",
                                   .controller_lock_name = "Local\\Verlinde.Test." + std::to_string(rd())};
  auto& k = Server::instance().start_running({.visible = true});
  // Shared ownership is needed because the hook runs on another thread and may fire after the
  // runtime's block has ended; a captured reference could dangle.
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    gateway::TranslatorRuntime runtime(settings, kompas_sim::sim_runtime());
    runtime.session.connect();
    // Set after connect, so that connecting is not held up. The hook sleeps before the read is
    // answered, which keeps the release stuck in the middle.
    k.on_call("IApplication.Visible", kompas_sim::Access::get, kompas_sim::Nth(1), kompas_sim::When::before,
              [released] {
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
                released->store(true);
              });
    // Waits of 50 ms each are far shorter than the 800 ms hook, so close_sync returns while the
    // read is still asleep. The runtime must count as closed even so.
    runtime.close_sync(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    EXPECT_FALSE(released->load());
    EXPECT_TRUE(runtime.closed());
  }
  // Polls for at most 100 times 20 ms, about 2 s, and stops as soon as the hook has finished.
  for (int i = 0; i < 100 && !released->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(released->load());
  // The rest of the release (and the parts' destruction) runs on the worker after the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

namespace {

TEST_F(Gateway, CloseNeedsNoDescriptiveReadsAndCOMFailuresCarryACode) {
  auto& k = Server::instance().start_running({.visible = true});
  KompasGateway gw(settings());
  gw.open();
  auto working = work / "out" / "working.cdw";
  fs::copy_file(source, working);
  for (const char* member : {"IKompasDocument.Name", "IKompasDocument.PathName", "IKompasDocument.DocumentType"}) {
    SCOPED_TRACE(member);
    auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", "write"}});
    // Set only after the open, whose own reply carries name, path and type. It is cleared before
    // the next round opens the file again.
    k.faults().fail(member, kompas_sim::Access::get);
    auto closed = gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", true}});
    k.faults().clear();
    EXPECT_EQ(closed["closed"], true);
    EXPECT_TRUE(k.documents().empty());
  }
  // A bare COM failure of the document service reaches the caller as "com_error".
  auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", "write"}});
  k.faults().fail("IKompasDocument.Name", kompas_sim::Access::get);
  auto failed = error_of([&] { gw.call("kompas_extract_text_items", Plain{{"document_id", opened["document_id"]}}); });
  EXPECT_FALSE(failed.code().empty()) << failed.what();
  k.faults().clear();
  // A failed close says that the lease is still held.
  k.faults().fail("IKompasDocument.Close", kompas_sim::Access::call);
  k.faults().fail("ksDocument2D.ksCloseDocument", kompas_sim::Access::call);
  auto refused = error_of([&] { gw.call("document_close", Plain{{"document_id", opened["document_id"]}}); });
  EXPECT_EQ(refused.code(), "document_close_failed");
  EXPECT_NE(std::string(refused.what()).find("принадлежит Corvane"), std::string::npos) << refused.what();
  k.faults().clear();
  // With the faults gone the same id closes normally, which proves that the failed attempt kept
  // the lease usable.
  auto closed = gw.call("document_close", Plain{{"document_id", opened["document_id"]}});
  EXPECT_EQ(closed["closed"], true);
  gw.close();
}

}  // namespace

namespace {

// A close that discards needs no Changed flag: an unreadable one is
// reported as null and the document closes; a close that keeps the changes
// still refuses it and keeps the lease.
TEST_F(Gateway, ADiscardingCloseTakesAnUnreadableChangedFlagAsNull) {
  auto& k = Server::instance().start_running({.visible = true});
  KompasGateway gw(settings());
  gw.open();
  auto working = work / "out" / "working.cdw";
  fs::copy_file(source, working);
  auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", "write"}});
  k.faults().fail("IKompasDocument.Changed", kompas_sim::Access::get);
  auto refused = error_of([&] {
    gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", true}});
  });
  EXPECT_EQ(refused.code(), "document_state_unknown");
  // The refusal must come before anything is closed, so the document is still there for the second
  // attempt with the same id.
  EXPECT_EQ(k.documents().size(), 1u);
  auto closed =
      gw.call("document_close",
              Plain{{"document_id", opened["document_id"]}, {"discard_changes", true}, {"keepConnected", true}});
  k.faults().clear();
  EXPECT_EQ(closed["closed"], true);
  // Null means that the flag could not be read and must stay distinct from false, which would
  // claim an unchanged document.
  EXPECT_EQ(closed["changed_before"], nullptr);
  EXPECT_TRUE(k.documents().empty());
  gw.close();
}

// Before it closes, a close reads the document list, the identity and the
// Changed flag once each (and reports the flag it read); after the close only
// the proof that the document is gone reads the list again.
TEST_F(Gateway, ACloseReadsTheListAndTheChangedFlagOnceBeforeClosing) {
  auto& k = Server::instance().start_running({.visible = true});
  KompasGateway gw(settings());
  gw.open();
  auto working = work / "out" / "working.cdw";
  fs::copy_file(source, working);
  struct Case {
    const char* name;
    const char* mode;
    bool change;  // the document is changed before the close, which discards it
  };
  const Case cases[] = {{"a read-only lease, closed through API5 first", "read", false},
                        {"an editable lease", "write", false},
                        {"an editable lease with changes discarded", "write", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", c.mode}});
    // Stops the test here if the list is not as expected, because front() on an empty list would
    // be undefined behaviour.
    ASSERT_EQ(k.documents().size(), 1u);
    // The change is made as the user in KOMPAS, not through the gateway, which can therefore learn
    // of it only by reading the flag.
    if (c.change) k.user().edit(k.documents().front(), [](kompas_sim::DocumentModel& d) { d.mark_changed(); });
    // Reset after the open and the edit, so that the counts below belong to the close alone.
    k.calls().reset();
    auto closed =
        gw.call("document_close",
                Plain{{"document_id", opened["document_id"]}, {"discard_changes", c.change}, {"keepConnected", true}});
    EXPECT_EQ(closed["closed"], true);
    EXPECT_EQ(closed["changed_before"], c.change);
    EXPECT_TRUE(k.documents().empty());
    // Two reads are one before the close and one for the proof afterwards. Changed stays at one,
    // since a closed document has no flag left to ask for.
    EXPECT_EQ(k.calls().count("IApplication.Documents", kompas_sim::Access::get), 2);
    EXPECT_EQ(k.calls().count("IDocuments.Count", kompas_sim::Access::get), 2);
    EXPECT_EQ(k.calls().count("IKompasDocument.Changed", kompas_sim::Access::get), 1);
  }
  gw.close();
}

TEST_F(Gateway, OverlongStyleIdsAreRefusedBeforeKompasWork) {
  auto& k = Server::instance().start_running({.visible = true});
  KompasGateway gw(settings());
  gw.open();
  const auto documents_before = k.documents().size();
  // The shift binds tighter than the "or", so the value is 4294967297. Cut to 32 bits it would
  // become 1, an ordinary-looking style id, so it has to be refused rather than narrowed. The
  // int64 operand keeps the shift itself from overflowing.
  auto wide = error_of([&] {
    gw.call("document_create", Plain{{"documentType", "specification"},
                                     {"layoutName", "graphic.lyt"},
                                     {"styleId", std::int64_t{1} << 32 | 1}});
  });
  EXPECT_NE(std::string(wide.what()).find("styleId"), std::string::npos) << wide.what();
  // An unchanged count shows that the refusal came without leaving a new document behind.
  EXPECT_EQ(k.documents().size(), documents_before);
  gw.close();
}

}  // namespace
