// The drawing translation runner: the English copy of one KOMPAS drawing,
// written in a hidden working copy beside the output that is given its English
// layout, read completely, written with the dictionary's translations, read
// completely again, compared with the first reading, reported through the
// verified-working callback and only then renamed onto the output name. The
// source is never written; a failure leaves neither a working copy nor an output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/kompas_gateway.hpp"
#include "translation/drawing/verified_working.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/technical_demand.hpp"
#include "translation/registry/dictionary_reader.hpp"

namespace translation {

using Plain = nlohmann::ordered_json;

// Makes a gateway of the runner's own for one pass from its settings map
// ("KOMPAS_API_ARTIFACTS_DIR", "KOMPAS_API_WRITE_ROOTS", "KOMPAS_API_VISIBLE");
// the runner opens and closes it. Empty: a plain gateway::KompasGateway.
using GatewayFactory = std::function<std::unique_ptr<gateway::KompasGateway>(const gateway::SettingsMap& settings)>;

inline constexpr std::string_view STYLE_PASS_FOLDER_PREFIX = "kompas_drawing_style_";
inline constexpr std::string_view WRITE_PASS_FOLDER_PREFIX = "kompas_tb2_full_translation_";
// The object limit of the typed snapshot and of the dimension read.
inline constexpr std::int64_t TYPED_SNAPSHOT_MAX_OBJECTS = 5000;

inline constexpr std::string_view SNAPSHOT_CHANGED_COPY_MESSAGE = "Read-only снимок изменил оформленную копию CDW.";
inline constexpr std::string_view TYPED_PLAN_ID_MESSAGE = "КОМПАС не вернул идентификатор typed-плана текста.";
inline constexpr std::string_view LINK_CHECK_CHANGED_COPY_MESSAGE = "Проверка ссылок изменила сохранённый CDW.";

// The result of one translated drawing (fields in report order).
struct Tb2FullTranslationResult {
  std::string source_path;             // resolved
  std::string output_path;             // resolved
  std::string source_hash_before;      // SHA-256 of the source when the working copy was prepared
  std::string source_hash_after;       // SHA-256 of the source after the last check (equal)
  std::string output_hash;             // SHA-256 of the published output
  std::int64_t replacement_count = 0;  // text plus stamp replacements of the final plan
  std::int64_t text_replacement_count = 0;
  std::int64_t stamp_replacement_count = 0;
  Plain changed_objects = Plain::array();  // the final plan's expected changes
  Plain unapplied = Plain::array();        // each {locator, kind, source, reason}
  bool source_unchanged = true;
  bool all_text_readback_verified = false;
  bool formatting_verified = false;
  bool table_grid_verified = false;
  bool stamp_verified = false;  // true when the plan changed a stamp cell
  bool reopened_and_verified = true;
  Plain table_audit = Plain::object();
  Plain link_recoveries = Plain::array();  // each {view, address, cached, evidence}

  Plain to_json() const;
};

// Translates `source` into the new file `output` and returns the result, or
// raises; a failure of a part it calls (working copy, style, scans, plans,
// gateway operations, direct COM writer, verification) passes unchanged.
//
// - `dictionary_path`: the dictionary database (the batch passes its session's
//   snapshot); the dictionary and the three term lists are read from it
//   read-only before anything is created.
// - `dictionary`, `terms`: that dictionary and those lists already read (a
//   batch reads its snapshot once for all its drawings); given, nothing is
//   read from `dictionary_path`.
// - `analysis_items`: the document's translation items from the active
//   analysis, in analysis order; their locators are mapped onto the live
//   working copy. Absent: every item of the live working copy is planned.
// - `expected_source_sha256`: the analysed source's SHA-256; empty: not tested.
// - `drawing_style_metadata`: the analysis's `pipeline_metadata`; present: the
//   working copy gets the same English layout and both snapshots must show it.
// - `working_path`: the journal's registered working path; absent: a fresh
//   hidden name beside the output.
// - `verified_working_callback`: called once, after every check and before the
//   rename, with the working path, its SHA-256 and the payload
//   {replacement_count, unapplied, linked_caption_audits, verification}; what it
//   raises refuses the publication and is raised unchanged.
// - `gateway`: an open gateway shared across the batch (`keepConnected` true
//   in every close); absent: each pass opens and closes one of its own through
//   `gateway_factory`, and each snapshot opens its own.
// Blocks the calling thread (not the gateway's COM worker) until done.
Tb2FullTranslationResult run_tb2_full_translation(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const std::filesystem::path& dictionary_path, const std::optional<Plain>& analysis_items = std::nullopt,
    const std::string& expected_source_sha256 = "", const std::optional<Plain>& drawing_style_metadata = std::nullopt,
    const std::optional<std::filesystem::path>& working_path = std::nullopt,
    const VerifiedWorkingCallback& verified_working_callback = {}, const GatewayFactory& gateway_factory = {},
    gateway::KompasGateway* gateway = nullptr, std::shared_ptr<const registry::DictionarySnapshot> dictionary = nullptr,
    const drawing_plan::TechnicalSentenceBoundaries* terms = nullptr,
    std::shared_ptr<const drawing_plan::detail::PlanDictionary> plan_dictionary = nullptr);

// The analysis items, in analysis order, each a deep copy carrying the locator
// of its live counterpart: the n-th analysis item of a semantic key takes the
// n-th live item of that key. Items the plan leaves out are dropped when they
// have no counterpart (dimensions always); any other without one, with another
// segment structure or another dimension editable text fails.
Plain rebase_analysis_items_to_live_copy(const Plain& analysis_items, const Plain& live_items);

// The live text items of the document the gateway has open under
// `document_id`, with the explicitly read stamp cells 2, 3 and 5 and the
// editable text of each whole dimension; `label` names the document in messages.
Plain _extract_open_document_items(gateway::KompasGateway& gateway, const std::string& document_id,
                                   const std::string& label);

// Equal texts, or a numeric report value that the live value holds wrapped in
// "@4~" ... "@1~" after a prefix (as KOMPAS-3D 21 can store it).
bool _dimension_editable_text_matches(std::string_view report_value, std::string_view live_value);

// The identity of an item that survives the renumbering of object references
// between the analysed copy and the working copy (a list).
Plain _semantic_item_key(const Plain& item);

// [type, text, item_type or 0, new_line] of every segment that is a map.
Plain _segment_structure(const Plain& item);

}  // namespace translation
