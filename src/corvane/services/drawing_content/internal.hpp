#pragma once

// The internals of the drawing content service, shared by its sources only:
// the record builders behind the inspections and their helpers. Callers
// outside this folder use drawing_content.hpp.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/canonical_json.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"

namespace corvane::services::drawing {

// A record's owner view: its place in the view list and what it says of itself.
struct ViewRecord {
  std::int64_t index = 0;
  Json number = nullptr;     // IView.Number; null when unreadable
  std::string name;          // IView.Name; "" when unreadable
  Json reference = nullptr;  // IView.Reference; null when unreadable

  static ViewRecord read(const ::com::Dispatch& view, std::int64_t view_index);
  // {index, number, name, reference}.
  Json to_json() const;
};
// {index, number, name, reference} of a record's owner view.
Json owner_view_record(const ::com::Dispatch& view, std::int64_t view_index);

// The drawing object base record that every object record begins with: its
// owner view, then the object's own members (each null when unreadable).
struct ObjectBase {
  std::int64_t view_index = 0;
  ViewBase view;  // the owner view's members, as read once for the operation
  std::optional<std::int64_t> reference;
  Json bounding_rectangle;  // the API5 gabarit record
  std::optional<std::int64_t> drawing_object_type, object_type, drawing_object_param_type, layer_number;
  std::optional<bool> temp, valid;

  // Its 13 members, with room for `more` that the object's record adds; moves the members out.
  static constexpr std::size_t MEMBERS = 13;
  Json to_json(std::size_t more = 19) &&;
};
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
// One dimension record, keys in the order to_json writes them; the sub-records
// stay plain (null when their interface failed, with the error beside).
struct DimensionRecord {
  Json base;  // the drawing object base record
  std::string locator;
  Json owner_view;
  std::string kind;
  Json type, type_name;
  Json geometry, semantic_points, api5_shelf_points;
  Json text, text_error, d2, d2_error, params, params_error;
  Json base_objects, base_object_references, associativity_state, variable;
  Json measured_or_nominal_value, displayed_text, deviation_tolerance_presentation;
  Json interface_errors, compatibility, sheet_geometry;
  // Derived from the rest of the record: written once set.
  std::optional<Json> diagnostics, revision;

  Json to_json() const&;
  Json to_json() &&;  // moves the members out
};

// The technical requirements record of a drawing whose ITechnicalDemand answers
// (a demand KOMPAS does not give has a record of its own shape).
struct TechnicalRequirementsRecord {
  Json is_created, auto_placement;
  std::string full_text;
  std::vector<std::int64_t> start_line_numbers;
  std::string start_line_number_base;  // "zero_based", "one_based" or "unknown"
  std::string line_block_number_base;  // the same for the lines' own block indices
  std::vector<double> gabarit_values;
  Json blocks = Json::array();
  std::int64_t line_count = 0;  // as declared, else as enumerated; also the paragraph count
  std::int64_t enumerated_line_count = 0;
  std::int64_t returned_line_count = 0;
  std::int64_t component_count = 0;
  std::int64_t returned_component_count = 0;
  std::int64_t page_count = 0;
  std::int64_t section_count = 0;
  Json page_transitions = Json::array(), section_transitions = Json::array();
  Json diagnostics = Json::array(), line_errors = Json::array();
  bool suspected_mismatch = false;  // a structural finding
  Json sheet_working_areas = Json::array();
  bool truncated = false;
  Json text;
  Json field_errors = Json::array();

  Json to_json() &&;  // moves the members out
};

// One leader record (simple, position, brand or marking leader), keys in the
// order to_json writes them; the names of its enumerations written beside them.
struct LeaderRecord {
  Json base;  // the drawing object base record of its IBaseLeader
  std::string locator;
  ViewRecord owner_view;
  std::string subtype;  // "simple", "position", "brand", "marking" or "unknown"
  std::string source_interface;
  Json arrow_type, shelf_direction, sign_type, around, auto_sorted, parallel_branch;
  Json branches, branch_text_position;
  Json texts, subtype_data, interface_errors;
  std::optional<Json> diagnostics;  // derived from the rest: written once set

  Json to_json() &&;  // moves the members out
};

// One roughness sign record, keys in the order to_json writes them.
struct RoughnessRecord {
  Json base;  // the drawing object base record
  std::string locator;
  Json owner_view;
  Json geometry;
  Json base_object;  // its reference is written once more before it
  Json branches;
  Json sheet_geometry;
  Json parameters = nullptr, parameters_error = nullptr;  // IRoughParams, or the error of its cast or read

  Json to_json() &&;  // moves the members out
};

// One form-and-position tolerance record, keys in the order to_json writes them.
struct ToleranceRecord {
  Json base;  // the drawing object base record
  std::string locator;
  Json owner_view;
  Json style, color;
  Json parameters = nullptr, table = nullptr;  // IToleranceParam and its frame table
  Json parameters_error = nullptr;             // the error of its cast or read
  Json branches;

  Json to_json() &&;  // moves the members out
};

// What every branch record maps from: one branch of an IBranchs object.
struct BranchRead {
  std::int64_t ordinal = 0;  // its place in the list
  std::int64_t index = 0;    // the index IBranchs answered it under
  ::com::Variant com_index;  // the same as a call argument, for the record's own reads
  Json x, y;                 // BranchX, BranchY; null when unreadable
  Json point_count;          // BranchPointsCount; null when unreadable
  BranchPoints decoded;
  Json field_errors = Json::object();  // member -> exception record
};
// Whether BranchPoints is checked against BranchPointsCount and for pairs
// (read_branch_points), or only decoded.
enum class BranchPointsCheck { checked, decoded_only };
// BranchX, BranchY, BranchPointsCount and BranchPoints of one branch, in that
// order, failures entered in its field_errors.
BranchRead read_branch(const ::com::Dispatch& branchs, std::int64_t ordinal, std::int64_t index,
                       BranchPointsCheck check);
// The IBranchs cast of an object and its BranchCount; a failure of either propagates.
std::pair<::com::Dispatch, std::int64_t> open_branchs(const ::com::Dispatch& object);
// open_branchs for a branch list record: on a failure the list's `error` is
// set from it and nothing is returned.
template <class List>
std::optional<std::pair<::com::Dispatch, std::int64_t>> open_branch_list(const ::com::Dispatch& object, List& list) {
  try {
    return open_branchs(object);
  } catch (const std::exception& error) {
    list.error = error_payload(error);
    return std::nullopt;
  }
}
// The index base IBranchs accepts: BranchPoints(0), then BranchPoints(1); on
// both failing, null and the exception record of the joined failures.
std::pair<Json, Json> leader_branch_index_base(const ::com::Dispatch& branchs, std::int64_t count);
// The compatibility block of a listing: the SDK, target and API7 sources, then `api5_fallback`.
Json compatibility_block(Json api5_fallback);
// Every pair (a, b) of records, a listed before b, that lie in the same view.
void for_each_pair_in_one_view(const Json& records, const std::function<void(const Json& a, const Json& b)>& visit);
// An axis-parallel rectangle as the records give it: x_min, y_min, x_max, y_max.
struct Rect {
  double x_min = 0.0;
  double y_min = 0.0;
  double x_max = 0.0;
  double y_max = 0.0;

  // The four keys of a record, each a number (a JSON type error otherwise).
  static Rect of(const Json& record);
  // Edges included.
  bool contains(double x, double y) const { return x >= x_min && x <= x_max && y >= y_min && y <= y_max; }
  // Both corners of `inner` inside.
  bool contains(const Rect& inner) const {
    return contains(inner.x_min, inner.y_min) && contains(inner.x_max, inner.y_max);
  }
  // The width and height of the common part; either at most 0 when they do not overlap.
  std::pair<double, double> overlap(const Rect& other) const {
    return {std::min(x_max, other.x_max) - std::max(x_min, other.x_min),
            std::min(y_max, other.y_max) - std::max(y_min, other.y_min)};
  }
  bool overlaps(const Rect& other) const {
    auto [width, height] = overlap(other);
    return width > 0 && height > 0;
  }
  // The shortest distance between the two, 0 when they touch or overlap.
  double distance_to(const Rect& other) const;
};
// The normalized bounds of the only usable sheet work area, or null.
Json single_work_area(const Json& areas);
// ArgumentError "{operation} допускает только documentScope=\"active_readonly\"." for any other scope.
void require_active_readonly(std::string_view document_scope, const std::string& operation);

// VIEW_TYPE_NAMES: the view types by number.
const NameTable& view_type_names();
// The relation error record {interface, member, type, message, view}.
Json relation_error(const std::string& interface_name, const Json& member, const std::exception& error,
                    const Json& view = nullptr);
// One member through the variant unwrapping: nothing gives `fallback`; a
// failure, also of the conversion, a relation error in `errors` and `fallback`.
Json relation_read(const ::com::Dispatch& object, const std::string& member, Convert convert,
                   const std::string& interface_name, Json& errors, const Json& fallback = nullptr);
// A value as text (for relation_read).
Json relation_text(const ::com::Variant& value);
// Entries read with indices 0..count-1, else 1..count; the second pass's failure propagates.
template <class Reader>
std::pair<Json, Json> read_indexed(std::int64_t count, Reader reader) {
  if (count <= 0) return {Json::array(), nullptr};
  for (int base : {0, 1}) {
    try {
      Json entries = Json::array();
      for (std::int64_t i = 0; i < count; ++i) entries.push_back(reader(base + i));
      return {entries, base};
    } catch (const std::exception&) {
      if (base == 1) throw;
    }
  }
  return {Json::array(), nullptr};
}

// One cut of ICutViewParam: GetCutParams, GetCutPlanePosition and LocalCut of `index`.
Json cut_entry(const ::com::Dispatch& cuts, std::int64_t index);
// The view error record of a staged walk: `stage` first, then the record's keys.
Json staged_view_error(const std::string& stage, const Json& view_error);

// ---- roughness diagnostics (pure functions of the records) -------------------------
struct Point {
  double x = 0.0;
  double y = 0.0;
};
struct Segment {
  Point a, b;
};
Json roughness_finding(const std::string& code, const std::string& severity, const std::string& check_kind,
                       const Json& locator, const std::string& message);
// The twelve checks with their kinds, in catalogue order.
Json roughness_check_catalog();
// The first "Ra <number>" of a text (decimal comma allowed), case-insensitive.
std::optional<double> roughness_ra_value(const std::string& text);
// (branch_x0, branch_y0) of a roughness record when both are numbers.
std::optional<Point> roughness_anchor(const Json& record);
// The readable shelf and branch segments of a roughness record.
std::vector<Segment> roughness_segments(const Json& record);
// Touching ends and collinear overlaps count as intersecting.
bool segments_intersect(const Segment& left, const Segment& right);
// Two records of one view whose segments intersect.
bool roughness_payloads_intersect(const Json& left, const Json& right);
Json roughness_diagnostics(const Json& roughs, const Json& unspecified, const Json& working_areas);

// The record builders of the inspections over one connected session; the
// service's worker-side steps build their records through it.
class ContentReader {
 public:
  using Json = DrawingContentService::Json;

  explicit ContentReader(com::KompasSession& session, RecordNeeds needs = RecordNeeds::answer) : session_(session) {
    reads_->needs = needs;
  }
  bool reads_answer_members() const { return reads_->needs == RecordNeeds::answer; }

  // The document's views, each cast to IView (kept uncast when it refuses).
  std::vector<::com::Dispatch> drawing_views(const ::com::Dispatch& document, bool allow_fragment = false);
  // IView1.TransformPointToSheet / TransformPointFromSheet.
  std::pair<double, double> transform_point(const ::com::Dispatch& view1, const std::string& method, double x,
                                            double y);
  Json layout_sheet_working_areas(const ::com::Dispatch& drawing);
  static Json object_sheet_resolution(const Json& item, const Json& working_areas);
  static void assign_object_sheet_numbers(Json& items, const Json& working_areas);
  static double sheet_rectangle_distance(const Json& rectangle, const Json& area);
  Json drawing_object_api5_bbox(std::optional<std::int64_t> reference);
  // The base record, with room for `more` members that the caller adds (most records add many).
  Json object_base(const ::com::Dispatch& object, std::int64_t view_index, const ::com::Dispatch& view,
                   std::size_t more = 19);
  static Json view_error(std::int64_t view_index, const ::com::Dispatch& view, const std::exception& error);
  // Visits each view's ISymbols2DContainer in order while `more()` holds
  // before the view; a view whose cast or visit fails enters `view_errors`.
  using ContainerVisit =
      std::function<void(std::int64_t view_index, const ::com::Dispatch& view, const ::com::Dispatch& container)>;
  static void walk_symbol_containers(const std::vector<::com::Dispatch>& views, Json& view_errors,
                                     const std::function<bool()>& more, const ContainerVisit& visit);
  static Json document_payload(const ::com::Dispatch& document);
  static Json drawing_document_hash(const ::com::Dispatch& document);
  // The same record for the file at `path`, as the document's PathName gives it.
  static Json drawing_file_hash(const std::string& path);
  static Json result(Json document, const std::string& list_key, Json items, Json view_errors, std::int64_t limit);
  // With `texts` the title and the cells' texts go there instead of into the record.
  Json table_payload(const ::com::Dispatch& raw_table, std::int64_t view_index, const ::com::Dispatch& view,
                     std::int64_t remaining_cells, std::int64_t& returned_cells, bool& cells_cut,
                     TableTextsRead* texts = nullptr);
  Json technical_demand_payload(const ::com::Dispatch& drawing, std::int64_t max_lines = 1000,
                                std::int64_t max_chars = 100000);
  static Json spec_rough_payload(const ::com::Dispatch& drawing);
  // One dimension; `typed` is the kind's interface cast (or `raw` when refused). Without `checks`
  // the record ends before its findings and revision, which only the answer shows.
  Json dimension_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, const std::string& kind,
                         std::int64_t view_index, const ::com::Dispatch& view, bool checks = true);
  // The sheet geometry of a dimension record: its points through IView1.TransformPointToSheet.
  Json dimension_sheet_geometry(const ::com::Dispatch& view, const Json& d2, const Json& semantic, const Json& shelf);
  // One leader; without `checks` the record ends before its findings, which only the answer shows.
  Json leader_payload(const ::com::Dispatch& raw, std::int64_t view_index, const ::com::Dispatch& view,
                      bool checks = true);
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

  // Every text reader of one ContentReader shares its operation's reads.
  TextRecordReader text_reader() const { return TextRecordReader(session_.kompas(), reads_); }

  // The placement members of a free text record, which only the answer shows.
  static void free_text_placement(const ::com::Dispatch& drawing_text, Json& record);
  // The free texts of every view (of a fragment too when allowed); with `texts` each record's text is
  // handed over there, in the records' order, instead of under its "text".
  Json free_texts_core(const ::com::Dispatch& document, std::int64_t max_objects, bool allow_fragment,
                       Json& view_errors, std::vector<TextRead>* texts = nullptr);

 private:
  com::KompasSession& session_;
  std::shared_ptr<OperationReads> reads_ = std::make_shared<OperationReads>();
};

}  // namespace corvane::services::drawing
