#pragma once

// DrawingContentService: read-only inspections of KOMPAS drawings and
// fragments into plain records, each run on the COM worker inside the
// read-only inspection guard (nothing changed, same active document, same file).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/audit.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/com/session.hpp"
#include "corvane/com/worker.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/services/drawing_content/drawing_text_record.hpp"
#include "corvane/services/service_frame.hpp"

namespace corvane::services {

inline constexpr std::string_view API7_GUID = com::KOMPAS_API7_GUID;
inline constexpr std::int64_t DRAWING_DOCUMENT_TYPE = 1;
inline constexpr std::int64_t FRAGMENT_DOCUMENT_TYPE = 2;
inline constexpr std::int64_t MAX_OBJECTS = 5000;
inline constexpr std::int64_t MAX_VIEWS = 5000;
inline constexpr std::int64_t MAX_TABLES = 500;
inline constexpr std::int64_t MAX_CELLS = 50000;
inline constexpr std::int64_t MAX_TECHNICAL_DEMAND_LINES = 5000;
inline constexpr std::int64_t MAX_TECHNICAL_DEMAND_CHARS = 1000000;
inline constexpr std::size_t MAX_REPLACEMENT_TEXT_LENGTH = 100000;  // code points

// The dimension kinds in listing order: kind, ISymbols2DContainer collection,
// its item accessor and the API7 interface of its members.
struct DimensionKind {
  const char* kind;
  const char* collection;
  const char* accessor;
  const char* interface_name;
};
inline constexpr std::array<DimensionKind, 8> DIMENSION_COLLECTIONS{{
    {"line", "LineDimensions", "LineDimension", "ILineDimension"},
    {"angle", "AngleDimensions", "AngleDimension", "IAngleDimension"},
    {"arc", "ArcDimensions", "ArcDimension", "IArcDimension"},
    {"diametral", "DiametralDimensions", "DiametralDimension", "IDiametralDimension"},
    {"radial", "RadialDimensions", "RadialDimension", "IRadialDimension"},
    {"height", "HeightDimensions", "HeightDimension", "IHeightDimension"},
    {"break_line", "BreakLineDimensions", "BreakLineDimension", "IBreakLineDimension"},
    {"break_radial", "BreakRadialDimensions", "BreakRadialDimension", "IBreakRadialDimension"},
}};

// ==== dimensions, leaders, annotation symbols: shared helpers ===============
namespace drawing {

// {index, number, name, reference} of a record's owner view.
Json owner_view_record(const ::com::Dispatch& view, std::int64_t view_index);
using corvane::canonical_json;
// Datum designation tokens of a frame text: runs of 1 to 3 Latin or Cyrillic
// letters standing alone, normalised, first occurrences in order.
std::vector<std::string> datum_reference_tokens(const std::string& text);
// Whitespace removed, upper-cased.
std::string normalize_datum_designation(const std::string& text);
// Every integer hypertext link_reference inside a record.
std::vector<std::int64_t> text_link_references(const Json& record);
// The first number of a nominal text ("Ø12,5" gives 12.5).
std::optional<double> dimension_numeric_value(const std::string& text);
// The text record of an IText member: the empty shape when the object has no
// such member; any other failure of the read propagates.
Json text_member_payload(const TextRecordReader& reader, const ::com::Dispatch& object, const std::string& member,
                         const TextReadOptions& options = {});
// BranchPoints(i) as coordinates: unreadable ones entered in field_errors as
// "BranchPoints[{k}]" and skipped; pairs formed, a last single one dropped.
struct BranchPoints {
  std::vector<double> coordinates;
  std::vector<std::pair<double, double>> points;
};
BranchPoints decode_branch_points(const ::com::Variant& raw, Json& field_errors);
// BranchPoints(index) decoded and checked: a failed read, an odd coordinate
// count and a count other than `point_count` (when a number) entered in field_errors.
BranchPoints read_branch_points(const ::com::Dispatch& branchs, const ::com::Variant& index, const Json& point_count,
                                Json& field_errors);
// The IBranchs cast of an object and its BranchCount; a failure of either propagates.
std::pair<::com::Dispatch, std::int64_t> open_branchs(const ::com::Dispatch& object);
// The index base IBranchs accepts: BranchPoints(0), then BranchPoints(1); on
// both failing, null and the exception record of the joined failures.
std::pair<Json, Json> leader_branch_index_base(const ::com::Dispatch& branchs, std::int64_t count);
// The normalized bounds of the only usable sheet work area, or null.
Json single_work_area(const Json& areas);
// ArgumentError "{operation} допускает только documentScope=\"active_readonly\"." for any other scope.
void require_active_readonly(std::string_view document_scope, const std::string& operation);

}  // namespace drawing
// ==== end of shared helpers ==================================================

class DrawingContentService {
 public:
  using Json = nlohmann::ordered_json;

  DrawingContentService(com::KompasSession& session, com::KompasWorker& worker, OperationJournal& journal,
                        DocumentService& documents)
      : session_(session), worker_(worker), journal_(journal), documents_(documents) {}

  // "inspect_drawing_tables".
  Json inspect_tables(std::string_view document_scope, const Json& max_tables = 100, const Json& max_cells = 5000);
  // "inspect_drawing_texts": free texts; for a drawing also sheet work areas,
  // technical requirements and the unspecified roughness.
  Json inspect_texts(std::string_view document_scope, const Json& max_objects = 1000, const Json& max_lines = 1000,
                     const Json& max_chars = 100000);
  // "inspect_technical_requirements", scope "active_readonly" only.
  Json inspect_technical_requirements(std::string_view document_scope = "active_readonly",
                                      const Json& max_lines = 1000, const Json& max_chars = 100000);
  // "inspect_fragment_texts".
  Json inspect_fragment_texts(std::string_view document_scope, const Json& max_objects = 1000);

  // ==== guarded text writes (owned document) =================================
  // "apply_drawing_text_replacements": 1..1000 drawing text replacement
  // items, all resolved and checked before the first write, undone in
  // reverse order when one fails; never saves.
  Json apply_text_replacements(const Json& replacements);
  // "replace_drawing_text": one free text of the owned drawing or fragment
  // through the literal text-item rewrite (in-process only).
  Json replace_text(const Json& view_number, const Json& text_ref, const Json& expected_text, const Json& new_text);
  // "replace_fragment_text": one plain text of the owned fragment, line by
  // line through API5 line records.
  Json replace_fragment_text(const Json& view_number, const Json& text_ref, const Json& expected_text,
                             const Json& new_text);

  Json apply_text_replacements_core(const ::com::Dispatch& document, const Json& replacements);
  Json replace_text_core(const ::com::Dispatch& document, std::int64_t view_number, std::int64_t text_ref,
                         const std::string& expected_text, const std::string& new_text);
  Json replace_fragment_text_core(const ::com::Dispatch& document, std::int64_t view_number, std::int64_t text_ref,
                                  const std::string& expected_text, const std::string& new_text);
  // ==== end of guarded text writes ===========================================

  // ---- worker side (shared with the other inspections) ----------------------
  using Core = std::function<Json(const ::com::Dispatch& document)>;
  // The read-only inspection guard around `core` (scope already parsed).
  Json invoke_scope_core(const std::string& operation, DocumentScope scope, const Core& core);
  Json invoke_scope(const std::string& operation, std::string_view document_scope, Core core);

  Json inspect_tables_core(const ::com::Dispatch& document, std::int64_t max_tables, std::int64_t max_cells);
  Json inspect_texts_core(const ::com::Dispatch& document, std::int64_t max_objects, std::int64_t technical_max_lines,
                          std::int64_t technical_max_chars);
  Json inspect_technical_requirements_core(const ::com::Dispatch& document, std::int64_t max_lines,
                                           std::int64_t max_chars);
  Json inspect_fragment_texts_core(const ::com::Dispatch& document, std::int64_t max_objects);

  // The document's views, each cast to IView (kept uncast when it refuses).
  std::vector<::com::Dispatch> drawing_views(const ::com::Dispatch& document, bool allow_fragment = false);
  // IView1.TransformPointToSheet / TransformPointFromSheet.
  std::pair<double, double> transform_point(const ::com::Dispatch& view1, const std::string& method, double x,
                                            double y);
  Json layout_sheet_working_areas(const ::com::Dispatch& drawing);
  static Json object_sheet_resolution(const Json& item, const Json& working_areas);
  static void assign_object_sheet_numbers(Json& items, const Json& working_areas);
  static double sheet_rectangle_distance(const Json& rectangle, const Json& area);
  Json drawing_object_api5_bbox(const Json& reference);
  Json object_base(const ::com::Dispatch& object, std::int64_t view_index, const ::com::Dispatch& view);
  static Json view_error(std::int64_t view_index, const ::com::Dispatch& view, const std::exception& error);
  static Json document_payload(const ::com::Dispatch& document);
  static Json drawing_document_hash(const ::com::Dispatch& document);
  static Json result(const Json& document, const std::string& list_key, Json items, Json view_errors,
                     std::int64_t limit);
  Json table_payload(const ::com::Dispatch& raw_table, std::int64_t view_index, const ::com::Dispatch& view,
                     std::int64_t remaining_cells, std::int64_t& returned_cells, bool& cells_cut);
  Json technical_demand_payload(const ::com::Dispatch& drawing, std::int64_t max_lines = 1000,
                                std::int64_t max_chars = 100000);
  static Json spec_rough_payload(const ::com::Dispatch& drawing);
  // ==== dimensions, leaders, annotation symbols =============================
  // "inspect_drawing_dimensions", "inspect_drawing_leaders" and
  // "inspect_drawing_annotations"; scope "active_readonly" only.
  Json inspect_dimensions(std::string_view document_scope = "active_readonly", const Json& max_objects = 1000);
  Json inspect_leaders(std::string_view document_scope = "active_readonly", const Json& max_objects = 1000);
  Json inspect_annotations(std::string_view document_scope = "active_readonly", const Json& max_objects = 1000,
                           const Json& max_cells = 10000, bool include_datums = true, bool include_relations = true);

  Json inspect_dimensions_core(const ::com::Dispatch& document, std::int64_t max_objects);
  // One dimension; `typed` is the kind's interface cast (or `raw` when refused).
  Json dimension_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, const std::string& kind,
                         std::int64_t view_index, const ::com::Dispatch& view);
  Json inspect_leaders_core(const ::com::Dispatch& document, std::int64_t max_objects);
  Json leader_payload(const ::com::Dispatch& raw, std::int64_t view_index, const ::com::Dispatch& view);
  Json inspect_annotations_core(const ::com::Dispatch& document, std::int64_t max_objects, std::int64_t max_cells,
                                bool include_datums, bool include_relations);
  // Record writers of the annotation symbols; `typed` as for dimensions.
  Json rough_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                     const ::com::Dispatch& view);
  Json axis_line_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                         const ::com::Dispatch& view);
  Json centre_marker_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                             const ::com::Dispatch& view);
  Json cut_line_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                        const ::com::Dispatch& view);
  Json tolerance_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                         const ::com::Dispatch& view, std::int64_t max_cells = 10000);
  Json datum_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                     const ::com::Dispatch& view);
  // The view's section and break records; raise when the view lacks the interfaces.
  Json view_section_payload(const ::com::Dispatch& view, std::int64_t view_index);
  Json view_break_payload(const ::com::Dispatch& view, std::int64_t view_index);
  Json annotation_table_payload(const ::com::Dispatch& raw_table, std::int64_t max_cells = 10000);
  // The graph over tolerance and datum records; sets each frame cell's locator.
  static Json geometric_tolerance_graph(Json& tolerances, const Json& datums);
  static Json geometric_tolerance_diagnostics(const Json& tolerances, const Json& datums, const Json& graph,
                                              const Json& working_areas);
  // ==== end of dimensions, leaders, annotation symbols ======================

  drawing::TextRecordReader text_reader() const { return drawing::TextRecordReader(session_.kompas()); }

 private:
  Json free_texts_core(const ::com::Dispatch& document, std::int64_t max_objects, bool allow_fragment,
                       Json& view_errors);

  com::KompasSession& session_;
  com::KompasWorker& worker_;
  OperationJournal& journal_;
  DocumentService& documents_;
};

}  // namespace corvane::services
