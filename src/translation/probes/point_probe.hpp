// The three-point probe: three fixed dictionary translations (a free text, a
// table cell, a stamp cell) written into a hidden copy of a drawing, proved by
// the complete before-and-after verification, then published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "translation/probes/probe_gateway.hpp"
#include "translation/translation_core.hpp"
#include "translation/verification/verification.hpp"

namespace translation::probes {

using Plain = nlohmann::ordered_json;

// With its one trailing blank: a probe text read without it is not found.
inline constexpr std::string_view PROBE_DRAWING_TEXT = "Контроль качества сварных соединений ";
inline constexpr std::int64_t PROBE_TABLE_CELL_ID = 29;
inline constexpr std::string_view PROBE_TABLE_TEXT = "ПНАЭ Г-7-009-89-С-22-52";
inline constexpr std::int64_t PROBE_STAMP_CELL_ID = 110;
inline constexpr std::string_view PROBE_STAMP_TEXT = "Тюрвин";
// The two-line legend entry the probe's dictionary must hold.
inline constexpr std::string_view PROBE_LEGEND_SOURCE =
    "Условные обозначения: «+» контроль проводится, «-» контроль\nне проводится.";

inline constexpr std::string_view POINT_PROBE_TEMP_PREFIX = "kompas_tb2_point_probe_";

struct Tb2PointProbeResult {
  std::string source_path;
  std::string output_path;
  std::string source_hash_before;
  std::string source_hash_after;
  std::string output_hash;
  std::int64_t replacement_count = 0;
  Plain changed_objects = Plain::array();
  bool source_unchanged = true;
  bool dictionary_line_break_entry_verified = true;
  bool all_text_readback_verified = false;
  bool formatting_verified = false;
  bool table_grid_verified = false;
  bool stamp_verified = false;
  bool reopened_and_verified = true;

  Plain to_json() const;
};

// Writes the three probe translations of `dictionary_path` into a hidden copy
// of `source` beside `output`, verifies it and moves it onto `output`. A
// failure leaves neither the output nor the copy.
Tb2PointProbeResult run_tb2_point_probe(const std::filesystem::path& source, const std::filesystem::path& output,
                                        const std::filesystem::path& dictionary_path,
                                        const GatewayFactory& gateway_factory = default_gateway_factory());

// The plan of the three probe points found once each among `items`; RuntimeError otherwise.
verification::Tb2PointPlan build_tb2_point_plan(const Plain& items, const Dictionary& dictionary);

// True when the dictionary holds the two-line legend with the target of its one-line form.
bool _line_break_entry_verified(const Dictionary& dictionary);

}  // namespace translation::probes
