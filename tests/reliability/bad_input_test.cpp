// Seeded mutations of a valid input fed to each reader: a Russian error or a
// valid read, the input's bytes as they were, and nothing written beside it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_service/analysis_service.hpp"
#include "analysis/sessions/analysis_session_store.hpp"
#include "app/database/app_database.hpp"
#include "app/dictionary_io/dictionary_workbook.hpp"
#include "corvane/services/specifications/display.hpp"
#include "helpers/text_files.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "reliability/support/invariants.hpp"
#include "reliability/support/mutations.hpp"
#include "reliability/support/sweep.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/registry/direct_registry_read.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

// Mutations per reader by default; "all" takes this many.
constexpr std::int64_t DEFAULT_MUTATIONS = 12;
// The fallback count when the sweep settings carry no sample. It is handed to the mutation
// generators, except for the workbook parts, whose list takes no count.
constexpr std::int64_t ALL_MUTATIONS = 200;

using test_helpers::read_text;

fs::path fixture(const std::string& name) { return fs::path(VERLINDE_SOURCE_DIR) / "tests/fixtures/kompas_sim" / name; }

// Selects the mutation generator in mutations_for. With workbook_xml the mutations are complete
// files of their own, so nothing is derived from the valid input.
enum class Form { json, bytes, sqlite, zip, workbook_xml };

// One row of the sweep. build runs once per test in a child process, while read runs in a new
// child for each mutation, so neither can hand state to the other except through files in the
// folder.
struct Reader {
  std::string name;
  std::string input;  // the file the mutations replace, in the input folder
  Form form;
  // Set for the readers that open the application database in place, because opening it may
  // upgrade the file. It goes into the Expectation of each case.
  bool valid_read_may_write = false;
  // Writes the valid input (and what it needs beside it) into a folder.
  std::function<void(const fs::path& folder)> build;
  // Reads the input inside the child; returns the refusal a reader reports as data, if any.
  std::function<std::optional<std::string>(const fs::path& input)> read;
};

// A database error after a successful open (or anywhere in a session store)
// passes to the caller as a database error, which the caller reports with its
// own Russian words; it is recorded as such.
struct PassedDatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Wrap only the calls whose SQLite errors may reach the caller as they are. An SQLite error raised
// outside this wrapper is still recorded as an error, but without the database_error mark.
template <typename Reads>
void database_reads(const Reads& reads) {
  try {
    reads();
  } catch (const SQLite::Exception& error) {
    // Only the message survives the change of type. Exceptions other than SQLite::Exception pass
    // through untouched and keep their own text.
    throw PassedDatabaseError(error.what());
  }
}

// Resets the simulated server first, so that a read starts with no documents or settings from an
// earlier use in the same process. Finish with the returned reference before the next reset.
kompas_sim::Instance& fresh_kompas() {
  kompas_sim::Server::instance().reset();
  return kompas_sim::Server::instance().start_running({.visible = true});
}

// A per-document failure of the analysis is data: its first error is the refusal.
std::optional<std::string> analysed(const fs::path& input) {
  fresh_kompas();
  analysis::AnalysisOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}, {3, 4}};
  options.spec_style_mappings = analysis::StyleTargetMap{{1, 2}};
  const auto result = analysis::KompasAnalysisService().analyze({os::path_text(input)}, options);
  // The result is held by value, so the server can go before the answers are looked at, and both
  // the throw and the early return below leave it reset.
  kompas_sim::Server::instance().reset();
  // One path went in, so exactly one file must come out. This check also keeps front() from being
  // called on an empty list.
  if (result.files.size() != 1) throw std::runtime_error("the analysis answered no document");
  const auto& file = result.files.front();
  if (!file.errors.empty()) return file.errors.front();
  return std::nullopt;
}

// Gives the mutations real rows to damage: entries, an alias, terms, style settings and a project.
// The connection closes when the function returns, so callers copy the file or open a store on it
// only afterwards.
void write_dictionary_database(const fs::path& path) {
  app::AppDatabase db(os::path_text(path));
  const auto housing = db.add_dictionary("Корпус", "Housing");
  db.add_dictionary("Крышка подшипника", "Bearing cap");
  db.add_alias(housing, "Корпуса");
  const auto abbreviations = db.technical_abbreviations();
  // A new database may already hold this term, so it is added only when absent. The acronym below
  // is treated the same way.
  if (std::find(abbreviations.begin(), abbreviations.end(), "черт.") == abbreviations.end())
    db.add_technical_abbreviation("черт.", "чертёж");
  const auto acronyms = db.technical_acronyms();
  if (std::find(acronyms.begin(), acronyms.end(), "ЕСКД") == acronyms.end()) db.add_technical_acronym("ЕСКД");
  db.save_global_style_settings(db.global_style_settings());
  db.ensure_project(path.parent_path() / "Проект");
}

// A small report made by hand, so the report and translation session readers need no analysis run
// for their valid input. Its size and digest are not measured from a.cdw.
analysis::AnalysisResult sample_result(const fs::path& folder) {
  analysis::FileAnalysis file;
  file.file_path = os::path_text(folder / "a.cdw");
  file.document_type = "drawing";
  analysis::TextOccurrence occurrence;
  occurrence.file_path = file.file_path;
  occurrence.document_type = "drawing";
  occurrence.locator = "sheet:1/view:0/drawing_text:5";
  occurrence.sheet = 1;
  occurrence.kind = "drawing_text";
  occurrence.text = "Корпус";
  occurrence.writable = true;
  occurrence.phrases = {"Корпус"};
  file.occurrences.push_back(occurrence);
  file.coverage_complete = true;
  file.source_size = 10;
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal characters, and 'a' is a valid one.
  file.source_sha256 = std::string(64, 'a');
  analysis::AnalysisResult result;
  result.files.push_back(file);
  return result;
}

// The test parameter is an index into this list, and both the test body and the name generator
// build the list again. Its order and length must therefore be the same on each call. Building it
// is cheap, as no build or read function runs here.
std::vector<Reader> readers() {
  return {
      {"drawing_gateway", "Лист.cdw", Form::json, false,
       [](const fs::path& folder) {
         fs::copy_file(fixture("two_sheets.cdw"), folder / os::path_from_text("Лист.cdw"));
       },
       analysed},
      {"specification_gateway", "Спецификация.spw", Form::json, false,
       [](const fs::path& folder) {
         fs::copy_file(fixture("sections_rows.spw"), folder / os::path_from_text("Спецификация.spw"));
       },
       analysed},
      {"drawing_direct", "Лист.cdw", Form::json, false,
       [](const fs::path& folder) {
         fs::copy_file(fixture("drawing_texts.cdw"), folder / os::path_from_text("Лист.cdw"));
       },
       [](const fs::path& input) -> std::optional<std::string> {
         // Unlike analysed, this read keeps the server running after the call, because the
         // documents still open are counted on it. The rows themselves are dropped: what matters
         // is whether the call returns or throws.
         fresh_kompas();
         translation::registry::Plain rows = translation::registry::Plain::array();
         translation::registry::_direct_com_details(input, rows);
         const int open = static_cast<int>(kompas_sim::Server::instance().running()->documents().size());
         // The throw puts this text where a refusal would go, so a document left open cannot pass
         // as a valid read.
         if (open != 0) throw std::runtime_error(std::to_string(open) + " document(s) left open");
         return std::nullopt;
       }},
      {"analysis_report", "analysis.json", Form::json, false,
       [](const fs::path& folder) {
         analysis::save_analysis_report(sample_result(folder), folder, folder / "analysis.json");
       },
       [](const fs::path& input) -> std::optional<std::string> {
         analysis::load_analysis_report(input, input.parent_path());
         return std::nullopt;
       }},
      {"application_database", "verlinde.sqlite3", Form::sqlite, true,
       [](const fs::path& folder) { write_dictionary_database(folder / "verlinde.sqlite3"); },
       [](const fs::path& input) -> std::optional<std::string> {
         // Opening upgrades; then every stored table a page reads: entries, aliases, term lists, style tables.
         app::AppDatabase db(os::path_text(input));
         // The open above stays outside the wrapper on purpose: only errors after a successful
         // open count as passed database errors here.
         database_reads([&] {
           db.dictionary_rows("", true);
           db.aliases();
           db.translation_dictionary();
           db.technical_abbreviation_rows();
           db.technical_acronyms();
           db.rejected_technical_acronyms();
           db.technical_acronym_candidate_rows();
           db.global_style_settings();
           // The input lies in "input" under the case folder, so this project path is beside the
           // input folder and not in it. The builder stored a different path, inside its own
           // folder.
           db.ensure_project(input.parent_path().parent_path() / "Проект");
           db.logs(std::nullopt);
         });
         return std::nullopt;
       }},
      {"dictionary_snapshot", "dictionary.sqlite3", Form::sqlite, false,
       [](const fs::path& folder) {
         // A snapshot is a copy of the application database.
         const fs::path database = folder.parent_path() / "snapshot-source" / "verlinde.sqlite3";
         // The source database is built beside the input folder. Only the input folder is copied
         // into the cases, so the snapshot is the one file the reader finds there.
         fs::create_directories(database.parent_path());
         write_dictionary_database(database);
         fs::copy_file(database, folder / "dictionary.sqlite3");
       },
       [](const fs::path& input) -> std::optional<std::string> {
         translation::registry::_dictionary(input);
         return std::nullopt;
       }},
      {"analysis_session_store", "verlinde.sqlite3", Form::sqlite, true,
       [](const fs::path& folder) {
         // The session tables live in the application database.
         write_dictionary_database(folder / "verlinde.sqlite3");
         // The drawing must exist before the session is created, since the session lists it. It is
         // then copied into each case along with the database.
         fs::copy_file(fixture("two_sheets.cdw"), folder / "a.cdw");
         const analysis::AnalysisSessionStore store(folder / "verlinde.sqlite3");
         store.create_session(std::nullopt, folder, Json{{"engine_version", 25}}, {folder / "a.cdw"});
       },
       [](const fs::path& input) -> std::optional<std::string> {
         // The store's constructor is inside the wrapper too, so an SQLite error while opening
         // counts as a passed database error, unlike in the application database reader.
         database_reads([&] {
           const analysis::AnalysisSessionStore store(input);
           const auto session = store.unfinished_session(std::nullopt, input.parent_path());
           if (session) {
             store.documents(session->id);
             store.result(session->id, false);
             store.check_compatibility(session->id, session->parameters, {input.parent_path() / "a.cdw"});
           }
         });
         return std::nullopt;
       }},
      {"translation_session_store", "verlinde.sqlite3", Form::sqlite, true,
       [](const fs::path& folder) {
         write_dictionary_database(folder / "verlinde.sqlite3");
         fs::copy_file(fixture("two_sheets.cdw"), folder / "a.cdw");
         // The report and the drawing are written first: the session is created from the report's
         // path, and the plan entry takes the digest of the drawing on disk.
         analysis::save_analysis_report(sample_result(folder), folder, folder / "analysis.json");
         const translation::TranslationSessionStore store(folder / "verlinde.sqlite3");
         translation::SessionPlanEntry entry{folder / "a.cdw", translation::sha256_file(folder / "a.cdw"), "drawing",
                                             folder / "out" / "a.cdw"};
         store.create_session(std::nullopt, folder, folder / "analysis.json", Json::object(), {entry});
       },
       [](const fs::path& input) -> std::optional<std::string> {
         database_reads([&] {
           const translation::TranslationSessionStore store(input);
           const auto session = store.unfinished_session(std::nullopt, input.parent_path());
           if (session) {
             store.session(session->id);
             store.documents(session->id);
             store.committed_results(session->id);
           }
         });
         return std::nullopt;
       }},
      {"dictionary_workbook", "Словарь.xlsx", Form::zip, false,
       [](const fs::path& folder) {
         const fs::path database = folder.parent_path() / "workbook-source" / "verlinde.sqlite3";
         fs::create_directories(database.parent_path());
         write_dictionary_database(database);
         app::AppDatabase db(os::path_text(database));
         app::export_dictionary_workbook(db, folder / os::path_from_text("Словарь.xlsx"));
       },
       [](const fs::path& input) -> std::optional<std::string> {
         // The workbook goes into a database of its own outside the input folder.
         app::AppDatabase db(os::path_text(input.parent_path().parent_path() / "target.sqlite3"));
         // Each case has its own folder, so the import meets a target database that no other
         // mutation has touched.
         app::import_dictionary_workbook(db, input);
         return std::nullopt;
       }},
      {"dictionary_workbook_parts", "Словарь.xlsx", Form::workbook_xml, false,
       [](const fs::path& folder) {
         // The first entry of the list serves as the starting file, and each case then overwrites
         // it. The temporary stream closes at the end of the statement, so the bytes are on disk
         // when the child ends.
         std::ofstream(folder / os::path_from_text("Словарь.xlsx"), std::ios::binary)
             << workbook_xml_mutations().front().bytes;
       },
       [](const fs::path& input) -> std::optional<std::string> {
         app::AppDatabase db(os::path_text(input.parent_path().parent_path() / "target.sqlite3"));
         app::import_dictionary_workbook(db, input);
         return std::nullopt;
       }},
      {"document_codes", "Graphic.kds", Form::bytes, false,
       [](const fs::path& folder) {
         // An instance is started just to learn its system folder. The copy must come before the
         // reset, while that instance is still there.
         auto& k = fresh_kompas();
         fs::copy_file(k.system_folder() / "Graphic.kds", folder / "Graphic.kds");
         kompas_sim::Server::instance().reset();
       },
       [](const fs::path& input) -> std::optional<std::string> {
         corvane::services::specification_display::read_document_codes(input);
         return std::nullopt;
       }},
  };
}

// Runs in the parent after the valid input is built. The SQLite generator takes the path, the
// others take the file's bytes, and the byte generator after the switch is also the fallback.
std::vector<Mutation> mutations_for(const Reader& reader, const fs::path& valid, std::uint64_t seed, int count) {
  const fs::path input = valid / os::path_from_text(reader.input);
  switch (reader.form) {
    case Form::json: return json_mutations(read_text(input), seed, count);
    case Form::sqlite: return sqlite_mutations(input, seed, count);
    case Form::zip: return zip_mutations(read_text(input), seed, count);
    case Form::workbook_xml: return workbook_xml_mutations();
    case Form::bytes: break;
  }
  return byte_mutations(read_text(input), seed, count);
}

class BadInput : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BadInput, EachMutationGivesARussianErrorOrAValidReadAndWritesNothing) {
  const Reader reader = readers()[GetParam()];
  const auto settings = sweep_settings(DEFAULT_MUTATIONS);
  const int count = static_cast<int>(settings.sample.value_or(ALL_MUTATIONS));
  SweepFolder folder("verlinde-reliability-input-");
  // The child that builds gets "valid" as its case folder, so its tmp and run folders land beside
  // "input" and stay out of the valid input.
  const fs::path valid = folder.path() / "valid" / "input";
  fs::create_directories(valid);
  // Built in a child too: the builders start KOMPAS-3D and Qt, which the forking parent must not.
  const auto built = run_in_child(valid.parent_path(), [&](CaseContext&) { reader.build(valid); });
  ASSERT_TRUE(built.exited && built.exit_code == 0) << built.log << built.outcome.dump();
  fs::remove_all(valid.parent_path() / "tmp");
  fs::remove_all(valid.parent_path() / "run");
  const auto mutations = mutations_for(reader, valid, settings.seed, count);

  const std::string filter = "*BadInput*/" + reader.name;
  SweepCounts counts;
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const std::string name = reader.name + ":" + std::to_string(i);
    // Skipped mutations keep their index, so a name such as "drawing_gateway:3" means the same
    // mutation whichever part of the sweep is run.
    if (!settings.takes(i)) continue;
    if (!settings.only.empty() && std::find(settings.only.begin(), settings.only.end(), name) == settings.only.end())
      continue;
    const fs::path case_folder = folder.path() / std::to_string(i);
    fs::create_directories(case_folder);
    fs::copy(valid, case_folder / "input", fs::copy_options::recursive);
    const fs::path input = case_folder / "input" / os::path_from_text(reader.input);
    test_helpers::write_text(input, mutations[i].bytes);
    Expectation expected;
    // Listed after the mutated bytes are written: the damaged file is the state the reader must
    // preserve. Listed earlier, each mutation would itself look like a change.
    expected.inputs = listing_of(case_folder / "input");
    expected.valid_read_may_write = reader.valid_read_may_write;
    const auto status = run_in_child(case_folder, [&](CaseContext& context) {
      // A refusal returned as data and a thrown one end under the same "error" key, and a missing
      // key means a valid read. PassedDatabaseError is also a std::exception, so its handler has
      // to come first or the database mark would be lost.
      try {
        if (auto refusal = reader.read(input)) context.outcome["error"] = *refusal;
      } catch (const PassedDatabaseError& error) {
        context.outcome["error"] = error.what();
        context.outcome["database_error"] = true;
      } catch (const std::exception& error) {
        context.outcome["error"] = error.what();
      }
    });
    const auto violations = check_invariants(case_folder, expected, status);
    // Cases without violations are added as well, because they count as runs in the summary.
    counts.add("input:" + name + " (" + mutations[i].name + ")", reproduction(name, filter), violations);
    std::string findings;
    for (const auto& v : violations) findings += std::string("; ") + finding_name(v.finding) + ": " + v.detail;
    std::cout << "run " << name << " " << mutations[i].name << ": "
              << (status.outcome.contains("error") ? "refused" : "read") << (findings.empty() ? "" : findings) << "\n";
    if (!violations.empty() && counts.faults() == 1) std::cout << status.log.substr(0, 4000) << "\n";
  }
  std::cout << counts.summary("input") << std::flush;
  EXPECT_EQ(counts.faults(), 0) << "the counts and first cases are above";
}

// The range is half open, so the last index is size minus one. GoogleTest needs these names to be
// unique and made of letters, digits and underscores, which binds the name of each new reader.
INSTANTIATE_TEST_SUITE_P(Readers, BadInput, ::testing::Range<std::size_t>(0, readers().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return readers()[info.param].name; });

}  // namespace
