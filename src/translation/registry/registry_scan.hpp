// The read-only registry of closed drawings: every text object with its place,
// its raw KOMPAS record and formatting, its language and dictionary coverage.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_runtime.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/translation_core.hpp"

namespace gateway {
class KompasGateway;
}

namespace translation::registry {

using Plain = nlohmann::ordered_json;

// One Cyrillic letter; a text has Russian when it holds one.
inline constexpr std::string_view CYRILLIC = "[А-Яа-яЁё]";
// One part of a text item locator; group 1 the field, group 2 its number.
inline constexpr std::string_view LOCATOR_PART = "/(sheet|view|drawing_text|table|cell|stamp):(\\d+)";
// The stamp cells read explicitly, in this order.
inline constexpr std::array<std::int64_t, 13> STAMP_CELL_IDS{1, 2, 3, 5, 9, 40, 110, 111, 112, 113, 114, 115, 130};

inline constexpr std::string_view REGISTRY_FORMAT = "kompas-tb2-diagnostic-registry";
inline constexpr std::string_view TEMP_PREFIX = "kompas_tb2_diagnostic_";

bool has_cyrillic(std::string_view text);

// The numbers of a locator's parts (a later part of a field wins; "stamp:" sets the cell).
struct LocatorFields {
  std::optional<std::int64_t> sheet, view, reference, cell;
};
LocatorFields _locator_fields(std::string_view locator);

// The formatting entries of a text record (no entries for a value that is no map).
Plain _text_formatting(const Plain& record);

// `normalized_phrase`, under the registry's name.
std::string normalize_source(std::string_view text);
// Lower-case hexadecimal SHA-256 of a file read in 1 MiB blocks.
std::string _sha256(const std::filesystem::path& path);

// The free texts, table cells and stamp cells of the three raw inspections,
// pointing into them: they must outlive the index.
struct RawIndexes {
  // A cell with its table's record without the cells, shared by the table's cells.
  struct TableCell {
    std::shared_ptr<const Plain> table;
    const Plain* cell = nullptr;
  };
  std::vector<std::pair<std::array<std::int64_t, 2>, const Plain*>> free_texts;   // (view, reference)
  std::vector<std::pair<std::array<std::int64_t, 3>, TableCell>> table_cells;     // (view, table, cell)
  std::vector<std::pair<std::array<std::int64_t, 2>, const Plain*>> stamp_cells;  // (sheet, cell)
};
RawIndexes _raw_indexes(const Plain& texts, const Plain& tables, const Plain& stamp);

// One registry row of a translation item (a map) with its raw record; the row takes the item's text, link and
// segments over. `fields`, when given, is the cache of `dictionary`'s fields.
Plain _registry_row(Plain&& item, const RawIndexes& raw, const PreparedDictionary& dictionary,
                    DictionaryFieldsCache* cache = nullptr);
// The row's language and dictionary fields again from its current `text`.
void _recount_row(Plain& row, const PreparedDictionary& dictionary, DictionaryFieldsCache* fields = nullptr);
// One assessment per unsupported category, in their order.
Plain _category_assessment(const Plain& categories, const Plain& rows);
// The report's Russian counts and assessments again from its rows.
void _recount_report(Plain& report, const PreparedDictionary& dictionary);
// The same where `texts` are the rows' texts when their fields were last
// counted: a row whose text is still that one keeps its fields (they are a
// function of its text), the others are counted again; the totals always.
void _recount_report(Plain& report, const PreparedDictionary& dictionary, const std::vector<std::string>& texts,
                     DictionaryFieldsCache* fields = nullptr);
// The texts of the rows (a registry list) as they stand, for the call above.
std::vector<std::string> _row_texts(const Plain& rows);

// The gateway reads of one drawing: a registry file report without its
// direct-inspection keys. The document is closed also after a failure.
Plain _scan_file(gateway::KompasGateway& gateway, const std::filesystem::path& path, const Dictionary& dictionary,
                 bool keep_connected = false);
Plain _scan_file(gateway::KompasGateway& gateway, const std::filesystem::path& path,
                 const PreparedDictionary& dictionary, bool keep_connected = false);

// The steps after the gateway reads of a closed drawing: its direct inspection
// through `runtime` (a failure kept as an unavailable inspection), the hash
// after it, whether the file stayed unchanged, and the recount.
void _add_direct_inspection(Plain& report, const PreparedDictionary& dictionary,
                            ::com::ComRuntime& runtime = ::com::default_runtime());

// The registry report of the drawings. Without a gateway it opens its own in a
// temporary folder for the gateway reads; the direct inspections run after
// every gateway read, on the calling thread, through `runtime`.
Plain scan(const std::vector<std::filesystem::path>& files, const std::filesystem::path& dictionary_path,
           gateway::KompasGateway* gateway = nullptr, ::com::ComRuntime& runtime = ::com::default_runtime());
// The same over a dictionary already read: nothing is read again.
Plain scan(const std::vector<std::filesystem::path>& files, const DictionarySnapshot& dictionary,
           gateway::KompasGateway* gateway = nullptr, ::com::ComRuntime& runtime = ::com::default_runtime());

}  // namespace translation::registry
