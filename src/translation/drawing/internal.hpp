// What the runner's own sources share: the phases of one run and their gateways.
#pragma once

#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "translation/drawing/runner.hpp"
#include "translation/drawing/working_copy.hpp"
#include "translation/drawing_plan/technical_demand.hpp"
#include "translation/drawing_plan/typed_requests.hpp"

namespace translation::drawing_detail {

// Everything one run's phases read.
struct RunContext {
  const CdwWorkingCopy& copy;
  const std::filesystem::path& dictionary_path;
  const registry::DictionarySnapshot& snapshot;                 // read once
  const Dictionary& dictionary;                                 // its pairs
  const drawing_plan::detail::PlanDictionary& plan_dictionary;  // its pairs prepared for planning
  const drawing_plan::TechnicalSentenceBoundaries& terms;
  const std::optional<Plain>& analysis_items;
  const std::optional<Plain>& style_metadata;
  const GatewayFactory& gateway_factory;
  gateway::KompasGateway* shared_gateway;

  bool keep_connected() const { return shared_gateway != nullptr; }
  std::string label() const;  // the output's file name
  // The settings of a gateway of the runner's own.
  gateway::SettingsMap own_settings(const std::optional<std::filesystem::path>& artifacts_folder) const;
};

// ---- the steps behind the working copy's checks ------------------------------------
// Apart from `CdwWorkingCopy` and the run so that their tests can make what a
// check before them could not see: a file that appeared at the path meanwhile,
// a source edited during the copy, a copy changed after its last reading.

// The exclusive copy of the source onto the working path: a file already there
// is refused (FileError file_exists) and left alone; a copy whose SHA-256 is not
// `source_hash` is deleted (SOURCE_HASH_CHANGED_MESSAGE).
void copy_source_exclusive(const std::filesystem::path& source, const std::filesystem::path& working,
                           const std::string& source_hash);
// The rename of the working copy onto the output, refusing an existing output
// ("Выходной файл уже существует: " + output, FileError file_exists).
void publish_no_replace(const std::filesystem::path& working, const std::filesystem::path& output);

// What the run hands on once every check passed: the source's SHA-256 again
// and the working copy's, which must be the one the after snapshot read last
// (else SNAPSHOT_CHANGED_COPY_MESSAGE): the published bytes are the verified bytes.
struct HandedOnHashes {
  std::string source_hash_after;
  std::string working_hash;
};
HandedOnHashes handed_on_hashes(const CdwWorkingCopy& copy, const Plain& after_snapshot);

// Removes a pass's temporary folder with its content. An empty one (all that a
// gateway shared with the batch leaves there) goes by one removal of the folder
// itself, without the listing of QTemporaryDir's recursive removal.
struct RemoveTemporaryFolder {
  void operator()(QTemporaryDir* folder) const;
};
using TemporaryFolder = std::unique_ptr<QTemporaryDir, RemoveTemporaryFolder>;

// A new temporary folder with the name prefix, removed with its content when the scope ends.
TemporaryFolder temporary_folder(std::string_view prefix);

// The gateway of one pass: the shared one, or one of the runner's own opened
// now and closed when the scope ends (also after a failure, without
// replacing it); `finish` closes it on the success path, where a failing
// close is the pass's failure.
class PassGateway {
 public:
  PassGateway(const RunContext& context, const std::optional<std::filesystem::path>& artifacts_folder);
  ~PassGateway();
  PassGateway(const PassGateway&) = delete;
  PassGateway& operator=(const PassGateway&) = delete;

  gateway::KompasGateway& get() { return *gateway_; }
  void finish();

 private:
  std::unique_ptr<gateway::KompasGateway> own_;
  gateway::KompasGateway* gateway_ = nullptr;
};

// The working copy opened for editing in one pass and closed on every path:
// `close` on the success path, the destructor (best effort) after a failure.
class OpenWorkingCopy {
 public:
  struct CloseOptions {
    bool discard_changes = true;  // the style pass keeps its saved state once it reached its end
  };
  // `send_save` false: no close of this opening sends `save`, the fallback
  // close after a failure neither (the linked-caption check).
  OpenWorkingCopy(gateway::KompasGateway& gateway, const std::filesystem::path& working, bool keep_connected,
                  bool send_save = true);
  ~OpenWorkingCopy();
  OpenWorkingCopy(const OpenWorkingCopy&) = delete;
  OpenWorkingCopy& operator=(const OpenWorkingCopy&) = delete;

  const std::string& id() const { return id_; }
  void close(const CloseOptions& options);

 private:
  Plain close_arguments(const CloseOptions& options) const;

  gateway::KompasGateway& gateway_;
  bool keep_connected_;
  bool send_save_;
  std::string id_;
  bool closed_ = false;
};

// What the write pass leaves for the later phases.
struct WritePassOutcome {
  drawing_plan::Tb2DictionaryPlan plan;
  drawing_plan::TypedTextRequestBuild build;  // its deferred writes
  Plain linked_audits = Plain::array();
};

// The phases of one run, in their order.
void style_working_copy(const RunContext& context);
Plain nested_plan_rows(const Plain& before, const std::optional<Plain>& analysis_items);
WritePassOutcome write_working_copy(const RunContext& context, const drawing_plan::Tb2DictionaryPlan& nested_plan);
void write_deferred_direct(const RunContext& context, const WritePassOutcome& written, const Plain& before);
Plain verify_linked_copy(const RunContext& context, const Plain& audits);

}  // namespace translation::drawing_detail
