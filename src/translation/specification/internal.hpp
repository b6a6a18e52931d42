// The specification writer's internals: the state of one call, the plan of
// its writes, and the phases that writer.cpp, planning.cpp and proofs.cpp share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "translation/sessions/owned_path.hpp"
#include "translation/translation_core.hpp"

namespace gateway {
class KompasGateway;
}

namespace translation::specification_internal {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message);
const Json& at(const Json& map, const char* key);
std::string text_of(const Json& value);

// The files of one call, all in the output's folder.
struct CallPaths {
  fs::path source;
  fs::path output;
  fs::path working;
  fs::path source_folder;  // ".spw-source-" + the call's token
  fs::path source_copy;    // the source's file name inside it
};

// What one call holds and made, so that the clean-up removes exactly that:
// the document it has open, the working copy once its save-as may have
// written it, the source copy and its folder once made, and the ".bak"
// siblings that did not exist when the call began.
class CallState {
 public:
  CallState(gateway::KompasGateway& gateway, CallPaths paths);
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  gateway::KompasGateway& gateway;
  const CallPaths paths;

  // "document_open" of `path`; the returned id names the held document.
  // `missing_id_message` is raised when the result has none.
  std::string open(const fs::path& path, const std::string& mode, const std::string& missing_id_message);
  // Takes a document that "document_create" made.
  void hold(const std::string& document_id) { document_id_ = document_id; }
  const std::string& document_id() const { return *document_id_; }
  // "document_close" of the held document: save false, keepConnected true.
  void close(bool discard_changes);

  void create_source_folder();
  void copy_source();
  // Deletes the source copy, its ".bak" when this call caused it, and the folder once empty.
  void remove_source_copy() noexcept;
  // Called right before the save-as: from here on a working file is this call's.
  void claim_working_file();
  bool working_claimed() const { return working_claimed_; }
  // A save-as that refused an existing file wrote nothing: the file there stays.
  void disown_working_file() { working_claimed_ = false; }
  // After the rename the working copy is the output: nothing of it to delete.
  void published() { working_claimed_ = false; }

  // Never raises: closes a held document discarding, removes what the call made.
  void clean_up() noexcept;

 private:
  void remove_bak(const fs::path& file) noexcept;

  std::optional<std::string> document_id_;
  bool folder_made_ = false;
  bool copy_made_ = false;
  bool working_claimed_ = false;
  WriterBackups backups_;  // which ".bak" siblings were absent at the start
};

// The inspection pair of the held document as a semantic snapshot.
Json inspect_snapshot(gateway::KompasGateway& gateway);
// One reading of the held document: its semantic snapshot and its manual
// capture, the rows read once for both.
struct Reading {
  Json snapshot;
  Json manual;
};
Reading read_with_capture(gateway::KompasGateway& gateway);
// The same reading for the proofs that compare only the snapshot's signature
// and links: the snapshot is built only for a message that needs it.
struct ProvedReading {
  analysis::SpecificationSemanticReading semantic;
  Json manual;
};
ProvedReading read_proved_with_capture(gateway::KompasGateway& gateway);
// "list_external_files": a direct link to a 3D model fails the document.
void check_direct_links(gateway::KompasGateway& gateway);

// One translated item of an object replacement.
struct PlannedItem {
  Json item;
  std::string source;
  std::string target;
};

// The value changes of one object, written by one "update_specification_object".
struct ObjectReplacement {
  std::string collection;
  std::size_t index = 0;
  std::string object_id;
  Json expected_columns = Json::object();
  Json changes = Json::object();
  std::vector<PlannedItem> items;
  std::map<std::string, std::string> display_targets;  // column -> whole translated display text
};

// A whole-column literal write.
struct ColumnReplacement {
  std::string object_id;
  std::string column;
  std::string expected_text;
  std::string new_text;
  std::string collection;
  std::size_t index = 0;
  Json item;
};

// A whole stamp cell write.
struct StampReplacement {
  std::int64_t sheet_number = 0;  // 1-based position of the sheet
  std::int64_t cell_id = 0;
  std::string expected_text;
  std::string new_text;
  Json item;
};

struct TranslationPlan {
  std::vector<ObjectReplacement> objects;
  std::vector<ColumnReplacement> columns;
  std::vector<StampReplacement> stamps;
  Json expected;  // the live snapshot as it must read after the writes
  std::vector<Json> unapplied;
  // The semantic signature of `expected` once the immediate readback has completed it;
  // the proofs after it compare with this and change `expected` no more.
  std::string expected_signature;
};

// The projections of one manual snapshot that the proofs compare, each made once per snapshot:
// table_content, stamp_content and stamp_layout.
struct ManualProjections {
  Json table;
  Json stamp;
  Json layout;
};

struct PlanOptions {
  bool translate_stamp = true;
  bool translate_texts = true;
};

// Plans every translation of the live snapshot's items, in their order.
// The dictionary's preparation is made once for as long as that dictionary lives (a batch shares one).
TranslationPlan plan_translation(const Json& live, const std::string& document_id,
                                 const std::shared_ptr<const Dictionary>& dictionary, const PlanOptions& options);

// The three write batches; the changed-object records in writing order.
std::vector<Json> write_translation(gateway::KompasGateway& gateway, const std::string& document_id,
                                    const TranslationPlan& plan);
// Proof one: the held document, read after the writes as `mutated`, reads back
// exactly the planned changes (completes `plan.expected` with what KOMPAS
// derives itself).
void verify_immediate_readback(ProvedReading& mutated, TranslationPlan& plan);
// Proof two: in `expected_manual`, the capture of that same reading, nothing but
// the addressed cells changed in the manual table and stamp against the copied
// table's projections; returns the projections of `expected_manual`.
ManualProjections verify_manual_table(const Json& expected_manual, const ManualProjections& copied_table,
                                      const TranslationPlan& plan);
// Proof three, after "document_save" and a read-only reopen: the reread equals
// the expected manual snapshot (by its projections) and the expected semantic snapshot.
void verify_reopened(CallState& call, const ManualProjections& expected_manual, const TranslationPlan& plan);

}  // namespace translation::specification_internal
