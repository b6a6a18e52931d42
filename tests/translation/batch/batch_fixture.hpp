#pragma once

// A project of two drawings and a specification with their analysis, an
// application database with a translation session, fake writers that behave
// like the real ones on disk, and a gateway factory that counts openings.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database/app_database.hpp"
#include "corvane/errors.hpp"
#include "helpers/scripted_gateway.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "platform/os/file_publish.hpp"
#include "translation/batch/batch_translation.hpp"

namespace batch_test {

namespace fs = std::filesystem;
using translation::Json;

inline bool on_disk(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

inline std::string hash_of(const fs::path& path) { return translation::sha256_file(path); }

// The value with keys sorted, as the journal stores it, for comparing key sets and values.
inline nlohmann::json sorted(const Json& value) { return nlohmann::json::parse(value.dump()); }

// What a fake writer does with one document, as a real writer would on disk.
enum class WriterMode {
  publish,                  // working copy, callback, rename
  rename_without_callback,  // working copy, rename, no callback
  other_working_path,       // callback with a path that is not the registered one
  fail_after_rename,        // publish, then raise
  fail_with_empty_message,  // raise an error without text before writing
  count_as_text,            // a payload whose replacement count is no integer
  callback_without_rename,  // working copy, callback, no rename
  output_changed,           // publish, then the output's bytes change
};

struct FakeWriters {
  std::map<std::string, WriterMode> mode_by_source_name;  // default publish
  std::vector<translation::DrawingRunRequest> drawing_requests;
  std::vector<translation::SpecificationRunRequest> specification_requests;
  translation::WriterOutcome outcome;  // returned on success
  // The flags of the callback's payload.
  Json payload_verification = {{"source_unchanged", true}, {"text_readback", true}};

  FakeWriters() {
    outcome.replacement_count = 2;
    outcome.unapplied = {Json{{"locator", "x"}, {"kind", "drawing_text"}, {"source", "Вал"}, {"reason", "r"}}};
    outcome.link_recoveries = {Json{{"view", 1}, {"address", "a"}, {"cached", "c"}, {"evidence", "e"}}};
    outcome.source_unchanged = outcome.all_text_readback_verified = outcome.formatting_verified = true;
    outcome.table_grid_verified = outcome.stamp_verified = outcome.reopened_and_verified = true;
  }

  WriterMode mode_of(const fs::path& source) const {
    auto found = mode_by_source_name.find(source.filename().string());
    return found == mode_by_source_name.end() ? WriterMode::publish : found->second;
  }

  translation::WriterOutcome write(const fs::path& source, const fs::path& output,
                                   const std::optional<fs::path>& working_path,
                                   const translation::VerifiedWorkingCallback& callback) const {
    const WriterMode mode = mode_of(source);
    if (mode == WriterMode::fail_with_empty_message) throw corvane::RuntimeError("");
    const fs::path working = working_path ? *working_path : output.parent_path() / ("." + output.filename().string());
    const std::string bytes = "english copy of " + source.filename().string();
    sqlite_test::write_bytes(working, bytes);
    const std::string hash = hash_of(working);
    const Json count = mode == WriterMode::count_as_text ? Json("2") : Json(outcome.replacement_count);
    const Json payload{{"replacement_count", count},
                       {"unapplied", outcome.unapplied},
                       {"verification", payload_verification},
                       {"linked_caption_audits", Json::array()}};
    if (mode != WriterMode::rename_without_callback && callback) {
      try {
        callback(mode == WriterMode::other_working_path ? working.parent_path() / "elsewhere.cdw" : working, hash,
                 payload);
      } catch (...) {
        fs::remove(working);  // a writer deletes its working copy when the callback refuses
        throw;
      }
    }
    if (mode == WriterMode::callback_without_rename) return outcome;
    os::rename_no_replace(working, output);
    if (mode == WriterMode::output_changed) sqlite_test::write_bytes(output, bytes + ", changed");
    if (mode == WriterMode::fail_after_rename) throw corvane::RuntimeError("Сбой после переименования.");
    return outcome;
  }

  translation::DrawingRunner drawing() {
    return [this](const translation::DrawingRunRequest& request) {
      drawing_requests.push_back(request);
      return write(request.source_path, request.output_path, request.working_path, request.verified_working_callback);
    };
  }
  translation::SpecificationRunner specification() {
    return [this](const translation::SpecificationRunRequest& request) {
      specification_requests.push_back(request);
      return write(request.source_path, request.output_path, request.working_spw_path,
                   request.verified_working_callback);
    };
  }
  std::size_t calls() const { return drawing_requests.size() + specification_requests.size(); }
};

// Gateways that answer nothing and log their openings and settings.
struct CountingGateways {
  std::shared_ptr<test_helpers::GatewayScript> script = std::make_shared<test_helpers::GatewayScript>();
  std::vector<std::map<std::string, std::string>> settings;

  translation::BatchGatewayFactory factory() {
    return [this](const std::map<std::string, std::string>& given) -> std::unique_ptr<gateway::KompasGateway> {
      settings.push_back(given);
      return std::make_unique<test_helpers::ScriptedGateway>(script);
    };
  }
};

struct Progress {
  int done, total;
  std::string name;
  bool operator==(const Progress&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Progress& p) {
  return out << "(" << p.done << ", " << p.total << ", '" << p.name << "')";
}

class BatchTest : public ::testing::Test {
 public:  // the case tables change the fixture through a reference to it
  sqlite_test::TempFolder folder;
  fs::path db_path = folder / "app" / "verlinde.sqlite3";
  fs::path project = folder / "project";
  fs::path report = folder / "app" / "analysis_reports" / "analysis_1.json";
  std::int64_t project_id = 0;
  analysis::AnalysisResult analysis;
  FakeWriters writers;
  CountingGateways gateways;
  std::vector<Progress> progress;
  std::vector<std::pair<std::string, int>> completed;  // (status, position)

  BatchTest() {
    app::AppDatabase db(db_path.string());
    project_id = db.ensure_project(project)["id"].get<std::int64_t>();
    db.add_dictionary("Вал", "Shaft");
    sqlite_test::write_bytes(report, R"({"files":[]})");
    for (const char* name : {"a.cdw", "b.cdw", "c.spw"}) add_document(name);
  }

  void add_document(const std::string& relative) {
    const fs::path source = project / relative;
    sqlite_test::write_bytes(source, "source " + relative);
    analysis::FileAnalysis file;
    file.file_path = source.string();
    file.document_type = source.extension() == ".spw" ? "specification" : "drawing";
    file.coverage_complete = true;
    file.source_sha256 = hash_of(source);
    file.pipeline_metadata = Json{{"target_style_id", 2}, {"layout_enabled", true}};
    file.translation_items = {Json{{"locator", "doc:1/sheet:1/view:0/drawing_text:5/line:0"},
                                   {"kind", file.document_type == "drawing" ? "drawing_text" : "specification_row"},
                                   {"text", "Вал"}}};
    analysis.files.push_back(file);
  }

  fs::path output_of(const std::string& name) const {
    const fs::path source = project / name;
    return project / (source.stem().string() + "_eng" + source.extension().string());
  }

  // Options with the fake writers and the counting gateway, recording the callbacks.
  translation::TranslationBatchOptions options() {
    translation::TranslationBatchOptions o;
    o.runner = writers.drawing();
    o.spec_runner = writers.specification();
    o.gateway_factory = gateways.factory();
    o.progress = [this](int done, int total, const std::string& name) { progress.push_back({done, total, name}); };
    o.file_completed = [this](const translation::DrawingTranslationFileResult& record, int position, int) {
      completed.emplace_back(record.status, position);
    };
    return o;
  }

  translation::TranslationSessionStore store() const { return translation::TranslationSessionStore(db_path); }

  // A session of the analysis as the window creates it.
  std::string create_session() {
    const auto outputs =
        translation::translation_output_paths(analysis, project, "_eng", "alongside", std::nullopt, true);
    const auto plan = translation::session_documents_payload(analysis, outputs);
    return store().create_session(project_id, project, report, Json{{"suffix", "_eng"}}, plan).id;
  }

  translation::TranslationBatchOptions journalled(const std::string& session_id) {
    auto o = options();
    o.session_store = store();
    o.session_id = session_id;
    return o;
  }

  translation::DrawingTranslationResult run(const translation::TranslationBatchOptions& o) {
    return translation::translate_drawings(analysis, project, db_path, o);
  }

  translation::SessionDocument row(const std::string& session_id, std::size_t index) const {
    return store().documents(session_id).at(index);
  }
};

}  // namespace batch_test
