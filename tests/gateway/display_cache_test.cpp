/*
 * Drives the rebuild of a saved CDW's display against the simulated KOMPAS and checks both the
 * file on disk and the state of the application afterwards. The fixture writes one drawing to a
 * temporary folder, and most of its tests call refresh() on that path, then look at the error
 * text, the file bytes, the open documents or the launch count. Whether a test first calls
 * running() decides which path is taken: with a running instance the writer attaches to it,
 * without one it starts KOMPAS and has to quit it again. The simulator server is a single shared
 * object, so it is reset around each fixture test. The last tests check path comparison,
 * collection reading and text command search on their own.
 */
#include "gateway/direct_writer/display_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "corvane/errors.hpp"
#include "gateway/display_cache_support.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/sim_test_support.hpp"

namespace {

namespace dc = gateway::display_cache;
namespace fs = std::filesystem;
using com::Dispatch;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Server;
using kompas_sim::TextBuilder;
using Plain = nlohmann::ordered_json;
using display_cache_test::failure;
using display_cache_test::file_bytes;

// One drawing: view 1 holds a two-line plain text (alignment 3, a trailing
// blank on its first item, different fonts per line), two equal texts "Вал",
// and a text whose alignment KOMPAS would never give (-1).
class DisplayCache : public ::testing::Test {
 protected:
  // The drawing is built first and patched as JSON afterwards, because the two alignments are
  // written straight into the text entries. Entries follow the order of the drawing.text calls, so
  // index 0 is the two-line text and index 3 is "Ось". The file must be complete before a test
  // opens it; the temporary stream closes at the end of its statement.
  void SetUp() override {
    Server::instance().reset();
    kompas_sim::DrawingObjectsBuilder drawing;
    drawing.view(1, {{"Name", "Вид 1"}, {"X", 50.0}, {"Y", 60.0}});
    drawing.text(TextBuilder()
                     .lit("Острые кромки ")
                     .font({{"Height", 7.0}, {"Bold", true}})
                     .line()
                     .props({{"Numbering", 2}, {"LeftEdge", 1.5}})
                     .lit("притупить")
                     .font({{"Height", 5.0}, {"Italic", true}}),
                 {{"X", 10.0}, {"Y", 20.0}, {"Angle", 15.0}});
    drawing.text(TextBuilder().lit("Вал"), {{"X", 1.0}});
    drawing.text(TextBuilder().lit("Вал"), {{"X", 2.0}});
    drawing.text(TextBuilder().lit("Ось"), {{"X", 3.0}});
    auto value = drawing.to_json();
    auto& texts = value["content"]["views"][1]["drawing_texts"];
    texts[0]["text"]["align"] = 3;
    texts[3]["text"]["align"] = -1;
    std::ofstream(path, std::ios::binary) << kompas_sim::canonical_text(nlohmann::json(value));
  }
  // The server outlives the fixture, so an instance left by one test would otherwise be found by
  // the next one.
  void TearDown() override { Server::instance().reset(); }

  // Call this before refresh() when the test needs an instance to attach to. Without it the
  // refresh launches its own KOMPAS and quits it, and Server::instance().running() is null
  // afterwards.
  kompas_sim::Instance& running() { return Server::instance().start_running({}); }

  // Builds one request against view 1. The text is found by its whole content, lines joined with a
  // newline; an object_ref of 0 means that no particular object is named, so two texts with the
  // same content are ambiguous.
  static Plain recreation(const std::string& expected, const std::string& text, std::int64_t object_ref = 0) {
    return Plain{{"kind", "drawing_text_recreate"},
                 {"viewNumber", 1},
                 {"expectedText", expected},
                 {"newText", text},
                 {"objectRef", object_ref}};
  }
  // Passes the recreations as the third of the four change lists and leaves the others empty, so a
  // failure can come only from a recreation or from the open, redraw and save steps around it. It
  // throws on refusal; tests wrap it in failure() to get the message.
  void refresh(const Plain& recreations) {
    dc::refresh_cdw_display_cache(path, Plain::array(), Plain::array(), recreations, Plain::array(),
                                  kompas_sim::sim_runtime());
  }

  // Must stay declared before path, which is built from it; members are initialised in the order
  // of declaration.
  sim_test::TempDir dir;
  fs::path path = dir / "Чертёж.cdw";
};

// The texts of view 1 of a saved drawing, read again through COM on this thread:
// per text its alignment and its lines (line properties and item states).
struct ReadText {
  std::int64_t alignment = 0;
  std::vector<std::pair<Plain, std::vector<Plain>>> lines;
  std::string str;
};

// Reads the saved file through a fresh COM connection rather than parsing the JSON, so the result
// shows what a later session would see. A KOMPAS must already be running, since the runtime only
// attaches here. Views other than number 1 are skipped, and the texts come back in collection
// order, which lets a caller expect an appended copy at the back.
std::vector<ReadText> reopen_view_texts(const fs::path& path) {
  auto& runtime = kompas_sim::sim_runtime();
  // Declared before any dispatch pointer so that it is destroyed last: COM objects have to be
  // released while the apartment still exists.
  com::ApartmentScope apartment(runtime);
  auto api5 = runtime.attach("KOMPAS.Application.5");
  auto app = dc::_application7(api5);
  auto documents = app.get("Documents").as_dispatch();
  auto document = documents.call("Open", {Variant(os::path_text(path)), Variant(false), Variant(true)}).as_dispatch();
  std::vector<ReadText> out;
  {
    // The alignment is read through API5, which works on the active document, while everything
    // else goes through API7. The drawing just opened therefore has to be the active one, and the
    // text's Reference links the two interfaces. The enclosing block releases these pointers
    // before the document is closed.
    auto doc2d = api5.call("ActiveDocument2D").as_dispatch();
    auto views = document.get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
    for (const auto& view_value : dc::_collection_items(views, "View")) {
      auto view = view_value.as_dispatch();
      if (view.get("Number").to_i8() != 1) continue;
      for (const auto& text_value : dc::_collection_items(view.get("DrawingTexts").as_dispatch(), "DrawingText")) {
        auto text = text_value.as_dispatch();
        ReadText read;
        read.alignment = doc2d.call("ksGetTextAlign", {text.get("Reference")}).to_i8();
        read.str = text.get("Str").to_string();
        // Each line comes paired with its items, so the properties of a line and the states of its
        // items stay together even when the text has several lines.
        for (auto& [line, items] : dc::_text_line_items(text)) {
          Plain properties{{"Numbering", line.get("Numbering").to_i8()}, {"LeftEdge", line.get("LeftEdge").to_r8()}};
          std::vector<Plain> states;
          for (const auto& item : items) states.push_back(dc::_api7_text_item_state(item));
          read.lines.emplace_back(properties, states);
        }
        out.push_back(read);
      }
    }
  }
  document.call("Close", {Variant::i4(0)});
  return out;
}

TEST_F(DisplayCache, RecreatesAPlainTextWithMoreLinesFromASecondThreadWhileAGatewayStaysAttached) {
  auto& k = running();
  gateway::KompasGateway gateway(
      {{"KOMPAS_API_ARTIFACTS_DIR", (dir / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  gateway.open();
  std::string error;
  // The refresh runs on its own thread while the gateway keeps its connection on this one. An
  // exception leaving a thread function would end the process, so the failure is turned into a
  // string there, and that string is read only after join().
  std::thread writer([&] {
    error = failure(
        [&] { refresh(Plain::array({recreation("Острые кромки\nпритупить", "Sharp edges\nto be\nblunted")})); });
  });
  writer.join();
  ASSERT_EQ(error, "(no failure)");
  // The refresh must neither close the gateway's connection nor leave its own document open in the
  // shared KOMPAS.
  EXPECT_TRUE(gateway.is_open());
  EXPECT_TRUE(k.documents().empty());
  EXPECT_EQ(k.calls().count("IKompasDocument1.RedrawDocument", Access::call), 2);
  gateway.close();

  auto texts = reopen_view_texts(path);
  // Still four: one text was added and one deleted. A count of five would mean that the source
  // survived beside its copy.
  ASSERT_EQ(texts.size(), 4u);
  // The copy is appended to the view, the source deleted.
  const auto& copy = texts.back();
  EXPECT_EQ(copy.str, "Sharp edges\nto be\nblunted");
  EXPECT_EQ(copy.alignment, 3);
  ASSERT_EQ(copy.lines.size(), 3u);
  struct Expected {
    std::string str;
    double height;
    bool bold, italic;
    std::int64_t numbering;
  };
  // The blank that the first source item carries stays on lines built on it; the last line gets
  // none and repeats the last source line's properties and font.
  const std::vector<Expected> expected{
      {"Sharp edges ", 7.0, true, false, 0}, {"to be", 5.0, false, true, 2}, {"blunted", 5.0, false, true, 2}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [properties, items] = copy.lines[i];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["Str"], expected[i].str);
    EXPECT_EQ(items[0]["font"]["Height"], expected[i].height);
    EXPECT_EQ(items[0]["font"]["Bold"], expected[i].bold);
    EXPECT_EQ(items[0]["font"]["Italic"], expected[i].italic);
    EXPECT_EQ(properties["Numbering"], expected[i].numbering);
  }
  for (const auto& text : texts) EXPECT_NE(text.str, "Острые кромки\nпритупить");
}

TEST_F(DisplayCache, RefusesWhatItCannotFindOrAlignBeforeTouchingTheFile) {
  // The loop below reads the documents of the running instance. With a KOMPAS started by the
  // refresh itself there would be no instance left to ask.
  running();
  const auto before = file_bytes(path);
  struct Case {
    const char* name;
    Plain element;
    std::string message;
  };
  Plain missing_view = recreation("Вал", "Shaft\nshort");
  missing_view["viewNumber"] = 7;
  // Each element stops at a different check. "Вал" matches two texts and names no reference, so 2
  // are found; "Ось" is unique and gets past the search, only to fail on its alignment of -1; view
  // 7 does not exist; "затупить" differs from the stored "притупить", so 0 are found.
  const std::vector<Case> cases{
      {"two equal texts and no reference", recreation("Вал", "Shaft\nshort"),
       "Не удалось однозначно найти обычный текст для изменения числа строк в виде № 1: найдено 2."},
      {"an alignment KOMPAS does not know", recreation("Ось", "Axis\nline"),
       "API5 вернул неизвестный тип привязки исходного текста: -1."},
      {"a missing view", missing_view, "В CDW не найден вид № 7."},
      {"a stale expected text", recreation("Острые кромки\nзатупить", "a\nb\nc"),
       "Не удалось однозначно найти обычный текст для изменения числа строк в виде № 1: найдено 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact message matters because it carries the count or value that stopped the run. The
    // byte comparison after it shows that nothing was saved, and the empty document list that the
    // drawing was closed again.
    EXPECT_EQ(failure([&] { refresh(Plain::array({c.element})); }), c.message);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_TRUE(Server::instance().running()->documents().empty());
  }
}

// Works on an open document instead of calling refresh(), because a Reference is valid only within
// the session that gave it out. It has to be read from the same opened drawing that the recreation
// is then applied to.
TEST_F(DisplayCache, ObjectRefPicksOneOfTwoEqualTexts) {
  running();
  auto& runtime = kompas_sim::sim_runtime();
  com::ApartmentScope apartment(runtime);
  auto api5 = runtime.attach("KOMPAS.Application.5");
  auto app = dc::_application7(api5);
  auto document = app.get("Documents")
                      .as_dispatch()
                      .call("Open", {Variant(os::path_text(path)), Variant(false), Variant(false)})
                      .as_dispatch();
  auto views = document.get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
  auto view = views.call("View", {Variant::i4(1)}).as_dispatch();
  auto texts = view.get("DrawingTexts").as_dispatch();
  // Indices start at 0: item 0 is the two-line text, item 1 the "Вал" at X 1 and item 2 the "Вал"
  // at X 2. The reference of item 2 is what tells the equal texts apart.
  auto second = texts.call("DrawingText", {Variant::i4(2)}).as_dispatch();
  const auto reference = second.get("Reference").to_i8();
  EXPECT_EQ(
      dc::_apply_drawing_text_recreations(document, Plain::array({recreation("Вал", "Shaft\nshort", reference)}), api5),
      1u);
  std::vector<std::string> shown;
  for (const auto& value : dc::_collection_items(view.get("DrawingTexts").as_dispatch(), "DrawingText"))
    shown.push_back(value.as_dispatch().get("Str").to_string());
  // One "Вал" remains and the rebuilt text stands last, since a recreation appends its copy. The
  // strings alone cannot say which "Вал" went; the X of 1.0 checked next shows that the first one
  // stayed.
  EXPECT_EQ(shown, (std::vector<std::string>{"Острые кромки\nпритупить", "Вал", "Ось", "Shaft\nshort"}));
  EXPECT_EQ(texts.call("DrawingText", {Variant::i4(1)}).as_dispatch().get("X").to_r8(), 1.0);
  document.call("Close", {Variant::i4(0)});
}

TEST_F(DisplayCache, RefusesAPathThatIsNoExistingDrawingBeforeCom) {
  auto& k = running();
  const auto spw = dir / "Спецификация.spw";
  std::ofstream(spw) << "{}";
  // Each path breaks one condition: the first exists but is no CDW, the second has the right
  // extension but does not exist.
  for (const auto& bad : {spw, dir / "нет.cdw"}) {
    SCOPED_TRACE(os::path_text(bad));
    EXPECT_THROW(dc::refresh_cdw_display_cache(bad, Plain::array(), Plain::array(), Plain::array(), Plain::array(),
                                               kompas_sim::sim_runtime()),
                 corvane::ArgumentError);
  }
  // The path check has to come before any COM work, so that a wrong path neither attaches to
  // KOMPAS nor starts it.
  EXPECT_EQ(k.calls().count("ComRuntime.initialise", Access::call), 0);
  EXPECT_EQ(failure([&] {
              dc::refresh_cdw_display_cache(spw, Plain::array(), Plain::array(), Plain::array(), Plain::array(),
                                            kompas_sim::sim_runtime());
            }),
            "Для перестроения требуется существующий CDW: " + os::path_text(os::resolve_path(spw)));
}

TEST_F(DisplayCache, EmptyListsOpenRedrawSaveAndCloseAnUpperCaseCdw) {
  auto& k = running();
  const auto upper = dir / "ЧЕРТЁЖ.CDW";
  fs::copy_file(path, upper);
  // The user's own drawing is active before and after.
  fs::copy_file(path, dir / "Мой.cdw");
  auto mine = k.user().open(dir / "Мой.cdw");
  // With four empty lists the run still opens, redraws, saves and closes the drawing. The
  // upper-case extension must pass the same check that refuses a .spw.
  dc::refresh_cdw_display_cache(upper, Plain::array(), Plain::array(), Plain::array(), Plain::array(),
                                kompas_sim::sim_runtime());
  // The simulator keeps a save counter in the file, taken as 0 when absent, so 1 means exactly one
  // save.
  EXPECT_EQ(nlohmann::json::parse(file_bytes(upper)).value("saves", 0), 1);
  EXPECT_EQ(k.calls().count("IKompasDocument1.RedrawDocument", Access::call), 2);
  EXPECT_EQ(k.documents(), std::vector<kompas_sim::DocumentPtr>{mine});
  EXPECT_EQ(k.active(), mine);
  // The user's drawing must come through unmodified as well as still active; a redraw or save
  // aimed at the wrong document would show up here.
  EXPECT_FALSE(mine->changed);
  k.user().close(mine);
  EXPECT_TRUE(k.documents().empty());
  EXPECT_FALSE(k.launched());
}

// No instance is started beforehand, so each refresh launches one. The launch count adds up over
// the test, 1 after the successful run and 2 after the failing one, which stops on the two equal
// "Вал" texts. No instance may be running after either.
TEST_F(DisplayCache, StartsKompasWhenNoneRunsAndQuitsItAlsoAfterAFailure) {
  refresh(Plain::array());
  EXPECT_EQ(Server::instance().launch_count(), 1);
  EXPECT_EQ(Server::instance().running(), nullptr);
  EXPECT_NE(failure([&] { refresh(Plain::array({recreation("Вал", "a\nb")})); }), "(no failure)");
  EXPECT_EQ(Server::instance().launch_count(), 2);
  EXPECT_EQ(Server::instance().running(), nullptr);
}

TEST_F(DisplayCache, RefusesAFileThatIsOpenOrADocumentWhosePathCannotBeResolved) {
  auto& k = running();
  const auto before = file_bytes(path);
  const std::string refusal = "Нельзя безопасно перестроить CDW: файл уже открыт в КОМПАС.";
  // The user's own document in a folder that afterwards becomes a link to itself.
  fs::create_directories(dir / "loop");
  fs::copy_file(path, dir / "loop" / "Другой.cdw");
  auto other = k.user().open(dir / "loop" / "Другой.cdw");
  // Moving the folder away and putting a link to itself in its place makes the open document's
  // path unresolvable. The writer cannot rule out that it is the requested file, so it must refuse
  // although the document is in fact another drawing.
  fs::rename(dir / "loop", dir / "moved");
  fs::create_directory_symlink(dir / "loop", dir / "loop");
  EXPECT_EQ(failure([&] { refresh(Plain::array()); }), refusal);
  EXPECT_EQ(k.documents().size(), 1u);
  // Closed before the second half, so that the next refusal can be due only to the aliased path.
  k.user().close(other);

  // The same file, open under another spelling of its path.
  fs::create_directory_symlink(dir.path(), dir / "alias");
  // The link "alias" points back to the same folder, so the two paths differ as text and lead to
  // one file. Comparing the spellings alone would miss it.
  auto same = k.user().open(dir / "alias" / "Чертёж.cdw");
  EXPECT_EQ(failure([&] { refresh(Plain::array()); }), refusal);
  EXPECT_EQ(k.documents(), std::vector<kompas_sim::DocumentPtr>{same});
  EXPECT_EQ(k.active(), same);
  EXPECT_EQ(file_bytes(path), before);
}

// A KOMPAS that the writer started is quit however the call ends, also
// when it never reached the API7 application.
TEST_F(DisplayCache, AKompasItStartedIsQuitWhenItsRootsCannotBeReached) {
  // The three cases break the start at successive stages: finding the API5 type library, getting
  // KompasObject from the started object, and finding the API7 type library. In each of them
  // KOMPAS has already been launched when the failure comes.
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"the API5 type library is not registered", [] { Server::instance().unregister_type_library(dc::API5_GUID); }},
      {"the started object does not answer KompasObject", [] { Server::instance().remove_interface("KompasObject"); }},
      {"the API7 type library is not registered", [] { Server::instance().unregister_type_library(dc::API7_GUID); }},
  };
  const auto before = file_bytes(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting first gives each case a launch count that starts again at 0, and the arrangement
    // then acts on the fresh server.
    Server::instance().reset();
    c.arrange();
    EXPECT_NE(failure([&] { refresh(Plain::array()); }), "(no failure)");
    EXPECT_EQ(Server::instance().launch_count(), 1);
    EXPECT_EQ(Server::instance().running(), nullptr);
    EXPECT_EQ(file_bytes(path), before);
  }
}

// A failure injected into each call of a run in a KOMPAS the writer starts:
// no run leaves it running.
TEST_F(DisplayCache, AFailureAtAnyCallNeverLeavesAStartedKompasRunning) {
  kompas_sim::Instance* launched = nullptr;
  Server::instance().on_launch([&](kompas_sim::Instance& k) { launched = &k; });
  // A clean run first, to learn how many calls there are to fail. Its total is read before the
  // next reset.
  refresh(Plain::array());
  ASSERT_NE(launched, nullptr);
  const auto total = launched->calls().object_total();
  ASSERT_GT(total, 0);
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    // The reset also calls for a new launch hook, because the fault has to be placed in the
    // instance that this pass will start. n is captured by value, so the hook keeps the number of
    // its own pass.
    Server::instance().reset();
    Server::instance().on_launch([n](kompas_sim::Instance& k) { k.faults().fail_call_number(n); });
    // The message is ignored on purpose: the question here is not whether call n makes the run
    // fail, only that one KOMPAS was launched and none is left.
    failure([&] { refresh(Plain::array()); });
    EXPECT_EQ(Server::instance().launch_count(), 1);
    EXPECT_EQ(Server::instance().running(), nullptr);
  }
}

// The document that Open answers must be the file asked for and one that was
// not open before: a user's document is never written, saved or closed.
TEST_F(DisplayCache, ADocumentThatOpenAnswersIsOnlyTakenWhenItIsTheClosedFile) {
  auto& k = running();
  const auto before = file_bytes(path);
  fs::copy_file(path, dir / "Мой.cdw");
  const auto mine_before = file_bytes(dir / "Мой.cdw");
  auto mine = k.user().open(dir / "Мой.cdw");
  // The edit changes nothing but marks the document as changed, so an unwanted save or close would
  // be visible in that flag or in the document list.
  k.user().edit(mine, [](kompas_sim::DocumentModel&) {});  // unsaved edits of the user's
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"Open answers the user's open document",
       [&] {
         // Reading the user's document for the prepared answer needs COM on this thread. The scope
         // ends with the case's setup, before refresh() opens its own.
         com::ApartmentScope apartment(kompas_sim::sim_runtime());
         auto app = dc::_application7(kompas_sim::sim_runtime().attach("KOMPAS.Application.5"));
         k.faults().answer("IDocuments.Open", Access::call, kompas_sim::Nth(1),
                           app.get("Documents").as_dispatch().call("Item", {Variant::i4(0)}));
       },
       "Нельзя безопасно перестроить CDW: файл уже открыт в КОМПАС."},
      {"the opened document names another file",
       [&] {
         k.faults().answer("IKompasDocument.PathName", Access::get, kompas_sim::Nth(1),
                           Variant(os::path_text(dir / "Другой.cdw")), "Чертёж.cdw");
       },
       "КОМПАС не открыл CDW для перестроения: " + os::path_text(os::resolve_path(path))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k.faults().clear();
    c.arrange();
    EXPECT_EQ(failure([&] { refresh(Plain::array()); }), c.message);
    // Cleared before the checks, so that they look at the simulator's real state and not at an
    // injected answer.
    k.faults().clear();
    EXPECT_EQ(k.documents(), std::vector<kompas_sim::DocumentPtr>{mine});
    EXPECT_TRUE(mine->changed);
    EXPECT_EQ(file_bytes(dir / "Мой.cdw"), mine_before);
    EXPECT_EQ(file_bytes(path), before);
  }
}

TEST_F(DisplayCache, AFailureInAnyCallLeavesTheFileAsItWasOrWritesItWhole) {
  // Two lines become three, so the run includes building the copy and deleting the source as well
  // as the redraw and save.
  const Plain recreations = Plain::array({recreation("Острые кромки\nпритупить", "Sharp edges\nto be\nblunted")});
  display_cache_test::expect_whole_or_nothing(path, [&] { refresh(recreations); });
}

TEST(SamePath, ComparesResolvedPathsIgnoringLetterCase) {
  sim_test::TempDir dir;
  std::ofstream(dir / "a.cdw") << "";
  EXPECT_TRUE(dc::_same_path(dir / "a.cdw", dir / "A.CDW"));
  EXPECT_TRUE(dc::_same_path(dir / "a.cdw", dir / "x" / ".." / "a.cdw"));
  EXPECT_FALSE(dc::_same_path(dir / "a.cdw", dir / "b.cdw"));
  // A link to itself cannot be resolved. Even a path compared with itself then counts as
  // different, so a caller that must not miss an open file has to treat an unresolvable path
  // separately, as the refusal test above expects.
  fs::create_directory_symlink(dir / "loop", dir / "loop");
  EXPECT_FALSE(dc::_same_path(dir / "loop" / "a.cdw", dir / "loop" / "a.cdw"));
}

TEST(CollectionItems, FallsBackToIndexBaseOneWhenEnumerationAndBaseZeroFail) {
  sim_test::SimFixture sim;
  auto& k = Server::instance().start_running({});
  sim_test::TempDir dir;
  kompas_sim::DrawingBuilder().save(dir / "d.cdw");
  k.user().open(dir / "d.cdw");
  // The fault is held by reference and changed again further down. At first enumeration raises and
  // indices start at 1, so the single document is reached only by the third way of reading the
  // collection.
  auto& fault = k.faults().collection("any", "Documents");
  fault.base = 1;
  fault.enumerator = kompas_sim::EnumFault::raises;
  auto app = dc::_application7(sim.runtime().attach("KOMPAS.Application.5"));
  auto documents = dc::_open_documents(app.get("Documents").as_dispatch());
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].get("Name").to_string(), "d.cdw");
  // Without a count the index loops have no bound either. The call must then fail: an empty list
  // would read as "nothing is open" and let the writer go on.
  fault.count_fails = true;
  EXPECT_EQ(failure([&] { dc::_open_documents(app.get("Documents").as_dispatch()); }),
            "Не удалось проверить уже открытые документы КОМПАС.");
}

TEST(KompasTextCommands, FindsTheFourCommandFormsInOrder) {
  // "@12~" is taken because digits stand between the marks, while "@x~" is left out. "$dit5$" and
  // "$DIT$" show that the number is optional and letter case does not matter.
  EXPECT_EQ(dc::kompas_text_commands("a@12~b $(x)$ $dit5$ $| $DIT$ @x~"),
            (std::vector<std::string>{"@12~", "$(x)$", "$dit5$", "$|", "$DIT$"}));
}

}  // namespace
