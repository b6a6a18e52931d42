// The refusals of a batch before its first document: each one ends the call
// before a writer or a gateway is reached and before the later checks.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "translation/batch/batch_fixture.hpp"

namespace batch_test {
namespace {

using translation::TranslationBatchOptions;

// Runs the batch once for each broken condition, then with several broken together, then with
// nothing broken except that the outputs exist. The table's order is the expected order of the
// checks: the combinations name their cases in it and expect the message of the first.
TEST_F(BatchTest, EachRefusalComesBeforeAnyKompasCallAndBeforeTheExistingOutputsCheck) {
  struct Case {
    const char* name;
    std::function<void(BatchTest&, TranslationBatchOptions&)> breaks;
    // Compared as a prefix, so a message that goes on with a path needs only its fixed beginning
    // here.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no drawing or specification",
       [](BatchTest& t, TranslationBatchOptions&) {
         // Changes every file, because one remaining drawing or specification would leave the
         // batch something to translate.
         for (auto& file : t.analysis.files) file.document_type = "other";
       },
       "В активном анализе нет документов CDW или SPW."},
      {"drawing style number 0", [](BatchTest&, TranslationBatchOptions& o) { o.drawing_style_id = 0; },
       "Номер английского стиля шаблона чертежа должен быть > 0."},
      {"specification style number 0 with its layout",
       [](BatchTest&, TranslationBatchOptions& o) { o.spec_style_id = 0; },
       "Номер английского стиля спецификации должен быть > 0."},
      {"a style table the analysis did not use",
       [](BatchTest&, TranslationBatchOptions& o) {
         o.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}};
       },
       "Таблица соответствий стилей изменена после анализа; выполните повторный анализ."},
      {"another style table than the analysed one",
       [](BatchTest& t, TranslationBatchOptions& o) {
         // The first file records 1 to 3 while the options and the second file say 1 to 2, so one
         // disagreeing file must be enough for a refusal.
         t.analysis.files[0].pipeline_metadata["style_mappings"] =
             Json::array({{{"source_style_id", 1}, {"target_style_id", 3}}});
         t.analysis.files[1].pipeline_metadata["style_mappings"] =
             Json::array({{{"source_style_id", 1}, {"target_style_id", 2}}});
         o.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}};
       },
       "Таблица соответствий стилей изменена после анализа; выполните повторный анализ."},
      {"another style number", [](BatchTest&, TranslationBatchOptions& o) { o.drawing_style_id = 3; },
       "Стиль шаблона изменён после анализа; выполните повторный анализ."},
      {"the layout switched off since the analysis",
       [](BatchTest&, TranslationBatchOptions& o) { o.drawing_layout = false; },
       "Настройка оформления документа изменена после анализа; выполните повторный анализ."},
      {"a suffix with a colon", [](BatchTest&, TranslationBatchOptions& o) { o.suffix = "_en:g"; },
       "Недопустимый суффикс выходного файла: _en:g"},
      {"a suffix climbing out of the folder", [](BatchTest&, TranslationBatchOptions& o) { o.suffix = "/../x"; },
       "Недопустимый суффикс выходного файла: /../x"},
      {"an empty suffix beside the source", [](BatchTest&, TranslationBatchOptions& o) { o.suffix = ""; },
       "Выход совпадает с исходным документом: "},
      {"a store without a session id", [](BatchTest& t, TranslationBatchOptions& o) { o.session_store = t.store(); },
       "Для persistent-перевода нужны session_store и session_id."},
      {"a session id without a store", [](BatchTest&, TranslationBatchOptions& o) { o.session_id = "abc"; },
       "Для persistent-перевода нужны session_store и session_id."},
  };
  // Seven documents, each output already on disk.
  for (const char* name : {"d.cdw", "e.cdw", "f.cdw", "g.cdw"}) add_document(name);
  // With every output present, a check for existing outputs that ran too early would replace the
  // expected message in each case below.
  for (const auto& file : analysis.files)
    sqlite_test::write_bytes(output_of(fs::path(file.file_path).filename().string()), "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchTest& t = *this;
    // A case may edit the shared analysis, so a copy is kept for the next pass; the options are
    // built afresh each time and need no restoring.
    const auto saved = analysis;
    auto o = options();
    c.breaks(t, o);
    try {
      run(o);
      // Records the failure without leaving the loop, so the analysis is still restored and the
      // remaining cases still run.
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
    }
    analysis = saved;
  }
  // Several conditions broken at once: the earliest check in the order above refuses.
  const auto case_named = [&cases](const std::string& name) {
    for (const auto& c : cases)
      if (name == c.name) return c;
    // The lookups below stand outside the try block, so a misspelt case name fails the test and
    // cannot pass for a refusal.
    throw std::logic_error("no case " + name);
  };
  // Keep each list in table order, since its first name supplies the expected message. A list may
  // hold only one of the two session cases: a store and an id together would form a complete pair.
  // Likewise it holds only one suffix case, as a second would overwrite the first.
  const std::vector<std::vector<std::string>> combinations = {
      {"no drawing or specification", "specification style number 0 with its layout", "another style number",
       "a suffix with a colon", "a store without a session id"},
      {"drawing style number 0", "specification style number 0 with its layout", "a suffix climbing out of the folder",
       "a session id without a store"},
      {"specification style number 0 with its layout", "another style number",
       "the layout switched off since the analysis", "a suffix with a colon", "a session id without a store"},
      {"a style table the analysis did not use", "a suffix climbing out of the folder", "a store without a session id"},
      {"the layout switched off since the analysis", "an empty suffix beside the source",
       "a session id without a store"},
      {"a suffix with a colon", "a store without a session id"},
      {"an empty suffix beside the source", "a session id without a store"},
  };
  for (const auto& names : combinations) {
    SCOPED_TRACE("all of: " + ::testing::PrintToString(names));
    BatchTest& t = *this;
    const auto saved = analysis;
    auto o = options();
    // The changes accumulate on one analysis and one set of options before the single run.
    for (const auto& name : names) case_named(name).breaks(t, o);
    const std::string message = case_named(names.front()).message;
    try {
      run(o);
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, message.size()), message);
    }
    analysis = saved;
  }
  // Last of all, the outputs that exist: the first six, then "; …".
  std::string listed;
  // The seventh document, g.cdw, is left out here; its output exists too and is what brings the
  // ellipsis.
  for (const char* name : {"a.cdw", "b.cdw", "c.spw", "d.cdw", "e.cdw", "f.cdw"})
    listed += (listed.empty() ? "" : "; ") + output_of(name).string();
  try {
    run(options());
    ADD_FAILURE() << "not refused";
  } catch (const corvane::FileError& error) {
    // Compares the whole text, not a prefix, so the order of the paths, the separator and the cut
    // after six all count.
    EXPECT_EQ(error.what(), "Выходные документы уже существуют и не будут перезаписаны: " + listed + "; …");
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  // Checked once after all the runs above, so a single writer call or gateway opening in any of
  // them would show.
  EXPECT_EQ(writers.calls(), 0u);
  EXPECT_TRUE(gateways.settings.empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(BatchTest, SixExistingOutputsAreListedWithoutAnEllipsis) {
  // Three more documents beside a.cdw, b.cdw and c.spw make exactly six, the largest number listed
  // in full.
  for (const char* name : {"d.cdw", "e.cdw", "f.cdw"}) add_document(name);
  std::string listed;
  for (const char* name : {"a.cdw", "b.cdw", "c.spw", "d.cdw", "e.cdw", "f.cdw"}) {
    sqlite_test::write_bytes(output_of(name), "old");
    listed += (listed.empty() ? "" : "; ") + output_of(name).string();
  }
  try {
    run(options());
    ADD_FAILURE() << "not refused";
  } catch (const corvane::FileError& error) {
    EXPECT_EQ(error.what(), "Выходные документы уже существуют и не будут перезаписаны: " + listed);
  }
}

// The journal's refusals: the report, the snapshot, recovery, the pairing with the analysis.
TEST_F(BatchTest, AJournalThatNoLongerFitsIsRefusedBeforeAnyWriter) {
  struct Case {
    const char* name;
    std::function<void(BatchTest&, const std::string& session)> breaks;
    std::string message;
    std::string session_state;  // afterwards: recovery sets "running" or, on a conflict, "failed"
  };
  // The expected state shows how far each run got: "paused" means the refusal came before recovery
  // touched the session, "running" that recovery had succeeded and the comparison with the
  // analysis refused afterwards.
  const std::vector<Case> cases = {
      {"report edited", [](BatchTest& t, const std::string&) { sqlite_test::write_bytes(t.report, "{}"); },
       "Сохранённый отчёт анализа недоступен или изменён.", "paused"},
      {"report removed", [](BatchTest& t, const std::string&) { fs::remove(t.report); },
       "Сохранённый отчёт анализа недоступен или изменён.", "paused"},
      {"snapshot edited",
       [](BatchTest& t, const std::string& session) {
         // The snapshot is not repaired at the end of the pass, unlike the report and the output;
         // the next case works with a session of its own.
         sqlite_test::write_bytes(t.store().session(session).dictionary_snapshot_path, "x");
       },
       "Сохранённый снимок словаря недоступен или изменён.", "paused"},
      {"an unregistered output",
       [](BatchTest& t, const std::string&) { sqlite_test::write_bytes(t.output_of("b.cdw"), "foreign"); },
       "Возобновление заблокировано конфликтом: Выходной файл не зарегистрирован как готовый: ", "failed"},
      {"one document less", [](BatchTest& t, const std::string&) { t.analysis.files.pop_back(); },
       "Состав persistent-сессии не совпадает с анализом.", "running"},
      {"another order", [](BatchTest& t, const std::string&) { std::swap(t.analysis.files[0], t.analysis.files[1]); },
       "Порядок или пути persistent-сессии не совпадают с анализом.", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = analysis;
    // The session must be created before the case breaks anything, so that it records the intact
    // report and all documents in their original order.
    const std::string session = create_session();
    // A known starting state, different from both states recovery can set, makes an untouched
    // session recognisable.
    store().set_session_state(session, "paused");
    c.breaks(*this, session);
    try {
      run(journalled(session));
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(store().session(session).state, c.session_state);
    // Holds for the conflict too: the session becomes "failed", yet its documents stay pending.
    for (const auto& document : store().documents(session)) EXPECT_EQ(document.state, "pending");
    analysis = saved;
    // Puts back the edited report and also recreates the removed one, so the next session starts
    // from a readable file.
    sqlite_test::write_bytes(report, R"({"files":[]})");
    std::error_code ignored;
    // Without this, the foreign output would still be there for "one document less", and recovery
    // would report a conflict before the document lists were compared. In the other cases there is
    // nothing to remove, which is not an error.
    fs::remove(output_of("b.cdw"), ignored);
  }
  EXPECT_EQ(writers.calls(), 0u);
  EXPECT_TRUE(gateways.settings.empty());
}

// A failed opening of the shared gateway ends the batch before its first document.
TEST_F(BatchTest, AGatewayThatCannotOpenEndsTheBatchBeforeItsFirstDocument) {
  // The exception comes from the opening itself, before any document could have failed on its own
  // account.
  gateways.script->on_open = [] { throw corvane::RuntimeError("КОМПАС недоступен."); };
  auto o = options();
  o.runner = {};  // the default drawing writer needs KOMPAS
  // The journal is attached so that the test can also read the documents' states after the
  // failure.
  const std::string session = create_session();
  o.session_store = store();
  o.session_id = session;
  try {
    run(o);
    ADD_FAILURE() << "not refused";
  } catch (const corvane::RuntimeError& error) {
    // The gateway's own error reaches the caller with its text unchanged, rather than being turned
    // into a failed document's result.
    EXPECT_STREQ(error.what(), "КОМПАС недоступен.");
  }
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(writers.calls(), 0u);
  // No document was marked as started or failed, so the journal still holds them all as work to
  // do.
  for (const auto& document : store().documents(session)) EXPECT_EQ(document.state, "pending");
}

}  // namespace
}  // namespace batch_test
