#pragma once

// The direct COM writer: applies deferred text edits to a closed drawing over
// a COM connection of its own on the calling thread, beside (not through) the
// back-end's worker, connection, controller lock and journal. Its COM access
// helpers are shared with the direct registry reader and the linked captions.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/com_runtime.hpp"
#include "platform/com/dispatch.hpp"

namespace gateway::display_cache {

using Plain = nlohmann::ordered_json;

inline constexpr const char* API7_GUID = "{69AC2981-37C0-4379-84FD-5DD2F3C0A520}";
inline constexpr const char* API5_GUID = "{0422828C-F174-495E-AC5D-D31014DBBE87}";
inline constexpr std::array<const char*, 2> PROG_IDS{"KOMPAS.Application.5", "KOMPASLT.Application.5"};
inline constexpr std::int32_t KS_REDRAW_DIMENSIONS = 4;
inline constexpr std::int32_t KS_REDRAW_FULL = 0;
inline constexpr std::int32_t KD_DO_NOT_SAVE_CHANGES = 0;

// The KOMPAS text commands of a text ("@12~", "$(...)$", "$dIT...$", "$|"),
// non-overlapping, left to right, letter case ignored.
std::vector<std::string> kompas_text_commands(const std::string& text);

// ---- COM access ---------------------------------------------------------------

// The API5 root of the running KOMPAS (PROG_IDS in order), else of one
// started now (`started`); RuntimeError `failure_message` with the last
// failure nested when neither works.
struct AttachedKompas {
  ::com::Dispatch object;
  bool started = false;
};
AttachedKompas _attach_or_start(::com::ComRuntime& runtime, const std::string& failure_message);
// Fails closed (RuntimeError `message`) when an open document's non-empty
// PathName is the file or cannot be resolved: closing a document that may be
// this file could lose someone's unsaved edits.
void _refuse_open_file(const ::com::Dispatch& application, const std::filesystem::path& path,
                       const std::string& message);
// The API7 IApplication of an API5 KompasObject (`ksGetApplication7`, read as
// the bridge presents it).
::com::Dispatch _application7(const ::com::Dispatch& api5);
// Both paths resolved and compared as Windows paths, letter case ignored;
// false when either cannot be resolved.
bool _same_path(const std::filesystem::path& first, const std::filesystem::path& second);
// The documents open in KOMPAS; RuntimeError when they cannot be listed.
std::vector<::com::Dispatch> _open_documents(const ::com::Dispatch& documents);
// A collection's elements: its enumeration, else Count items through the
// accessor from index 0, then from 1; RuntimeError when every way fails.
std::vector<::com::Variant> _collection_items(const ::com::Dispatch& collection, const std::string& accessor);
// The object through the interface; the COM error E_NOINTERFACE when refused.
::com::Dispatch _cast(const ::com::Dispatch& object, const std::string& interface_name);
// Every ITextItem of an IText in line and item order.
std::vector<::com::Dispatch> _text_items(const ::com::Dispatch& text);
// (ITextLine, its ITextItems) in order.
std::vector<std::pair<::com::Dispatch, std::vector<::com::Dispatch>>> _text_line_items(const ::com::Dispatch& text);
// The text item state: ItemType, NewLine, Number, SizeFactor, Str,
// SymbolFontName and the font map.
Plain _api7_text_item_state(const ::com::Dispatch& item);

// ---- drawing text recreation ------------------------------------------------------

// A copy of `owner` in `container` with the literal items named in `changes`
// (index among the non-empty items -> (expected text, new text)) rewritten.
::com::Dispatch _copy_structured_text_in_view(
    const ::com::Dispatch& container, const ::com::Dispatch& owner,
    const std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>>& changes);
// A copy of a plain text (one literal item per line) with the lines of `new_text`.
::com::Dispatch _copy_plain_text_with_lines_in_view(const ::com::Dispatch& container, const ::com::Dispatch& owner,
                                                    const std::string& expected_text, const std::string& new_text);
// Recreates each listed plain text with its new line count; the old text goes
// only after its copy passed every test. Returns the number recreated.
std::size_t _apply_drawing_text_recreations(const ::com::Dispatch& document, const Plain& recreations,
                                            const ::com::Dispatch& api5);

// ---- drawing-text literals ----------------------------------------------------------

// Replaces literal items of drawing texts found by view, sheet, object reference
// and item signature, in one of three write modes, with full API5 readback.
// Returns the number of texts written.
std::size_t _apply_drawing_text_literal_replacements(const ::com::Dispatch& document, const Plain& replacements,
                                                     const ::com::Dispatch& api5);

// A layout sheet's work area: 0-based sheet index, (x min, y min, x max, y max).
struct SheetArea {
  std::int64_t sheet_index = 0;
  std::array<double, 4> rect{};
};
// The work areas of the drawing's layout sheets; RuntimeError or ComError when
// they cannot be read.
std::vector<SheetArea> _layout_sheet_areas(const ::com::Dispatch& document);
// The 0-based sheet of an object by the distance of its gabarit to the areas;
// nullopt when unresolved (no areas, no gabarit, a tie, any failure).
std::optional<std::int64_t> _drawing_object_sheet_index(const ::com::Dispatch& doc2d, std::int64_t reference,
                                                        const ::com::Dispatch& api5,
                                                        const std::vector<SheetArea>& areas);
// (x, y) of an API5 point: the last two elements of a sequence, else its x and y.
std::pair<double, double> _api5_point_xy(const ::com::Variant& point);

// ---- technical requirements ------------------------------------------------------------

// Rebuilds ("technical_demand_rebuild") or patches in place ("technical_demand")
// the technical requirements per element. Returns the number of elements.
std::size_t _apply_structured_text_patches(const ::com::Dispatch& document, const Plain& patches,
                                           const ::com::Dispatch& api5);
void _apply_technical_demand_rebuild(const ::com::Dispatch& document, const Plain& element);
void _apply_technical_demand_api5_patch(const ::com::Dispatch& document, const Plain& element,
                                        const ::com::Dispatch& doc2d, const ::com::Dispatch& api5);
// Whitespace-only equivalence that keeps every KOMPAS command.
bool _technical_demand_source_matches(const std::string& expected, const std::string& actual);
// The physical lines without surplus empty lines at their end.
std::vector<std::pair<::com::Dispatch, std::vector<::com::Dispatch>>> _trim_excess_trailing_empty_text_lines(
    std::vector<std::pair<::com::Dispatch, std::vector<::com::Dispatch>>> lines, std::size_t expected_count);
// Every "&" written as "&&" (the line setter reads KOMPAS commands).
std::string _technical_demand_setter_text(const std::string& value);
// Whether a font state matches an expected one (Height times 2/3 inside an index).
bool _technical_font_matches(const Plain& actual, const Plain& expected, bool deviation = false);
// The text item patches of an element by line index, in list order.
std::map<std::int64_t, std::vector<Plain>> _patches_by_line(const Plain& element);
// Patches one API5 line structure in memory.
void _patch_api5_line(const ::com::Dispatch& api5, const ::com::Dispatch& line, const std::vector<Plain>& patches);

// ---- table cells ----------------------------------------------------------------

// Writes each table cell's new text onto its items (or, for a line-count
// change, as a whole text of plain lines), reads it back and restores the cell
// when anything differs. Returns the number of cells written.
std::size_t _apply_table_cell_literal_replacements(const ::com::Dispatch& document, const Plain& replacements);
// The component runs of text item states: empty plain items left out, plain
// items without NewLine, adjoining plain items of equal members merged.
Plain _table_component_signature(const std::vector<Plain>& states);
// Rebuilds one ITextLine from text item states, every item with an explicit font.
void _write_table_line_components(const ::com::Dispatch& line, const std::vector<Plain>& states);

// ---- entry point ------------------------------------------------------------------

// Refuses (corvane::RequestError, operation "refresh_cdw_display_cache") a
// family that is not a list and any element without its keys or with a value
// of the wrong kind, before anything is asked of KOMPAS.
void _check_request_families(const Plain& literal_replacements, const Plain& table_cell_replacements,
                             const Plain& drawing_text_recreations, const Plain& structured_text_patches);

// Opens the closed drawing at `path` invisibly in KOMPAS (attached, or started
// and quit again), applies the four families in their fixed order, redraws,
// saves in place and closes it; the file is either fully written or unchanged.
// ArgumentError for a path that is no existing ".cdw" and for a malformed
// request (_check_request_families), both before KOMPAS is attached;
// RuntimeError or ComError for every other failure.
void refresh_cdw_display_cache(const std::filesystem::path& path, const Plain& literal_replacements = Plain::array(),
                               const Plain& table_cell_replacements = Plain::array(),
                               const Plain& drawing_text_recreations = Plain::array(),
                               const Plain& structured_text_patches = Plain::array(),
                               ::com::ComRuntime& runtime = ::com::default_runtime());

}  // namespace gateway::display_cache
