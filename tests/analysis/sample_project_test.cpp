// The analysis batch through the gateway on the simulated KOMPAS-3D, over the sample project.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_service/analysis_service.hpp"
#include "analysis/records/file_checks.hpp"
#include "gateway/kompas_gateway.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/com/hresult.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path sample_project() { return fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project"; }

// The batch's gateway over one connection that the test keeps open.
class SharedGateway : public gateway::KompasGateway {
 public:
  explicit SharedGateway(std::shared_ptr<gateway::KompasGateway> shared) : shared_(std::move(shared)) {}
  void open() override {}
  gateway::Plain call(const std::string& name, const gateway::Plain& arguments = nullptr) override {
    return shared_->call(name, arguments);
  }
  void close() override {}

 private:
  std::shared_ptr<gateway::KompasGateway> shared_;
};

class SampleProject : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(sample_project(), project, fs::copy_options::recursive);
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    options.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}, {3, 4}};
    options.spec_style_mappings = analysis::StyleTargetMap{{1, 2}};
  }
  void TearDown() override { kompas_sim::Server::instance().reset(); }

  std::string assembly() const { return (project / "Редуктор цилиндрический СБ.cdw").string(); }
  std::string part() const { return (project / "Детали" / "Вал выходной.cdw").string(); }
  std::string specification() const { return (project / "Редуктор цилиндрический.spw").string(); }

  test_helpers::TempDir folder{"verlinde-sp-"};
  fs::path project = folder / "Проект";
  kompas_sim::Instance* k = nullptr;
  analysis::AnalysisOptions options;
};

std::vector<std::string> all_phrases(const analysis::FileAnalysis& file) {
  std::vector<std::string> out;
  for (const auto& o : file.occurrences) out.insert(out.end(), o.phrases.begin(), o.phrases.end());
  return out;
}

// What a run read, in comparable form: locators name references that are fresh
// for every opening. Formatting is left out: the extraction reads fonts best-effort.
std::string reading_of(const analysis::FileAnalysis& file) {
  Json out = Json::array();
  for (const auto& o : file.occurrences)
    out.push_back(Json{o.kind, o.sheet, o.text, o.phrases, o.writable, o.linked_to_model});
  for (const auto& item : file.translation_items) out.push_back(Json{item.value("kind", ""), item.value("text", "")});
  return out.dump();
}

bool has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TEST_F(SampleProject, FilesAreCanonicalSimulatorDocuments) {
  for (const auto& entry : fs::recursive_directory_iterator(sample_project())) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    const std::string text = bytes(entry.path());
    const auto kind = kompas_sim::kind_from_suffix(entry.path());
    ASSERT_TRUE(kind.has_value());
    const auto document = kompas_sim::DocumentModel::from_json(k, nlohmann::json::parse(text), kind);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->to_file_text(), text);
  }
}

TEST_F(SampleProject, AnalysesEveryDocumentAndTheReportReadsBackEqual) {
  const std::vector<std::string> files = {assembly(), part(), specification()};
  std::map<std::string, std::string> originals;
  for (const auto& f : files) originals[f] = bytes(f);
  const auto result = analysis::KompasAnalysisService().analyze(files, options);
  ASSERT_EQ(result.files.size(), 3u);
  for (const auto& f : files) EXPECT_EQ(bytes(f), originals[f]);
  EXPECT_TRUE(k->documents().empty());

  const auto& drawing = result.files[0];
  EXPECT_TRUE(drawing.translation_ready())
      << (drawing.errors.empty() ? drawing.unsupported_categories.front() : drawing.errors.front());
  const auto phrases = all_phrases(drawing);
  for (const char* phrase : {"Редуктор цилиндрический", "Заливная горловина", "Техническая характеристика",
                             "Передаточное число", "Смазать Литол-24", "Крышка подшипника", "Шабрить",
                             "Схема строповки ", "фаски", "5. Маркировать шрифтом ПО-5 по ГОСТ 2.304-81."})
    EXPECT_TRUE(has(phrases, phrase)) << phrase;
  // Designations, names of people and bare numbers are not phrases.
  for (const char* phrase : {"АБВГ.301000.001 СБ", "3,15", "1:2"}) EXPECT_FALSE(has(phrases, phrase)) << phrase;
  // The caption linked to its view: one occurrence per literal segment, sharing the caption's locator.
  const auto caption = std::find_if(drawing.occurrences.begin(), drawing.occurrences.end(),
                                    [](const auto& o) { return o.text == "Схема строповки "; });
  ASSERT_NE(caption, drawing.occurrences.end());
  EXPECT_TRUE(caption->linked_to_model);
  EXPECT_EQ(caption->formatting.size(), 1u);
  // The folded technical requirements come last among the translation items.
  ASSERT_FALSE(drawing.translation_items.empty());
  EXPECT_EQ(drawing.translation_items.back()["kind"], "technical_demand");
  // Both sheets got their English styles.
  const Json& sheets = drawing.pipeline_metadata["sheets"];
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0]["target_layout_style_number"], 2);
  EXPECT_EQ(sheets[1]["target_layout_style_number"], 4);
  EXPECT_EQ(drawing.pipeline_metadata["layout_replaced"], true);
  EXPECT_EQ(drawing.pipeline_metadata["analysis_attempts"], 1);

  const auto& shaft = result.files[1];
  EXPECT_TRUE(shaft.translation_ready());
  EXPECT_TRUE(has(all_phrases(shaft), "Вал выходной"));
  EXPECT_EQ(shaft.pipeline_metadata["sheets"][0]["target_layout_style_number"], 2);

  const auto& spec = result.files[2];
  EXPECT_EQ(spec.document_type, "specification");
  EXPECT_TRUE(spec.translation_ready()) << (spec.errors.empty() ? "" : spec.errors.front());
  const auto spec_phrases = all_phrases(spec);
  for (const char* phrase : {"Вал выходной", "Крышка подшипника", "Допускается замена на подшипник 308 ГОСТ 8338-75"})
    EXPECT_TRUE(has(spec_phrases, phrase)) << phrase;
  EXPECT_EQ(spec.pipeline_metadata["target_style_id"], 2);

  // The report reads back equal, also from the project folder moved elsewhere.
  const fs::path report = analysis::save_analysis_report(result, project, folder / "reports" / "analysis.json");
  const auto back = analysis::load_analysis_report(report, project);
  ASSERT_EQ(back.files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Json(back.files[i]).dump(), Json(result.files[i]).dump()) << i;
  const fs::path moved = folder / "Перенесённый проект";
  fs::rename(project, moved);
  const auto relocated = analysis::load_analysis_report(report, moved);
  EXPECT_EQ(relocated.files[1].file_path, fs::weakly_canonical(moved / "Детали" / "Вал выходной.cdw").string());
  EXPECT_EQ(relocated.occurrence_count(), result.occurrence_count());
}

// What a run read with its formatting, in comparable form: object references
// and the locators that name them are drawn anew at every opening.
Json full_reading_of(const analysis::FileAnalysis& file) {
  std::function<void(Json&)> strip = [&](Json& value) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end();) {
        if (it.key() == "locator" || it.key() == "reference" || it.key() == "link_reference") {
          it = value.erase(it);
        } else {
          strip(it.value());
          ++it;
        }
      }
    } else if (value.is_array()) {
      for (auto& element : value) strip(element);
    }
  };
  Json out = Json{{"occurrences", Json(file.occurrences)}, {"translation_items", Json(file.translation_items)}};
  strip(out);
  return out;
}

// One failed read of a text's value or formatting member (the middle call of
// each, and the first text component of the specification's stamp) never
// leaves a document ready with a text lost or changed, or a formatting field
// null: the document is ready with the clean reading, or it has an error.
TEST_F(SampleProject, AFailedTextOrFormattingReadNeverLeavesADocumentReadyAndChanged) {
  const std::vector<std::string> files = {assembly(), part(), specification()};
  k->calls().reset();
  const auto clean = analysis::KompasAnalysisService().analyze(files, options);
  ASSERT_EQ(clean.files.size(), 3u);
  for (const auto& file : clean.files) ASSERT_TRUE(file.translation_ready()) << file.file_path;
  struct Case {
    std::string member;
    kompas_sim::Access access;
  };
  const std::vector<Case> cases{
      {"ITextItem.ItemType", kompas_sim::Access::get},
      {"ITextItem.Number", kompas_sim::Access::get},
      {"ITextItem.NewLine", kompas_sim::Access::get},
      {"ITextItem.SizeFactor", kompas_sim::Access::get},
      {"ITextItem.SymbolFontName", kompas_sim::Access::get},
      {"ITextLine.Style", kompas_sim::Access::get},
      {"ITextLine.Numbering", kompas_sim::Access::get},
      {"ITextLine.Align", kompas_sim::Access::get},
      {"ITextLine.Step", kompas_sim::Access::get},
      {"ITextLine.LeftEdge", kompas_sim::Access::get},
      {"ksTextItemParam.s", kompas_sim::Access::get},
      {"ksTextItemParam.iSNumb", kompas_sim::Access::get},
      {"ksTextLineParam.style", kompas_sim::Access::get},
      {"ksTextItemFont.fontName", kompas_sim::Access::get},
      {"ksTextItemFont.height", kompas_sim::Access::get},
      {"ksTextItemFont.bitVector", kompas_sim::Access::get},
      {"ksDynamicArray.ksGetArrayItem", kompas_sim::Access::call},
  };
  std::vector<std::pair<Case, std::int64_t>> runs;
  for (const auto& c : cases) {
    const auto count = k->calls().count(c.member, c.access);
    ASSERT_GT(count, 0) << c.member;
    runs.emplace_back(c, (count + 1) / 2);
    // The stamp of the specification is read first of the API5 text components: its cell 1.
    if (c.member == "ksTextItemParam.s") runs.emplace_back(c, 1);
  }
  for (const auto& [c, nth] : runs) {
    SCOPED_TRACE(c.member + " call " + std::to_string(nth));
    k->faults().clear();
    if (c.member == "ksDynamicArray.ksGetArrayItem")
      k->faults().answer(c.member, c.access, kompas_sim::Nth(nth), com::Variant::i4(0));
    else
      k->faults().fail(c.member, c.access, kompas_sim::Nth(nth), com::E_FAIL_, "injected failure");
    const auto result = analysis::KompasAnalysisService().analyze(files, options);
    k->faults().clear();
    ASSERT_EQ(result.files.size(), 3u);
    int unready = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(files[i]);
      const auto& file = result.files[i];
      if (!file.translation_ready()) {
        ++unready;
        continue;
      }
      EXPECT_EQ(full_reading_of(file), full_reading_of(clean.files[i]));
    }
    // One failed read is an error of one document at most.
    EXPECT_LE(unready, 1);
  }
}

// A read that flips the Changed flag of the copy in every extraction of the
// first drawing: the copy is closed dropping its changes, so the retries and
// the next document still get the lease.
TEST_F(SampleProject, AChangedFlagFlippedInEveryExtractionStillFreesTheCopy) {
  // Every object gabarit read, which each extraction of a drawing with free texts makes.
  k->on_call("ksRectParam.GetpBot", kompas_sim::Access::call, kompas_sim::Nth::every(), kompas_sim::When::after,
             [this] {
               const auto active = k->active();
               if (active && active->path_name.find("Редуктор") != std::string::npos) active->changed = true;
             });
  const auto result = analysis::KompasAnalysisService().analyze({assembly(), part()}, options);
  ASSERT_EQ(result.files.size(), 2u);
  const auto& flipped = result.files[0];
  EXPECT_EQ(flipped.pipeline_metadata["analysis_attempts"], 3);
  ASSERT_FALSE(flipped.errors.empty());
  EXPECT_TRUE(analysis::transient_analysis_failure(flipped)) << flipped.errors.front();
  const auto& next = result.files[1];
  EXPECT_TRUE(next.translation_ready()) << (next.errors.empty() ? "" : next.errors.front());
  EXPECT_EQ(next.pipeline_metadata["analysis_attempts"], 1);
  EXPECT_TRUE(k->documents().empty());
}

// A failure injected into each automation call of one drawing's analysis in
// turn: the source never changes, and a run that reports no error has read
// everything the clean run read.
TEST_F(SampleProject, AFaultAtAnyCallNeverChangesTheSourceOrClaimsAFullReading) {
  // A small drawing keeps the loop short: two sheets in styles 1 and 3 with stamp texts.
  const fs::path drawing = folder / "Лист.cdw";
  fs::copy_file(fs::path(VERLINDE_SOURCE_DIR) / "tests/fixtures/kompas_sim/two_sheets.cdw", drawing);
  const std::string original = bytes(drawing);
  // One connection for all runs, so that the loop covers the document's calls, not the connecting.
  auto shared = std::make_shared<gateway::KompasGateway>(
      gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", folder.path().string()},
                           {"KOMPAS_API_WRITE_ROOTS", fs::temp_directory_path().string()},
                           {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  shared->open();
  const analysis::KompasAnalysisService service([shared] { return std::make_unique<SharedGateway>(shared); });
  k->calls().reset();
  const auto clean = service.analyze({drawing.string()}, options);
  ASSERT_TRUE(clean.files[0].translation_ready());
  const auto total = k->calls().object_total();
  ASSERT_GT(total, 0);
  int failed_runs = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    k->faults().clear();
    k->calls().reset();
    k->faults().fail_call_number(n);
    try {
      const auto result = service.analyze({drawing.string()}, options);
      ASSERT_EQ(result.files.size(), 1u);
      const auto& file = result.files[0];
      if (file.translation_ready()) {
        EXPECT_EQ(reading_of(file), reading_of(clean.files[0]));
      } else {
        ++failed_runs;
        EXPECT_FALSE(file.errors.empty() && file.coverage_complete);
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "a document failure ended the batch: " << error.what();
    }
    k->faults().clear();
    EXPECT_EQ(bytes(drawing), original);
    // Only a failed close may leave a copy open; the next run needs the lease.
    if (!k->documents().empty()) {
      shared->close();
      kompas_sim::Server::instance().reset();
      k = &kompas_sim::Server::instance().start_running({.visible = true});
      shared->open();
    }
  }
  EXPECT_GT(failed_runs, 0);
  shared->close();
}

}  // namespace

namespace {

// A document the analysis cannot open is named by the user's file below the
// project with a Russian reason; the disposable copy is only in the details.
TEST_F(SampleProject, ADocumentThatCannotBeOpenedIsNamedByTheUsersFileWithItsReason) {
  const std::string whole = bytes(part());
  const std::string whole_spec = bytes(specification());
  auto write = [&](const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  };
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a cut-off drawing", write(project / "Детали" / "Испорченный.cdw", whole.substr(0, whole.size() / 3)),
       "Не удалось открыть документ «Детали/Испорченный.cdw»: файл повреждён."},
      {"text under a drawing's name", write(project / "Заметки.cdw", "Это не чертёж, а заметки."),
       "Не удалось открыть документ «Заметки.cdw»: файл не является документом КОМПАС-3D."},
      {"a cut-off specification", write(project / "Детали" / "Испорченная.spw", whole_spec.substr(0, 200)),
       "Не удалось открыть документ «Детали/Испорченная.spw»: файл повреждён."},
      {"another format under a specification's name",
       write(project / "Чужая.spw", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0\0\0", 12)),
       "Не удалось открыть документ «Чужая.spw»: файл не является документом КОМПАС-3D."},
  };
  std::vector<std::string> files = {assembly()};
  for (const auto& c : cases) files.push_back(c.path);
  options.project_root = project;
  const auto result = analysis::KompasAnalysisService().analyze(files, options);
  ASSERT_EQ(result.files.size(), files.size());
  EXPECT_TRUE(result.files[0].translation_ready()) << "a good document beside them is read as always";
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].name);
    const auto& file = result.files[index + 1];
    EXPECT_FALSE(file.translation_ready());
    EXPECT_EQ(file.errors, (std::vector<std::string>{cases[index].message}));
    ASSERT_EQ(file.error_details.size(), 1u);
    EXPECT_NE(file.error_details[0].find("document_open_failed"), std::string::npos) << file.error_details[0];
    EXPECT_EQ(file.pipeline_metadata["analysis_attempts"], 1) << "no retry of a file KOMPAS cannot read";
    EXPECT_FALSE(Json(file).contains("error_details")) << "the report keeps the user's message only";
  }
  // The drawing's refusal named the disposable copy; the user's message never does.
  EXPECT_NE(result.files[1].error_details[0].find(analysis::ANALYSIS_BATCH_FOLDER_PREFIX), std::string::npos);
  for (const auto& file : result.files)
    for (const auto& error : file.errors)
      EXPECT_EQ(error.find(analysis::ANALYSIS_BATCH_FOLDER_PREFIX), std::string::npos);
  EXPECT_TRUE(k->documents().empty());

  // Without a project folder the full path names the file.
  options.project_root.reset();
  const auto alone = analysis::KompasAnalysisService().analyze({cases[1].path}, options);
  EXPECT_EQ(alone.files[0].errors,
            (std::vector<std::string>{"Не удалось открыть документ «" + fs::weakly_canonical(cases[1].path).string() +
                                      "»: файл не является документом КОМПАС-3D."}));
}

}  // namespace
