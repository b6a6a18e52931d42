// The specification fragment route: a styled specification copy decomposed
// into a KOMPAS fragment of plain texts, its texts as translation items with a
// format signature each, and the same texts found again in a new fragment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "analysis/style_mappings/style_mappings.hpp"

namespace gateway {
class KompasGateway;
}

namespace analysis {

struct SpecificationPreparation {
  std::string source_path;
  std::string working_spw_path;
  std::string fragment_path;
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

  bool source_unchanged() const { return source_sha256_before == source_sha256_after; }
  // Every field but the two working paths; style_mappings only with a table.
  nlohmann::ordered_json report_metadata() const;
};

// Copies the specification, styles the copy, decomposes it into the fragment
// and closes the copy discarding its changes; the source is never touched.
SpecificationPreparation prepare_specification_fragment(
    gateway::KompasGateway& gateway, const std::filesystem::path& source_path,
    const std::filesystem::path& working_spw_path, const std::filesystem::path& fragment_path, bool apply_layout = true,
    const std::string& target_layout_name = "", std::optional<std::int64_t> target_style_id = std::nullopt,
    const std::optional<StyleTargetMap>& style_mappings = std::nullopt);

// The fragment text items of an "inspect_fragment_texts" result, in list order.
nlohmann::ordered_json fragment_analysis_items(const nlohmann::ordered_json& inspection,
                                               const std::string& document_id);

// [view number, x, y, angle (each rounded to 6 places, null when unreadable), source order].
nlohmann::ordered_json fragment_geometry_key(const nlohmann::ordered_json& item);

// The format profile of a text reading and its signature.
nlohmann::ordered_json _format_profile(const nlohmann::ordered_json& text_reading);
std::string _format_signature(const nlohmann::ordered_json& text_reading);

// The signature the text must have after a literal rewrite to `new_text`.
std::string target_format_signature(const nlohmann::ordered_json& text_reading, const std::string& new_text);

// The new fragment's items matching the report's "fragment_text" items by
// geometry, text and format, in the report's order.
nlohmann::ordered_json rebase_fragment_items(const nlohmann::ordered_json& report_items,
                                             const nlohmann::ordered_json& inspection, const std::string& document_id);

}  // namespace analysis
