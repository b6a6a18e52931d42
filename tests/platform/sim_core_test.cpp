/*
 * Checks the ground the simulated KOMPAS stands on: launching and attaching, the rules of
 * automation calls, handles tied to threads, injected faults, call counts, and which files can be
 * opened. A test typically starts an instance through the shared Server, attaches by ProgID to get
 * the root object and walks from there to the application, its documents and their objects. The
 * order matters: nothing can be attached before an instance runs, and once it has stopped, the
 * handles on it raise RPC_E_DISCONNECTED_. Errors are compared as HRESULTs through hresult_of,
 * which gives S_OK_ when nothing was raised.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "sim_test_support.hpp"

using com::ComError;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::Server;

namespace {

using sim_test::hresult_of;

// Binary mode keeps the bytes as they are, since callers compare whole files. A file that cannot
// be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Starts no instance itself: some tests need none at first, and others choose the edition and
// version.
class SimCore : public ::testing::Test, public sim_test::SimFixture {};

}  // namespace

TEST_F(SimCore, AttachAndLaunchFollowTheRegistry) {
  auto& rt = runtime();
  // Two different failures: here the ProgID is known but nothing runs, on the next line the ProgID
  // is not registered at all.
  EXPECT_EQ(hresult_of([&] { rt.attach("KOMPAS.Application.5"); }), com::MK_E_UNAVAILABLE_);
  EXPECT_EQ(hresult_of([&] { rt.attach("Nope.Application"); }), com::REGDB_E_CLASSNOTREG_);

  Server::instance().set_launch_allowed(false);
  EXPECT_EQ(hresult_of([&] { rt.start_local_server("KOMPAS.Application.5"); }), com::CO_E_SERVER_EXEC_FAILURE_);
  Server::instance().set_launch_allowed(true);
  auto kompas = rt.start_local_server("KOMPAS.Application.5");
  // The refused launch above is not counted.
  EXPECT_EQ(Server::instance().launch_count(), 1);
  auto app = kompas.call("ksGetApplication7").as_dispatch();
  // A launched instance starts hidden, whereas one set up by start_running() reads as visible in
  // the fault test below.
  EXPECT_FALSE(app.get("Visible").as_bool());
  // An instance runs: a second launch is refused, attaching works.
  EXPECT_EQ(hresult_of([&] { rt.start_local_server("KOMPAS.Application.5"); }), com::CO_E_SERVER_EXEC_FAILURE_);
  EXPECT_TRUE(com::Dispatch::same_object(rt.attach("KOMPAS.Application.5"), kompas));
  // A full instance runs under its own ProgID only.
  EXPECT_EQ(hresult_of([&] { rt.attach("KOMPASLT.Application.5"); }), com::MK_E_UNAVAILABLE_);

  EXPECT_TRUE(app.call("Quit").as_bool());
  // Quit ends the instance, not the client's handle: using the handle now raises, and attaching
  // fails as it did before the launch.
  EXPECT_EQ(hresult_of([&] { app.get("Visible"); }), com::RPC_E_DISCONNECTED_);
  EXPECT_EQ(hresult_of([&] { rt.attach("KOMPAS.Application.5"); }), com::MK_E_UNAVAILABLE_);
}

TEST_F(SimCore, TypeLibrariesLoadByGuidAndVersion) {
  // A library is asked for by GUID, major and minor version: 1.0 is registered, while 2.0 of the
  // same GUID is not found.
  auto lib = runtime().load_type_library(kompas_sim::kApi7TypeLibrary, 1, 0);
  EXPECT_TRUE(lib->has_interface("IApplication"));
  EXPECT_EQ(hresult_of([&] { runtime().load_type_library(kompas_sim::kApi7TypeLibrary, 2, 0); }),
            com::TYPE_E_LIBNOTREGISTERED_);
  // Once unregistered, the API5 library is refused even for version 1.0.
  Server::instance().unregister_type_library(kompas_sim::kApi5TypeLibrary);
  EXPECT_EQ(hresult_of([&] { runtime().load_type_library(kompas_sim::kApi5TypeLibrary, 1, 0); }),
            com::TYPE_E_LIBNOTREGISTERED_);
}

TEST_F(SimCore, RootsAnswerVersionAndApplication) {
  // The unusual numbers make the cells recognisable: the third has to come back as 3 and the
  // fourth as 77.
  auto& k = Server::instance().start_running({.edition = kompas_sim::Edition::lt, .version = {21, 0, 3, 77}});
  auto kompas = runtime().attach("KOMPASLT.Application.5");
  // The version is returned through by-reference cells that the caller provides. Plain integers in
  // their place are a type mismatch, not silently ignored.
  std::vector<Variant> cells = {Variant::byref_i4(), Variant::byref_i4(), Variant::byref_i4(), Variant::byref_i4()};
  EXPECT_EQ(kompas.call("ksGetSystemVersion", cells).as_i4(), 1);
  EXPECT_EQ(*cells[2].as_byref(), 3);
  EXPECT_EQ(*cells[3].as_byref(), 77);
  EXPECT_EQ(hresult_of([&] { kompas.call("ksGetSystemVersion", {1, 2, 3, 4}); }), com::DISP_E_TYPEMISMATCH_);

  auto app = kompas.call("ksGetApplication7").as_dispatch();
  EXPECT_TRUE(app.query("IApplication"));
  // A cast to an interface the object lacks answers an empty handle and raises nothing.
  EXPECT_FALSE(app.query("IKompasDocument"));
  EXPECT_TRUE(app.query("IUnknown"));
  // 3 is refused with an error, while the 1 put next is stored and seen by the instance itself.
  EXPECT_EQ(hresult_of([&] { app.put("HideMessage", 3); }), com::E_INVALIDARG_);
  app.put("HideMessage", 1);
  EXPECT_EQ(k.hide_message(), 1);
  app.put("Visible", 0);  // converted to the member's kind
  EXPECT_EQ(app.get("Visible").type(), com::VarType::boolean);
  EXPECT_FALSE(k.visible());
}

TEST_F(SimCore, MemberLookupAccessKindsAndPresence) {
  Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  auto app = kompas.call("ksGetApplication7").as_dispatch();
  // Tells apart the ways a call can miss: an unknown name, a known name used in the wrong way
  // (getting a method, calling a property, writing a read-only property), and a wrong number of
  // arguments.
  EXPECT_EQ(hresult_of([&] { app.get("NoSuchMember"); }), com::DISP_E_UNKNOWNNAME_);
  EXPECT_EQ(hresult_of([&] { app.get("Quit"); }), com::DISP_E_MEMBERNOTFOUND_);
  EXPECT_EQ(hresult_of([&] { app.call("Visible"); }), com::DISP_E_MEMBERNOTFOUND_);
  EXPECT_EQ(hresult_of([&] { app.put("Documents", 1); }), com::DISP_E_MEMBERNOTFOUND_);
  EXPECT_EQ(hresult_of([&] { kompas.call("GetParamStruct", {1, 2}); }), com::DISP_E_BADPARAMCOUNT_);
  EXPECT_TRUE(app.has_member("Documents"));
  EXPECT_TRUE(app.has_member("Quit"));
  EXPECT_FALSE(app.has_member("NoSuchMember"));
  EXPECT_TRUE(kompas.is_method("ksGetApplication7"));
  // Kind 12 is no error here: the answer is null, so a caller has to check it before use.
  EXPECT_TRUE(kompas.call("GetParamStruct", {12}).is_null());
}

TEST_F(SimCore, DualMembersCanBePresentedAsProperties) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  // The fault turns one method into a property: it now has to be read with get, and calling it
  // fails. is_method tells a client which form it faces.
  k.faults().present_as_property("KompasObject.ksGetApplication7");
  EXPECT_FALSE(kompas.is_method("ksGetApplication7"));
  auto app = kompas.get("ksGetApplication7").as_dispatch();
  EXPECT_TRUE(app.query("IApplication"));
  EXPECT_EQ(hresult_of([&] { kompas.call("ksGetApplication7"); }), com::DISP_E_MEMBERNOTFOUND_);
  // Acts at once, even on a handle obtained before the fault was set.
  k.faults().absent("IApplication.HideMessage");
  EXPECT_FALSE(app.has_member("HideMessage"));
}

TEST_F(SimCore, HandlesBelongToTheThreadThatObtainedThem) {
  Server::instance().start_running();
  // This handle belongs to the test's own thread. The lambdas below capture it by reference, which
  // holds because get() waits for each of them before the test ends.
  auto kompas = runtime().attach("KOMPAS.Application.5");
  // The new thread has no apartment, and the call fails for that reason, not for the unknown name
  // "x".
  auto uninitialised = std::async(std::launch::async, [&] { return hresult_of([&] { kompas.get("x"); }); });
  EXPECT_EQ(uninitialised.get(), com::CO_E_NOTINITIALIZED_);
  auto other = std::async(std::launch::async, [&] {
    // With an apartment the thread meets the other error, that the handle is a foreign one. The
    // scope has to last as long as the calls made in the thread.
    com::ApartmentScope apartment(kompas_sim::sim_runtime());
    auto h = hresult_of([&] { kompas.call("ksGetApplication7"); });
    // Its own attach gives a usable handle on the same object.
    auto mine = kompas_sim::sim_runtime().attach("KOMPAS.Application.5");
    mine.call("ksGetApplication7");
    return std::make_pair(h, com::Dispatch::same_object(mine, kompas));
  });
  auto [hresult, same] = other.get();
  EXPECT_EQ(hresult, com::RPC_E_WRONG_THREAD_);
  EXPECT_TRUE(same);
}

TEST_F(SimCore, FaultsCallCountsAndActions) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  auto app = kompas.call("ksGetApplication7").as_dispatch();
  k.calls().reset();
  // Nth(2) hits the second get alone: the first and the third answer as usual.
  k.faults().fail("IApplication.Visible", Access::get, Nth(2), com::E_FAIL_, "broken Visible");
  EXPECT_TRUE(app.get("Visible").as_bool());
  try {
    app.get("Visible");
    FAIL();
  } catch (const ComError& error) {
    EXPECT_EQ(error.hresult(), com::E_FAIL_);
    EXPECT_EQ(error.source(), "IApplication");
    EXPECT_EQ(error.description(), "broken Visible");
  }
  EXPECT_TRUE(app.get("Visible").as_bool());
  // The get that failed is counted as well, hence 3.
  EXPECT_EQ(k.calls().count("IApplication.Visible", Access::get), 3);

  // From here each get of Visible answers null in place of the real value, and raises nothing.
  k.faults().answer("IApplication.Visible", Access::get, Nth::every(), Variant::null());
  EXPECT_TRUE(app.get("Visible").is_null());

  k.faults().ignore_put("IApplication.HideMessage");
  app.put("HideMessage", 2);
  // The put above raised nothing, yet the value is still 0, so a client has to read back to
  // notice.
  EXPECT_EQ(k.hide_message(), 0);

  int ran = 0;
  // Runs the action once, after the first get of Documents, so two gets leave `ran` at 1. The
  // action plays the user who hides the window while a client is at work.
  k.on_call("IApplication.Documents", Access::get, Nth(1), kompas_sim::When::after, [&] {
    ++ran;
    k.user().set_visible(false);
  });
  app.get("Documents");
  app.get("Documents");
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(k.visible());
  // Seven calls were made since the reset: four gets of Visible, one put and two gets of
  // Documents. The check leaves room below that.
  EXPECT_GE(k.calls().total(), 6);
}

TEST_F(SimCore, FileFormatIsCanonicalAndStrict) {
  sim_test::TempDir dir;
  auto& k = Server::instance().start_running();
  auto document = kompas_sim::DocumentModel::create(&k, kompas_sim::DocKind::drawing);
  std::string text = document->to_file_text();
  // rfind with start position 0 tests for a prefix. The file begins with "content" because its
  // keys are written in sorted order.
  EXPECT_EQ(text.rfind("{\"content\":{", 0), 0u) << text;
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["format"], "verlinde-kompas-sim");
  EXPECT_EQ(parsed["version"], 1);
  // The counter of saves is missing until write_file has run; the first write gives it the value
  // 1, checked at the end of the test.
  EXPECT_FALSE(parsed.contains("saves"));
  // Loading and re-serialising gives the same bytes.
  auto again = kompas_sim::DocumentModel::from_json(&k, parsed, kompas_sim::DocKind::drawing);
  EXPECT_EQ(again->to_file_text(), text);

  struct Case {
    // Each entry breaks one rule of the format, among them a version of 2, an unknown key in the
    // content, a next_id that is a string and a byte that is not valid UTF-8.
    const char* name;
    std::string bytes;
  } refused[] = {
      {"a.cdw", "not json"},
      {"b.cdw", "{\"format\":\"other\",\"version\":1}"},
      {"c.cdw", "{\"format\":\"verlinde-kompas-sim\",\"version\":2,\"kind\":\"drawing\"}"},
      {"d.cdw", "{\"content\":{\"bogus\":1},\"format\":\"verlinde-kompas-sim\",\"kind\":\"drawing\",\"version\":1}"},
      {"e.spw", text},  // a drawing under a specification suffix
      {"f.cdw",
       "{\"content\":{},\"format\":\"verlinde-kompas-sim\",\"kind\":\"drawing\",\"next_id\":\"x\","
       "\"version\":1}"},
      {"g.cdw", std::string("{\"format\":\"verlinde-kompas-sim\",\"kind\":\"drawing\",\"version\":1,\"x\":\"\xff\"}")},
  };
  for (const auto& c : refused) {
    // The unnamed stream closes at the end of the statement, so load_file finds the whole file.
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    EXPECT_EQ(kompas_sim::DocumentModel::load_file(&k, dir / c.name), nullptr) << c.name;
  }
  EXPECT_TRUE(document->write_file(dir / "ok.cdw"));
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "ok.cdw"))["saves"], 1);
  // The counter added by the save does not stop the file from loading again.
  EXPECT_NE(kompas_sim::DocumentModel::load_file(&k, dir / "ok.cdw"), nullptr);
}

// KOMPAS answers null for every refused file alike; the reading says why, and
// so does the platform's verdict that the program words for the user.
TEST_F(SimCore, ARefusedFileSaysWhyItIsRefused) {
  sim_test::TempDir dir;
  auto& k = Server::instance().start_running();
  // A whole file, from which several of the cases are made by cutting it, adding to it or giving
  // it another suffix.
  const std::string text = kompas_sim::DocumentModel::create(&k, kompas_sim::DocKind::drawing)->to_file_text();
  using kompas_sim::FileRefusal;
  using Problem = com::DocumentFileProblem;
  struct Case {
    const char* name;
    // Where the bytes contain zeros the string is built with an explicit length, since a string
    // made from a bare literal would end at the first zero.
    std::string bytes;
    // What the simulator's own reader reports; the next field is the platform's verdict on the
    // same file. For the whole file that verdict is `unknown`, as there is no problem to name.
    FileRefusal refusal;
    Problem problem;
  } cases[] = {
      {"whole.cdw", text, FileRefusal::none, Problem::unknown},
      {"cut off.cdw", text.substr(0, text.size() / 2), FileRefusal::damaged, Problem::damaged},
      {"wrong key.cdw",
       "{\"content\":{\"bogus\":1},\"format\":\"verlinde-kompas-sim\",\"kind\":\"drawing\",\"version\":1}",
       FileRefusal::damaged, Problem::damaged},
      {"broken byte.cdw", text.substr(0, 20) + "\xff" + text.substr(20), FileRefusal::damaged, Problem::damaged},
      {"notes.cdw", "Просто текст, не чертёж.", FileRefusal::not_a_document, Problem::not_a_document},
      {"other format.cdw", "{\"format\":\"other\",\"version\":1}", FileRefusal::not_a_document,
       Problem::not_a_document},
      {"binary.cdw", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0", 10), FileRefusal::not_a_document,
       Problem::not_a_document},
      {"bom.cdw", "\xEF\xBB\xBF" + text, FileRefusal::not_a_document, Problem::not_a_document},
      {"drawing.spw", text, FileRefusal::not_a_document, Problem::not_a_document},
  };
  // The cases draw a line: a file of this format that is cut off, has an unknown key or a broken
  // byte is damaged. Plain text, another format, a leading byte order mark or a drawing under a
  // specification suffix makes it not a document at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    const auto loaded = kompas_sim::DocumentModel::load_file_checked(&k, dir / c.name);
    EXPECT_EQ(loaded.refusal, c.refusal);
    // Document and refusal have to agree: a document comes back exactly when the refusal is
    // `none`.
    EXPECT_EQ(loaded.document == nullptr, c.refusal != FileRefusal::none);
#ifdef _WIN32
    // On Windows the real KOMPAS reads the file, and a readable file tells nothing more.
    EXPECT_EQ(com::document_file_problem((dir / c.name).string()).problem, Problem::unknown);
#else
    EXPECT_EQ(com::document_file_problem((dir / c.name).string()).problem, c.problem);
#endif
  }
  const auto missing = com::document_file_problem((dir / "missing.cdw").string());
  // A file that is not there is told apart from one with bad content, and the system's own reason
  // comes with the verdict.
  EXPECT_EQ(missing.problem, Problem::unreadable);
  EXPECT_FALSE(missing.system_reason.empty());
}

#ifndef _WIN32
// A file the process may not read (only a user without the right can show it;
// POSIX permission bits, which Windows files do not carry).
TEST_F(SimCore, AFileWithoutReadAccessIsNoAccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
  sim_test::TempDir dir;
  std::ofstream(dir / "closed.cdw", std::ios::binary) << "x";
  std::filesystem::permissions(dir / "closed.cdw", std::filesystem::perms::none);
  EXPECT_EQ(com::document_file_problem((dir / "closed.cdw").string()).problem, com::DocumentFileProblem::no_access);
  // The rights are given back even if the check above fails, because EXPECT, unlike ASSERT, does
  // not leave the test.
  std::filesystem::permissions(dir / "closed.cdw", std::filesystem::perms::owner_all);
}
#endif

TEST_F(SimCore, StopDisconnectsEveryHandle) {
  Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  // A handle several steps away from the root, so the test sees that stopping cuts a collection
  // off as well as the root object.
  auto docs = kompas.call("ksGetApplication7").as_dispatch().get("Documents").as_dispatch();
  Server::instance().reset();
  EXPECT_EQ(hresult_of([&] { docs.get("Count"); }), com::RPC_E_DISCONNECTED_);
  EXPECT_EQ(hresult_of([&] { kompas.call("ksGetApplication7"); }), com::RPC_E_DISCONNECTED_);
}

namespace {

TEST_F(SimCore, AClosedDocumentIsGone) {
  sim_test::TempDir dir;
  // The file is built in two steps: the sheets first, then the view and the text on top of the
  // sheets' JSON.
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  objects.text(kompas_sim::TextBuilder().lit("Текст"));
  objects.save(dir / "a.cdw");
  Server::instance().start_running();
  auto app = runtime().attach("KOMPAS.Application.5").call("ksGetApplication7").as_dispatch();
  // The last argument of Open is the read-only flag. It is off here, so the saves refused below
  // fail because of the close and not for want of write access.
  auto document = app.get("Documents")
                      .as_dispatch()
                      .call("Open", {Variant((dir / "a.cdw").string()), Variant(true), Variant(false)})
                      .as_dispatch();
  ASSERT_FALSE(document.is_null());
  // Handles are gathered at several depths while the document is open, to see later that the close
  // reaches them all.
  auto sheets_collection = document.get("LayoutSheets").as_dispatch();
  auto views =
      document.query("IKompasDocument2D").get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
  auto view = views.call("View", {Variant::i4(1)}).as_dispatch();
  auto texts = view.query("IDrawingContainer").get("DrawingTexts").as_dispatch();
  auto text = texts.call("DrawingText", {Variant::i4(0)}).as_dispatch();
  EXPECT_TRUE(document.get("Valid").as_bool());
  // ASSERT, because the checks that follow mean nothing while the document is still open.
  ASSERT_TRUE(document.call("Close", {Variant::i4(0)}).as_bool());

  // Valid on the document is the one member asked here that still answers after the close. The
  // actions below raise, and so does Valid on a text inside the document.
  EXPECT_FALSE(document.get("Valid").as_bool());
  for (const auto& [name, action] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"Save", [&] { document.call("Save"); }},
           {"SaveAs", [&] { document.call("SaveAs", {Variant((dir / "b.cdw").string())}); }},
           {"Close", [&] { document.call("Close", {Variant::i4(0)}); }},
           {"Activate", [&] { document.call("Activate"); }},
           {"Name", [&] { document.get("Name"); }},
           {"is_method", [&] { document.is_method("Save"); }},
           {"sheets", [&] { sheets_collection.get("Count"); }},
           {"views", [&] { views.get("Count"); }},
           {"view", [&] { view.get("Name"); }},
           {"text", [&] { text.get("Reference"); }},
           {"text Valid", [&] { text.get("Valid"); }}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hresult_of(action), com::RPC_E_DISCONNECTED_);
  }
  // The refused SaveAs must not have left a file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.cdw"));
}

TEST_F(SimCore, ReadOnlySaveAsToItsOwnPathAndFilelessSavesWriteNothing) {
  sim_test::TempDir dir;
  auto& k = Server::instance().start_running();
  ASSERT_TRUE(kompas_sim::DocumentModel::create(&k, kompas_sim::DocKind::drawing)->write_file(dir / "a.cdw"));
  // The bytes are kept for comparison, since a save that merely raises the saves counter would be
  // easy to miss otherwise.
  const auto bytes = read_file(dir / "a.cdw");
  auto app = runtime().attach("KOMPAS.Application.5").call("ksGetApplication7").as_dispatch();
  auto document = app.get("Documents")
                      .as_dispatch()
                      .call("Open", {Variant((dir / "a.cdw").string()), Variant(true), Variant(true)})
                      .as_dispatch();
  // The target is the file that was opened read-only, so the answer is false, its bytes stay and
  // no .bak copy appears.
  EXPECT_FALSE(document.call("SaveAs", {Variant((dir / "a.cdw").string())}).as_bool());
  EXPECT_EQ(read_file(dir / "a.cdw"), bytes);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.cdw.bak"));
  EXPECT_TRUE(document.get("ReadOnly").as_bool());

  // SaveAs that answers true without a file makes no save copy either.
  std::ofstream(dir / "b.cdw", std::ios::binary) << "earlier";
  k.faults().save_without_file();
  // The fault makes the answer true while b.cdw keeps its earlier bytes, so a client cannot take
  // true as proof that a file was written.
  EXPECT_TRUE(document.call("SaveAs", {Variant((dir / "b.cdw").string())}).as_bool());
  EXPECT_EQ(read_file(dir / "b.cdw"), "earlier");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.cdw.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.cdw.bak"));
}

TEST_F(SimCore, TheFileReaderRefusesWhatKompasWouldNotRead) {
  sim_test::TempDir dir;
  auto& k = Server::instance().start_running();
  // Sheets, view and leader are built in turn, each builder starting from the JSON of the one
  // before. The result is a file that loads, and the cases other than the deep one spoil it in a
  // single place.
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}, {"Scale", 0.5}});
  kompas_sim::AnnotationBuilder annotations(objects.to_json());
  annotations.view(1).leader(20).text("TextOnShelf", "x").branch(10.5, 11.5);
  const std::string good = annotations.to_file_text();
  // Changes the first match alone. If the builders no longer write `from`, the check fails and the
  // good text comes back unchanged, so a case cannot pass unnoticed without its change.
  auto replaced = [&](const std::string& from, const std::string& to) {
    auto text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  std::string deep = "{\"content\":{},\"format\":\"verlinde-kompas-sim\",\"kind\":\"drawing\",\"version\":1,\"x\":";
  // 70 arrays nested in one another and closed again, so the text is still well-formed JSON.
  deep += std::string(70, '[') + std::string(70, ']') + "}";
  // 4294967297 is 2^32 + 1 and would become 1, the very value it replaces, if it were cut to 32
  // bits, so the range has to be checked before narrowing. 10 for 10.5 and 1 for 0.5 are integers
  // where a real is expected. A next_id of 5 is refused because the id 5 is already in use.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bom.cdw", "\xEF\xBB\xBF" + good},
      {"deep.cdw", deep},
      {"integer_real.cdw", replaced("\"X\":10.5", "\"X\":10")},
      {"range.cdw", replaced("\"LayoutStyleNumber\":1", "\"LayoutStyleNumber\":4294967297")},
      {"duplicate_id.cdw", replaced("\"id\":5", "\"id\":4")},
      {"next_id.cdw", replaced("\"next_id\":6", "\"next_id\":5")},
      // A view's own members have their kinds too.
      {"view_name.cdw", replaced("\"Name\":\"Вид\",\"Number\":1", "\"Name\":7,\"Number\":1")},
      {"view_number.cdw", replaced("\"Name\":\"Вид\",\"Number\":1", "\"Name\":\"Вид\",\"Number\":true")},
      {"view_range.cdw", replaced("\"Number\":1,", "\"Number\":4294967297,")},
      {"view_scale.cdw", replaced("\"Scale\":0.5", "\"Scale\":1")},
  };
  // A grid far beyond any table's.
  kompas_sim::DrawingObjectsBuilder table_objects(sheets.to_json());
  table_objects.view(1, {{"Name", "Вид"}});
  table_objects.table(1, 2);
  std::string grid = table_objects.to_file_text();
  ASSERT_NE(grid.find("\"columns\":2"), std::string::npos) << grid;
  grid.replace(grid.find("\"columns\":2"), 12, "\"columns\":100000");
  std::ofstream(dir / "grid.cdw", std::ios::binary) << grid;
  EXPECT_EQ(kompas_sim::DocumentModel::load_file(&k, dir / "grid.cdw"), nullptr);
  std::ofstream(dir / "good.cdw", std::ios::binary) << good;
  // The unspoiled text loads, so the refusal of a spoiled copy is due to the change made in it.
  EXPECT_NE(kompas_sim::DocumentModel::load_file(&k, dir / "good.cdw"), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    EXPECT_EQ(kompas_sim::DocumentModel::load_file(&k, dir / c.name), nullptr);
  }
}

TEST_F(SimCore, QueryInterfaceFailsByNthLikeAnyMember) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  // Raising differs from answering nothing: a missing interface normally gives an empty handle,
  // while this fault makes the second query raise. The first and the third go through.
  k.faults().fail("IUnknown.QueryInterface", Access::call, Nth(2), com::E_NOINTERFACE_);
  EXPECT_FALSE(kompas.query("KompasObject").is_null());
  EXPECT_EQ(hresult_of([&] { kompas.query("KompasObject"); }), com::E_NOINTERFACE_);
  EXPECT_FALSE(kompas.query("KompasObject").is_null());
}

TEST_F(SimCore, TextAndReferenceControlsWorkUnderTheirNames) {
  sim_test::TempDir dir;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  // The two blanks at the end of the first line are there to be cut or kept by the reads below.
  objects.text(kompas_sim::TextBuilder().lit("a  ").line().lit("b"));
  objects.save(dir / "c.cdw");
  auto& k = Server::instance().start_running();
  auto app = runtime().attach("KOMPAS.Application.5").call("ksGetApplication7").as_dispatch();
  auto document = app.get("Documents")
                      .as_dispatch()
                      .call("Open", {Variant((dir / "c.cdw").string()), Variant(true), Variant(false)})
                      .as_dispatch();
  auto view = document.query("IKompasDocument2D")
                  .get("ViewsAndLayersManager")
                  .as_dispatch()
                  .get("Views")
                  .as_dispatch()
                  .call("View", {Variant::i4(1)})
                  .as_dispatch();
  auto drawing_text = view.query("IDrawingContainer")
                          .get("DrawingTexts")
                          .as_dispatch()
                          .call("DrawingText", {Variant::i4(0)})
                          .as_dispatch();
  auto text = drawing_text.query("IText");
  ASSERT_FALSE(text.is_null());
  // Without faults the blanks at the end of a line are cut and lines are joined with a line feed,
  // so "a  " and "b" read as "a", line feed, "b".
  EXPECT_EQ(text.get("Str").as_string(), "a\nb");
  // Both settings are bound to the file by its name and act on the next read, though the text
  // handle was obtained earlier.
  k.faults().separator("c.cdw", "\r\n").keep_trailing_blanks("c.cdw");
  EXPECT_EQ(text.get("Str").as_string(), "a  \r\nb");
  EXPECT_NE(drawing_text.get("Reference").as_i4(), 0);
  // From here the same handle reports 0 for a reference that was nonzero just before.
  k.faults().reference("any", 0);
  EXPECT_EQ(drawing_text.get("Reference").as_i4(), 0);
}

TEST_F(SimCore, AnAssociativeViewNamesItsBaseViewAndObject) {
  sim_test::TempDir dir;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Главный"}});
  objects.view(2, {{"Name", "Разрез"}});
  kompas_sim::AnnotationBuilder annotations(objects.to_json());
  annotations.view(1).leader(20).text("TextOnShelf", "x").branch(1.0, 1.0);
  // The builder gives the leader its id, so the id has to be read back from the JSON; 0 stands for
  // none found.
  std::int64_t leader_id = 0;
  const auto built = annotations.to_json();
  for (const auto& view : built["content"]["views"])
    if (view.contains("leaders")) leader_id = view["leaders"][0]["id"].get<std::int64_t>();
  ASSERT_NE(leader_id, 0);
  // The base view is named by its number, the base object by its id in the file.
  annotations.view(2).association({{"base_view", 1}, {"base_object", leader_id}});
  annotations.save(dir / "assoc.cdw");
  Server::instance().start_running();
  auto app = runtime().attach("KOMPAS.Application.5").call("ksGetApplication7").as_dispatch();
  auto document = app.get("Documents")
                      .as_dispatch()
                      .call("Open", {Variant((dir / "assoc.cdw").string()), Variant(true), Variant(false)})
                      .as_dispatch();
  auto views =
      document.query("IKompasDocument2D").get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
  auto main_view = views.call("View", {Variant::i4(1)}).as_dispatch();
  auto section = views.call("View", {Variant::i4(2)}).as_dispatch();
  auto association = section.query("IAssociationView");
  ASSERT_FALSE(association.is_null());
  // Compares identity, not content: both handles have to lead to one and the same object.
  EXPECT_TRUE(com::Dispatch::same_object(association.get("BaseView").as_dispatch(), main_view));
  auto leader = main_view.query("ISymbols2DContainer").get("Leaders").as_dispatch().call("Leader", {Variant::i4(0)});
  EXPECT_TRUE(com::Dispatch::same_object(association.get("BaseObject").as_dispatch(), leader.as_dispatch()));
  // The view answers BaseObject by itself too, without the cast to IAssociationView.
  EXPECT_TRUE(com::Dispatch::same_object(section.get("BaseObject").as_dispatch(), leader.as_dispatch()));
  // A view without an association has no base object and answers null.
  EXPECT_TRUE(main_view.get("BaseObject").is_null());
}

// Beside its calls the instance counts the other round trips of a client: a
// name looked up once per kind of object and member, and a handle's release.
TEST_F(SimCore, LookupsAndReleasesAreCountedBesideCalls) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  auto app = kompas.call("ksGetApplication7").as_dispatch();
  // Clears the counts made while the handles were obtained. The lookup of ksGetApplication7 stays
  // cached, which the third step relies on.
  k.calls().reset();
  struct Step {
    const char* name;
    std::function<void()> action;
    // The growth expected of each counter during the step, not its total.
    std::int64_t calls, lookups, releases;
  };
  // The order is part of the test, as each step finds the cache left by the earlier ones. Take the
  // third: the method and the get are two calls, both names are known already, so there is no
  // lookup, and the temporary handle is released when the statement ends.
  const std::vector<Step> steps{
      {"a kind's first read of a member is looked up", [&] { app.get("Visible"); }, 1, 1, 0},
      {"the same member again is cached", [&] { app.get("Visible"); }, 1, 0, 0},
      {"another handle on an object of the kind shares the cache",
       [&] { kompas.call("ksGetApplication7").as_dispatch().get("Visible"); }, 2, 0, 1},
      {"another member of the kind is looked up", [&] { app.get("HideMessage"); }, 1, 1, 0},
      {"is_method of a cached member is no round trip", [&] { app.is_method("Visible"); }, 0, 0, 0},
      {"is_method of a new member is one lookup", [&] { app.is_method("Documents"); }, 0, 1, 0},
      {"and the get of that member then is cached", [&] { app.get("Documents"); }, 1, 0, 1},
      {"the same name on another kind is that kind's lookup", [&] { hresult_of([&] { kompas.get("Visible"); }); }, 1, 1,
       0},
      {"a name it does not know is cached as well", [&] { hresult_of([&] { kompas.get("Visible"); }); }, 1, 0, 0},
      {"a copy of a handle is the same reference: no release",
       [&] {
         com::Dispatch copy = app;
         copy.get("Visible");
       },
       1, 0, 0},
      {"a handle that a cast answers is released", [&] { (void)app.query("IApplication"); }, 1, 0, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Starting values, so that a step is measured alone, whatever ran before it.
    const std::int64_t calls = k.calls().object_total(), lookups = k.calls().lookups(), releases = k.calls().releases();
    step.action();
    EXPECT_EQ(k.calls().object_total() - calls, step.calls);
    EXPECT_EQ(k.calls().lookups() - lookups, step.lookups);
    EXPECT_EQ(k.calls().releases() - releases, step.releases);
    // The total has to remain the sum of its three parts after every step.
    EXPECT_EQ(k.calls().round_trips(), k.calls().object_total() + k.calls().lookups() + k.calls().releases());
  }
  // A reset clears the counts; the bridge keeps what it has looked up for the run.
  k.calls().reset();
  EXPECT_EQ(k.calls().lookups(), 0);
  EXPECT_EQ(k.calls().releases(), 0);
  app.get("HideMessage");
  EXPECT_EQ(k.calls().lookups(), 0);
  EXPECT_EQ(k.calls().round_trips(), 1);
  // The copy made in a step is gone by now, so this drops the last holder of the reference and
  // counts as one release.
  app = {};
  EXPECT_EQ(k.calls().releases(), 1);
}

// A cast kept per handle, as a COM proxy keeps the interfaces it was given:
// asked once per handle and interface, while a plain query always asks.
TEST_F(SimCore, ACachedQueryAsksOncePerHandleAndInterface) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  auto app = kompas.call("ksGetApplication7").as_dispatch();
  // A cast answered from what the handle has kept does not raise this count, which is how the
  // steps tell a kept cast from one that was asked.
  const auto queries = [&] { return k.calls().count("IUnknown.QueryInterface", Access::call); };
  // Keeps the handle answered in the first step for the comparison after the loop.
  com::Dispatch first;
  struct Step {
    const char* name;
    std::function<com::Dispatch()> cast;
    std::int64_t asked;
    bool answered;
  };
  // The steps build on one another: the second and third find the cast kept by the first, and the
  // last shows that the empty answer before it was not kept.
  const std::vector<Step> steps{
      {"the first cast of a handle asks", [&] { return first = app.cached_query("IApplication"); }, 1, true},
      {"the same cast again is kept", [&] { return app.cached_query("IApplication"); }, 0, true},
      {"a copy of the handle shares what it kept",
       [&] {
         com::Dispatch copy = app;
         return copy.cached_query("IApplication");
       },
       0, true},
      {"another interface of the handle asks", [&] { return app.cached_query("IUnknown"); }, 1, true},
      {"a plain query always asks", [&] { return app.query("IApplication"); }, 1, true},
      {"another handle on the same object asks",
       [&] { return kompas.call("ksGetApplication7").as_dispatch().cached_query("IApplication"); }, 1, true},
      {"an interface the object lacks is asked", [&] { return app.cached_query("IKompasDocument"); }, 1, false},
      {"and asked again: a null answer is kept nowhere", [&] { return app.cached_query("IKompasDocument"); }, 1, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::int64_t before = queries();
    const com::Dispatch answer = step.cast();
    EXPECT_EQ(queries() - before, step.asked);
    EXPECT_EQ(static_cast<bool>(answer), step.answered);
    // An empty answer has no object to compare.
    if (answer) {
      EXPECT_TRUE(com::Dispatch::same_object(answer, app));
    }
  }
  // Stronger than same_object: the kept cast is the very handle answered the first time, not
  // another one on the same object.
  EXPECT_EQ(app.cached_query("IApplication").impl(), first.impl());
}

// What the server refuses or fails is never kept: the next cast asks again
// and meets the server's answer of that moment; a kept cast stays the
// handle's thread's own.
TEST_F(SimCore, ACachedQueryAsksAgainAfterARefusalOrAFailure) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  const auto queries = [&] { return k.calls().count("IUnknown.QueryInterface", Access::call); };

  // Each part of the test takes a handle of its own, as a cast kept on an earlier one would hide
  // whether the server is asked.
  auto refused = kompas.call("ksGetApplication7").as_dispatch();
  k.faults().refuse_query({}, "IApplication");
  EXPECT_FALSE(refused.cached_query("IApplication"));
  EXPECT_FALSE(refused.cached_query("IApplication"));
  k.faults().clear();
  // With the refusal lifted, the same handle gets its cast through one query, so the empty answers
  // were not remembered.
  std::int64_t before = queries();
  EXPECT_TRUE(refused.cached_query("IApplication"));
  EXPECT_EQ(queries() - before, 1);

  auto failed = kompas.call("ksGetApplication7").as_dispatch();
  // Nth(1) counts from the moment the fault is set: this instance has been queried before, and
  // still it is the next cast that fails.
  k.faults().fail("IUnknown.QueryInterface", Access::call, Nth(1), com::RPC_E_CALL_REJECTED_);
  EXPECT_EQ(hresult_of([&] { failed.cached_query("IApplication"); }), com::RPC_E_CALL_REJECTED_);
  before = queries();
  EXPECT_TRUE(failed.cached_query("IApplication"));
  EXPECT_TRUE(failed.cached_query("IApplication"));
  // Two casts but one query: the failure was not kept, the success after it was.
  EXPECT_EQ(queries() - before, 1);

  // Another thread's cast of that handle reaches the server, which refuses the foreign thread.
  const auto other_thread = std::async(std::launch::async, [&] {
                              // The apartment rules out the error for an uninitialised thread, so
                              // what is left is that the handle is foreign. The cast kept by the
                              // owning thread is not given out here.
                              com::ApartmentScope apartment(kompas_sim::sim_runtime());
                              return hresult_of([&] { failed.cached_query("IApplication"); });
                            }).get();
  EXPECT_EQ(other_thread, com::RPC_E_WRONG_THREAD_);
}

// The trace sees each call with the node it was made on: two handles on one
// object are one object, and no later node takes an earlier one's serial.
TEST_F(SimCore, TheCallTraceNamesTheObjectOfEachCall) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  auto first = kompas.call("ksGetApplication7").as_dispatch();
  auto second = kompas.call("ksGetApplication7").as_dispatch();
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  // The trace is given the member's key, the kind of access and the serial of the node. Filtering
  // by get leaves out casts and method calls.
  k.calls().set_trace([&](const std::string& key, Access access, std::uint64_t object) {
    if (access == Access::get) seen.emplace_back(key, object);
  });
  first.get("Visible");
  second.get("Visible");
  hresult_of([&] { kompas.get("ksGetApplication7"); });  // a method: refused, but a call all the same
  // Removes the trace, so the get that follows is not recorded and `seen` stays at three entries.
  k.calls().set_trace({});
  first.get("Visible");
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].first, "IApplication.Visible");
  EXPECT_EQ(seen[0].second, kompas_sim::node_of(first)->serial());
  EXPECT_EQ(seen[1].second, seen[0].second);
  EXPECT_EQ(seen[2].second, kompas_sim::node_of(kompas)->serial());
  EXPECT_NE(seen[2].second, seen[0].second);
  EXPECT_NE(seen[0].second, 0U);
  // This node is destroyed at the end of the statement, so the next one may get the same address.
  // Its serial still has to be higher, or a trace could take two objects for one.
  const std::uint64_t latest = std::make_shared<kompas_sim::Node>(&k, std::vector<std::string>{"IUnknown"})->serial();
  EXPECT_GT(std::make_shared<kompas_sim::Node>(&k, std::vector<std::string>{"IUnknown"})->serial(), latest);
}

TEST_F(SimCore, IsMethodFollowsTheRulesOfAnyCall) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  auto documents = kompas.call("ksGetApplication7").as_dispatch().get("Documents").as_dispatch();
  EXPECT_TRUE(documents.is_method("_NewEnum"));
  // Changes the collection while its handle is held, and the next question already sees it. A
  // member made absent answers false here and raises nothing.
  k.faults().collection("any", "Documents").enumerator = kompas_sim::EnumFault::absent;
  EXPECT_FALSE(documents.is_method("_NewEnum"));
  k.faults().absent("IDocuments.Open");
  EXPECT_FALSE(documents.is_method("Open"));
  auto other = std::async(std::launch::async, [&] {
    // The same thread asks twice, first without an apartment and then inside one, and meets a
    // different error each time.
    auto uninitialised = hresult_of([&] { documents.is_method("Open"); });
    com::ApartmentScope apartment(kompas_sim::sim_runtime());
    return std::make_pair(uninitialised, hresult_of([&] { documents.is_method("Open"); }));
  });
  auto [uninitialised, foreign] = other.get();
  EXPECT_EQ(uninitialised, com::CO_E_NOTINITIALIZED_);
  EXPECT_EQ(foreign, com::RPC_E_WRONG_THREAD_);
  Server::instance().stop_running();
  // Even a question about a name needs a live instance, though no member is called.
  EXPECT_EQ(hresult_of([&] { documents.is_method("Open"); }), com::RPC_E_DISCONNECTED_);
}

}  // namespace

#ifndef _WIN32
// Where the simulator is the runtime, the desktop program's start-up gives it
// a running instance, as a user who started KOMPAS-3D would.
TEST_F(SimCore, StartUpLeavesOneRunningInstanceToAttachTo) {
  com::prepare_default_runtime();
  // The address is kept to see later that a second preparation leaves this instance in place.
  auto* first = Server::instance().running();
  ASSERT_NE(first, nullptr);
  // The instance counts as one the user started, so no launch is recorded.
  EXPECT_EQ(Server::instance().launch_count(), 0);
  auto kompas = runtime().attach("KOMPAS.Application.5");
  EXPECT_TRUE(kompas.call("ksGetApplication7").is_dispatch());
  com::prepare_default_runtime();
  EXPECT_EQ(Server::instance().running(), first) << "a second call keeps the running instance";
}
#endif

// The call number runs over every automation call of the instance: a
// QueryInterface and a call from another thread's own handle each take one,
// and exactly the numbered one fails.
TEST_F(SimCore, FailingACallNumberCountsQueryInterfaceAndOtherThreads) {
  auto& k = Server::instance().start_running();
  auto kompas = runtime().attach("KOMPAS.Application.5");
  auto app = kompas.call("ksGetApplication7").as_dispatch();
  // Each step makes exactly one counted call, which lets its index stand for a call number. In the
  // second step that call is ksGetApplication7; the attach before it takes no number.
  const std::vector<std::function<void()>> steps = {
      [&] { app.get("Visible"); },
      [&] {
        // The other thread's failure is carried back and raised here.
        std::async(std::launch::async, [] {
          com::ApartmentScope apartment(kompas_sim::sim_runtime());
          kompas_sim::sim_runtime().attach("KOMPAS.Application.5").call("ksGetApplication7");
        }).get();
      },
      [&] { kompas.query("KompasObject"); },
      [&] { app.get("Documents"); },
  };
  for (std::size_t failing = 0; failing < steps.size(); ++failing) {
    SCOPED_TRACE("failing step " + std::to_string(failing));
    k.faults().clear();
    // Numbers run on from the calls already made: with a total of 10, failing step 2 picks call
    // 13, as steps 0 and 1 take 11 and 12.
    k.faults().fail_call_number(k.calls().object_total() + static_cast<std::int64_t>(failing) + 1,
                                com::RPC_E_CALL_REJECTED_);
    // All the steps run in each round, so a fault that struck early, late or twice would show. The
    // failing call uses up its number too, otherwise the next step would fail as well.
    for (std::size_t step = 0; step < steps.size(); ++step)
      EXPECT_EQ(hresult_of(steps[step]), step == failing ? com::RPC_E_CALL_REJECTED_ : com::S_OK_) << step;
  }
}
