// The specification writer: the verified English copy of one analysed ".spw".
//
// It never writes the source: it reads a byte copy of it, proves the content is
// still the analysed one, builds a brand-new specification in the analysed
// target style filled literally with the source's displayed table and stamp,
// saves it as the hidden working copy, translates the addressed column values
// and stamp cells through the dictionary, and proves the result three times
// (immediate readback, manual table and stamp comparison, full re-read after
// save and reopen). Only then does it hand the working copy to the
// verified-working callback and publish it by a rename that never replaces a
// file. Whatever happens, it removes what this call made (the working copy, the
// source copy with its folder, KOMPAS ".bak" files it caused) and closes the
// document it held, discarding changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/records/analysis_records.hpp"
#include "translation/drawing/verified_working.hpp"
#include "translation/translation_core.hpp"

namespace gateway {
class KompasGateway;
}

namespace translation {

// What a successful call made. Failures raise instead; so every flag is true.
struct SpecificationTranslationResult {
  std::string source_path;             // resolved source path
  std::string output_path;             // resolved output path
  std::string source_hash_before;      // SHA-256 of the source at the start
  std::string source_hash_after;       // SHA-256 of the source after the last check (equal to the first)
  std::string output_hash;             // SHA-256 of the published output
  std::int64_t replacement_count = 0;  // the number of changed-object records
  // In writing order, each {locator, kind ("specification_row",
  // "specification_structural" or "specification_stamp"), before, after,
  // readback (equal to after)}.
  std::vector<nlohmann::ordered_json> changed_objects;
  // Texts left Russian, each {locator, kind, source, reason (Russian)}.
  std::vector<nlohmann::ordered_json> unapplied;
  bool source_unchanged = false;
  bool all_text_readback_verified = false;
  bool formatting_verified = false;
  bool reopened_and_verified = false;
  std::string layout_name;    // the target layout library
  std::int64_t style_id = 0;  // the target style number
};

// Keys in field order.
void to_json(nlohmann::ordered_json& out, const SpecificationTranslationResult& value);

// Writes the English copy of `source_path` (".spw") to `output_path` (".spw",
// must not exist).
// - `dictionary_path`: the SQLite database whose dictionary is read read-only
//   (in a batch, the session's dictionary snapshot).
// - `analysis_file`: the source's analysis; its `pipeline_metadata` supplies
//   `layout_enabled`, `source_snapshot`, `source_snapshot_sha256`,
//   `target_layout_name` and `target_style_id`.
// - `expected_source_sha256`: the analysed hash of the source; a source that
//   no longer has it is refused before anything is made.
// - `gateway`: the batch's open gateway; every document is closed with
//   keepConnected, so its connection stays up.
// - `translate_stamp`, `translate_texts`: whether stamp cells, and rows and
//   structural objects, are translated; `apply_layout` must equal the
//   analysis's layout switch.
// - `working_spw_path`: the registered working path of a session (in the
//   output's folder, "." + output stem + "." + 32 hexadecimal digits +
//   ".working.spw"); absent, a fresh one of that form is drawn.
// - `verified_working_callback`: called once, after every proof and before
//   the rename, with (working path, its SHA-256, payload {replacement_count,
//   unapplied, verification (ten true flags), layout_name, style_id}); it
//   raises to refuse, and the call then fails with nothing published.
// - `dictionary`: the dictionary of `dictionary_path` already read (a batch
//   reads its snapshot once for all its documents); given, nothing is read.
// Raises with the Russian message of the failed step; gateway errors pass
// unchanged. Blocks the calling thread (not the COM worker).
SpecificationTranslationResult translate_specification_spw(
    const std::filesystem::path& source_path, const std::filesystem::path& output_path,
    const std::filesystem::path& dictionary_path, const analysis::FileAnalysis& analysis_file,
    const std::string& expected_source_sha256, gateway::KompasGateway& gateway, bool translate_stamp = true,
    bool translate_texts = true, bool apply_layout = true,
    const std::optional<std::filesystem::path>& working_spw_path = std::nullopt,
    const VerifiedWorkingCallback& verified_working_callback = nullptr,
    std::shared_ptr<const Dictionary> dictionary = nullptr);

// Test hook: runs between the writer's first hash of the source and the byte
// copy it reads, with the source's path, so that a test can change the source
// there. Empty in the program; an empty hook removes it.
using SourceHashedHook = std::function<void(const std::filesystem::path& source)>;
void set_source_hashed_hook(SourceHashedHook hook);

// The same writer under the name it is offered by for specification fragments:
// every argument, proof and result as `translate_specification_spw`.
SpecificationTranslationResult translate_specification_fragment(
    const std::filesystem::path& source_path, const std::filesystem::path& output_path,
    const std::filesystem::path& dictionary_path, const analysis::FileAnalysis& analysis_file,
    const std::string& expected_source_sha256, gateway::KompasGateway& gateway, bool translate_stamp = true,
    bool translate_texts = true, bool apply_layout = true,
    const std::optional<std::filesystem::path>& working_spw_path = std::nullopt,
    const VerifiedWorkingCallback& verified_working_callback = nullptr);

}  // namespace translation
