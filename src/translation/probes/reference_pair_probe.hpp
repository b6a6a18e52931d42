// The reference pair probe: a Russian drawing written completely after a known
// English reference of the same objects, proved by reading the copy again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translation/corpus/corpus_pairing.hpp"
#include "translation/probes/probe_gateway.hpp"

namespace translation::probes {

using Plain = nlohmann::ordered_json;

// Locator endings of the probe; each N captured.
inline constexpr std::string_view STAMP_LOCATOR = "/sheet:(\\d+)/stamp:(\\d+)$";
inline constexpr std::string_view DRAWING_TEXT_LOCATOR = "/sheet:(\\d+)/view:(\\d+)/drawing_text:(\\d+)$";
inline constexpr std::string_view DIMENSION_LOCATOR =
    "/sheet:(\\d+)/view:(\\d+)/dimension:([a-z_]+):(\\d+)(?:/field:[A-Za-z]+)?$";
inline constexpr std::string_view TABLE_CELL_LOCATOR = "/sheet:(\\d+)/view:(\\d+)/table:(\\d+)/cell:(\\d+)$";
inline constexpr std::string_view CYRILLIC = "[А-Яа-яЁё]";
inline constexpr std::string_view LATIN = "[A-Za-z]";
// What starts a KOMPAS hypertext reference in a raw text.
inline constexpr std::string_view HYPERTEXT = "^(#";

inline constexpr std::string_view REFERENCE_PROBE_TEMP_PREFIX = "kompas_cdw_reference_probe_";

struct ReferenceReplacementPlan {
  Plain stamp_replacements = Plain::array();
  Plain text_replacements = Plain::array();
  // {kind "drawing_text_literal", viewNumber, objectRef, expectedSegments, literalChanges}
  Plain literal_replacements = Plain::array();

  std::size_t replacement_count() const {
    return stamp_replacements.size() + text_replacements.size() + literal_replacements.size();
  }
};

struct ReferenceProbeResult {
  std::string source_path;
  std::string expected_path;
  std::string output_path;
  std::string source_hash_before;
  std::string source_hash_after;
  std::string output_hash;
  std::int64_t source_item_count = 0;
  std::int64_t expected_item_count = 0;
  std::int64_t replacement_count = 0;
  std::int64_t stamp_replacement_count = 0;
  std::int64_t text_replacement_count = 0;
  std::int64_t literal_replacement_count = 0;
  std::int64_t verification_match_count = 0;
  Plain verification_methods = Plain::object();  // pairing method -> pairs
  std::optional<std::int64_t> verification_reference_delta;
  bool source_unchanged = true;
  bool display_cache_refreshed = true;
  bool reopened_and_verified = true;

  Plain to_json() const;
};

// Rewrites a closed drawing's display cache with the literal replacements
// (the direct-COM writer by default).
using DisplayCacheRefresher = std::function<void(const std::filesystem::path&, const Plain& literal_replacements)>;
DisplayCacheRefresher default_display_cache_refresher();

// Writes the differences between `source` and its English reference `expected`
// into a hidden copy beside `output`, proves the copy against the reference
// and the source against its hash, and only then moves it onto `output`. A
// failure leaves neither the output nor the copy.
ReferenceProbeResult run_reference_pair_probe(
    const std::filesystem::path& source, const std::filesystem::path& expected, const std::filesystem::path& output,
    const GatewayFactory& gateway_factory = default_gateway_factory(),
    const DisplayCacheRefresher& display_cache_refresher = default_display_cache_refresher());

// The replacements that turn each matched Russian item into its English one;
// RuntimeError for a change that is no safe translation.
ReferenceReplacementPlan build_reference_replacement_plan(const std::vector<corpus::MatchedItem>& matches);

// The items of a drawing opened read-only for the time of the read, labelled
// with its file name unless `label` names it otherwise.
Plain _extract_items(gateway::KompasGateway& gateway, const std::filesystem::path& path, const std::string& label = {});

// The matching of two item lists; RuntimeError when any item is left unpaired.
corpus::ItemMatchResult _require_complete_match(const Plain& source_items, const Plain& target_items,
                                                const std::string& label);

}  // namespace translation::probes
