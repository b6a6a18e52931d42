/*
 * Runs one translation batch twice on the same session against the simulated server, first with an
 * optional failing automation call and then without it, and records what each run left behind.
 * translation_case() prepares the dictionary, analysis and session, then after each run checks the
 * disk against the session rows. The file records are stripped of paths and ids that change from
 * run to run, so that compare_translation() can set a faulted case beside a clean one. Call
 * counting starts only once the analysis is done, and the fault is cleared before the resume.
 */
#include "reliability/support/translation_run.hpp"

#include <QCoreApplication>
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_service/analysis_service.hpp"
#include "corvane/errors.hpp"
#include "helpers/sample_dictionary.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "reliability/support/project.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace reliability {

namespace fs = std::filesystem;

fs::path translation_output_folder(const fs::path& case_folder) { return case_folder / "English"; }
fs::path translation_analysis_report(const fs::path& case_folder) { return case_folder / "reports" / "analysis.json"; }

namespace {

std::int64_t calls() {
  auto* k = kompas_sim::Server::instance().running();
  return k ? k->calls().object_total() : 0;
}

int open_documents() {
  auto* k = kompas_sim::Server::instance().running();
  return k ? static_cast<int>(k->documents().size()) : 0;
}

// The analysis the batch translates: the report the parent placed in the case
// folder, or (the clean case) a fresh analysis of the project saved there.
analysis::AnalysisResult analysed_project(const fs::path& case_folder, const fs::path& project) {
  const fs::path report = translation_analysis_report(case_folder);
  // A report that exists is used as it is, with no new analysis. Both ways end in
  // load_analysis_report(), so the batch gets an analysis read back from the file in the clean
  // case too.
  if (!fs::exists(report)) {
    std::vector<std::string> sources;
    for (const auto& file : project_documents(project)) sources.push_back(os::path_text(os::resolve_path(file)));
    analysis::AnalysisOptions options;
    options.drawing_style_mappings = analysis::StyleTargetMap{};
    options.spec_style_mappings = analysis::StyleTargetMap{};
    const auto result = analysis::KompasAnalysisService().analyze(sources, options);
    analysis::save_analysis_report(result, project, report);
    // The batch starts on a fresh instance, as in every fault case, so that the call numbers agree.
    kompas_sim::Server::instance().reset();
    kompas_sim::Server::instance().start_running({.visible = true});
  }
  return analysis::load_analysis_report(report, project);
}

translation::TranslationBatchOptions batch_options(const fs::path& outputs) {
  translation::TranslationBatchOptions options;
  options.output_mode = "separate";
  options.output_root = outputs;
  options.drawing_style_mappings = analysis::StyleTargetMap{};
  options.spec_style_mappings = analysis::StyleTargetMap{};
  return options;
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  std::error_code error;
  const fs::path relative = fs::relative(path, base, error);
  // When no relative path can be formed the full path stands in, so the reading still names the
  // file.
  return os::path_text(error || relative.empty() ? path : relative);
}

// Document ids in locators are drawn anew at every opening.
Json without_document_ids(const Json& value) {
  static const std::regex document_id("doc:[0-9a-f-]{36}");
  // Working on the dumped text reaches ids at any depth and inside longer strings without walking
  // the value. The replacement holds no quote or backslash, so the text stays valid JSON.
  return Json::parse(std::regex_replace(value.dump(), document_id, "doc:*"));
}

// One record in a form two runs compare: paths relative, document ids left
// out, unapplied texts without their locators (they name the live copy's
// object ids, drawn anew at every opening) in a fixed order, the output's SHA-256.
Json record_reading(const translation::DrawingTranslationFileResult& record, const fs::path& project,
                    const fs::path& outputs) {
  const fs::path output = os::path_from_text(record.output_path);
  std::vector<Json> unapplied;
  for (auto entry : record.unapplied) {
    if (entry.is_object()) entry.erase("locator");
    unapplied.push_back(std::move(entry));
  }
  std::sort(unapplied.begin(), unapplied.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  std::string hash;
  // The hash stays "" when no regular file is at the output path, so a missing output does not
  // compare equal to a written one.
  if (fs::is_regular_file(output)) hash = translation::sha256_file(output);
  return Json{{"source", relative_text(os::path_from_text(record.source_path), fs::weakly_canonical(project))},
              {"output", relative_text(output, fs::weakly_canonical(outputs))},
              {"status", record.status},
              {"replacement_count", record.replacement_count},
              {"unapplied", unapplied},
              {"error", record.error.substr(0, 500)},
              {"verification", record.verification},
              {"link_recoveries", without_document_ids(record.link_recoveries)},
              {"output_sha256", hash}};
}

Json records_reading(const translation::DrawingTranslationResult& result, const fs::path& project,
                     const fs::path& outputs) {
  Json items = Json::array();
  for (const auto& record : result.files) items.push_back(record_reading(record, project, outputs));
  return items;
}

// Outputs on disk without a committed row of equal SHA-256, and every other
// file in the output folder (a working copy, a ".bak", a folder of a writer).
void note_unverified(const translation::TranslationSessionStore& store, const std::string& session_id,
                     const fs::path& outputs, const std::string& when, Json& unverified, Json& stray) {
  std::set<fs::path> known;
  for (const auto& row : store.documents(session_id)) {
    const fs::path output = fs::weakly_canonical(row.output_path);
    known.insert(output);
    // symlink_status does not follow a link, so a link whose target is gone still counts as
    // present. A row with nothing on disk is no finding here.
    if (!fs::exists(fs::symlink_status(output))) continue;
    const std::string hash = fs::is_regular_file(output) ? translation::sha256_file(output) : "";
    // A folder in the place of the output has the hash "" and is reported whatever the row says,
    // since an empty recorded hash is refused as well.
    if (row.state != "committed" || row.output_sha256.empty() || row.output_sha256 != hash)
      unverified.push_back(when + ": " + relative_text(output, fs::weakly_canonical(outputs)) + " (" + row.state + ")");
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(outputs, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Folders are passed over, but the files inside them are not. A planned output is not stray
    // whatever its state, as the loop above has judged it. If the output folder does not exist,
    // the iterator starts with an error and nothing is noted.
    if (it->is_directory() || known.count(fs::weakly_canonical(it->path()))) continue;
    stray.push_back(when + ": " + relative_text(it->path(), outputs));
  }
}

// The batch with each document's first and last automation call noted; its
// failure, when it ends the batch, as text.
struct BatchEnd {
  // Holds a value exactly when the batch returned; otherwise `failure` holds a text that is not
  // empty.
  std::optional<translation::DrawingTranslationResult> result;
  std::string failure;
};

BatchEnd run_batch(const analysis::AnalysisResult& analysis, const fs::path& project, const fs::path& database,
                   translation::TranslationBatchOptions options, Json* documents) {
  if (documents) {
    // The next call is the first that can belong to the document: with 40 calls made, first_call
    // is 41, and completion after 95 calls sets last_call to 95. An entry whose document does not
    // complete keeps no last_call.
    options.pause_checkpoint = [documents] { documents->push_back({{"first_call", calls() + 1}}); };
    options.file_completed = [documents](const translation::DrawingTranslationFileResult& record, int, int) {
      if (documents->empty()) return;
      documents->back()["path"] = record.source_path;
      documents->back()["last_call"] = calls();
    };
  }
  BatchEnd end;
  try {
    end.result = translation::translate_drawings(analysis, project, database, options);
  } catch (const std::exception& error) {
    end.failure = error.what();
    if (end.failure.empty()) end.failure = "the batch ended without a message";
  }
  return end;
}

}  // namespace

void translation_case(CaseContext& context, const std::optional<CallFault>& fault,
                      test_helpers::SampleDictionary dictionary) {
  // QCoreApplication keeps using argc and argv after its constructor, so they must outlive it.
  static int argc = 1;
  static char name[] = "reliability_child";
  static char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  Json& outcome = context.outcome;

  const fs::path project = project_folder(context.folder);
  const fs::path database = database_file(context.folder);
  const fs::path outputs = translation_output_folder(context.folder);
  auto& server = kompas_sim::Server::instance();
  server.reset();
  server.start_running({.visible = true});
  test_helpers::load_sample_dictionary(database, dictionary);
  // This may reset the server and start another instance, so the pointer to the running one is
  // fetched only afterwards.
  const auto analysis = analysed_project(context.folder, project);
  const fs::path report = translation_analysis_report(context.folder);

  const translation::TranslationSessionStore store(database);
  const auto planned = translation::translation_output_paths(analysis, project, "_eng", "separate", outputs, true);
  // Both runs name this session, which is what makes the second a resume. Its rows also tell
  // note_unverified() which outputs are planned.
  const auto session = store.create_session(std::nullopt, project, report, Json{{"suffix", "_eng"}},
                                            translation::session_documents_payload(analysis, planned));
  auto options = batch_options(outputs);
  options.session_store.emplace(database);
  options.session_id = session.id;

  // The first run, with the fault when there is one.
  auto* k = server.running();
  Json documents = Json::array();
  // With the count back at zero, call 1 is the first call of the batch, and a fault's number means
  // the same position as in the clean run that the numbers come from.
  k->calls().reset();
  if (fault) k->faults().fail_call_number(fault->call, fault->hresult);
  const BatchEnd first = run_batch(analysis, project, database, options, &documents);
  outcome["first"] = first.result ? "completed" : first.failure;
  // Read before the resume makes calls of its own, so the total covers the first run only.
  outcome["total_calls"] = k->calls().object_total();
  outcome["documents"] = documents;
  if (first.result) outcome["first_items"] = records_reading(*first.result, project, outputs);
  int left_open = open_documents();
  outcome["left_open_after_fault"] = left_open;
  Json unverified = Json::array();
  Json stray = Json::array();
  note_unverified(store, session.id, outputs, "after the fault", unverified, stray);
  Json states = Json::array();
  for (const auto& row : store.documents(session.id))
    states.push_back({{"state", row.state}, {"error", row.error.substr(0, 500)}});
  outcome["states_after_fault"] = states;
  k->faults().clear();

  // The session resumed without the fault.
  const BatchEnd resumed = run_batch(analysis, project, database, options, nullptr);
  // The two readings are added, so a document open at both counts twice. Zero means that none was
  // open after either run.
  left_open += open_documents();
  outcome["left_open"] = left_open;
  note_unverified(store, session.id, outputs, "after the resume", unverified, stray);
  outcome["unverified_outputs"] = unverified;
  outcome["stray_outputs"] = stray;
  outcome["session_state"] = store.session(session.id).state;
  // Exactly one of "resumed" and "resume_failure" is written, so a reader can tell the two ends
  // apart by the key.
  if (resumed.result) {
    outcome["resumed"] = Json{{"items", records_reading(*resumed.result, project, outputs)}};
  } else {
    outcome["resume_failure"] = resumed.failure;
  }
  server.reset();
}

// A document that differs is either a mismatch or degraded. It is degraded when each lost
// replacement is matched by an unapplied entry that the clean run lacks. If the clean run made 12
// replacements and this one 10 with two more unapplied entries, two degraded lines result; with
// only one more entry a text was lost without a report, and the document is a mismatch.
TranslationComparison compare_translation(const Json& items, const Json& clean_items) {
  TranslationComparison out;
  if (!items.is_array() || !clean_items.is_array() || items.size() != clean_items.size()) {
    out.mismatches.push_back("the documents differ: " + std::to_string(items.size()) + " for " +
                             std::to_string(clean_items.size()));
    // Records are paired by position, so lists of unequal length cannot be compared any further.
    return out;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& got = items[i];
    const Json& clean = clean_items[i];
    if (got == clean) continue;
    const std::string name = clean.value("source", std::string("?"));
    if (got.value("status", std::string()) != "verified") {
      out.mismatches.push_back(name + ": " + got.value("status", std::string("?")) + ": " +
                               got.value("error", std::string()));
      continue;
    }
    // Unapplied texts as multisets: two equal entries count twice.
    std::map<std::string, int> balance;
    // Both records need an "unapplied" array, which record_reading() writes. An entry found twice
    // here and once in the clean run ends at 1 and gives one extra; one found only in the clean
    // run ends at -1 and gives one missing.
    for (const auto& entry : got["unapplied"]) ++balance[entry.dump()];
    for (const auto& entry : clean["unapplied"]) --balance[entry.dump()];
    std::vector<Json> extra;
    std::vector<Json> missing;
    for (const auto& [text, count] : balance) {
      for (int n = 0; n < count; ++n) extra.push_back(Json::parse(text));
      for (int n = 0; n < -count; ++n) missing.push_back(Json::parse(text));
    }
    const std::int64_t fewer =
        clean.value("replacement_count", std::int64_t{0}) - got.value("replacement_count", std::int64_t{0});
    Json rest = got;
    Json clean_rest = clean;
    // An unapplied text changes these three fields by itself, so they are left out of the
    // comparison of the rest. A difference in another field, such as the verification, still makes
    // a mismatch.
    for (const char* key : {"replacement_count", "unapplied", "output_sha256"}) {
      rest.erase(key);
      clean_rest.erase(key);
    }
    if (!missing.empty() || rest != clean_rest || extra.empty() || fewer != static_cast<std::int64_t>(extra.size())) {
      // When the counts, the entries and the other fields all agree, only the SHA-256 can differ,
      // and the closing ", another output" says so.
      out.mismatches.push_back(name + ": " + std::to_string(fewer) + " replacement(s) fewer, " +
                               std::to_string(extra.size()) + " unapplied more, " + std::to_string(missing.size()) +
                               " fewer" + (rest != clean_rest ? ", other fields differ" : "") +
                               (extra.empty() && fewer == 0 ? ", another output" : ""));
      continue;
    }
    for (const auto& entry : extra)
      out.degraded.push_back(name + ": " + entry.value("kind", std::string()) + " «" +
                             entry.value("source", std::string()) + "» (" + entry.value("reason", std::string()) + ")");
  }
  return out;
}

}  // namespace reliability
