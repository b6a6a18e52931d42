// The semantic reading of a specification: its rows, structural objects,
// sections and stamp proved against an independent API5 readback, the
// folder-independent signature of that reading, its translation items, and
// the disposable clone on which the English layout style is tried once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/style_mappings/style_mappings.hpp"

namespace gateway {
class KompasGateway;
}

namespace analysis {

// The English style number when none is configured or passed.
inline constexpr std::int64_t DEFAULT_SPECIFICATION_STYLE_ID = 2;
// The stamp cells read on every sheet of a specification.
inline constexpr std::array<int, 11> SPECIFICATION_STAMP_CELL_IDS = {1, 2, 3, 5, 9, 40, 110, 111, 112, 114, 115};
// Object types that KOMPAS lays out itself (section, block, reserve, empty):
// neither part of the snapshot nor of the items.
inline constexpr std::array<std::int64_t, 4> SPECIFICATION_AUTOMATIC_OBJECT_TYPES = {3, 4, 5, 6};
// What a format column shows when KOMPAS moved its value into the note column.
inline constexpr std::string_view SPECIFICATION_FORMAT_FOOTNOTE = "@100~)";

// VERLINDE_SPEC_STYLE_ID trimmed: unset or empty gives the default; otherwise
// an integer above 0 (corvane::ArgumentError otherwise).
std::int64_t configured_specification_style_id();
// VERLINDE_SPEC_LAYOUT_LIBRARY trimmed; unset gives "".
std::string configured_specification_layout();

// The description that a reading works on: the one marked active, else the
// first; `index` is its position among the readable (map) entries. Fails
// (corvane::RuntimeError) without a readable description or with two active.
struct SpecificationDescription {
  std::int64_t index = 0;
  nlohmann::ordered_json entry;

  // "layoutName" when it is a text, else "".
  std::string layout_name() const;
  // "styleId" when it is an integer, else 0.
  std::int64_t style_id() const;
};
SpecificationDescription select_specification_description(const nlohmann::ordered_json& inspection);

// The snapshot of one specification from its "inspect_specification" and
// "inspect_specification_stamp" results, after every row has been proved
// against the inspection's API5 readback (corvane::RuntimeError otherwise).
nlohmann::ordered_json specification_semantic_snapshot(const nlohmann::ordered_json& inspection,
                                                       const nlohmann::ordered_json& stamp_inspection);
// The same from an inspection the caller gives up: its rows are proved and taken in place of a copy.
nlohmann::ordered_json specification_semantic_snapshot(nlohmann::ordered_json&& inspection,
                                                       const nlohmann::ordered_json& stamp_inspection);

// A copy without what KOMPAS resolves in the context of the copy's folder
// (object ids, link states, attachments, summary quantities), the layout
// library in one Windows-path spelling.
nlohmann::ordered_json stable_specification_semantic_snapshot(const nlohmann::ordered_json& snapshot);

// The SHA-256 of the canonical JSON of the stable snapshot.
std::string specification_semantic_signature(const nlohmann::ordered_json& snapshot);

// One reading of a specification checked and proved against its API5 readback
// once, as specification_semantic_snapshot proves it, for the proofs that
// compare only its signature and its links: both are written from the
// inspection in place, and the snapshot is built only when asked for.
class SpecificationSemanticReading {
 public:
  // corvane::RuntimeError where specification_semantic_snapshot fails.
  SpecificationSemanticReading(nlohmann::ordered_json inspection, const nlohmann::ordered_json& stamp_inspection);
  // specification_semantic_signature of the snapshot.
  const std::string& signature() const { return signature_; }
  // Whether the snapshot shows a link: a linked object, or an attachment of the document or of an
  // object that transmits.
  bool linked() const { return linked_; }
  // The snapshot's column `name` of the object at `index` of `collection` ("rows" or
  // "structural_objects"), built alone; null when the snapshot has none there.
  nlohmann::ordered_json column(std::string_view collection, std::size_t index, const std::string& name) const;
  // specification_semantic_snapshot of the reading, built from the proved inspection.
  nlohmann::ordered_json snapshot() &&;

 private:
  nlohmann::ordered_json inspection_;
  // The inspection's objects that the snapshot's rows and structural objects are made of, in their order.
  std::vector<const nlohmann::ordered_json*> rows_;
  std::vector<const nlohmann::ordered_json*> structural_;
  SpecificationDescription description_;
  nlohmann::ordered_json stamp_;
  std::string signature_;
  bool linked_ = false;
};

// One translation item per non-empty column text of every row and kept
// structural object, then one per available, non-empty stamp cell.
nlohmann::ordered_json specification_translation_items(const nlohmann::ordered_json& snapshot,
                                                       const std::string& document_id);

struct SpecificationSemanticPreparation {
  std::string source_path;
  std::string working_spw_path;
  std::int64_t description_index = 0;
  std::string source_layout_name;
  std::int64_t source_style_id = 0;
  std::string target_layout_name;
  std::int64_t target_style_id = 0;
  std::optional<nlohmann::ordered_json> style_mappings;  // the canonical payload; absent without a table
  bool layout_enabled = true;
  bool layout_replaced = false;
  std::string source_sha256_before;
  std::string source_sha256_after;
  nlohmann::ordered_json source_snapshot;  // read before any style change
  std::string source_snapshot_sha256;      // its signature

  bool source_unchanged() const { return source_sha256_before == source_sha256_after; }
  // The specification's pipeline metadata: every field but working_spw_path;
  // style_mappings null without a table.
  nlohmann::ordered_json report_metadata() const&;
  // The same from a preparation that is done with: its snapshot is moved into the metadata.
  nlohmann::ordered_json report_metadata() &&;
};

// Clones `source_path` (".spw") into the new file `working_path`, reads the
// clone's snapshot, tries the English layout style on it and proves it by
// readback, and closes the clone discarding every change. The target library
// is `target_layout_name`, else VERLINDE_SPEC_LAYOUT_LIBRARY, else the
// source's; the style is the table's target (table mode), else
// `target_style_id`, else VERLINDE_SPEC_STYLE_ID. `source_sha256`, when not
// empty, is the source's digest that the caller read just before: it stands
// for the digest before the clone, and the source must still give it after.
SpecificationSemanticPreparation prepare_specification_semantic_snapshot(
    gateway::KompasGateway& gateway, const std::filesystem::path& source_path,
    const std::filesystem::path& working_path, bool apply_layout = true, const std::string& target_layout_name = "",
    std::optional<std::int64_t> target_style_id = std::nullopt,
    const std::optional<StyleTargetMap>& style_mappings = std::nullopt, const std::string& source_sha256 = "");

}  // namespace analysis
