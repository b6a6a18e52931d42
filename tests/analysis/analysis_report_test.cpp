// The analysis report: round trip, refusals, the replacing write, the delta and the merge.
#include "analysis/analysis_report/analysis_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "analysis/records/file_checks.hpp"
#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first, since an output stream does not. The stream is a temporary
// destroyed at the end of its statement, so the text is flushed and the file closed before the
// caller reads or fingerprints it. An existing file is replaced in full.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each TEST_F runs on a fresh fixture object, so the tests get their own folders and documents.
// Documents live in `project` and reports in `folder`: a report written by a test never lands
// among the documents it describes.
class AnalysisReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The contents are plain words rather than real drawings: these tests use the files only for
    // their paths, sizes, times and digests. The delta test writes the same words again to restore
    // this state.
    write(project / "Редуктор СБ.cdw", "assembly");
    write(project / "Детали" / "Вал.cdw", "shaft");
    write(project / "Редуктор.spw", "specification");
  }

  // Builds by hand the entry that an analysis of `path` would leave, with complete coverage, no
  // errors and one writable occurrence. Size, time and digest are taken from the disk at the
  // moment of the call, so the file must exist, and a later change to it makes the entry stale.
  analysis::FileAnalysis analysed(const fs::path& path, const Json& metadata = Json::object()) const {
    analysis::FileAnalysis file;
    // Canonical, because loading is expected to give paths in this form; a plain joined path could
    // differ in spelling when the temporary folder is reached through a link.
    file.file_path = fs::weakly_canonical(path).string();
    file.document_type = analysis::document_type_for_path(file.file_path);
    const auto fingerprint = analysis::file_fingerprint(path);
    file.source_size = fingerprint.size;
    file.source_mtime_ns = fingerprint.mtime_ns;
    file.source_sha256 = fingerprint.sha256;
    file.coverage_complete = true;
    file.pipeline_metadata = metadata;
    // Each inner pair starts with a string, so nlohmann reads the outer braces as an object with
    // these keys and not as an array of arrays.
    file.translation_items = {Json{{"locator", "doc:x/sheet:1/stamp:1"}, {"text", "Вал"}}};
    analysis::TextOccurrence o;
    o.file_path = file.file_path;
    o.document_type = file.document_type;
    o.locator = "doc:x/sheet:1/stamp:1";
    o.sheet = 1;
    o.kind = "stamp_cell";
    o.text = "Вал выходной";
    o.writable = true;
    o.phrases = {"Вал выходной"};
    o.formatting = {Json{{"segment_index", 0}, {"text", "Вал выходной"}}};
    o.format_fingerprint = "ab";
    o.formatting_warnings = {Json{{"code", "mixed_text_formatting"}}};
    file.occurrences = {o};
    return file;
  }

  // One good entry and one failed entry, the failed one with partial coverage and an error. The
  // specification is left out, which the delta and merge tests make up for by building their own
  // lists.
  analysis::AnalysisResult sample() const {
    analysis::AnalysisResult result;
    result.files = {analysed(project / "Редуктор СБ.cdw"), analysed(project / "Детали" / "Вал.cdw")};
    result.files[1].coverage_complete = false;
    result.files[1].errors = {"[no_active_document] нет"};
    return result;
  }

  // A written report, edited as JSON.
  fs::path edited(const std::function<void(Json&)>& edit) {
    // The payload is built directly and not through save_analysis_report, so an edit can produce a
    // report that saving would never write. Every call overwrites the same edited.json, so the
    // returned path is good only until the next call.
    Json report = analysis::analysis_report_payload(sample(), project.path());
    edit(report);
    const fs::path path = folder / "edited.json";
    write(path, report.dump(2));
    return path;
  }

  test_helpers::TempDir folder{"verlinde-ar-"};
  test_helpers::TempDir project{"verlinde-ar-project-"};
};

// Compares through the JSON conversion of FileAnalysis, as text. Key order therefore counts, and a
// field which that conversion leaves out would not be compared.
void expect_equal(const analysis::AnalysisResult& a, const analysis::AnalysisResult& b) {
  Json ja = Json::array(), jb = Json::array();
  for (const auto& f : a.files) ja.push_back(f);
  for (const auto& f : b.files) jb.push_back(f);
  EXPECT_EQ(ja.dump(), jb.dump());
}

TEST_F(AnalysisReport, WritesAndReadsBackEqualAlsoFromAMovedProject) {
  const auto result = sample();
  // Neither "reports" nor "1" exists yet, so saving has to create the missing parent folders.
  const fs::path output = folder / "reports" / "1" / "analysis_1.json";
  // The last two lists are the updated and the removed files. "Ушёл.cdw" was never on disk, so a
  // removed path must be made relative without the file being there.
  const fs::path written = analysis::save_analysis_report(result, project.path(), output, "old.json",
                                                          {project / "Детали" / "Вал.cdw"}, {project / "Ушёл.cdw"});
  EXPECT_EQ(written, fs::weakly_canonical(output));
  const Json report = Json::parse(bytes(written));
  std::vector<std::string> keys;
  // An ordered_json iterates in file order, so this checks the order of the top-level keys as well
  // as their presence.
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "created_at", "project_root", "write_performed",
                                            "base_report", "updated_files", "removed_files", "summary", "files"}));
  EXPECT_EQ(report["version"], 25);
  EXPECT_EQ(report["write_performed"], false);
  EXPECT_EQ(report["updated_files"], Json::array({"Детали/Вал.cdw"}));
  EXPECT_EQ(report["removed_files"], Json::array({"Ушёл.cdw"}));
  // The counts follow from sample(): two files with one occurrence and one formatting warning
  // each, and one of the files failed. Comparing the dump also fixes the order of the keys.
  EXPECT_EQ(report["summary"].dump(),
            R"({"file_count":2,"occurrence_count":2,"failed_file_count":1,"formatting_warning_count":2})");
  EXPECT_EQ(report["files"][1]["relative_path"], "Детали/Вал.cdw");
  // The path is held once per file entry; loading puts it back into each occurrence, which the
  // check after the move relies on.
  EXPECT_FALSE(report["files"][0]["occurrences"][0].contains("file_path"));
  EXPECT_EQ(report["files"][0]["errors"], Json::array());
  EXPECT_NE(bytes(written).find("Вал выходной"), std::string::npos);  // non-ASCII written as it is
  // A line break and two spaces before the first key show the indented form.
  EXPECT_NE(bytes(written).find("\n  \"format\""), std::string::npos);
  const std::string created = report["created_at"];
  // The value changes with every run, so only its length is checked: 19 characters of date and
  // time plus 6 of offset make 25.
  EXPECT_EQ(created.size(), std::string("2026-03-05T14:07:09+03:00").size()) << created;

  expect_equal(analysis::load_analysis_report(written, project.path()), result);

  // The same report against the project folder moved elsewhere.
  const fs::path moved = folder / "moved project";
  // After the rename the old root no longer exists, so loading can only succeed by joining the
  // stored relative paths to the root it is given.
  fs::rename(project.path(), moved);
  const auto again = analysis::load_analysis_report(written, moved);
  ASSERT_EQ(again.files.size(), 2u);
  EXPECT_EQ(again.files[1].file_path, fs::weakly_canonical(moved / "Детали" / "Вал.cdw").string());
  EXPECT_EQ(again.files[1].occurrences[0].file_path, again.files[1].file_path);
  // Gives the folder back the path that the fixture's `project` holds, before the fixture is torn
  // down.
  fs::rename(moved, project.path());
}

// Each case damages one thing in an otherwise good report, so the message can be traced to that
// damage.
TEST_F(AnalysisReport, RefusesBadReportsWithTheirMessage) {
  struct Case {
    std::string label;
    // A function and not a finished path: the cases share raw.json and edited.json, so each file
    // must be written just before it is loaded, or the last case would overwrite the others.
    std::function<fs::path()> report;
    std::string message;  // its beginning
  };
  // Returns a function that writes the text when called. The text is captured by value because the
  // argument is gone by the time the case runs.
  const auto raw = [this](const std::string& text) {
    return [this, text] {
      write(folder / "raw.json", text);
      return folder / "raw.json";
    };
  };
  const auto edit = [this](std::function<void(Json&)> change) { return [this, change] { return edited(change); }; };
  // Numbers given as text are refused even when the digits are right: "8" is the true size of
  // "assembly" and "1" the true sheet. The version message quotes "25" for the same reason, to
  // tell it from the number 25. Messages that name a file show which entry was damaged: index 0 is
  // the assembly, index 1 the shaft.
  const std::vector<Case> cases = {
      {"not JSON", raw("{ nope"), "Не удалось прочитать отчёт анализа: "},
      {"not UTF-8", raw("{\"format\":\"\xff\"}"), "Не удалось прочитать отчёт анализа: "},
      {"missing file", [this] { return folder / "absent.json"; }, "Не удалось прочитать отчёт анализа: "},
      {"not an object", raw("[1]"), "Отчёт анализа должен содержать JSON-объект."},
      {"another format", edit([](Json& r) { r["format"] = "verlinde-translation"; }),
       "Выбран файл другого типа, а не отчёт анализа."},
      {"version 24", edit([](Json& r) { r["version"] = 24; }), "Неподдерживаемая версия отчёта анализа: 24."},
      {"version as text", edit([](Json& r) { r["version"] = "25"; }),
       "Неподдерживаемая версия отчёта анализа: \"25\"."},
      {"no files", edit([](Json& r) { r.erase("files"); }), "В отчёте отсутствует список файлов."},
      {"file entry not an object", edit([](Json& r) { r["files"][1] = 5; }), "Некорректная запись файла в отчёте."},
      {"no relative path", edit([](Json& r) { r["files"][0]["relative_path"] = ""; }),
       "В отчёте отсутствует относительный путь файла."},
      {"path outside the project", edit([](Json& r) { r["files"][0]["relative_path"] = "../other/a.cdw"; }),
       "Отчёт содержит путь вне выбранного проекта: ../other/a.cdw"},
      {"no translation items", edit([](Json& r) { r["files"][1].erase("translation_items"); }),
       "В отчёте отсутствует план записи файла Вал.cdw; выполните повторный анализ."},
      {"no occurrences", edit([](Json& r) { r["files"][0]["occurrences"] = "x"; }),
       "В отчёте отсутствуют текстовые объекты файла Редуктор СБ.cdw."},
      {"occurrence not an object", edit([](Json& r) { r["files"][0]["occurrences"][0] = 1; }),
       "Некорректный текстовый объект файла Редуктор СБ.cdw."},
      {"formatting not a list", edit([](Json& r) { r["files"][0]["occurrences"][0]["formatting"] = 3; }),
       "Некорректное форматирование объекта файла Редуктор СБ.cdw."},
      {"size as text", edit([](Json& r) { r["files"][0]["source"]["size"] = "8"; }),
       "Некорректная запись файла в отчёте."},
      {"errors not texts", edit([](Json& r) { r["files"][0]["errors"] = Json::array({1}); }),
       "Некорректная запись файла в отчёте."},
      {"sheet as text", edit([](Json& r) { r["files"][0]["occurrences"][0]["sheet"] = "1"; }),
       "Некорректный текстовый объект файла Редуктор СБ.cdw."},
      {"phrases not a list", edit([](Json& r) { r["files"][0]["occurrences"][0]["phrases"] = "Вал"; }),
       "Некорректный текстовый объект файла Редуктор СБ.cdw."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      analysis::load_analysis_report(c.report(), project.path());
      ADD_FAILURE() << "loaded";
    } catch (const analysis::AnalysisReportError& error) {
      // Only the beginning is compared, since the reading errors go on with details after the
      // colon. An exception of another type is not caught here and fails the test.
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
    }
  }
}

TEST_F(AnalysisReport, AFailedWriteKeepsTheOldReport) {
  const fs::path output = folder / "analysis.json";
  analysis::save_analysis_report(sample(), project.path(), output);
  const std::string old = bytes(output);

  // A file outside the project fails before anything is touched.
  auto outside = sample();
  // This file does not exist either; weakly_canonical still resolves such a path, so the expected
  // message can be built in the same way.
  outside.files[0].file_path = (folder / "elsewhere.cdw").string();
  try {
    analysis::save_analysis_report(outside, project.path(), output);
    ADD_FAILURE() << "written";
  } catch (const analysis::AnalysisReportError& error) {
    EXPECT_EQ(std::string(error.what()), "Файл анализа находится вне выбранного проекта: " +
                                             fs::weakly_canonical(folder / "elsewhere.cdw").string());
  }
  EXPECT_EQ(bytes(output), old);

  // A sibling that cannot be written (a folder in its place) fails as a file error; the report stays.
  fs::create_directories(folder / "analysis.json.tmp" / "busy");
  // The empty result has no file paths that could be refused, so the call gets as far as writing.
  // The folder "busy" keeps analysis.json.tmp from being empty, so it can neither be opened as a
  // file nor removed by a plain remove. The exception type tells this failure from a refused
  // report.
  EXPECT_THROW(analysis::save_analysis_report(analysis::AnalysisResult{}, project.path(), output),
               std::filesystem::filesystem_error);
  EXPECT_EQ(bytes(output), old);
}

// A file name that is not UTF-8 (possible on Linux) or another text with invalid bytes is refused with the
// report's own error before anything is written; the old report stays.
TEST_F(AnalysisReport, ATextThatIsNotUtf8IsRefusedWithTheReportsErrorAndTheOldReportKept) {
  const fs::path output = folder / "analysis.json";
  analysis::save_analysis_report(sample(), project.path(), output);
  const std::string old = bytes(output);
  struct Case {
    const char* name;
    std::function<void(analysis::AnalysisResult&)> spoil;
    std::string base_report;
    std::string message;
  };
  // Each text breaks UTF-8 in its own way: \xff and \xfe occur in no valid text, \xd0 opens a
  // two-byte character that never ends, and \xc3 is followed by "(", which cannot continue it. The
  // two bad bytes of the file name appear in the message as two U+FFFD marks. The base report path
  // belongs to no file, so its message names none.
  const std::vector<Case> cases = {
      {"a file name",
       [this](analysis::AnalysisResult& r) { r.files[1].file_path = (project / "Детали").string() + "/\xff\xfe.cdw"; },
       "", "Отчёт анализа не записан: текст не в кодировке UTF-8 (файл Детали/\uFFFD\uFFFD.cdw)."},
      {"an occurrence's text", [](analysis::AnalysisResult& r) { r.files[0].occurrences[0].text = "Вал \xd0"; }, "",
       "Отчёт анализа не записан: текст не в кодировке UTF-8 (файл Редуктор СБ.cdw)."},
      {"a base report path", [](analysis::AnalysisResult&) {}, "\xc3(",
       "Отчёт анализа не записан: текст не в кодировке UTF-8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case, so that one spoiled text does not carry over into the next.
    auto result = sample();
    c.spoil(result);
    try {
      analysis::save_analysis_report(result, project.path(), output, c.base_report);
      ADD_FAILURE() << "written";
    } catch (const analysis::AnalysisReportError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(bytes(output), old);
    // The sibling file used for writing must not be left behind after a refusal.
    EXPECT_FALSE(fs::exists(folder / "analysis.json.tmp"));
  }
}

// A report is a file the user may pick: nesting past the bound of outside JSON is refused before it is parsed.
TEST_F(AnalysisReport, AReportNestedDeeperThanTheBoundIsRefusedBeforeItIsParsed) {
  const auto nested_metadata = [this](int levels) {
    Json report = analysis::analysis_report_payload(sample(), project.path());
    Json deep = 1;
    // Each pass wraps the value in one more array, so `levels` is exactly the number of arrays
    // around the 1.
    for (int i = 0; i < levels; ++i) deep = Json::array({deep});
    report["files"][0]["pipeline_metadata"] = Json{{"deep", deep}};
    const fs::path path = folder / ("nested_" + std::to_string(levels) + ".json");
    write(path, report.dump());
    return path;
  };
  // The report object, its file list, an entry, its metadata and the arrays: 4 levels before the arrays.
  EXPECT_NO_THROW(analysis::load_analysis_report(nested_metadata(60), project.path())) << "64 levels in all";
  // With 61 arrays the report has 65 levels, the first depth past the bound. The second path names
  // a file that the next line writes.
  const fs::path bombs[] = {nested_metadata(61), folder / "bomb.json"};
  // The brackets are balanced, so this is valid JSON and only its depth can be the reason for
  // refusal. Its top level is an array, yet the depth message is expected and not the one about a
  // missing object, which shows that the depth is checked first.
  write(bombs[1], std::string(100000, '[') + std::string(100000, ']'));
  for (const auto& path : bombs) {
    SCOPED_TRACE(path.filename().string());
    try {
      analysis::load_analysis_report(path, project.path());
      ADD_FAILURE() << "loaded";
    } catch (const analysis::AnalysisReportError& error) {
      EXPECT_EQ(std::string(error.what()), "Не удалось прочитать отчёт анализа: вложенность JSON глубже 64 уровней");
    }
  }
}

// Each case starts from a recorded result that matches the disk, then alters the record, the files
// or the wanted options, and names the documents expected to be analysed again or reported as
// gone.
TEST_F(AnalysisReport, DeltaFindsWhatMustBeAnalysedAgain) {
  const fs::path assembly = project / "Редуктор СБ.cdw", shaft = project / "Детали" / "Вал.cdw",
                 spec = project / "Редуктор.spw";
  // The recorded settings that the options are compared with: both drawings carry the table 1→2,
  // 3→4, while the specification carries a style number and no table.
  const Json table_12 = analysis::style_mapping_payload(analysis::StyleTargetMap{{1, 2}, {3, 4}});
  const Json drawing_meta = {{"target_style_id", 0}, {"style_mappings", table_12}, {"layout_enabled", true}};
  const Json spec_meta = {{"target_style_id", 2}, {"style_mappings", nullptr}, {"layout_enabled", true}};
  struct Case {
    std::string label;
    std::function<void(analysis::AnalysisResult&)> previous;
    analysis::AnalysisDeltaOptions options;
    // Runs after the fingerprints are taken, so what it does to the files is a change since the
    // recorded analysis.
    std::function<void()> disk = [] {};
    std::vector<std::string> changed;
    std::vector<std::string> removed = {};
  };
  // Options that agree with the recorded settings; cases using them isolate a change in the record
  // or on disk. The specification's style is left at its default, and the first case expects that
  // to count as current.
  const analysis::AnalysisDeltaOptions tables{
      .drawing_style_mappings = analysis::StyleTargetMap{{1, 2}, {3, 4}}, .drawing_layout = true, .spec_layout = true};
  const auto none = [](analysis::AnalysisResult&) {};
  // A table is compared by its pairs: rows 3→4 and 1→2 under other names equal the recorded table,
  // while dropping 3→4 makes both drawings stale and leaves the specification alone. A file's time
  // is not enough to make it stale: moved on by an hour with the same content, the shaft stays
  // current.
  const std::vector<Case> cases = {
      {"everything current", none, tables, [] {}, {}},
      {"a new document", [](analysis::AnalysisResult& r) { r.files.pop_back(); }, tables, [] {}, {"Редуктор.spw"}},
      {"not translation-ready",
       [](analysis::AnalysisResult& r) { r.files[0].errors = {"x"}; },
       tables,
       [] {},
       {"Редуктор СБ.cdw"}},
      {"no digest",
       [](analysis::AnalysisResult& r) { r.files[0].source_sha256 = ""; },
       tables,
       [] {},
       {"Редуктор СБ.cdw"}},
      {"another drawing table",
       none,
       {.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}}, .drawing_layout = true},
       [] {},
       {"Редуктор СБ.cdw", "Вал.cdw"}},
      {"same pairs, other row names and order",
       none,
       {.drawing_style_mappings = analysis::style_target_map(
            Json::array({Json{{"name", "Б"}, {"source_style_id", 3}, {"target_style_id", 4}},
                         Json{{"name", "А"}, {"source_style_id", 1}, {"target_style_id", 2}}})),
        .drawing_layout = true},
       [] {},
       {}},
      {"the layout switch turned on",
       [](analysis::AnalysisResult& r) { r.files[0].pipeline_metadata["layout_enabled"] = false; },
       tables,
       [] {},
       {"Редуктор СБ.cdw"}},
      {"no table recorded",
       [](analysis::AnalysisResult& r) { r.files[1].pipeline_metadata.erase("style_mappings"); },
       tables,
       [] {},
       {"Вал.cdw"}},
      {"a style number without tables",
       none,
       {.drawing_style_id = 2, .spec_style_id = 2},
       [] {},
       {"Редуктор СБ.cdw", "Вал.cdw"}},
      {"specification style ignored with its layout off",
       none,
       {.spec_style_id = 5, .spec_layout = false},
       [] {},
       {"Редуктор.spw"}},
      {"content changed", none, tables, [&] { write(shaft, "shaft, changed"); }, {"Вал.cdw"}},
      {"only the modification time changed",
       none,
       tables,
       [&] { fs::last_write_time(shaft, fs::last_write_time(shaft) + std::chrono::hours(1)); },
       {}},
      {"a document left the project", none, tables, [&] { fs::remove(spec); }, {}, {"Редуктор.spw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Restores all three files, since an earlier case may have changed the shaft or deleted the
    // specification. This must come before analysed(), which fingerprints what is on disk.
    write(assembly, "assembly");
    write(shaft, "shaft");
    write(spec, "specification");
    analysis::AnalysisResult previous;
    previous.files = {analysed(assembly, drawing_meta), analysed(shaft, drawing_meta), analysed(spec, spec_meta)};
    c.previous(previous);
    c.disk();
    analysis::PathList current;
    // Lists the documents after the disk step, so a deleted one is missing here while `previous`
    // still holds it; that difference is what makes it removed.
    for (const auto& path : {assembly, shaft, spec})
      if (fs::exists(path)) current.push_back(path);
    const auto [changed, removed] = analysis::analysis_delta(previous, current, c.options);
    std::vector<std::string> changed_names, removed_names;
    for (const auto& p : changed) changed_names.push_back(p.filename().string());
    for (const auto& p : removed) removed_names.push_back(p.filename().string());
    // Compared as lists, so the order counts too: changed documents are expected in the order of
    // `current`.
    EXPECT_EQ(changed_names, c.changed);
    EXPECT_EQ(removed_names, c.removed);
  }
}

TEST_F(AnalysisReport, MergeAndCurrentSubsetFollowTheCurrentDocuments) {
  const fs::path assembly = project / "Редуктор СБ.cdw", shaft = project / "Детали" / "Вал.cdw",
                 spec = project / "Редуктор.spw";
  analysis::AnalysisResult previous;
  previous.files = {analysed(assembly), analysed(shaft), analysed(spec)};
  analysis::AnalysisResult updates;
  updates.files = {analysed(shaft)};
  // Emptying the occurrences marks the update, so that it can be told from the old shaft entry,
  // which has one.
  updates.files[0].occurrences.clear();
  // The list of current documents decides both order and membership: the shaft comes first
  // although `previous` has it second, and the specification drops out because it is not listed.
  const auto merged = analysis::merge_analysis_results(previous, updates, {shaft, assembly});
  ASSERT_EQ(merged.files.size(), 2u);
  EXPECT_EQ(fs::path(merged.files[0].file_path).filename(), "Вал.cdw");
  EXPECT_TRUE(merged.files[0].occurrences.empty());  // the update replaced the old entry
  EXPECT_EQ(fs::path(merged.files[1].file_path).filename(), "Редуктор СБ.cdw");

  // Done after `previous` took its fingerprints, so the recorded shaft no longer matches its file.
  write(shaft, "shaft, changed");
  // The two invalid entries fail for different reasons: the shaft's content has changed, while the
  // specification is intact on disk but not among the current documents. They are expected in the
  // order of `previous`.
  const auto [valid, invalid] = analysis::current_analysis_subset(previous, {assembly, shaft});
  ASSERT_EQ(valid.files.size(), 1u);
  EXPECT_EQ(fs::path(valid.files[0].file_path).filename(), "Редуктор СБ.cdw");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].filename(), "Вал.cdw");
  EXPECT_EQ(invalid[1].filename(), "Редуктор.spw");
}

}  // namespace
