#pragma once

// DrawingContentService: read-only inspections of KOMPAS drawings and
// fragments into plain records, each run on the COM worker inside the
// read-only inspection guard (nothing changed, same active document, same file).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/audit.hpp"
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

// ==== dimensions, leaders, annotation symbols: shared helpers ===============
namespace drawing {

// {index, number, name, reference} of a record's owner view.
Json owner_view_record(const ::com::Dispatch& view, std::int64_t view_index);
// The canonical JSON text of a value: keys sorted, no blanks, reals as the
// shortest text that reads back (25.0, 1e-05, 1e+16), NaN and infinities spelt out.
std::string canonical_json(const Json& value);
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

// The optional changes of update_dimension; null leaves a field unchanged.
struct DimensionUpdateRequest {
  nlohmann::ordered_json auto_nominal_value = nullptr;
  nlohmann::ordered_json displayed_nominal_value = nullptr;
  nlohmann::ordered_json deviation_on = nullptr;
  nlohmann::ordered_json deviation_type = nullptr;
  nlohmann::ordered_json high_deviation = nullptr;
  nlohmann::ordered_json low_deviation = nullptr;
  nlohmann::ordered_json tolerance_on = nullptr;
  nlohmann::ordered_json tolerance = nullptr;
};
// The caller-side checks of update_dimension, in their order (ArgumentError).
void check_dimension_update(const nlohmann::ordered_json& document_id, const nlohmann::ordered_json& locator,
                            const nlohmann::ordered_json& expected_revision, const DimensionUpdateRequest& request);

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

  // ==== dimension update (in-process only) ==================================
  // Journal "update_drawing_dimension"; never saves.
  Json update_dimension(const Json& document_id, const Json& dimension_locator, const Json& expected_revision,
                        const DimensionUpdateRequest& request);
  struct LocatedDimension {
    ::com::Dispatch raw;
    ::com::Dispatch typed;
    Json record;
  };
  using DimensionVisitor =
      std::function<void(const ::com::Dispatch& raw, const ::com::Dispatch& typed, Json record)>;
  // Every dimension of every view with its full record; a failure ends the walk.
  void for_each_dimension_core(const ::com::Dispatch& document, const DimensionVisitor& visit);
  // The one dimension whose locator is exactly `locator`, else drawing_dimension_not_found.
  LocatedDimension locate_dimension_core(const ::com::Dispatch& document, const std::string& locator);
  Json update_dimension_core(const ::com::Dispatch& document, const std::string& document_id,
                             const std::string& locator, const std::string& expected_revision,
                             const DimensionUpdateRequest& request);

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
