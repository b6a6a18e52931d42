// The styled working copy of a drawing: every sheet switched to its English
// layout style and proved by readback, the source never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/style_mappings/style_mappings.hpp"

namespace gateway {
class KompasGateway;
}

namespace analysis {

// One sheet's layout as the stamp inspection reads it.
struct SheetLayout {
  std::int64_t sheet_index = 0;
  std::string layout_library_file_name;
  std::int64_t layout_style_number = 0;
};

struct DrawingPreparation {
  std::string source_path;
  std::string working_path;
  std::int64_t target_style_id = 0;                      // 0 in table mode
  std::optional<nlohmann::ordered_json> style_mappings;  // the canonical payload; absent without a table
  bool layout_enabled = true;
  nlohmann::ordered_json sheets = nlohmann::ordered_json::array();  // sheet layout records in sheet order
  bool layout_replaced = false;
  std::string source_sha256_before;
  std::string source_sha256_after;

  bool source_unchanged() const { return source_sha256_before == source_sha256_after; }
  // The drawing's pipeline metadata: every field but working_path; style_mappings only in table mode.
  nlohmann::ordered_json report_metadata() const;
};

// The sheets of a stamp inspection result, checked: a map with a list
// `sheets`, indices 0, 1, 2, ..., a library and a positive style each, at least one.
std::vector<SheetLayout> _sheet_styles(const nlohmann::ordered_json& inspection);

// Copies `source_path` (".cdw") to the new file `working_path` (content and
// file times), switches its sheets to their English styles through the
// gateway, proves them by readback and saves the copy when any sheet changed.
// With `style_mappings` (table mode) each sheet takes the table's target or
// keeps its number; without it every sheet takes `target_style_id`.
// `source_sha256`, when not empty, is the source's digest that the caller read
// just before: it stands for the digest before the copy (one state of the
// file, hashed once), and the source must still give it after the preparation.
DrawingPreparation prepare_drawing_copy(gateway::KompasGateway& gateway, const std::filesystem::path& source_path,
                                        const std::filesystem::path& working_path,
                                        std::int64_t target_style_id = DEFAULT_DRAWING_STYLE_ID,
                                        const std::optional<StyleTargetMap>& style_mappings = std::nullopt,
                                        bool apply_layout = true, const std::string& source_sha256 = "");

// Switches the gateway's owned drawing as the metadata records and reads the
// sheets back; true when any sheet was switched. Saving is the caller's.
bool apply_drawing_style_from_metadata(gateway::KompasGateway& gateway, const nlohmann::ordered_json& metadata);

// Fails unless every sheet of the inspection carries its recorded target style.
void verify_drawing_style_payload(const nlohmann::ordered_json& inspection, const nlohmann::ordered_json& metadata);

}  // namespace analysis
