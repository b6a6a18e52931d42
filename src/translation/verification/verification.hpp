// Before-and-after verification of a translated drawing: the complete scan
// that refuses a partial registry, the registry identity of each text object,
// and the comparison of two registries against the write plan.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_runtime.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/translation_core.hpp"

namespace gateway {
class KompasGateway;
}

namespace translation::verification {

using Plain = nlohmann::ordered_json;

// Locator endings shared by the drawing translation engine; each N captured.
inline constexpr std::string_view DRAWING_TEXT_LOCATOR = "/view:([0-9]+)/drawing_text:([0-9]+)$";
inline constexpr std::string_view TABLE_CELL_LOCATOR = "/view:([0-9]+)/table:([0-9]+)/cell:([0-9]+)$";
inline constexpr std::string_view TABLE_TITLE_LOCATOR = "/view:([0-9]+)/table:([0-9]+)/title$";
inline constexpr std::string_view STAMP_LOCATOR = "/sheet:([0-9]+)/stamp:([0-9]+)$";

inline constexpr std::string_view PHASE_BEFORE = "до записи";
inline constexpr std::string_view PHASE_AFTER = "после записи";

// The write plan of one drawing; immutable once built.
struct Tb2PointPlan {
  Plain text_replacements = Plain::array();
  Plain stamp_replacements = Plain::array();
  // Each {probe_type, source, target, and optionally sheet, view, cell_id,
  // field, dimension_kind, occurrence, literal_only, linked_literals}.
  Plain expected_changes = Plain::array();

  std::size_t replacement_count() const { return text_replacements.size() + stamp_replacements.size(); }
  Plain to_json() const;
};

// The dictionary translation that the drawing plans accept, or RuntimeError.
std::string _strict_translation(std::string_view source, const Dictionary& dictionary,
                                bool allow_template_field_omission = false);

// A registry file report of one drawing without snapshot problems, retried up
// to `attempts` times; RuntimeError listing every attempt's problems otherwise.
Plain _scan_complete_report(const std::filesystem::path& path, const std::filesystem::path& dictionary_path,
                            gateway::KompasGateway* gateway, std::string_view phase, int attempts = 3,
                            ::com::ComRuntime& runtime = ::com::default_runtime());
// The same over a dictionary already read; `keeps`: what the report carries (a proof snapshot for a translation).
Plain _scan_complete_report(const std::filesystem::path& path, const registry::DictionarySnapshot& dictionary,
                            gateway::KompasGateway* gateway, std::string_view phase, int attempts = 3,
                            ::com::ComRuntime& runtime = ::com::default_runtime(),
                            registry::ScanKeeps keeps = registry::ScanKeeps::registry);

// The problems that make a registry file report incomplete (empty when none).
Plain _snapshot_problems(const Plain& report);

// (x, y, angle) of a position map, each rounded to 8 decimals, absent values null.
Plain _position_key(const Plain& position);
// A row's identity by its kind (the parts as a list).
Plain _registry_key(const Plain& row);
// What the comparison reads as a row's text.
std::string _verification_text(const Plain& row);
// The group of a row whose locator holds a reference KOMPAS renumbers.
std::optional<Plain> _unstable_reference_group(const Plain& row);

// The rows of a registry by key, in registry order.
struct RegistryIndex {
  std::vector<std::pair<Plain, const Plain*>> entries;  // (key, row)
  std::vector<std::string> key_texts;                   // canonical key text of each entry
  std::map<std::string, std::size_t> position;          // canonical key text -> entry
  const Plain* find(const Plain& key) const;
  const Plain* find_text(const std::string& key_text) const;
};
// RuntimeError "Составные адреса текстов неоднозначны." for a key met twice.
RegistryIndex _registry_index(const Plain& rows);

// The printed form of a key: its parts in parentheses, texts quoted.
std::string printed_key(const Plain& key);
// JSON as messages show it: ", " and ": " between parts, non-ASCII kept.
std::string message_json(const Plain& value);

// Compares two registry file reports against the plan and the linked caption
// audits; the verification result, or RuntimeError with the first problem.
Plain _verify_reports(const Plain& before, const Plain& after, const Tb2PointPlan& plan,
                      const Plain& linked_audits = Plain::array());

// The full audit of every cell of every table; `expected` holds the expected
// text of each registry key (canonical key text), `changed` the changed keys.
Plain _verify_all_table_cells(const Plain& before, const Plain& after,
                              const std::map<std::string, std::string>& expected, const std::set<std::string>& changed);

}  // namespace translation::verification
