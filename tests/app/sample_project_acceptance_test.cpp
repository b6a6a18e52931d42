// The main job on the sample project as a user does it in the window: every
// section switched on, the project analysed, every text that the analysis
// offers given an English target (generated per entry, or from the shipped
// workbook imported through the window), and the project translated into
// three verified, published copies. Every offered text is then either in its
// copy with its target or reported unapplied with a reason, and a written text
// keeps a Russian letter only where the report says it is not fully translated.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "app/paths.hpp"
#include "app/window/main_window.hpp"
#include "corvane/services/text_extraction/text_extraction_locators.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/gated_analysis.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sample_dictionary.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/sessions/translation_sessions.hpp"
#include "translation/verification/verification.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using test_helpers::wait_until;

// A translator's target made by rule: every Russian letter spelt in Latin
// letters, everything else (KOMPAS commands such as "@100~", numbers, marks,
// line breaks) kept as it stands.
std::string latin_target(const std::string& source) {
  static const std::map<char16_t, const char*> LETTERS{
      {u'а', "a"},  {u'б', "b"},  {u'в', "v"},  {u'г', "g"},  {u'д', "d"},  {u'е', "e"},    {u'ё', "yo"},
      {u'ж', "zh"}, {u'з', "z"},  {u'и', "i"},  {u'й', "y"},  {u'к', "k"},  {u'л', "l"},    {u'м', "m"},
      {u'н', "n"},  {u'о', "o"},  {u'п', "p"},  {u'р', "r"},  {u'с', "s"},  {u'т', "t"},    {u'у', "u"},
      {u'ф', "f"},  {u'х', "kh"}, {u'ц', "ts"}, {u'ч', "ch"}, {u'ш', "sh"}, {u'щ', "shch"}, {u'ъ', ""},
      {u'ы', "y"},  {u'ь', ""},   {u'э', "e"},  {u'ю', "yu"}, {u'я', "ya"}};
  QString out;
  for (const QChar c : QString::fromStdString(source)) {
    const auto found = LETTERS.find(c.toLower().unicode());
    if (found == LETTERS.end()) {
      out += c;
      continue;
    }
    QString latin = QString::fromLatin1(found->second);
    if (c.isUpper() && !latin.isEmpty()) latin[0] = latin[0].toUpper();
    out += latin;
  }
  return out.toStdString();
}

// One place where the analysis offered a text.
struct Place {
  std::string file_path;
  std::string kind;
  std::string locator;
};

// A text of a copy as its reading gives it: the place and the text.
struct CopyText {
  std::string place;    // the key of the text, equal in the source and its copy
  std::string locator;  // its stable locator path
  std::string text;
};

class SampleProjectAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_test::ensure_application();
    app::fix_paths(app::paths_for(folder.path(), folder.path()));
    previous_analysis_ = app::set_analysis_service_factory({});  // the KOMPAS-3D analysis
    fs::copy(test_helpers::sample_project_dir(), project, fs::copy_options::recursive);
    kompas_sim::Server::instance().reset();
    kompas_sim::Server::instance().start_running({.visible = true});
    window = std::make_unique<app::MainWindow>(std::make_unique<app::AppDatabase>(database_path.string()),
                                               std::make_unique<test_helpers::FakePrompts>(prompts));
    prompts.directories.push_back(project);
    ASSERT_TRUE(window->choose_project());
  }
  void TearDown() override {
    if (window) wait_until([&] { return window->translation_worker == nullptr && window->analysis_worker == nullptr; });
    window.reset();
    kompas_sim::Server::instance().reset();
    app::set_analysis_service_factory(previous_analysis_);
  }

  // Every section switched on on the settings page, as the user does, and the project analysed.
  void analyse_with_every_section() {
    for (const char* key :
         {"drawing_copy", "drawing_stamp", "drawing_layout", "drawing_text", "spec_stamp", "spec_layout", "spec_text"})
      window->settings_page->operation_toggles.at(key)->setChecked(true);
    window->analyze_project();
    ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }, 180000));
    ASSERT_TRUE(window->analyzed) << window->db->logs(window->current_project_id).dump(1);
    ASSERT_EQ(window->active_analysis.files.size(), 3u);
    for (const auto& file : window->active_analysis.files) ASSERT_TRUE(file.translation_ready()) << file.file_path;
  }

  // The texts the analysis offered: every entry of the dictionary (it was empty before) by its key.
  std::map<std::string, Json> offered() {
    std::map<std::string, Json> out;
    for (const auto& row : window->db->dictionary_rows()) out[app::normalize_source(row["source_ru"])] = row;
    return out;
  }

  // The places of each offered text, by its key.
  std::map<std::string, std::vector<Place>> places() {
    std::map<std::string, std::vector<Place>> out;
    SQLite::Statement query(
        window->db->connection(),
        "SELECT normalized_key, file_path, kind, locator FROM text_occurrences WHERE project_id = ?");
    query.bind(1, *window->current_project_id);
    while (query.executeStep())
      out[query.getColumn(0).getString()].push_back(
          {query.getColumn(1).getString(), query.getColumn(2).getString(), query.getColumn(3).getString()});
    return out;
  }

  // The translation through the window; the report it wrote.
  Json translate() {
    window->translate_project();
    EXPECT_NE(window->translation_worker, nullptr) << window->db->logs(window->current_project_id).dump(1);
    const std::string session_id = window->active_translation_session_id;
    EXPECT_TRUE(wait_until([&] { return window->translation_worker == nullptr; }, 300000));
    translation::TranslationSessionStore store(database_path);
    const auto session = store.session(session_id);
    EXPECT_EQ(session.state, "completed");
    for (const auto& document : store.documents(session.id)) {
      SCOPED_TRACE(os::path_text(document.output_path));
      EXPECT_EQ(document.state, "committed");
      if (!fs::is_regular_file(document.output_path)) {
        ADD_FAILURE() << "not published";
        continue;
      }
      EXPECT_EQ(document.output_sha256, translation::sha256_file(document.output_path));
    }
    if (!session.report_path) {
      ADD_FAILURE() << "no translation report";
      return Json::object();
    }
    return Json::parse(sqlite_test::read_bytes(*session.report_path));
  }

  // The texts of a document as the program reads them: a drawing's registry
  // rows by their registry key, a specification's items by their locator.
  std::vector<CopyText> texts_of(const fs::path& document) {
    std::vector<CopyText> out;
    if (document.extension() == ".cdw") {
      const Json report = translation::verification::_scan_complete_report(document, database_path, nullptr, "копии");
      // A reference that KOMPAS renumbers leaves the key: such rows count by their group, in registry order.
      std::map<std::string, int> in_group;
      for (const auto& row : report["registry"]) {
        std::string place;
        if (const auto group = translation::verification::_unstable_reference_group(row)) {
          place = translation::verification::printed_key(*group);
          place += " #" + std::to_string(in_group[place]++);
        } else {
          place = translation::verification::printed_key(translation::verification::_registry_key(row));
        }
        out.push_back({place, corvane::services::stable_locator_path(row.value("locator", std::string())),
                       translation::verification::_verification_text(row)});
      }
      return out;
    }
    analysis::AnalysisOptions options;
    options.spec_style_mappings = analysis::StyleTargetMap{};
    options.drawing_style_mappings = analysis::StyleTargetMap{};
    const auto result = analysis::KompasAnalysisService().analyze({os::path_text(document)}, options);
    EXPECT_EQ(result.files.size(), 1u);
    if (result.files.empty()) return out;
    EXPECT_TRUE(result.files[0].errors.empty()) << result.files[0].errors.front();
    for (const auto& item : result.files[0].translation_items) {
      const std::string locator = corvane::services::stable_locator_path(item.value("locator", std::string()));
      out.push_back({locator, locator, item.value("text", std::string())});
    }
    return out;
  }

  // The whole check of one translation with the entries' targets `targets` (by key).
  void expect_every_offered_text_written_or_reported(const Json& report,
                                                     const std::map<std::string, std::string>& targets) {
    ASSERT_EQ(report["summary"]["verified_count"], 3) << report["summary"].dump();
    ASSERT_EQ(report["summary"]["failed_count"], 0);
    ASSERT_EQ(report["files"].size(), 3u);
    const auto where = places();
    std::map<std::string, const Json*> file_by_source;
    for (const auto& file : report["files"]) {
      EXPECT_EQ(file["status"], "verified") << file["source_path"] << ": " << file["error"];
      for (const char* proof : {"source_unchanged", "text_readback", "reopened"})
        EXPECT_EQ(file["verification"].value(proof, false), true) << file["source_path"] << " " << proof;
      file_by_source[os::path_text(os::resolve_path(os::path_from_text(file["source_path"])))] = &file;
    }

    std::size_t all_places = 0, checked = 0;
    for (const auto& [key, at] : where) all_places += at.size();
    for (const auto& [source_path, file] : file_by_source) {
      SCOPED_TRACE(source_path);
      const fs::path copy = os::path_from_text((*file)["output_path"]);
      const auto source_texts = texts_of(os::path_from_text(source_path));
      const auto copy_texts = texts_of(copy);
      const Json& unapplied = (*file)["unapplied"];
      auto reported = [&](const std::string& text) {
        return std::any_of(unapplied.begin(), unapplied.end(), [&](const Json& row) {
          const std::string source = row.value("source", std::string());
          return !source.empty() && !row.value("reason", std::string()).empty() &&
                 text.find(source) != std::string::npos;
        });
      };

      // What stays unapplied is Russian text: a number or a Latin text is never listed as untranslated.
      for (const auto& row : unapplied) {
        EXPECT_TRUE(translation::registry::has_cyrillic(row.value("source", std::string()))) << row.dump();
      }

      // Every offered text of the document: in its copy with its target, or reported with a reason.
      for (const auto& [key, at] : where) {
        for (const auto& place : at) {
          if (os::path_text(os::resolve_path(os::path_from_text(place.file_path))) != source_path) continue;
          SCOPED_TRACE(key + " (" + place.kind + " " + place.locator + ")");
          ++checked;
          ASSERT_TRUE(targets.count(key)) << "an offered text without a target";
          const std::string& target = targets.at(key);
          const std::string locator = corvane::services::stable_locator_path(place.locator);
          const bool found = std::any_of(copy_texts.begin(), copy_texts.end(), [&](const CopyText& text) {
            return text.locator == locator && text.text.find(target) != std::string::npos;
          });
          const bool listed = std::any_of(unapplied.begin(), unapplied.end(), [&](const Json& row) {
            return app::normalize_source(row.value("source", std::string())).find(key) != std::string::npos &&
                   !row.value("reason", std::string()).empty();
          });
          EXPECT_TRUE(found || listed) << "neither written with '" << target << "' nor reported unapplied";
        }
      }

      // A written text keeps a Russian letter only where the report says it is not fully translated.
      std::map<std::string, std::string> before;
      for (const auto& text : source_texts) before[text.place] = text.text;
      ASSERT_EQ(copy_texts.size(), source_texts.size()) << "the copy holds the source's texts";
      std::size_t written = 0;
      for (const auto& text : copy_texts) {
        SCOPED_TRACE(text.place);
        ASSERT_TRUE(before.count(text.place)) << "a text the source does not have";
        if (before.at(text.place) == text.text) continue;
        ++written;
        if (translation::registry::has_cyrillic(text.text)) {
          EXPECT_TRUE(reported(text.text)) << "a Russian letter left in '" << text.text << "'";
        }
      }
      EXPECT_GT(written, 0u);
    }
    EXPECT_EQ(checked, all_places) << "every place of every offered text is in one of the three documents";
    EXPECT_GT(all_places, targets.size() / 2);
  }

  sqlite_test::TempFolder folder;
  fs::path database_path = folder / "verlinde.sqlite3";
  fs::path project = folder / "Проект";
  test_helpers::PromptLog prompts;
  std::unique_ptr<app::MainWindow> window;

 private:
  app::AnalysisServiceFactory previous_analysis_;
};

TEST_F(SampleProjectAcceptance, EveryOfferedTextWithATranslatorsTargetIsWrittenOrReported) {
  ASSERT_NO_FATAL_FAILURE(analyse_with_every_section());
  const auto entries = offered();
  ASSERT_GT(entries.size(), 30u);
  std::map<std::string, std::string> targets;
  for (const auto& [key, row] : entries) {
    const std::string source = row["source_ru"];
    targets[key] = latin_target(source);
    window->db->update_dictionary(row["id"], source, targets[key], "", "");
  }
  EXPECT_EQ(window->db->unresolved_dictionary_count(), 0);
  ASSERT_NO_FATAL_FAILURE(expect_every_offered_text_written_or_reported(translate(), targets));
}

// The workbook that the build places beside the program.
fs::path shipped_workbook() { return fs::path(VERLINDE_PROGRAM).parent_path() / u8"Словарь примера.xlsx"; }

TEST_F(SampleProjectAcceptance, TheShippedWorkbookImportedThroughTheWindowTranslatesEveryOfferedText) {
  ASSERT_NO_FATAL_FAILURE(analyse_with_every_section());
  const auto entries = offered();
  ASSERT_TRUE(fs::is_regular_file(shipped_workbook())) << shipped_workbook();
  prompts.open_names.push_back(shipped_workbook());
  window->import_dictionary();
  const auto lines = window->db->logs(window->current_project_id);
  ASSERT_FALSE(lines.empty());
  const std::size_t shipped = test_helpers::full_sample_dictionary_entries().size();
  EXPECT_EQ(lines[0]["message"], "Импорт Excel: добавлено " + std::to_string(shipped - entries.size()) +
                                     ", обновлено " + std::to_string(entries.size()) + ", вариантов 0, пропущено 0.");

  // Every offered text has the workbook's English, as its text source gives it, and keeps the analysis's notes.
  std::map<std::string, Json> shipped_rows;
  for (const auto& row : test_helpers::full_sample_dictionary_rows())
    shipped_rows[app::normalize_source(row["source"])] = row;
  std::map<std::string, std::string> targets;
  for (const auto& [key, row] : entries) {
    SCOPED_TRACE(row["source_ru"].get<std::string>());
    const auto stored = window->db->dictionary_by_normalized(row["source_ru"]);
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(shipped_rows.count(key)) << "the shipped dictionary lacks an offered text";
    EXPECT_EQ((*stored)["target_en"], shipped_rows.at(key)["target"]);
    EXPECT_EQ((*stored)["comment"], row["comment"]) << "the import keeps the analysis's note";
    EXPECT_EQ((*stored)["source_file"], row["source_file"]);
    targets[key] = (*stored)["target_en"];
  }
  EXPECT_EQ(window->db->unresolved_dictionary_count(), 0);
  ASSERT_NO_FATAL_FAILURE(expect_every_offered_text_written_or_reported(translate(), targets));
}

}  // namespace
