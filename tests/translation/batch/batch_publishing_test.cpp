// A journalled batch: two-phase publishing, the rescue to "committed", the
// failures that stay per document, and the result rebuilt from the journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "corvane/run_folder.hpp"
#include "helpers/finished_process.hpp"
#include "helpers/scoped_env.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/os/process.hpp"
#include "translation/batch/batch_fixture.hpp"

namespace batch_test {
namespace {

using ::testing::ElementsAre;
using translation::DrawingTranslationResult;

TEST_F(BatchTest, EveryDocumentIsPublishedAndCommittedWithTheOutputsHash) {
  const std::string session = create_session();
  const auto result = run(journalled(session));

  ASSERT_EQ(result.files.size(), 3u);
  EXPECT_EQ(result.translated_count(), 3);
  EXPECT_EQ(result.failed_count(), 0);
  EXPECT_EQ(result.replacement_count(), 6);
  EXPECT_EQ(store().session(session).state, "completed");
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto document = row(session, i);
    EXPECT_EQ(document.state, "committed");
    EXPECT_EQ(document.output_sha256, hash_of(document.output_path));
    EXPECT_EQ(document.output_sha256, document.working_sha256);
    EXPECT_FALSE(on_disk(document.working_path));
    EXPECT_EQ(result.files[i].output_path, document.output_path.string());
    EXPECT_EQ(sorted(Json(result.files[i])), sorted(document.result));
  }
  // The writers got the registered working path, the snapshot as dictionary and no gateway.
  ASSERT_EQ(writers.drawing_requests.size(), 2u);
  ASSERT_EQ(writers.specification_requests.size(), 1u);
  EXPECT_EQ(writers.drawing_requests[0].working_path, row(session, 0).working_path);
  EXPECT_EQ(writers.specification_requests[0].working_spw_path, row(session, 2).working_path);
  EXPECT_EQ(writers.drawing_requests[0].dictionary_path, store().session(session).dictionary_snapshot_path);
  EXPECT_EQ(writers.drawing_requests[0].gateway, nullptr);
  EXPECT_TRUE(gateways.settings.empty());
  EXPECT_THAT(progress, ElementsAre(Progress{0, 3, "a.cdw"}, Progress{1, 3, "a.cdw"}, Progress{1, 3, "b.cdw"},
                                    Progress{2, 3, "b.cdw"}, Progress{2, 3, "c.spw"}, Progress{3, 3, "c.spw"}));
  EXPECT_THAT(completed,
              ElementsAre(std::pair<std::string, int>{"verified", 1}, std::pair<std::string, int>{"verified", 2},
                          std::pair<std::string, int>{"verified", 3}));
}

// The verification flags as the batch fills them from a writer's result, by document type.
TEST_F(BatchTest, VerificationFlagsFollowTheDocumentType) {
  writers.outcome.table_grid_verified = false;
  writers.outcome.stamp_verified = false;
  const auto result = run(options());
  const Json drawing = {{"source_unchanged", true}, {"text_readback", true}, {"formatting", true}, {"layout", true},
                        {"table_grid", false},      {"stamp", false},        {"reopened", true}};
  const Json specification = {{"source_unchanged", true}, {"text_readback", true},  {"formatting", true},
                              {"layout", true},           {"table_grid", true},     {"stamp", true},
                              {"structure", true},        {"links_detached", true}, {"reopened", true}};
  ASSERT_EQ(result.files.size(), 3u);
  EXPECT_EQ(result.files[0].verification.dump(), drawing.dump());
  EXPECT_EQ(result.files[2].verification.dump(), specification.dump());
  EXPECT_EQ(result.files[0].link_recoveries, writers.outcome.link_recoveries);
  EXPECT_TRUE(result.files[2].link_recoveries.empty());
  // Without a journal the writers publish on their own: no working path, no callback.
  EXPECT_FALSE(writers.drawing_requests[0].working_path.has_value());
  EXPECT_FALSE(writers.drawing_requests[0].verified_working_callback);
  EXPECT_EQ(writers.drawing_requests[0].dictionary_path, db_path);
}

TEST_F(BatchTest, ASessionWhoseDocumentsAreAllCommittedOpensNoGatewayAndReportsProgressOnce) {
  const std::string session = create_session();
  run(journalled(session));
  const auto first = store().documents(session);
  writers.drawing_requests.clear();
  writers.specification_requests.clear();
  progress.clear();
  completed.clear();
  store().set_session_state(session, "paused");

  auto o = journalled(session);
  o.runner = {};  // the defaults would need KOMPAS: none is reached for committed documents
  o.spec_runner = {};
  const auto result = run(o);

  EXPECT_TRUE(gateways.settings.empty());
  EXPECT_EQ(writers.calls(), 0u);
  EXPECT_THAT(progress, ElementsAre(Progress{3, 3, ""}));
  EXPECT_TRUE(completed.empty());
  ASSERT_EQ(result.files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sorted(Json(result.files[i])), sorted(first[i].result));
  EXPECT_EQ(store().session(session).state, "completed");
}

TEST_F(BatchTest, AnEditedSourceFailsWithoutAWriterAndTheOthersStillRun) {
  const std::string session = create_session();
  sqlite_test::write_bytes(project / "b.cdw", "edited since the analysis");
  const auto result = run(journalled(session));

  const std::string message =
      "Исходный документ не совпадает с активным отчётом анализа; выполните частичный повторный анализ.";
  ASSERT_EQ(result.files.size(), 3u);
  EXPECT_EQ(result.files[1].status, "failed");
  EXPECT_EQ(result.files[1].error, message);
  EXPECT_EQ(result.translated_count(), 2);
  EXPECT_EQ(writers.drawing_requests.size(), 1u);
  EXPECT_EQ(writers.drawing_requests[0].source_path.filename(), "a.cdw");
  EXPECT_EQ(row(session, 1).state, "failed");
  EXPECT_EQ(row(session, 1).error, message);
  EXPECT_EQ(row(session, 1).attempts, 1);
  EXPECT_FALSE(on_disk(output_of("b.cdw")));
  EXPECT_EQ(store().session(session).state, "failed");
  EXPECT_EQ(store().session(session).last_error, "Один или несколько документов завершились с ошибкой.");
  EXPECT_THAT(completed,
              ElementsAre(std::pair<std::string, int>{"verified", 1}, std::pair<std::string, int>{"failed", 2},
                          std::pair<std::string, int>{"verified", 3}));
}

// Writers that break the two phases, one document each, as a table.
TEST_F(BatchTest, WriterFaultsEndAsTheJournalProvesThem) {
  struct Case {
    const char* name;
    WriterMode mode;
    std::string status, error, state;
    bool output_published;
    const char* recovery_conflict;  // of the next recovery, or nullptr for none
  };
  const std::vector<Case> cases = {
      {"renamed without the callback", WriterMode::rename_without_callback, "failed",
       "Писатель не зафиксировал verified_working до публикации.", "failed", true,
       "Выходной файл не зарегистрирован как готовый: "},
      {"callback given another path", WriterMode::other_working_path, "failed",
       "Писатель вернул незарегистрированный рабочий путь.", "failed", false, nullptr},
      {"failure after the rename with the verified hash", WriterMode::fail_after_rename, "verified", "", "committed",
       true, nullptr},
      {"an error without text", WriterMode::fail_with_empty_message, "failed", "RuntimeError", "failed", false,
       nullptr},
      {"a replacement count that is no integer", WriterMode::count_as_text, "failed",
       "Писатель передал неверное поле verified_working: replacement_count.", "failed", false, nullptr},
      {"verified but never renamed", WriterMode::callback_without_rename, "failed",
       "После атомарного переименования отсутствует результат.", "failed", false, nullptr},
      {"an output that is not the verified copy", WriterMode::output_changed, "failed",
       "Хеш окончательного файла отличается от проверенной копии.", "failed", true,
       "Выходной файл не зарегистрирован как готовый: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const char* name : {"a.cdw", "b.cdw", "c.spw"}) fs::remove(output_of(name), ignored);
    writers.mode_by_source_name = {{"b.cdw", c.mode}};
    const std::string session = create_session();
    const auto result = run(journalled(session));

    ASSERT_EQ(result.files.size(), 3u);
    const auto& record = result.files[1];
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error, c.error);
    const auto document = row(session, 1);
    EXPECT_EQ(document.state, c.state);
    EXPECT_EQ(on_disk(document.output_path), c.output_published);
    EXPECT_FALSE(on_disk(document.working_path));
    EXPECT_EQ(result.files[0].status, "verified");
    EXPECT_EQ(result.files[2].status, "verified");
    if (c.state == "committed") {
      // Rebuilt from the callback's result: verified, without link recoveries.
      EXPECT_EQ(document.output_sha256, hash_of(document.output_path));
      EXPECT_EQ(record.replacement_count, 2);
      EXPECT_TRUE(record.link_recoveries.empty());
      // The callback keeps the verified result's fields of the payload and drops the writer's own keys.
      EXPECT_FALSE(document.result.contains("linked_caption_audits"));
      EXPECT_EQ(sorted(document.result["verification"]),
                sorted(Json{{"source_unchanged", true}, {"text_readback", true}}));
      EXPECT_EQ(store().session(session).state, "completed");
    } else {
      EXPECT_EQ(document.error, c.error);
      EXPECT_EQ(store().session(session).state, "failed");
    }
    const auto recovery = store().recover(session);
    if (c.recovery_conflict) {
      ASSERT_EQ(recovery.conflicts.size(), 1u);
      EXPECT_EQ(recovery.conflicts[0], c.recovery_conflict + document.output_path.string());
    } else {
      EXPECT_TRUE(recovery.conflicts.empty());
    }
  }
}

// A commit finished from the callback's stored result (a failure after the
// rename here, a kill before the commit in a real batch) gives the record of
// a run without the stop: a writer's own flags such as the specification
// writer's "manual_table_copy" are not kept.
TEST_F(BatchTest, ACommitFinishedFromTheCallbacksResultKeepsOnlyTheFlagsOfTheRecord) {
  writers.payload_verification = Json::object();
  for (const char* flag : {"source_unchanged", "text_readback", "formatting", "layout", "table_grid", "stamp",
                           "structure", "links_detached", "manual_table_copy", "reopened"})
    writers.payload_verification[flag] = true;
  writers.mode_by_source_name = {{"b.cdw", WriterMode::fail_after_rename}, {"c.spw", WriterMode::fail_after_rename}};
  const std::string session = create_session();
  const auto result = run(journalled(session));

  const Json drawing = {{"source_unchanged", true}, {"text_readback", true}, {"formatting", true}, {"layout", true},
                        {"table_grid", true},       {"stamp", true},         {"reopened", true}};
  const Json specification = {{"source_unchanged", true}, {"text_readback", true},  {"formatting", true},
                              {"layout", true},           {"table_grid", true},     {"stamp", true},
                              {"structure", true},        {"links_detached", true}, {"reopened", true}};
  ASSERT_EQ(result.files.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.files[i].status, "verified");
    EXPECT_EQ(row(session, i).state, "committed");
  }
  EXPECT_EQ(sorted(result.files[1].verification), sorted(drawing));
  EXPECT_EQ(sorted(result.files[2].verification), sorted(specification));
  // The drawing published without a failure has the same flags as the one finished from the stored result.
  EXPECT_EQ(sorted(result.files[0].verification), sorted(drawing));
}

// A writer's failure that leaves a working file the journal cannot delete: the
// deletion's error is appended to the document's error.
TEST_F(BatchTest, AWorkingFileThatCannotBeDeletedLengthensTheError) {
  const std::string session = create_session();
  const fs::path working = row(session, 0).working_path;
  auto o = journalled(session);
  o.runner = [&](const translation::DrawingRunRequest& request) -> translation::WriterOutcome {
    if (request.source_path.filename() == "a.cdw") {
      fs::create_directories(working);  // no file: the journal leaves it
      throw corvane::RuntimeError("Запись не удалась.");
    }
    return writers.drawing()(request);
  };
  const auto result = run(o);
  const std::string expected = "Запись не удалась.; служебный путь не является файлом: " + working.string();
  EXPECT_EQ(result.files[0].error, expected);
  EXPECT_EQ(row(session, 0).error, expected);
  EXPECT_EQ(row(session, 0).state, "failed");
}

// A stop at the pause checkpoint passes unchanged: the gateway closes, its
// folder goes, the session keeps the caller's state, done documents stay done.
TEST_F(BatchTest, AStopAtThePauseCheckpointEndsTheBatchUnchanged) {
  const std::string session = create_session();
  auto o = journalled(session);
  o.spec_runner = {};  // the default writer needs the shared gateway
  int checkpoints = 0;
  o.pause_checkpoint = [&] {
    if (++checkpoints == 2) {
      store().set_session_state(session, "paused");
      throw corvane::OperationStopped();
    }
  };
  EXPECT_THROW(run(o), corvane::OperationStopped);
  EXPECT_EQ(gateways.script->names(), (std::vector<std::string>{"open", "close"}));
  ASSERT_EQ(gateways.settings.size(), 1u);
  EXPECT_FALSE(on_disk(gateways.settings[0].at("KOMPAS_API_ARTIFACTS_DIR")));
  EXPECT_EQ(store().session(session).state, "paused");
  EXPECT_EQ(row(session, 0).state, "committed");
  EXPECT_EQ(row(session, 1).state, "pending");
}

// The default writers run over one shared gateway opened with the batch's
// settings; these sources are no KOMPAS documents, so each fails on its own.
TEST_F(BatchTest, TheDefaultWritersShareOneGatewayOpenedWithTheBatchSettings) {
  sqlite_test::write_bytes(folder / "elsewhere" / "z.spw", "source z.spw");
  analysis.files[2].file_path = (folder / "elsewhere" / "z.spw").string();
  analysis.files[2].source_sha256 = hash_of(folder / "elsewhere" / "z.spw");
  auto o = options();
  o.runner = {};
  o.spec_runner = {};
  for (const char* value : {"1", "true"}) {
    SCOPED_TRACE(value);
    ::setenv("VERLINDE_ALLOW_LAUNCH", value, 1);
    gateways.settings.clear();
    const auto result = run(o);
    ASSERT_EQ(result.files.size(), 3u);
    for (const auto& file : result.files) {
      EXPECT_EQ(file.status, "failed");
      EXPECT_FALSE(file.error.empty());
      EXPECT_FALSE(fs::exists(file.output_path));
    }
    ASSERT_EQ(gateways.settings.size(), 1u);
    const auto& settings = gateways.settings[0];
    EXPECT_EQ(fs::path(settings.at("KOMPAS_API_ARTIFACTS_DIR")).filename().string().rfind("verlinde_batch_", 0), 0u);
    EXPECT_EQ(settings.at("KOMPAS_API_WRITE_ROOTS"), (folder / "elsewhere").string() + ":" + project.string());
    EXPECT_EQ(settings.at("KOMPAS_API_VISIBLE"), "1");
    EXPECT_EQ(settings.at("KOMPAS_API_ALLOW_LAUNCH"), std::string(value) == "1" ? "1" : "0");
  }
  ::unsetenv("VERLINDE_ALLOW_LAUNCH");
}

// A killed batch leaves its temporary folder; the next batch removes it by its owner marker, and marks its own.
TEST_F(BatchTest, ABatchStartRemovesTheTemporaryFolderOfAKilledBatchOnly) {
  test_helpers::TempDir temporary{"verlinde-batch-tmp-"};
  test_helpers::ScopedEnv tmpdir("TMPDIR", temporary.path().c_str());
  const long dead = test_helpers::id_of_a_finished_process();
  ASSERT_GT(dead, 0);
  const auto leave = [&](const std::string& name, long owner) {
    sqlite_test::write_bytes(temporary / name / corvane::RUN_FOLDER_MARKER, std::to_string(owner) + "\n");
    sqlite_test::write_bytes(temporary / name / "journal.jsonl", "{}");
  };
  leave("verlinde_batch_killed", dead);
  leave("verlinde_batch_running", os::process_id());
  sqlite_test::write_bytes(temporary / "verlinde_batch_unmarked" / "journal.jsonl", "{}");
  auto o = options();
  o.runner = {};
  o.spec_runner = {};
  std::optional<long> own_marker;
  fs::path own_folder;
  o.gateway_factory = [&, counting = gateways.factory()](const std::map<std::string, std::string>& settings) {
    own_folder = settings.at("KOMPAS_API_ARTIFACTS_DIR");
    own_marker = corvane::run_folder_owner(own_folder);
    return counting(settings);
  };
  run(o);
  EXPECT_FALSE(fs::exists(temporary / "verlinde_batch_killed"));
  EXPECT_TRUE(fs::exists(temporary / "verlinde_batch_running" / "journal.jsonl"));
  EXPECT_TRUE(fs::exists(temporary / "verlinde_batch_unmarked" / "journal.jsonl"));
  EXPECT_EQ(own_folder.parent_path(), temporary.path());
  EXPECT_EQ(own_marker, os::process_id());
  EXPECT_FALSE(fs::exists(own_folder)) << "the batch removes its own folder at its end";
}

}  // namespace
}  // namespace batch_test
