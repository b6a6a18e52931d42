// The child program of the kill_resume tests: the translation batch of the
// sample project over a fresh simulated KOMPAS-3D, in the case folder's
// application database, that kills itself with SIGKILL at a chosen point; or
// the resume of that batch's session in a new process (a new simulator
// instance, as after a KOMPAS restart).
//
//   reliability_batch_child <case folder> clean
//   reliability_batch_child <case folder> kill <point>
//   reliability_batch_child <case folder> resume
//
// Points: "checkpoint:<i>" (the pause checkpoint before the i-th document),
// "completed:<i>" (the i-th document's file_completed), "verified:<i>" (just
// after the i-th document's verified_working is recorded), "renamed:<i>" (just
// after its writer renamed the working copy onto the output), "call:<n>" (at
// the n-th automation call of the batch, or the first member call after it
// when the n-th is a QueryInterface; the member keys come from the case's
// "call_keys.json"). What the run saw goes to the case's "outcome.json".
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_service/analysis_service.hpp"
#include "helpers/sample_dictionary.hpp"
#include "helpers/text_files.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "reliability/support/child.hpp"
#include "reliability/support/project.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

namespace fs = std::filesystem;
using reliability::Json;

fs::path outputs_of(const fs::path& case_folder) { return case_folder / "English"; }
fs::path report_of(const fs::path& case_folder) { return case_folder / "reports" / "analysis.json"; }
fs::path session_file_of(const fs::path& case_folder) { return case_folder / "session_id.txt"; }

using test_helpers::read_text;
using test_helpers::write_text;

kompas_sim::Instance& fresh_instance() {
  auto& server = kompas_sim::Server::instance();
  server.reset();
  return server.start_running({.visible = true});
}

std::int64_t calls() {
  auto* k = kompas_sim::Server::instance().running();
  return k ? k->calls().object_total() : 0;
}

int open_documents() {
  auto* k = kompas_sim::Server::instance().running();
  return k ? static_cast<int>(k->documents().size()) : 0;
}

[[noreturn]] void die() {
  std::cout.flush();
  std::cerr.flush();
  raise(SIGKILL);
  _exit(99);  // never reached: SIGKILL cannot be caught
}

// The chosen point: its kind and number.
struct KillPoint {
  std::string kind;  // empty: no kill
  std::int64_t number = 0;
};

KillPoint parse_point(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw std::runtime_error("a kill point is <kind>:<number>: " + text);
  KillPoint point{text.substr(0, colon), std::stoll(text.substr(colon + 1))};
  static const std::set<std::string> kinds = {"checkpoint", "completed", "verified", "renamed", "call"};
  if (!kinds.count(point.kind) || point.number < 1) throw std::runtime_error("unknown kill point: " + text);
  return point;
}

// The analysis the batch translates: the clean run's report that the parent
// placed in the case folder (its paths rebuilt under this project), or (the
// clean run) a fresh analysis saved there. The batch then starts on a fresh
// instance, so that its call numbers agree from run to run.
analysis::AnalysisResult analyse_project(const fs::path& case_folder, const fs::path& project) {
  if (fs::exists(report_of(case_folder))) return analysis::load_analysis_report(report_of(case_folder), project);
  std::vector<std::string> sources;
  for (const auto& file : reliability::project_documents(project))
    sources.push_back(os::path_text(os::resolve_path(file)));
  analysis::AnalysisOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{};
  options.spec_style_mappings = analysis::StyleTargetMap{};
  const auto result = analysis::KompasAnalysisService().analyze(sources, options);
  analysis::save_analysis_report(result, project, report_of(case_folder));
  return result;
}

translation::TranslationBatchOptions batch_options(const fs::path& database, const std::string& session_id,
                                                   const fs::path& outputs) {
  translation::TranslationBatchOptions options;
  options.output_mode = "separate";
  options.output_root = outputs;
  options.drawing_style_mappings = analysis::StyleTargetMap{};
  options.spec_style_mappings = analysis::StyleTargetMap{};
  options.session_store.emplace(database);
  options.session_id = session_id;
  return options;
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  std::error_code error;
  const fs::path relative = fs::relative(path, fs::weakly_canonical(base), error);
  return os::path_text(error || relative.empty() ? path : relative);
}

// A locator's document part names the opening ("doc:" + a fresh UUID), not the document.
Json without_opening_ids(const Json& value) {
  static const std::regex opening("doc:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return Json::parse(std::regex_replace(value.dump(), opening, "doc:<opening>"));
}

// Each record in a form two runs compare: paths relative, unapplied texts
// without their locators in a fixed order, opening ids left out, the output's SHA-256.
Json records_reading(const translation::DrawingTranslationResult& result, const fs::path& project,
                     const fs::path& outputs) {
  Json items = Json::array();
  for (const auto& record : result.files) {
    const fs::path output = os::path_from_text(record.output_path);
    std::vector<Json> unapplied;
    // A locator names object references, which are drawn anew at every opening.
    for (auto entry : record.unapplied) {
      if (entry.is_object()) entry.erase("locator");
      unapplied.push_back(entry);
    }
    std::sort(unapplied.begin(), unapplied.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    items.push_back({{"source", relative_text(os::path_from_text(record.source_path), project)},
                     {"output", relative_text(output, outputs)},
                     {"status", record.status},
                     {"replacement_count", record.replacement_count},
                     {"unapplied", unapplied},
                     {"error", record.error.substr(0, 500)},
                     {"verification", record.verification},
                     {"link_recoveries", without_opening_ids(Json(record.link_recoveries))},
                     {"output_sha256", fs::is_regular_file(output) ? translation::sha256_file(output) : ""}});
  }
  return items;
}

// The journal's rows with what is on disk at each output: the parent compares
// the rows before and after a resume.
Json journal_reading(const translation::TranslationSessionStore& store, const std::string& session_id,
                     const fs::path& outputs) {
  Json rows = Json::array();
  for (const auto& row : store.documents(session_id)) {
    Json entry{{"output", relative_text(row.output_path, outputs)},
               {"state", row.state},
               {"attempts", row.attempts},
               {"output_sha256", row.output_sha256},
               {"working_sha256", row.working_sha256},
               {"error", row.error.substr(0, 500)}};
    struct stat info {};
    if (::stat(row.output_path.c_str(), &info) == 0) {
      entry["file"] = {
          {"sha256", translation::sha256_file(row.output_path)},
          {"inode", static_cast<std::uint64_t>(info.st_ino)},
          {"mtime_ns", static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec},
          {"ctime_ns", static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec}};
    }
    rows.push_back(entry);
  }
  return rows;
}

// Every file in the output folder that is no row's output: a working copy, a
// ".bak", a writer's folder or anything else.
Json stray_outputs(const translation::TranslationSessionStore& store, const std::string& session_id,
                   const fs::path& outputs) {
  std::set<fs::path> known;
  for (const auto& row : store.documents(session_id)) known.insert(fs::weakly_canonical(row.output_path));
  Json stray = Json::array();
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(outputs, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory() && !it->is_symlink()) {
      if (os::path_text(it->path().filename()).rfind(".spw-source-", 0) == 0)
        stray.push_back(relative_text(it->path(), outputs));
      continue;
    }
    if (!known.count(fs::weakly_canonical(it->path()))) stray.push_back(relative_text(it->path(), outputs));
  }
  return stray;
}

// Outputs on disk without a committed row of equal SHA-256.
Json unverified_outputs(const translation::TranslationSessionStore& store, const std::string& session_id,
                        const fs::path& outputs) {
  Json unverified = Json::array();
  for (const auto& row : store.documents(session_id)) {
    if (!fs::exists(fs::symlink_status(row.output_path))) continue;
    const std::string hash = fs::is_regular_file(row.output_path) ? translation::sha256_file(row.output_path) : "";
    if (row.state != "committed" || row.output_sha256.empty() || row.output_sha256 != hash)
      unverified.push_back(relative_text(row.output_path, outputs) + " (" + row.state + ")");
  }
  return unverified;
}

// The kill hooks of one run: the batch's checkpoint and completion, the
// writers wrapped (only the kind of the chosen document, so that the batch
// still opens its shared gateway for the other kind), and the call actions.
void arm(const KillPoint& point, kompas_sim::Instance& k, const fs::path& case_folder,
         const analysis::AnalysisResult& analysis, translation::TranslationBatchOptions& options, Json& documents,
         int& started) {
  options.pause_checkpoint = [&documents, &started, point] {
    ++started;
    if (point.kind == "checkpoint" && started == point.number) die();
    documents.push_back({{"first_call", calls() + 1}});
  };
  options.file_completed = [&documents, point](const translation::DrawingTranslationFileResult& record, int, int) {
    if (!documents.empty()) {
      documents.back()["path"] = record.source_path;
      documents.back()["last_call"] = calls();
    }
    if (point.kind == "completed" && static_cast<std::int64_t>(documents.size()) == point.number) die();
  };
  if (point.kind == "verified" || point.kind == "renamed") {
    const auto wrap_callback = [point](translation::VerifiedWorkingCallback inner) {
      if (point.kind != "verified") return inner;
      return translation::VerifiedWorkingCallback(
          [inner](const fs::path& working, const std::string& sha256, const Json& payload) {
            inner(working, sha256, payload);
            die();
          });
    };
    const auto chosen = [&started, point] { return started == point.number; };
    // Only the chosen document's kind gets a wrapped writer: with both wrapped
    // the batch would open no shared gateway, and the run would differ from the clean one.
    if (point.number > static_cast<std::int64_t>(analysis.files.size())) throw std::runtime_error("no such document");
    const bool drawing = analysis.files[static_cast<std::size_t>(point.number - 1)].document_type == "drawing";
    if (drawing) {
      options.runner = [chosen, wrap_callback, point](const translation::DrawingRunRequest& request) {
        if (!chosen()) return translation::default_drawing_runner(request);
        auto wrapped = request;
        wrapped.verified_working_callback = wrap_callback(request.verified_working_callback);
        auto outcome = translation::default_drawing_runner(wrapped);
        if (point.kind == "renamed") die();
        return outcome;
      };
    } else {
      options.spec_runner = [chosen, wrap_callback, point](const translation::SpecificationRunRequest& request) {
        if (!chosen()) return translation::default_specification_runner(request);
        auto wrapped = request;
        wrapped.verified_working_callback = wrap_callback(request.verified_working_callback);
        auto outcome = translation::default_specification_runner(wrapped);
        if (point.kind == "renamed") die();
        return outcome;
      };
    }
  }
  if (point.kind == "call") {
    const Json keys = Json::parse(read_text(case_folder / "call_keys.json"));
    const std::int64_t number = point.number;
    for (const auto& key : keys) {
      k.on_call(key[0].get<std::string>(), static_cast<kompas_sim::Access>(key[1].get<int>()), kompas_sim::Nth::every(),
                kompas_sim::When::before, [&k, number] {
                  if (k.calls().object_total() >= number) die();
                });
    }
  }
}

// The first run: the project analysed, a session created, the batch run with
// the kill armed (none for the clean run).
void first_run(const fs::path& case_folder, const KillPoint& point, Json& outcome) {
  const fs::path project = reliability::project_folder(case_folder);
  const fs::path database = reliability::database_file(case_folder);
  const fs::path outputs = outputs_of(case_folder);
  fresh_instance();
  test_helpers::load_sample_dictionary(database);
  const auto analysis = analyse_project(case_folder, project);
  auto& k = fresh_instance();

  const translation::TranslationSessionStore store(database);
  const auto planned = translation::translation_output_paths(analysis, project, "_eng", "separate", outputs, true);
  const auto session = store.create_session(std::nullopt, project, report_of(case_folder), Json{{"suffix", "_eng"}},
                                            translation::session_documents_payload(analysis, planned));
  write_text(session_file_of(case_folder), session.id);

  auto options = batch_options(database, session.id, outputs);
  Json documents = Json::array();
  int started = 0;
  arm(point, k, case_folder, analysis, options, documents, started);
  k.calls().reset();
  const auto result = translation::translate_drawings(analysis, project, database, options);
  outcome["total_calls"] = k.calls().object_total();
  outcome["documents"] = documents;
  Json keys = Json::array();
  for (const auto& [key, count] : k.calls().by_member())
    if (key.first.rfind("ComRuntime.", 0) != 0) keys.push_back({key.first, static_cast<int>(key.second)});
  outcome["keys"] = keys;
  outcome["left_open"] = open_documents();
  outcome["items"] = records_reading(result, project, outputs);
  outcome["journal"] = journal_reading(store, session.id, outputs);
  outcome["unverified_outputs"] = unverified_outputs(store, session.id, outputs);
  outcome["stray_outputs"] = stray_outputs(store, session.id, outputs);
  outcome["session_state"] = store.session(session.id).state;
}

// The session resumed in a new process on a new instance: the journal before
// and after, and the resumed batch's records.
void resume_run(const fs::path& case_folder, Json& outcome) {
  const fs::path project = reliability::project_folder(case_folder);
  const fs::path database = reliability::database_file(case_folder);
  const fs::path outputs = outputs_of(case_folder);
  const std::string session_id = read_text(session_file_of(case_folder));
  if (session_id.empty()) throw std::runtime_error("the killed run left no session id");
  fresh_instance();
  const translation::TranslationSessionStore store(database);
  outcome["journal_before"] = journal_reading(store, session_id, outputs);
  outcome["stray_before"] = stray_outputs(store, session_id, outputs);
  const auto analysis = analysis::load_analysis_report(report_of(case_folder), project);
  const auto result =
      translation::translate_drawings(analysis, project, database, batch_options(database, session_id, outputs));
  outcome["left_open"] = open_documents();
  outcome["resumed"] = Json{{"items", records_reading(result, project, outputs)}};
  outcome["journal"] = journal_reading(store, session_id, outputs);
  outcome["unverified_outputs"] = unverified_outputs(store, session_id, outputs);
  outcome["stray_outputs"] = stray_outputs(store, session_id, outputs);
  outcome["session_state"] = store.session(session_id).state;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: reliability_batch_child <case folder> clean | kill <point> | resume\n";
    return 2;
  }
  const fs::path case_folder = argv[1];
  const std::string mode = argv[2];
  QCoreApplication application(argc, argv);
  Json outcome = Json::object();
  int code = 0;
  try {
    if (mode == "clean") {
      first_run(case_folder, {}, outcome);
    } else if (mode == "kill" && argc > 3) {
      first_run(case_folder, parse_point(argv[3]), outcome);
    } else if (mode == "resume") {
      resume_run(case_folder, outcome);
    } else {
      throw std::runtime_error("unknown mode: " + mode);
    }
  } catch (const std::exception& error) {
    outcome["failure"] = error.what();
    code = reliability::BODY_FAILED_EXIT;
  }
  kompas_sim::Server::instance().reset();
  write_text(case_folder / "outcome.json", outcome.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return code;
}
