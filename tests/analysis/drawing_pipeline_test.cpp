// The styled drawing working copy on the simulated KOMPAS: switch, readback, refusals and failures.
#include "analysis/drawing_pipeline/drawing_pipeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using kompas_sim::Access;
using kompas_sim::Nth;

// Reads in binary mode so that line endings are not translated and comparisons are byte for byte.
// A file that cannot be opened gives an empty string.
std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the gateway against a simulated KOMPAS instance, with a private copy of a two-sheet drawing
// whose layout styles are 1 and 3. Tests steer and observe the instance through k, which counts
// calls and injects faults, and act through gw. The root is declared before the source path and
// the gateway because both are built from it.
class DrawingPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "src");
    fs::copy_file(fs::path(VERLINDE_SOURCE_DIR) / "tests/fixtures/kompas_sim/two_sheets.cdw", source);
    // The server is one object shared by the tests of the process, so state from an earlier test
    // is cleared before a new instance starts.
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    // The instance must already be running here, since the gateway is configured with launching
    // set to 0.
    gw.open();
  }
  void TearDown() override {
    try {
      gw.close();
    } catch (const std::exception&) {
      // A failed test may leave the gateway unable to close; the folder still goes.
    }
    kompas_sim::Server::instance().reset();
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void restart() {
    try {
      gw.close();
    } catch (const std::exception&) {
      // The owned copy cannot be released over the failed close; the new instance replaces it.
    }
    kompas_sim::Server::instance().reset();
    // k is assigned again so that later faults and counts go to the new instance, not the one that
    // was reset.
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    gw.open();
  }

  // The sheets' styles of a drawing as a fresh read-only open sees them.
  std::vector<std::int64_t> styles_of(const fs::path& path) {
    const Json opened = gw.call("document_open", Json{{"path", path.string()}, {"mode", "read"}});
    const Json inspection = gw.call("inspect_drawing_stamp", Json{{"documentScope", "owned"}, {"cellIds", {2}}});
    // The document must be closed again, because tests check that none is left open; keepConnected
    // leaves the gateway ready for the next call.
    gw.call("document_close", Json{{"document_id", opened["document_id"]}, {"keepConnected", true}});
    std::vector<std::int64_t> styles;
    for (const auto& sheet : analysis::_sheet_styles(inspection)) styles.push_back(sheet.layout_style_number);
    return styles;
  }

  // Turns the outcome of a call into text, with a marker for success, so that a table of cases can
  // hold expected successes and refusals in one string column. The type of the error is not
  // checked.
  static std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<no failure>";
  }

  // Two random numbers in the name keep runs at the same time apart. Only the path is made here;
  // SetUp creates the folders.
  fs::path root = [] {
    std::random_device rd;
    return fs::temp_directory_path() / ("verlinde-dp-" + std::to_string(rd()) + std::to_string(rd()));
  }();
  fs::path source = root / "src" / "two_sheets.cdw";
  kompas_sim::Instance* k = nullptr;
  gateway::KompasGateway gw{
      gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", root.string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

TEST_F(DrawingPipeline, TableSwitchesBothSheetsInOneCallAndReadsThemBack) {
  const std::string original = bytes(source);
  // Neither "work" nor "deep" exists yet, so the preparation has to create the folders as well.
  const fs::path working = root / "work" / "deep" / "copy.analysis.cdw";
  const auto time_before = fs::last_write_time(source);
  k->calls().reset();
  // The single target style is 0, which is allowed only because a table is given. The table sends
  // sheet 1 from style 1 to 2 and sheet 2 from 3 to 4.
  const auto prep = analysis::prepare_drawing_copy(gw, source, working, 0, analysis::StyleTargetMap{{1, 2}, {3, 4}});
  // Exactly one write per sheet: more would mean the switch was repeated.
  EXPECT_EQ(k->calls().count("ILayoutSheet.LayoutStyleNumber", Access::put), 2);
  EXPECT_TRUE(prep.layout_replaced);
  EXPECT_TRUE(prep.source_unchanged());
  EXPECT_EQ(prep.target_style_id, 0);
  EXPECT_EQ(prep.working_path, fs::weakly_canonical(working).string());
  EXPECT_EQ(bytes(source), original);
  EXPECT_EQ(fs::last_write_time(source), time_before);
  EXPECT_TRUE(k->documents().empty());

  const Json metadata = prep.report_metadata();
  // The path of the temporary copy stays out of the report.
  EXPECT_FALSE(metadata.contains("working_path"));
  EXPECT_EQ(metadata["style_mappings"], analysis::style_mapping_payload(analysis::StyleTargetMap{{1, 2}, {3, 4}}));
  // The comparison is on the dumped text, so it fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(metadata["sheets"][1].dump(),
            R"({"sheet_index":1,"source_layout_library_file_name":"graphic.lyt","source_layout_style_number":3,)"
            R"("target_layout_library_file_name":"graphic.lyt","target_layout_style_number":4})");
  // Opens the copy again from disk, which shows that the switch was saved and not merely held in
  // the open document.
  EXPECT_EQ(styles_of(working), (std::vector<std::int64_t>{2, 4}));

  // Translation repeats the switch on its own copy from the metadata, and verifies it.
  const fs::path second = root / "work" / "second.cdw";
  fs::copy_file(source, second);
  const Json opened = gw.call("document_open", Json{{"path", second.string()}, {"mode", "write"}});
  // Dumping and parsing first puts the metadata through the same text form that a stored report
  // would have.
  EXPECT_TRUE(analysis::apply_drawing_style_from_metadata(gw, Json::parse(metadata.dump())));
  const Json inspection = gw.call("inspect_drawing_stamp", Json{{"documentScope", "owned"}, {"cellIds", {2}}});
  EXPECT_NO_THROW(analysis::verify_drawing_style_payload(inspection, metadata));
  // The document was switched in memory only, so the changes are explicitly discarded on closing.
  gw.call("document_close",
          Json{{"document_id", opened["document_id"]}, {"discard_changes", true}, {"keepConnected", true}});
  Json wrong = metadata;
  // Sheet index 1 really has style 4 now. Asking for 3 must fail, and the message counts sheets
  // from one, hence sheet 2.
  wrong["sheets"][1]["target_layout_style_number"] = 3;
  EXPECT_EQ(failure([&] { analysis::verify_drawing_style_payload(inspection, wrong); }),
            "Повторное чтение не подтвердило английский стиль листа 2.");
}

TEST_F(DrawingPipeline, UnchangedStylesLeaveTheCopyUnsavedAndByteIdentical) {
  struct Case {
    std::string label;
    std::optional<analysis::StyleTargetMap> table;
    std::int64_t target;
    bool apply;
  };
  // Three ways to end up with nothing to change: a table that matches neither 1 nor 3, and the
  // switch turned off with a fixed style or with a table that would otherwise match sheet 1.
  const std::vector<Case> cases = {
      {"style outside the table", analysis::StyleTargetMap{{7, 8}}, 0, true},
      {"switch off, fixed mode", std::nullopt, 5, false},
      {"switch off, table mode", analysis::StyleTargetMap{{1, 11}}, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The upper-case extension also shows that a working copy is recognised whatever the case of
    // ".cdw".
    const fs::path working = root / "work" / ("copy" + std::to_string(n++) + ".CDW");
    k->calls().reset();
    const auto prep = analysis::prepare_drawing_copy(gw, source, working, c.target, c.table, c.apply);
    EXPECT_EQ(k->calls().count("ILayoutSheet.LayoutStyleNumber", Access::put), 0);
    EXPECT_FALSE(prep.layout_replaced);
    EXPECT_EQ(prep.layout_enabled, c.apply);
    EXPECT_EQ(bytes(working), bytes(source));
    // Saving would give the file a new time even if its bytes came out the same, so equal times
    // show that the copy was left as it was copied.
    EXPECT_EQ(fs::last_write_time(working), fs::last_write_time(source));
    for (const auto& sheet : prep.sheets) {
      EXPECT_EQ(sheet["target_layout_style_number"], sheet["source_layout_style_number"]);
    }
    // The table is reported whenever one was given, even if the switch was off and it had no
    // effect.
    EXPECT_EQ(prep.report_metadata().contains("style_mappings"), c.table.has_value());
  }
}

TEST_F(DrawingPipeline, RefusesBadArgumentsBeforeTouchingAnything) {
  const fs::path existing = root / "work" / "exists.cdw";
  fs::create_directories(existing.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // cases run.
  std::ofstream(existing) << "keep me";
  // Paired with the existing copy, this makes two arguments wrong at once; the message then shows
  // which check comes first.
  const fs::path missing_source = root / "src" / "absent.cdw";
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"existing copy, before the source is read",
       [&] { analysis::prepare_drawing_copy(gw, missing_source, existing); },
       "Рабочая копия CDW уже существует: " + fs::weakly_canonical(existing).string()},
      {"source not a drawing", [&] { analysis::prepare_drawing_copy(gw, root / "a.spw", root / "b.cdw"); },
       "Ожидается исходный чертёж .cdw: " + fs::weakly_canonical(root / "a.spw").string()},
      {"copy is the source", [&] { analysis::prepare_drawing_copy(gw, source, source); },
       "Рабочая копия должна быть отдельным файлом .cdw."},
      {"copy not a drawing", [&] { analysis::prepare_drawing_copy(gw, source, root / "b.frw"); },
       "Рабочая копия должна быть отдельным файлом .cdw."},
      {"no table, no style", [&] { analysis::prepare_drawing_copy(gw, source, root / "b.cdw", 0); },
       "Номер английского стиля шаблона чертежа должен быть > 0."},
      {"bad table",
       [&] {
         // The fixed style 2 is valid by itself, so the refusal comes from the 0 in the table.
         analysis::prepare_drawing_copy(gw, source, root / "b.cdw", 2, analysis::StyleTargetMap{{1, 0}});
       },
       "Английский номер стиля должен быть положительным целым числом."},
      {"metadata without style information",
       [&] {
         analysis::apply_drawing_style_from_metadata(gw, Json{{"target_style_id", 0}, {"sheets", Json::array()}});
       },
       "Отчёт анализа не содержит английский стиль шаблона чертежа."},
      {"metadata without sheets",
       [&] {
         analysis::apply_drawing_style_from_metadata(gw, Json{{"target_style_id", 2}});
       },
       "Отчёт анализа не содержит английский стиль шаблона чертежа."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    k->calls().reset();
    EXPECT_EQ(failure(c.call), c.message);
    // A correct message is not enough: no call may have reached KOMPAS objects before the refusal.
    EXPECT_EQ(k->calls().object_total(), 0);
  }
  EXPECT_EQ(bytes(existing), "keep me");
  EXPECT_FALSE(fs::exists(root / "b.cdw"));
}

TEST_F(DrawingPipeline, SheetStylesRefuseMalformedInspections) {
  // A valid sheet that the malformed cases combine with a bad one, or with itself to get a
  // repeated index.
  const Json good = {{"sheet_index", 0}, {"layout_library_file_name", "graphic.lyt"}, {"layout_style_number", 1}};
  struct Case {
    Json inspection;
    std::string message;
  };
  // Indexes in the data start at zero and the messages count from one, so a bad sheet with index 1
  // is reported as sheet 2. An empty library name and a style of 0 both count as undetermined.
  const std::vector<Case> cases = {
      {Json::array(), "Чтение оформления CDW вернуло неподдерживаемый формат."},
      {Json{{"sheets", "x"}}, "Чтение оформления CDW вернуло неподдерживаемый формат."},
      {Json{{"sheets", {good, 5}}}, "КОМПАС вернул некорректное описание листа CDW."},
      {Json{{"sheets", {good, good}}}, "КОМПАС вернул неоднозначную нумерацию листов CDW."},
      {Json{{"sheets", {Json{{"sheet_index", 0}, {"layout_library_file_name", ""}, {"layout_style_number", 1}}}}},
       "Не удалось определить библиотеку или стиль листа 1."},
      {Json{
           {"sheets", {good, Json{{"sheet_index", 1}, {"layout_library_file_name", "g"}, {"layout_style_number", 0}}}}},
       "Не удалось определить библиотеку или стиль листа 2."},
      {Json{{"sheets", Json::array()}}, "В CDW не найдено ни одного листа оформления."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspection.dump());
    EXPECT_EQ(failure([&] { analysis::_sheet_styles(c.inspection); }), c.message);
  }
}

// Prepares a real report and then damages one field at a time. The table maps only style 1 to 4,
// so sheet 2 keeps its style 3 as the target.
TEST_F(DrawingPipeline, MetadataThatDoesNotMatchTheDrawingIsRefused) {
  const auto prep =
      analysis::prepare_drawing_copy(gw, source, root / "w" / "a.cdw", 0, analysis::StyleTargetMap{{1, 4}});
  const Json metadata = prep.report_metadata();
  struct Case {
    std::string label;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // The target 5 contradicts the table, which gives 4 for sheet 1. The edited source style 1
  // contradicts the drawing, where sheet 2 has 3.
  const std::vector<Case> cases = {
      {"one sheet fewer", [](Json& m) { m["sheets"].erase(1); }, "Число листов CDW отличается от отчёта анализа."},
      {"record not a map", [](Json& m) { m["sheets"][0] = 1; }, "Отчёт содержит некорректное оформление листа CDW."},
      {"index", [](Json& m) { m["sheets"][0]["sheet_index"] = 1; },
       "Нумерация листов CDW отличается от отчёта анализа."},
      {"source", [](Json& m) { m["sheets"][1]["source_layout_style_number"] = 1; },
       "Исходное оформление листа 2 отличается от анализа."},
      {"target against the table", [](Json& m) { m["sheets"][0]["target_layout_style_number"] = 5; },
       "Отчёт содержит несогласованный целевой стиль CDW."},
      {"empty target library", [](Json& m) { m["sheets"][1]["target_layout_library_file_name"] = ""; },
       "Отчёт содержит несогласованный целевой стиль CDW."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path copy = root / "w" / (c.label + ".cdw");
    // Each case works on a fresh copy of the source, so nothing from an earlier case can affect
    // it.
    fs::copy_file(source, copy);
    const Json opened = gw.call("document_open", Json{{"path", copy.string()}, {"mode", "write"}});
    Json edited = metadata;
    c.edit(edited);
    // Reset after the opening, so that only the calls made while applying the metadata are
    // counted.
    k->calls().reset();
    EXPECT_EQ(failure([&] { analysis::apply_drawing_style_from_metadata(gw, edited); }), c.message);
    // Even if the damage is in the record of sheet 2, sheet 1 must not have been switched, so the
    // whole report has to be checked before the first write.
    EXPECT_EQ(k->calls().count("ILayoutSheet.LayoutStyleNumber", Access::put), 0);
    gw.call("document_close",
            Json{{"document_id", opened["document_id"]}, {"discard_changes", true}, {"keepConnected", true}});
  }
}

TEST_F(DrawingPipeline, WrongReadbackFailsAndLeavesNoDocumentOpen) {
  // How many style reads a clean run makes: the last one is the final readback of sheet 2.
  k->calls().reset();
  analysis::prepare_drawing_copy(gw, source, root / "w" / "probe.cdw", 2);
  const auto reads = k->calls().count("ILayoutSheet.LayoutStyleNumber", Access::get);
  ASSERT_GT(reads, 0);

  k->calls().reset();
  // The earlier reads still return the true styles, and only from read number "reads" on is the
  // answer 77. If the clean run made ten reads, nine would be true and the tenth wrong, so the
  // fault hits the final check and nothing before it.
  k->faults().answer("ILayoutSheet.LayoutStyleNumber", Access::get, Nth::from_on(reads), com::Variant(77));
  const std::string original = bytes(source);
  const fs::path working = root / "w" / "wrong.cdw";
  EXPECT_EQ(failure([&] { analysis::prepare_drawing_copy(gw, source, working, 2); }),
            "Readback не подтвердил английский стиль листа 2.");
  EXPECT_TRUE(k->documents().empty());
  EXPECT_EQ(bytes(source), original);
  EXPECT_EQ(bytes(working), original);  // the switch was discarded, never saved
}

// The caller's digest of the source stands for the state before the copy: the
// source must still give it after the preparation, else the copy is refused.
TEST_F(DrawingPipeline, TheCallersDigestIsTheSourceBeforeTheCopy) {
  // Taken before any case runs, as the value that both the digest before and the digest after must
  // equal.
  const std::string digest = corvane::file_sha256(source);
  struct Case {
    const char* label;
    std::string given;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"none given: hashed here", "", "<no failure>"},
      {"the source's own", digest, "<no failure>"},
      {"of another state of the source", std::string(64, '0'), "Исходный CDW изменился при подготовке оформления."},
  };
  int attempt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each attempt needs a new name, since a copy that already exists is refused.
    const fs::path working = root / "w" / ("copy" + std::to_string(++attempt) + ".cdw");
    analysis::DrawingPreparation prep;
    EXPECT_EQ(
        failure([&] { prep = analysis::prepare_drawing_copy(gw, source, working, 2, std::nullopt, true, c.given); }),
        c.failure);
    EXPECT_TRUE(k->documents().empty());
    // After a failure prep still has its default values, so there are no digests to compare.
    if (c.failure != "<no failure>") continue;
    EXPECT_EQ(prep.source_sha256_before, digest);
    EXPECT_EQ(prep.source_sha256_after, digest);
  }
}

TEST_F(DrawingPipeline, AFailureAtAnyCallNeverClaimsSuccess) {
  k->calls().reset();
  // A clean run first, to learn how many object calls there are to fail. The fixed style 2 changes
  // both sheets.
  analysis::prepare_drawing_copy(gw, source, root / "w" / "probe.cdw", 2);
  const auto total = k->calls().object_total();
  ASSERT_GT(total, 0);
  // The calls of the final close, the tail of every run.
  const Json opened = gw.call("document_open", Json{{"path", (root / "w" / "probe.cdw").string()}, {"mode", "write"}});
  k->calls().reset();
  // Closes with the document unmodified, so the count covers a plain close without saving.
  gw.call("document_close", Json{{"document_id", opened["document_id"]},
                                 {"save", false},
                                 {"discard_changes", false},
                                 {"keepConnected", true}});
  const auto close_calls = k->calls().object_total();
  const std::string original = bytes(source);
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    // The order matters: old faults go first, then the counter returns to zero, so that n has the
    // same meaning as in the clean run that gave the total.
    k->faults().clear();
    k->calls().reset();
    k->faults().fail_call_number(n);
    const fs::path working = root / "w" / ("run" + std::to_string(n) + ".cdw");
    try {
      const auto prep = analysis::prepare_drawing_copy(gw, source, working, 2);
      // A run that got over the failure must have its switch proved on disk.
      k->faults().clear();
      // Surviving a failed call is allowed, but a reported switch must then be found in the file
      // for both sheets. The faults are cleared before the check so that its own calls cannot be
      // hit.
      EXPECT_TRUE(prep.layout_replaced);
      EXPECT_EQ(styles_of(working), (std::vector<std::int64_t>{2, 2}));
    } catch (const std::exception& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
      // Only a failed close itself may leave the copy open; start the next run afresh.
      if (!k->documents().empty()) {
        // With a total of 40 calls and 5 in the close, for example, a document may stay open only
        // for n from 36 to 40. An earlier failure must still end with the copy closed.
        EXPECT_GT(n, total - close_calls) << error.what();
        restart();
      }
    }
    // Also needed after a caught error, where the clearing inside the try block was not reached.
    k->faults().clear();
    // Whatever call failed, the source must be byte for byte what it was.
    EXPECT_EQ(bytes(source), original);
  }
}

}  // namespace
