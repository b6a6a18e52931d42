// The analysis batch over a scripted gateway: order of operations, progress, retries and what ends a batch.
#include "analysis/analysis_service/analysis_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "corvane/errors.hpp"
#include "gateway/gateway_error.hpp"
#include "helpers/scoped_env.hpp"
#include "helpers/scripted_gateway.hpp"
#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_helpers::GatewayScript;

// One sheet with style number 2 and no cells. The answer ignores its arguments, so each inspection
// of a drawing sees the same stamp, however many times the batch asks.
Json stamp_inspection() {
  return Json{{"sheets", Json::array({Json{{"sheet_index", 0},
                                           {"layout_library_file_name", "graphic.lyt"},
                                           {"layout_style_number", 2},
                                           {"cells", Json::array()}}})}};
}

// The document id goes into both the answer and the item's locator, so two openings of one drawing
// give different locators. Complete coverage and empty error lists keep this answer from adding
// errors of its own.
Json extraction(const std::string& document_id) {
  // The single segment carries the same text as its item. The first test relies on this when it
  // expects one phrase and one formatting entry for the occurrence.
  const Json segment = {{"type", "literal"}, {"text", "Острые кромки притупить"}, {"line_index", 0}, {"item_index", 0},
                        {"item_type", 0},    {"font_name", "GOST type A"}};
  return Json{{"document_id", document_id},
              {"items", Json::array({Json{{"locator", "doc:" + document_id + "/sheet:1/view:1/text:8"},
                                          {"sheet", 1},
                                          {"kind", "drawing_text"},
                                          {"text", "Острые кромки притупить"},
                                          {"writable", true},
                                          {"linked_to_model", false},
                                          {"segments", Json::array({segment})}}})},
              {"coverage_complete", true},
              {"unsupported_categories", Json::array()},
              {"errors", Json::array()}};
}

// The answers of a healthy drawing; `fail` may throw instead for one call.
struct DrawingScript {
  // Left empty, it changes nothing. When set, it sees each call before the answer is built and may
  // throw, or act and return, in which case the healthy answer still follows.
  std::function<void(const std::string& name, const Json& arguments)> fail;
  // Counts the openings that succeeded: a throw from `fail` comes before the increment, so inside
  // `fail` this is the number of documents opened so far.
  int opened = 0;

  // `fail` has to run first, since a refused call must leave `opened` untouched. Names without an
  // answer here get an empty object, so an unexpected call shows up in the call log and not as an
  // exception.
  Json operator()(const std::string& name, const Json& arguments) {
    if (fail) fail(name, arguments);
    if (name == "document_open") return Json{{"document_id", "doc" + std::to_string(++opened)}};
    if (name == "inspect_drawing_stamp") return stamp_inspection();
    // `arguments` is const, so the key has to be present: operator[] on a const Json does not
    // insert a missing key.
    if (name == "kompas_extract_text_items") return extraction(arguments["document_id"]);
    if (name == "document_close") return Json{{"closed", true}};
    return Json::object();
  }
};

// The true passed last goes with a failure that is repeated. It does not settle the matter alone:
// `controller_busy` is also built with true, yet it ends the batch.
gateway::KompasGatewayError transient() {
  return gateway::KompasGatewayError("[no_active_document] Нет активного документа КОМПАС.", "no_active_document",
                                     true);
}

// googletest builds a new fixture for each TEST_F, so files, script and event log start fresh
// there. Tests that loop over cases share one fixture and must reset what the previous case left.
class AnalysisService : public ::testing::Test {
 protected:
  // The three sources differ in content as well as in name, because each name is written into its
  // own file. The order of `files` is the order in which tests hand them to the batch.
  void SetUp() override {
    for (const char* name : {"Редуктор СБ.cdw", "Вал.cdw", "Корпус.cdw"}) {
      const fs::path path = folder / name;
      std::ofstream(path, std::ios::binary) << "drawing " << name;
      files.push_back(path.string());
    }
    // Looks up `drawing` when called, not now, so a test can set `drawing.fail` later or replace
    // the whole member without installing the answer again.
    script->answer = [this](const std::string& name, const Json& arguments) { return drawing(name, arguments); };
  }

  // The factory holds its own shared_ptr to the script, so every gateway it makes logs into the
  // same `calls`, and a test can read them after the service and its gateway are gone.
  analysis::KompasAnalysisService service() {
    auto shared = script;
    return analysis::KompasAnalysisService(
        [shared] { return std::make_unique<test_helpers::ScriptedGateway>(shared); });
  }

  // The options with every callback logged.
  analysis::AnalysisOptions logged() {
    // The callbacks capture the fixture and append to the one `events` list, which makes the order
    // between different callbacks visible. File names are logged without their folder because the
    // temporary path varies between runs.
    analysis::AnalysisOptions options;
    options.progress = [this](int done, int total, const std::string& name) {
      events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total) + " " + name);
    };
    options.file_started = [this](const std::string& path, int position, int total) {
      events.push_back("started " + fs::path(path).filename().string() + " " + std::to_string(position) + "/" +
                       std::to_string(total));
    };
    options.file_completed = [this](const analysis::FileAnalysis& result, int position, int) {
      events.push_back("completed " + fs::path(result.file_path).filename().string() + " " + std::to_string(position));
    };
    return options;
  }

  // Index n of the result is the n-th call of that name in the whole batch, across documents and
  // attempts. Calls that ended in an exception count too: the failed-copy test finds its throwing
  // closes here.
  std::vector<Json> arguments_of(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& call : script->calls)
      if (call.name == name) out.push_back(call.arguments);
    return out;
  }

  // Declared before the members that depend on it, so it is destroyed after them and the sources
  // exist for the whole test.
  test_helpers::TempDir folder{"verlinde-as-"};
  std::vector<std::string> files;
  std::shared_ptr<GatewayScript> script = std::make_shared<GatewayScript>();
  DrawingScript drawing;
  std::vector<std::string> events;
};

// Each drawing is opened twice: first a copy for writing, with three stamp inspections, then the
// same copy for reading, with the extraction and one more inspection. Both openings are closed
// before the next drawing begins.
TEST_F(AnalysisService, RunsEveryDrawingThroughItsCopyInOrderAndReportsProgress) {
  const auto result = service().analyze({files[0], files[1]}, logged());
  const std::vector<std::string> per_drawing = {
      "document_open", "inspect_drawing_stamp",     "inspect_drawing_stamp", "inspect_drawing_stamp", "document_close",
      "document_open", "kompas_extract_text_items", "inspect_drawing_stamp", "document_close"};
  // One open and one close surround the whole batch. For two drawings that makes 1 + 2 * 9 + 1 =
  // 20 calls.
  std::vector<std::string> expected = {"open"};
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), per_drawing.begin(), per_drawing.end());
  expected.push_back("close");
  EXPECT_EQ(script->names(), expected);
  // Progress is reported before a file starts and after it completes. That is why 1/2 appears
  // twice: once with the finished drawing's name, once with the name of the next.
  EXPECT_EQ(events, (std::vector<std::string>{"progress 0/2 Редуктор СБ.cdw", "started Редуктор СБ.cdw 1/2",
                                              "completed Редуктор СБ.cdw 1", "progress 1/2 Редуктор СБ.cdw",
                                              "progress 1/2 Вал.cdw", "started Вал.cdw 2/2", "completed Вал.cdw 2",
                                              "progress 2/2 Вал.cdw"}));

  // The copies: write then read, inside the batch folder's attempt folders; the batch folder is gone afterwards.
  const auto opens = arguments_of("document_open");
  // Two openings per drawing put the first drawing at indexes 0 and 1 and the second at 2 and 3.
  // The ASSERT stops the test before a short list is indexed.
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_EQ(opens[0]["mode"], "write");
  EXPECT_EQ(opens[1]["mode"], "read");
  EXPECT_EQ(opens[1]["visible"], false);
  const fs::path copy = opens[1]["path"].get<std::string>();
  // The folder name is the document's position in six digits, an underscore and the attempt
  // number, so 000001_1 is the first try of the first drawing.
  EXPECT_EQ(copy.parent_path().filename(), "000001_1");
  EXPECT_TRUE(copy.parent_path().parent_path().filename().string().starts_with("verlinde_analysis_"));
  // The copy's name follows from the attempt folder and the source path alone, so computing it
  // again must give the path the batch used.
  EXPECT_EQ(copy, analysis::drawing_working_copy(copy.parent_path(), files[0]));
  EXPECT_EQ(fs::path(opens[3]["path"].get<std::string>()).parent_path().filename(), "000002_1");
  EXPECT_FALSE(fs::exists(copy.parent_path().parent_path()));
  // Index 3 is the first drawing's fourth inspection, the one made after the extraction on the
  // read copy.
  const Json stamp_read = arguments_of("inspect_drawing_stamp")[3];
  EXPECT_EQ(stamp_read, (Json{{"documentScope", "owned"}, {"cellIds", {2, 3, 5}}}));
  // In a healthy run no close discards changes, not even on the read copy; discarding belongs to
  // the failure path. The connection stays up because the same gateway serves the next opening.
  for (const auto& close : arguments_of("document_close")) {
    EXPECT_EQ(close["keepConnected"], true);
    EXPECT_EQ(close["discard_changes"], false);
  }

  ASSERT_EQ(result.files.size(), 2u);
  const auto& first = result.files[0];
  EXPECT_TRUE(first.translation_ready()) << (first.errors.empty() ? "" : first.errors[0]);
  EXPECT_EQ(first.pipeline_metadata["analysis_attempts"], 1);
  EXPECT_EQ(first.pipeline_metadata["target_style_id"], 2);
  ASSERT_EQ(first.occurrences.size(), 1u);
  EXPECT_EQ(first.occurrences[0].phrases, std::vector<std::string>{"Острые кромки притупить"});
  EXPECT_EQ(first.occurrences[0].formatting.size(), 1u);
  // 64 characters is the length of a SHA-256 digest written in hex, the same as for the source
  // hash below.
  EXPECT_EQ(first.occurrences[0].format_fingerprint.size(), 64u);
  EXPECT_EQ(first.source_sha256.size(), 64u);
}

// Attempts are capped at three, and one lasting error is enough to stop repeating even when a
// transient one stands beside it.
TEST_F(AnalysisService, RepeatsADocumentOnlyWhileEveryErrorIsTransient) {
  struct Case {
    std::string label;
    int extraction_failures;  // transient failures of the extraction before it answers
    bool lasting_error;       // the answer also carries an error with a lasting code
    int attempts;
    std::size_t errors;
  };
  // With 2 failures the third attempt succeeds and leaves no errors. With 5 available, three are
  // used up and a single error remains, so errors of earlier attempts do not pile up. In the last
  // row the extraction answers at once, but with two errors in its answer.
  const std::vector<Case> cases = {
      {"two transient failures, then success", 2, false, 3, 0},
      {"three transient failures", 5, false, 3, 1},
      {"a transient with a lasting error", 0, true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script->calls.clear();
    // Counts across the attempts of one case, so it must live outside the hook and start again at
    // zero for the next case.
    int failures = 0;
    drawing.fail = [&](const std::string& name, const Json&) {
      if (name == "kompas_extract_text_items" && failures < c.extraction_failures) {
        ++failures;
        throw transient();
      }
    };
    // Wraps the healthy answer to add errors without throwing. The first added error has no `code`
    // field, its code standing only in brackets in the message; the second carries a lasting code
    // of its own.
    script->answer = [&](const std::string& name, const Json& arguments) {
      Json answer = drawing(name, arguments);
      if (c.lasting_error && name == "kompas_extract_text_items")
        answer["errors"] = Json::array({Json{{"category", "tables"}, {"message", "[no_active_document] нет"}},
                                        Json{{"category", "leaders"}, {"code", "leader_unreadable"}}});
      return answer;
    };
    const auto result = service().analyze({files[0]});
    ASSERT_EQ(result.files.size(), 1u);
    const auto& file = result.files[0];
    EXPECT_EQ(file.pipeline_metadata["analysis_attempts"], c.attempts);
    EXPECT_EQ(file.errors.size(), c.errors);
    const auto opens = arguments_of("document_open");
    // Every attempt opens both copies again, even when the previous one got as far as the
    // extraction: three attempts give six openings. The last folder, 000001_3, shows that the
    // position stays and the attempt number grows.
    ASSERT_EQ(opens.size(), static_cast<std::size_t>(2 * c.attempts));
    EXPECT_EQ(fs::path(opens.back()["path"].get<std::string>()).parent_path().filename(),
              "000001_" + std::to_string(c.attempts));
  }
}

// Both the extraction and the discarding close fail here, and both messages must survive, with the
// original cause first and the close failure after it under its own prefix.
TEST_F(AnalysisService, AFailedDrawingCopyIsClosedDiscardingItsChanges) {
  drawing.fail = [](const std::string& name, const Json& arguments) {
    if (name == "kompas_extract_text_items")
      throw gateway::KompasGatewayError("[drawing_document_required] Документ не является чертежом.",
                                        "drawing_document_required");
    // Throws only for a close that discards, so the write copy closes normally and the failure is
    // limited to the read copy.
    if (name == "document_close" && arguments["discard_changes"] == true)
      throw gateway::KompasGatewayError("[unsaved_changes] Документ изменён.", "unsaved_changes");
  };
  const auto result = service().analyze({files[0], files[1]});
  ASSERT_EQ(result.files.size(), 2u);
  const auto& errors = result.files[0].errors;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "[drawing_document_required] Документ не является чертежом.");
  EXPECT_EQ(errors[1], "Не удалось закрыть документ: [unsaved_changes] Документ изменён.");
  const auto closes = arguments_of("document_close");
  // Two closes for each of two documents: the extraction error was not repeated, and a failing
  // close was not tried again.
  ASSERT_EQ(closes.size(), 4u);
  EXPECT_EQ(closes[1]["discard_changes"], true);  // the read copy after the failed extraction
  EXPECT_EQ(closes[1]["save"], false);
  EXPECT_EQ(closes[1]["keepConnected"], true);
  // The batch went on with the next document.
  EXPECT_EQ(result.files[1].errors.size(), 2u);
}

// Three things that stop the batch with an exception instead of becoming errors of one file: a
// busy controller, a throwing callback and a requested stop. The exception must reach the caller
// with its message unchanged.
TEST_F(AnalysisService, WhatEndsABatch) {
  struct Case {
    std::string label;
    std::function<void(analysis::AnalysisOptions&)> arrange;
    std::string message;
    std::size_t started;
    std::size_t completed;
  };
  const std::vector<Case> cases = {
      {"controller_busy on the second document",
       [&](analysis::AnalysisOptions&) {
         // The first document uses two openings, so `opened` is 2 when the second document asks
         // for its first. That third opening is refused, giving two files started and one
         // completed.
         drawing.fail = [&](const std::string& name, const Json&) {
           if (name == "document_open" && drawing.opened == 2)
             throw gateway::KompasGatewayError("[controller_busy] Другой процесс Corvane уже управляет КОМПАС-3D.",
                                               "controller_busy", true);
         };
       },
       "[controller_busy] Другой процесс Corvane уже управляет КОМПАС-3D.", 2, 1},
      {"a failing file_completed",
       [&](analysis::AnalysisOptions& options) {
         // Replaces the counting callback installed by the loop, which is why the expected
         // `completed` is 0 although the first document reached this call.
         options.file_completed = [](const analysis::FileAnalysis&, int, int) {
           throw corvane::RuntimeError("Не удалось сохранить результат.");
         };
       },
       "Не удалось сохранить результат.", 1, 0},
      {"a stop at the second checkpoint",
       [&](analysis::AnalysisOptions& options) {
         // The count lives inside the callback and starts at 0. The second checkpoint comes after
         // the first document completes and before the second starts, hence one started and one
         // completed.
         options.pause_checkpoint = [n = 0]() mutable {
           if (++n == 2) throw corvane::OperationStopped();
         };
       },
       "Операция остановлена.", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script->calls.clear();
    // Clears the `fail` hook and the opening count of the previous case; otherwise the busy
    // controller would carry over into the cases after it.
    drawing = DrawingScript{};
    script->answer = [this](const std::string& name, const Json& arguments) { return drawing(name, arguments); };
    std::size_t started = 0, completed = 0;
    analysis::AnalysisOptions options;
    options.file_started = [&](const std::string&, int, int) { ++started; };
    options.file_completed = [&](const analysis::FileAnalysis&, int, int) { ++completed; };
    // Must come after the counters are installed, since a case may replace one of them.
    c.arrange(options);
    std::string message;
    // `message` stays empty if nothing is thrown, so a batch that wrongly runs to its end fails
    // the comparison below.
    try {
      service().analyze(files, options);
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(completed, c.completed);
    // The gateway is closed on the way out even when an exception ends the batch.
    EXPECT_EQ(script->names().back(), "close");
    // The busy document's copy still went through its close.
    if (c.label.starts_with("controller_busy")) {
      EXPECT_EQ(arguments_of("document_close").size(), 2u);
    }
  }
}

// An attempt folder that cannot be made (a file in its place) fails that document alone; the batch goes on.
TEST_F(AnalysisService, AnAttemptFolderThatCannotBeMadeFailsOnlyItsDocument) {
  test_helpers::TempDir temporary{"verlinde-as-tmp-"};
  // On POSIX the standard temporary location follows TMPDIR. Pointing it at an otherwise empty
  // folder lets the search below recognise the batch folder by its prefix, with no leftovers of
  // other runs to confuse it.
  test_helpers::ScopedEnv tmpdir("TMPDIR", temporary.path().c_str());
  fs::path blocked;
  // Runs when the gateway opens: the batch folder exists by then, but the second document's
  // attempt folder does not. A regular file put under that name makes creating the directory fail.
  script->on_open = [&] {
    for (const auto& entry : fs::directory_iterator(temporary.path()))
      if (entry.path().filename().string().starts_with("verlinde_analysis_")) blocked = entry.path() / "000002_1";
    std::ofstream(blocked, std::ios::binary) << "not a folder";
  };
  const auto result = service().analyze(files, logged());
  ASSERT_FALSE(blocked.empty()) << "the batch folder was not made in the temporary location";
  ASSERT_EQ(result.files.size(), 3u);
  EXPECT_TRUE(result.files[0].translation_ready());
  EXPECT_TRUE(result.files[2].translation_ready());
  const auto& failed = result.files[1];
  // The result holds the canonical path, so the expected one is resolved the same way; the two
  // could differ where the temporary folder is reached through a symbolic link.
  EXPECT_EQ(failed.file_path, fs::weakly_canonical(files[1]).string());
  EXPECT_EQ(failed.document_type, "drawing");
  EXPECT_EQ(failed.source_sha256.size(), 64u);
  ASSERT_EQ(failed.errors.size(), 1u);
  // Only the beginning is compared, because the text after the colon is the reason for the failure
  // and may vary by system.
  EXPECT_TRUE(failed.errors[0].starts_with("Не удалось создать папку попытки анализа " + blocked.string() + ": "))
      << failed.errors[0];
  EXPECT_FALSE(failed.translation_ready());
  EXPECT_EQ(failed.pipeline_metadata["analysis_attempts"], 1);
  // Two openings each for the first and third drawings, none for the second.
  EXPECT_EQ(arguments_of("document_open").size(), 4u) << "the second drawing reached no gateway call";
  // Three documents with four events each: progress, started, completed, progress. The failed
  // document goes through the same callbacks as the others.
  EXPECT_EQ(events.size(), 12u) << "every document was started and completed";
}

// The style numbers are checked before the gateway is opened, so a bad option leaves the call log
// empty. A gateway that refuses to open does leave a call, but in both situations no document
// callback runs.
TEST_F(AnalysisService, RefusesBadArgumentsAndAFailedOpeningBeforeAnyDocument) {
  struct Case {
    std::string label;
    std::function<void(analysis::AnalysisOptions&)> arrange;
    std::string message;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"no drawing style", [](analysis::AnalysisOptions& o) { o.drawing_style_id = 0; },
       "Номер английского стиля шаблона чертежа должен быть > 0.", false},
      {"no drawing style, layout off",
       [](analysis::AnalysisOptions& o) {
         // Turning the drawing layout off does not lift the check on the drawing style number; a
         // given style table does, as the end of this test shows.
         o.drawing_style_id = -1;
         o.drawing_layout = false;
       },
       "Номер английского стиля шаблона чертежа должен быть > 0.", false},
      {"no specification style", [](analysis::AnalysisOptions& o) { o.spec_style_id = 0; },
       "Номер английского стиля спецификации должен быть > 0.", false},
      {"the gateway does not open",
       [this](analysis::AnalysisOptions&) {
         // Stays set on the shared script, so this case has to be the last one, and the hook is
         // removed after the loop.
         script->on_open = [] {
           throw gateway::KompasGatewayError(
               "Не найден активный сеанс КОМПАС-3D. Запустите КОМПАС и повторите операцию.", "connection_failed");
         };
       },
       "Не найден активный сеанс КОМПАС-3D. Запустите КОМПАС и повторите операцию.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script->calls.clear();
    events.clear();
    auto options = logged();
    c.arrange(options);
    std::string message;
    try {
      service().analyze(files, options);
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(events.empty());
    // The log is empty exactly when the case is refused before opening.
    EXPECT_EQ(script->calls.empty(), !c.opened);
  }
  // With the style table given, the style number is not needed; with the layout off neither is the specification's.
  script->on_open = nullptr;
  analysis::AnalysisOptions table;
  table.drawing_style_id = 0;
  table.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}};
  table.spec_layout = false;
  table.spec_style_id = 0;
  // An empty file list limits the run to the option checks and the opening and closing of the
  // gateway, so a throw here would come from those.
  EXPECT_NO_THROW(service().analyze({}, table));
}

TEST_F(AnalysisService, AnEmptyListOpensAndClosesTheGatewayOnly) {
  const auto result = service().analyze({}, logged());
  EXPECT_TRUE(result.files.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(script->names(), (std::vector<std::string>{"open", "close"}));
}

// The change is made in the middle of the extraction, after the batch has already hashed the
// source. The analysis itself succeeds, so the request for a new analysis is the only error.
TEST_F(AnalysisService, ASourceThatChangesDuringItsAnalysisMustBeAnalysedAgain) {
  drawing.fail = [&](const std::string& name, const Json&) {
    // The hook acts without throwing. The unnamed stream is destroyed at the end of the statement,
    // so the added bytes are in the file before the extraction answers.
    if (name == "kompas_extract_text_items") std::ofstream(files[0], std::ios::app) << " and more";
  };
  const auto result = service().analyze({files[0]});
  const auto& file = result.files[0];
  EXPECT_EQ(file.errors,
            std::vector<std::string>{"Исходный файл изменился во время анализа; требуется повторный анализ."});
  // Size and `source_sha256` describe the file as it is after the append, while the two hashes in
  // the metadata agree with each other and differ from it.
  EXPECT_EQ(file.source_size, static_cast<std::int64_t>(fs::file_size(files[0])));
  EXPECT_EQ(file.pipeline_metadata["source_sha256_before"], file.pipeline_metadata["source_sha256_after"]);
  EXPECT_NE(file.source_sha256, file.pipeline_metadata["source_sha256_before"]);
}

// These functions work on names alone, so the paths here need not exist.
TEST(AnalysisServiceNames, CopiesSettingsAndFolders) {
  const fs::path attempt = "/tmp/verlinde_analysis_x/000007_2";
  EXPECT_EQ(analysis::attempt_folder_name(7, 2), "000007_2");
  const auto a = analysis::drawing_working_copy(attempt, "/p/one/Вал.cdw");
  const auto b = analysis::drawing_working_copy(attempt, "/p/two/Вал.cdw");
  // Equal file names from different folders must not share a copy name, so the source's full path
  // has to influence it.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.filename().string().starts_with("Вал_"));
  EXPECT_TRUE(a.filename().string().ends_with(".analysis.cdw"));
  // Twelve characters stand between the stem and the suffix. Sizes are in bytes, and a Cyrillic
  // letter takes two in UTF-8: 7 + 12 + 13 = 32.
  EXPECT_EQ(a.filename().string().size(), std::string("Вал_").size() + 12 + std::string(".analysis.cdw").size());
  EXPECT_TRUE(
      analysis::specification_working_copy(attempt, "/p/Вал.spw").filename().string().ends_with(".working.spw"));

  struct Case {
    const char* value;
    std::string allow;
  };
  // Only the exact text "1" allows launching. An unset variable, another word or a leading space
  // all give "0"; nullptr stands for unset.
  for (const Case& c : {Case{nullptr, "0"}, Case{"1", "1"}, Case{"yes", "0"}, Case{" 1", "0"}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("VERLINDE_ALLOW_LAUNCH", c.value, 1);
    else
      unsetenv("VERLINDE_ALLOW_LAUNCH");
    // The batch folder becomes both the artifacts folder and the write root, so it is the one
    // folder these settings name for writing.
    const auto settings = analysis::analysis_gateway_settings("/tmp/batch");
    EXPECT_EQ(settings.at("KOMPAS_API_ALLOW_LAUNCH"), c.allow);
    EXPECT_EQ(settings.at("KOMPAS_API_ARTIFACTS_DIR"), "/tmp/batch");
    EXPECT_EQ(settings.at("KOMPAS_API_WRITE_ROOTS"), "/tmp/batch");
    EXPECT_EQ(settings.at("KOMPAS_API_VISIBLE"), "1");
  }
  // The environment belongs to the whole process, so the variable is removed to keep the last
  // value from reaching tests that run later.
  unsetenv("VERLINDE_ALLOW_LAUNCH");
}

}  // namespace
