// The read-only registry of closed drawings: every text object with its place,
// its raw KOMPAS record and formatting, its language and dictionary coverage.
#pragma once

#include <array>
#include <cstddef>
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

// What a scan's file reports carry. A proof snapshot, which only proves a working copy before and after its writes,
// keeps what that proof reads: the rows' places, texts, records, formatting and direct reads, the hashes, the
// coverage and errors, the direct inspection and the stamp inspection. It leaves out what only the registry
// report shows: the raw text and table inspections, the rows' language and dictionary fields, the Russian and
// kind counts and the category assessment.
enum class ScanKeeps { registry, proof };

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
// pointing into them: they must outlive the index. An index that `takes` the
// text and table records (for a scan that keeps neither inspection) hands each
// to the last row that finds it; the rows before copy it.
struct RawIndexes {
  // A table's record without its cells, shared by the table's cells.
  struct Table {
    Plain record;
    std::size_t uses = 0;  // the rows still to find it, where the index takes records
  };
  struct TableCell {
    std::shared_ptr<Table> table;
    Plain* cell = nullptr;
  };
  template <std::size_t N, class Record>
  struct Entry {
    std::array<std::int64_t, N> key;
    Record record;
    std::size_t uses = 0;  // the rows still to find it, where the index takes records
  };
  std::vector<Entry<2, Plain*>> free_texts;         // (view, reference)
  std::vector<Entry<3, TableCell>> table_cells;     // (view, table, cell)
  std::vector<Entry<2, const Plain*>> stamp_cells;  // (sheet, cell)
  bool takes = false;
};
// `takes`: the tables' records without their cells are moved out of `tables` too.
RawIndexes _raw_indexes(Plain& texts, Plain& tables, const Plain& stamp, bool takes = false);
// Counts the rows of these translation items that will find each text and table record, for an index that takes them.
void _count_raw_uses(const Plain& items, RawIndexes& raw);

// One registry row of a translation item (a map) with its raw record; the row takes the item's text, link and
// segments over. `fields`, when given, is the cache of `dictionary`'s fields.
Plain _registry_row(Plain&& item, RawIndexes& raw, const PreparedDictionary& dictionary,
                    DictionaryFieldsCache* cache = nullptr, ScanKeeps keeps = ScanKeeps::registry);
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
// The same over a dictionary already read: nothing is read again. `keeps`: what its file reports carry.
Plain scan(const std::vector<std::filesystem::path>& files, const DictionarySnapshot& dictionary,
           gateway::KompasGateway* gateway = nullptr, ::com::ComRuntime& runtime = ::com::default_runtime(),
           ScanKeeps keeps = ScanKeeps::registry);

}  // namespace translation::registry
