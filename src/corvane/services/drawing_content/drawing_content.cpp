// DrawingContentService: the read-only inspection guard, views, sheet work
// areas, sheet resolution, bounding rectangles and the table inspection.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/swallow.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

namespace drawing {

// Each of the four members must be present and numeric: a missing one or a null throws. Callers
// therefore check a record's "available" flag and its "normalized" object before they build a
// rectangle from it.
Rect Rect::of(const Json& record) {
  return {record.at("x_min").get<double>(), record.at("y_min").get<double>(), record.at("x_max").get<double>(),
          record.at("y_max").get<double>()};
}

// The gap on each axis is clamped at zero, so rectangles that overlap or touch are at distance 0.
// With x 0..10 against 13..20 and y 0..5 against 9..12 the gaps are 3 and 4, and the distance is
// 5.
double Rect::distance_to(const Rect& other) const {
  double dx = std::max({other.x_min - x_max, x_min - other.x_max, 0.0});
  double dy = std::max({other.y_min - y_max, y_min - other.y_max, 0.0});
  return std::hypot(dx, dy);
}

Json compatibility_block(Json api5_fallback) {
  Json out = Json::object();
  out["sdk_source"] = "parsed_sdk_v22";
  out["target"] = "KOMPAS-3D v21 x64";
  out["api7"] = "confirmed_type_library";
  out["api5_fallback"] = std::move(api5_fallback);
  return out;
}

// Each unordered pair is visited once, with `a` before `b` in list order. For view numbers 1, 2, 1
// only the first and third records meet. Two null view numbers compare equal, so records whose
// view number could not be read are paired as if they shared a view. A record without the member
// throws.
void for_each_pair_in_one_view(const Json& records, const std::function<void(const Json& a, const Json& b)>& visit) {
  for (std::size_t i = 0; i < records.size(); ++i)
    for (std::size_t j = i + 1; j < records.size(); ++j)
      if (records.at(i).at("view_number") == records.at(j).at("view_number")) visit(records.at(i), records.at(j));
}

// Returns null both when no area is usable and when several are, so a caller gets a rectangle only
// when there is no choice to make. `found` holds the last usable area, which is why the count has
// to be checked before it is returned.
Json single_work_area(const Json& areas) {
  Json found = nullptr;
  int usable = 0;
  for (const auto& area : areas) {
    if (area.value("available", false) && area.contains("normalized") && area.at("normalized").is_object()) {
      ++usable;
      found = area.at("normalized");
    }
  }
  return usable == 1 ? found : Json();
}

void require_active_readonly(std::string_view document_scope, const std::string& operation) {
  if (document_scope != "active_readonly")
    throw ArgumentError(operation + " допускает только documentScope=\"active_readonly\".");
}

}  // namespace drawing

// ---- guard -----------------------------------------------------------------

Json DrawingContentService::invoke_scope(const std::string& operation, std::string_view document_scope, Core core) {
  // The scope is parsed on the calling thread, before anything is queued for the worker. The job
  // then carries the parsed value and its own copies of `operation` and `core`, not the caller's
  // string view.
  DocumentScope scope = parse_document_scope(document_scope);
  return worker_.invoke(
      [this, operation, scope, core = std::move(core)]() { return invoke_scope_core(operation, scope, core); });
}

// Runs `core` between two readings of the document's state and refuses the result if anything
// differs: the active document, the Changed flag or the file's SHA-256. The answer is returned
// only after all the comparisons pass, so a caller does not receive data from an inspection that
// disturbed the drawing.
Json DrawingContentService::invoke_scope_core(const std::string& operation, DocumentScope scope, const Core& core) {
  FrameCall call{.kind = FrameKind::inspection, .name = operation, .scope = scope};
  return run_frame_core(documents_, call, [&](const ::com::Dispatch& document) -> Json {
    Json changed_before = safe_bool(document, "Changed");
    // This may reuse the digest left by the preceding inspection of the same digest run instead of
    // hashing the file again. The stored digest is consumed here, so a failure in any later step
    // also ends the chain.
    Json digest_before = this->digest_before(safe_str(document, "PathName"));
    if (changed_before.is_null())
      throw CorvaneError("readonly_changed_verification_unavailable",
                         "Не удалось прочитать document.Changed до read-only инспекции.");
    // An exception from `core` leaves at once: the closing checks are skipped and no digest is
    // kept.
    Json out = core(document);
    // The active document is read afresh from the application, because the user can switch tabs
    // while `core` runs. The check comes before the closing Changed reading, so a switch is
    // reported as such.
    auto active = object_of(session_.application().get("ActiveDocument"));
    if (!active || !DocumentService::same_com_object(active, document))
      throw CorvaneError("readonly_active_document_changed",
                         "Во время read-only инспекции сменился активный документ.");
    Json changed_after = safe_bool(document, "Changed");
    if (changed_after.is_null())
      throw CorvaneError("readonly_changed_verification_unavailable",
                         "Не удалось прочитать document.Changed после read-only инспекции.");
    // Only a difference counts. A drawing that already had unsaved changes can be inspected,
    // because true before and true after passes; a flag that went from true to false is refused as
    // well.
    if (changed_after != changed_before)
      throw CorvaneError("readonly_drawing_inspection_modified_document",
                         "После read-only инспекции чертёж стал изменённым.");
    // The path is read again, and the closing digest is computed from the file, never taken from
    // the chain. A reused opening digest is thus still compared with the file's present bytes.
    const std::string path_after = safe_str(document, "PathName");
    Json digest_after = ContentReader::drawing_file_hash(path_after);
    // An unsaved drawing or an unreadable file has no digest to compare. That does not fail the
    // inspection: the check is skipped and "file_sha256_unchanged" is reported as null further
    // down.
    bool both = digest_before.value("available", false) && digest_after.value("available", false);
    if (both && digest_before["sha256"] != digest_after["sha256"])
      throw CorvaneError("readonly_drawing_file_changed", "Файл документа изменился во время read-only инспекции.");
    // Stored only now, when every check has passed, so the next inspection can start only from a
    // state that was verified.
    keep_digest_after(path_after, digest_after);
    // `core` must return a JSON object (or null, which becomes one here); an array would make this
    // keyed write throw.
    out["document_scope"] = std::string(document_scope_name(scope));
    Json verification = Json::object();
    verification["changed_before"] = changed_before;
    verification["changed_after"] = changed_after;
    verification["changed_flag_unchanged"] = changed_before == changed_after;
    verification["mutation_performed"] = false;
    out["read_only_verification"] = verification;
    Json integrity = Json::object();
    integrity["active_document_unchanged"] = true;
    integrity["file_sha256_before"] = digest_before["sha256"];
    integrity["file_sha256_after"] = digest_after["sha256"];
    // True or null, but not false: a mismatch between two available digests has already thrown
    // above.
    integrity["file_sha256_unchanged"] = both ? Json(digest_before["sha256"] == digest_after["sha256"]) : Json();
    out["read_only_integrity"] = integrity;
    return out;
  });
}

// Counts the open runs. While at least one is open, an inspection may hand its closing digest to
// the next one as its opening digest, which saves one hashing of the file per step. Runs may
// overlap, hence a counter and not a flag.
DrawingContentService::DigestRun::DigestRun(DrawingContentService& service) : service_(service) {
  const std::lock_guard lock(service_.digest_mutex_);
  ++service_.digest_runs_;
}

DrawingContentService::DigestRun::~DigestRun() {
  const std::lock_guard lock(service_.digest_mutex_);
  // The last run to end drops the stored digest, since nothing vouches for the file after that.
  // While another run is open the digest stays for it.
  if (--service_.digest_runs_ == 0) service_.chained_digest_.reset();
}

// Gives the digest of the file as it stood before an inspection. The lock covers only the exchange
// of the stored value; hashing a large file happens outside it, so other threads are not held up
// meanwhile.
Json DrawingContentService::digest_before(const std::string& path) {
  std::optional<ChainedDigest> chained;
  {
    // Taken, not read: an inspection that fails leaves nothing for the next one to trust.
    const std::lock_guard lock(digest_mutex_);
    chained = std::exchange(chained_digest_, std::nullopt);
    // Outside a run a stored digest is discarded, and the file is hashed.
    if (digest_runs_ == 0) chained.reset();
  }
  // The path must match the stored text exactly. After a save under another name or a change of
  // document the digest belongs to another file, and the file is hashed instead. An empty path
  // also goes on to the hashing function, which reports "unsaved_document".
  if (chained && !path.empty() && chained->path == path) return std::move(chained->digest);
  return ContentReader::drawing_file_hash(path);
}

// Only a digest that was really computed is worth keeping: with an empty path or an unavailable
// digest nothing is stored, and the next inspection hashes the file itself.
void DrawingContentService::keep_digest_after(const std::string& path, const Json& digest) {
  if (path.empty() || !digest.value("available", false)) return;
  const std::lock_guard lock(digest_mutex_);
  if (digest_runs_ > 0) chained_digest_ = ChainedDigest{path, digest};
}

Json ContentReader::drawing_document_hash(const ::com::Dispatch& document) {
  return drawing_file_hash(safe_str(document, "PathName"));
}

// Reports failures in the record instead of throwing: "available" is false, "sha256" is null and
// "status" tells the reason. The guard can therefore inspect a drawing that has no readable file.
Json ContentReader::drawing_file_hash(const std::string& path) {
  Json out = Json::object();
  out["available"] = false;
  out["sha256"] = nullptr;
  if (path.empty()) {
    out["status"] = "unsaved_document";
    return out;
  }
  try {
    auto file = os::path_from_text(path);
    // A directory or another non-regular file under this path is reported as "file_missing" too.
    if (!std::filesystem::is_regular_file(file)) {
      out["status"] = "file_missing";
      return out;
    }
    // The hash is computed before "available" is set, so an exception during reading cannot leave
    // a record that claims a digest.
    out["sha256"] = file_sha256(file);
    out["available"] = true;
    out["status"] = "ok";
  } catch (const std::exception& error) {
    out["sha256"] = nullptr;
    out["status"] = "unavailable:" + error_type_name(error);
  }
  return out;
}

// ---- shared steps, through the record builders ---------------------------------

std::vector<::com::Dispatch> DrawingContentService::drawing_views(const ::com::Dispatch& document,
                                                                  bool allow_fragment) {
  // These wrappers build a reader on the spot from the session, so the service keeps no reader
  // state between calls. They touch COM objects and belong on the worker thread.
  return ContentReader(session_).drawing_views(document, allow_fragment);
}

Json DrawingContentService::layout_sheet_working_areas(const ::com::Dispatch& drawing) {
  return ContentReader(session_).layout_sheet_working_areas(drawing);
}

void DrawingContentService::assign_object_sheet_numbers(Json& items, const Json& working_areas) {
  ContentReader::assign_object_sheet_numbers(items, working_areas);
}

Json DrawingContentService::object_base(const ::com::Dispatch& object, std::int64_t view_index,
                                        const ::com::Dispatch& view) {
  return ContentReader(session_).object_base(object, view_index, view);
}

// ---- shared records ----------------------------------------------------------

Json ContentReader::document_payload(const ::com::Dispatch& document) {
  Json out = Json::object();
  out["name"] = safe_str(document, "Name");
  out["path"] = safe_str(document, "PathName");
  out["document_type"] = safe_int(document, "DocumentType");
  out["read_only"] = safe_bool(document, "ReadOnly");
  return out;
}

// Describes a failure in one view so that the other views can still be reported. `view` may be
// empty: the number is then null and the name an empty string.
Json ContentReader::view_error(std::int64_t view_index, const ::com::Dispatch& view, const std::exception& error) {
  auto failure = error_payload(error);
  Json out = object_with_room(5);
  put(out, "view_index", view_index);
  put(out, "view_number", view ? safe_int(view, "Number") : Json());
  put(out, "view_name", view ? safe_str(view, "Name") : std::string());
  put(out, "type", std::move(failure["type"]));
  put(out, "message", std::move(failure["message"]));
  return out;
}

// Visits the views in order and asks `more` before each one, so a collector stops the walk once
// its limit is met. An exception from the cast or from `visit` becomes an entry in `view_errors`
// and the walk goes on with the next view. Whatever `visit` had collected from the failed view
// before the exception stays collected.
void ContentReader::walk_symbol_containers(const std::vector<::com::Dispatch>& views, Json& view_errors,
                                           const std::function<bool()>& more, const ContainerVisit& visit) {
  for (std::size_t index = 0; index < views.size() && more(); ++index) {
    const auto& view = views[index];
    try {
      // The index passed on is the view's place in `views`, not its KOMPAS number; records carry
      // both, as "view_index" and "view_number".
      visit(static_cast<std::int64_t>(index), view, cast_api7(view, "ISymbols2DContainer"));
    } catch (const std::exception& error) {
      view_errors.push_back(view_error(static_cast<std::int64_t>(index), view, error));
    }
  }
}

Json ContentReader::result(Json document, const std::string& list_key, Json items, Json view_errors,
                           std::int64_t limit) {
  Json out = object_with_room(16);
  out["document"] = std::move(document);
  // Collectors read one object past the limit: only that one proves the list cut.
  const bool truncated = static_cast<std::int64_t>(items.size()) > limit;
  while (static_cast<std::int64_t>(items.size()) > limit) items.erase(items.size() - 1);
  // Counted after the cut and before `items` is moved away. With a limit of 3 and 4 collected
  // items, the answer holds 3 items, "count" 3 and "truncated" true.
  auto count = static_cast<std::int64_t>(items.size());
  out[list_key] = std::move(items);
  out["count"] = count;
  out["max_objects"] = limit;
  out["truncated"] = truncated;
  out["view_errors"] = std::move(view_errors);
  out["mutation_performed"] = false;
  return out;
}

// Asks API5 for the object's rectangle in sheet coordinates. Any failure ends up in the record's
// "error" with null corners, so one object without a rectangle does not spoil the whole list.
// object_sheet_resolution relies on that "error" to tell a failed reading from an absent box.
Json ContentReader::drawing_object_api5_bbox(std::optional<std::int64_t> reference) {
  Json out = object_with_room(8);
  put(out, "available", false);
  put(out, "source", "API5.ksGetObjGabaritRect");
  put(out, "coordinate_system", "sheet_allparam");
  // The corners are written once known: the record keeps their order either way.
  double corners[4] = {0.0, 0.0, 0.0, 0.0};
  // Completes the record and moves it out, so it can be called only once; each path returns its
  // result directly.
  auto finish = [&](bool available, Json error) {
    // This overwrites "available" by position, so that member has to remain the first one put into
    // the record.
    out.front() = available;
    static constexpr std::string_view KEYS[] = {"x_min", "y_min", "x_max", "y_max"};
    for (std::size_t i = 0; i < 4; ++i) put(out, KEYS[i], available ? Json(corners[i]) : Json());
    put(out, "error", std::move(error));
    return std::move(out);
  };
  if (!reference || *reference == 0)
    return finish(false, error_payload("missing_reference", "Drawing-object Reference is unavailable."));
  try {
    auto reader = text_reader();
    auto document = reader.api5_document();
    auto rect = reader.api5_struct(15);
    auto ref = ::com::Variant::i4(static_cast<std::int32_t>(*reference));
    if (!truthy(document.call("ksGetObjGabaritRect", {ref, ::com::Variant(rect)})))
      throw RuntimeError("ksGetObjGabaritRect returned false");
    // A corner arrives either as an array or as an object with `x` and `y`. From an array the last
    // two elements are taken, so a leading status value does no harm: [true, 10, 20] gives 10 and
    // 20.
    auto point = [](const ::com::Variant& raw) {
      auto value = variant_value(raw);
      if (value.is_array() && value.as_array().size() >= 2) {
        const auto& a = value.as_array();
        return std::pair{out_number(a[a.size() - 2]), out_number(a.back())};
      }
      auto p = object_of(value);
      return std::pair{variant_value(p.get("x")).to_r8(), variant_value(p.get("y")).to_r8()};
    };
    auto [x1, y1] = point(rect.call("GetpBot"));
    auto [x2, y2] = point(rect.call("GetpTop"));
    // The two points are ordered per axis, whichever corner each of them is. Points (30, 5) and
    // (10, 20) give x 10..30 and y 5..20, which keeps min not above max as the distance arithmetic
    // needs.
    corners[0] = std::min(x1, x2);
    corners[1] = std::min(y1, y2);
    corners[2] = std::max(x1, x2);
    corners[3] = std::max(y1, y2);
  } catch (const std::exception& error) {
    return finish(false, error_payload(error));
  }
  return finish(true, nullptr);
}

// Consumes the object: the name and the rectangle are moved out, hence the rvalue qualifier.
// `more` is the number of members the caller is going to append, so that the record is given room
// for them from the start.
Json ObjectBase::to_json(std::size_t more) && {
  Json out = object_with_room(MEMBERS + more);
  put(out, "view_index", view_index);
  put(out, "view_number", nullable(view.number));
  put(out, "view_name", std::move(view.name));
  put(out, "view_visible", nullable(view.visible));
  Json position = object_with_room(2);
  put(position, "x", nullable(view.x));
  put(position, "y", nullable(view.y));
  put(out, "view_position", std::move(position));
  put(out, "reference", nullable(reference));
  put(out, "bounding_rectangle", std::move(bounding_rectangle));
  put(out, "drawing_object_type", nullable(drawing_object_type));
  put(out, "object_type", nullable(object_type));
  put(out, "drawing_object_param_type", nullable(drawing_object_param_type));
  put(out, "layer_number", nullable(layer_number));
  put(out, "temp", nullable(temp));
  put(out, "valid", nullable(valid));
  return out;
}

// The reference has to be read before the rectangle, which is looked up by it. `more` is passed on
// to the record as room for the caller's own members.
Json ContentReader::object_base(const ::com::Dispatch& object, std::int64_t view_index, const ::com::Dispatch& view,
                                std::size_t more) {
  ObjectBase base;
  base.view_index = view_index;
  base.view = text_reader().view_base(view);
  base.reference = optional_whole(safe_int(object, "Reference"));
  base.bounding_rectangle = drawing_object_api5_bbox(base.reference);
  // When the descriptive members are not wanted, their COM reads are skipped. The record still
  // carries all its keys, because to_json writes them regardless, and the reference and rectangle
  // needed for finding the sheet are already read.
  if (!reads_answer_members()) return std::move(base).to_json(more);
  base.drawing_object_type = optional_whole(safe_int(object, "DrawingObjectType"));
  base.object_type = optional_whole(safe_int(object, "Type"));
  base.drawing_object_param_type = optional_whole(safe_int(object, "DrawingObjectParamType"));
  base.layer_number = optional_whole(safe_int(object, "LayerNumber"));
  base.temp = optional_truth(safe_bool(object, "Temp"));
  base.valid = optional_truth(safe_bool(object, "Valid"));
  return std::move(base).to_json(more);
}

// ---- views and sheets ----------------------------------------------------------

std::vector<::com::Dispatch> ContentReader::drawing_views(const ::com::Dispatch& document, bool allow_fragment) {
  // A document type that cannot be read equals neither constant, so the document is refused just
  // like one of the wrong type.
  Json type = safe_int(document, "DocumentType");
  bool drawing = type == Json(DRAWING_DOCUMENT_TYPE);
  bool fragment = type == Json(FRAGMENT_DOCUMENT_TYPE);
  if (!(drawing || (allow_fragment && fragment)))
    throw CorvaneError("drawing_document_required", allow_fragment
                                                        ? "Команда требует активный чертёж .cdw или фрагмент .frw."
                                                        : "Команда требует активный чертёж .cdw.");
  auto document2d = cast_api7(document, "IKompasDocument2D");
  auto manager = object_of(document2d.get("ViewsAndLayersManager"));
  if (!manager) throw RuntimeError("ViewsAndLayersManager returned null");
  std::vector<::com::Dispatch> views;
  // The order of this vector defines "view_index" in the records, so dropping or reordering
  // elements would shift the indices that callers see.
  for (const auto& element : collection_items(manager.get("Views"), "View"))
    views.push_back(cast_or_keep(object_of(element), "IView"));
  return views;
}

// `method` is the name of the IView1 conversion to call, and it also appears in the error text.
// Both an unrecognised reply and a reply marked as failed throw, so a caller never goes on with
// made-up coordinates.
std::pair<double, double> ContentReader::transform_point(const ::com::Dispatch& view1, const std::string& method,
                                                         double x, double y) {
  auto reply = out_xy(view1.call(method, {::com::Variant::r8(x), ::com::Variant::r8(y)}));
  if (!reply || !reply->ok)
    throw CorvaneError("view_coordinate_transform_failed", "IView1." + method + " не вернул координаты.");
  return {reply->x, reply->y};
}

// Gives one record per layout sheet, in sheet order, including the sheets whose area cannot be
// read. Those matter: object_sheet_resolution counts them to know whether the object may lie on a
// sheet it cannot see.
Json ContentReader::layout_sheet_working_areas(const ::com::Dispatch& drawing) {
  Json out = Json::array();
  std::vector<::com::Variant> sheets;
  try {
    sheets = collection_items(drawing.get("LayoutSheets"), "Item");
  } catch (const std::exception& error) {
    Json record = Json::object();
    record["available"] = false;
    // When the sheet list itself fails there is no sheet to name. The null index keeps this record
    // out of the sheet count, and the resolution then ends with "sheet_working_areas_unavailable".
    record["sheet_index"] = nullptr;
    record["error"] = error_payload(error);
    out.push_back(record);
    return out;
  }
  for (std::size_t index = 0; index < sheets.size(); ++index) {
    try {
      auto sheet = object_of(sheets[index]);
      ::com::Variant reply;
      try {
        reply = sheet.call("GetPlaceInsideFrames");
      } catch (const ::com::ComError& error) {
        // Only a wrong parameter count leads to the second attempt. Any other COM error goes to
        // the outer handler and becomes this sheet's error record.
        if (error.hresult() != ::com::DISP_E_BADPARAMCOUNT_) throw;
        // The typed form wants its four out-parameter slots.
        reply = sheet.call("GetPlaceInsideFrames", {::com::Variant::r8(0.0), ::com::Variant::r8(0.0),
                                                    ::com::Variant::r8(0.0), ::com::Variant::r8(0.0)});
      }
      auto value = variant_value(reply);
      if (!value.is_array() || value.as_array().size() < 4)
        throw RuntimeError("unexpected GetPlaceInsideFrames result");
      const auto& a = value.as_array();
      // With five or more values the first is the call's status; with exactly four there is no
      // status and the reply is taken as successful. The coordinates are counted from the end, so
      // both shapes read alike: [true, 5, 292, 205, 5] gives left 5, top 292, right 205, bottom 5.
      bool status = a.size() >= 5 ? truthy(a[0]) : true;
      std::size_t n = a.size();
      double left = out_number(a[n - 4]), top = out_number(a[n - 3]), right = out_number(a[n - 2]),
             bottom = out_number(a[n - 1]);
      Json record = object_with_room(9);
      record["available"] = status;
      record["sheet_index"] = index;
      record["source"] = "ILayoutSheet.GetPlaceInsideFrames";
      record["left"] = left;
      record["top"] = top;
      record["right"] = right;
      record["bottom"] = bottom;
      // The frame's top may be above or below its bottom in number, so the sides are sorted. The
      // example with top 292 and bottom 5 becomes y 5..292.
      Json normalized = Json::object();
      normalized["x_min"] = std::min(left, right);
      normalized["y_min"] = std::min(top, bottom);
      normalized["x_max"] = std::max(left, right);
      normalized["y_max"] = std::max(top, bottom);
      record["normalized"] = normalized;
      record["exactness"] = "exact";
      out.push_back(record);
    } catch (const std::exception& error) {
      Json record = Json::object();
      record["available"] = false;
      // The index is kept although the area is unknown, so that this sheet still counts as one of
      // the drawing's sheets.
      record["sheet_index"] = index;
      record["source"] = "ILayoutSheet.GetPlaceInsideFrames";
      record["error"] = error_payload(error);
      out.push_back(record);
    }
  }
  return out;
}

double ContentReader::sheet_rectangle_distance(const Json& r, const Json& a) {
  return Rect::of(r).distance_to(Rect::of(a));
}

namespace {

// Builds only the common members. Each caller adds "error" itself, null on success, and the
// rectangle or the candidates where it has them.
Json resolution(bool available, Json sheet_number, const std::string& source, const std::string& exactness,
                Json distance) {
  Json out = object_with_room(5);
  out["available"] = available;
  out["sheet_number"] = std::move(sheet_number);
  out["source"] = source;
  out["exactness"] = exactness;
  out["distance_to_working_area"] = std::move(distance);
  return out;
}

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Whether `rectangle` lies inside one of the areas without touching its edges.
bool strictly_inside(const Json& rectangle, const std::vector<const Json*>& areas) {
  const auto inner = Rect::of(rectangle);
  for (const auto* area : areas) {
    const auto outer = Rect::of(area->at("normalized"));
    if (inner.x_min > outer.x_min && inner.y_min > outer.y_min && inner.x_max < outer.x_max &&
        inner.y_max < outer.y_max)
      return true;
  }
  return false;
}

}  // namespace

// Decides which sheet an object lies on, from the cheapest evidence to the dearest: a drawing of
// one sheet, then the object's own rectangle, then its view's position. The chosen rectangle is
// ranked by distance to each usable area. Whenever the evidence does not single out one sheet the
// answer is unavailable with an error, not a best guess.
Json ContentReader::object_sheet_resolution(const Json& item, const Json& working_areas) {
  std::vector<const Json*> usable;
  std::size_t sheets = 0;
  for (const auto& area : working_areas) {
    // Every record with an integer index counts as a sheet, even when its area is unavailable;
    // `usable` takes only those with a normalized rectangle. The difference between the two
    // numbers is the number of sheets with unknown areas.
    bool indexed = area.contains("sheet_index") && area.at("sheet_index").is_number_integer();
    if (indexed) ++sheets;
    if (area.value("available", false) && indexed && area.contains("normalized") && area.at("normalized").is_object())
      usable.push_back(&area);
  }
  // The single-area shortcut holds only for a drawing of exactly one sheet:
  // with more sheets, an unreadable area may be the object's own.
  if (usable.size() == 1 && sheets == 1) {
    // Sheet numbers start at 1 while the index starts at 0, so index 0 gives sheet 1. The object's
    // geometry is not looked at on this path; the distance of 0 follows from there being no other
    // sheet.
    auto out = resolution(true, (*usable.front()).at("sheet_index").get<std::int64_t>() + 1, "single_layout_sheet",
                          "exact", 0.0);
    out["error"] = nullptr;
    return out;
  }
  if (usable.empty()) {
    auto out = resolution(false, nullptr, "ILayoutSheet.GetPlaceInsideFrames", "unresolved", nullptr);
    out["error"] =
        error_payload("sheet_working_areas_unavailable", "KOMPAS did not expose any usable sheet work area.");
    return out;
  }
  Json rectangle = object_with_room(4);
  std::string source;
  // The item's members are read in place, not copied out.
  static const Json no_member = Json::object();
  auto member = [&](const char* key) -> const Json& {
    auto found = item.find(key);
    return found == item.end() ? no_member : *found;
  };
  const Json& bbox = member("bounding_rectangle");
  bool box_usable = bbox.is_object() && bbox.value("available", false);
  if (box_usable) {
    // A box of four zeros is treated as no box, since it would otherwise place the object at the
    // sheet origin. If it carries no error, the view's position is tried next.
    bool zeros = true;
    for (const char* key : {"x_min", "y_min", "x_max", "y_max"}) {
      box_usable = box_usable && finite_number(bbox.value(key, Json()));
      // The order of the conditions matters: `box_usable` turns false on a missing or non-finite
      // member, and the short circuit then keeps `at` from throwing on it.
      zeros = zeros && box_usable && bbox.at(key).get<double>() == 0.0;
    }
    box_usable = box_usable && !zeros;
  }
  if (!box_usable && bbox.is_object() && !bbox.value("error", Json()).is_null()) {
    // A gabarit that could not be read leaves the object's place unknown: the
    // view's position would pass a guess for a placement.
    auto out = resolution(false, nullptr, "API5.ksGetObjGabaritRect", "unresolved", nullptr);
    out["error"] = bbox.at("error");
    return out;
  }
  if (box_usable) {
    source = "API5.ksGetObjGabaritRect";
    for (const char* key : {"x_min", "y_min", "x_max", "y_max"}) rectangle[key] = bbox.at(key);
  } else {
    const Json& position = member("view_position");
    Json x = position.is_object() ? position.value("x", Json()) : Json();
    Json y = position.is_object() ? position.value("y", Json()) : Json();
    if (!finite_number(x) || !finite_number(y)) {
      auto out = resolution(false, nullptr, "API5.ksGetObjGabaritRect", "unresolved", nullptr);
      out["error"] = error_payload("object_sheet_geometry_unavailable",
                                   "Neither an API5 object gabarit nor an owner-view position is available.");
      return out;
    }
    source = "IView.X/IView.Y fallback";
    // The view's position is a single point, stored as a rectangle of zero width and height so
    // that the ranking below works the same for both sources.
    rectangle["x_min"] = x;
    rectangle["y_min"] = y;
    rectangle["x_max"] = x;
    rectangle["y_max"] = y;
  }
  std::vector<std::pair<double, std::int64_t>> ranked;
  for (const auto* area : usable)
    ranked.emplace_back(sheet_rectangle_distance(rectangle, area->at("normalized")),
                        area->at("sheet_index").get<std::int64_t>());
  // Pairs sort by distance first and by sheet index second, so the nearest area comes first and
  // equal distances keep a stable order.
  std::sort(ranked.begin(), ranked.end());
  double best = ranked.front().first;
  Json candidates = Json::array();
  for (const auto& [distance, index] : ranked) {
    // The tolerance is relative, with a floor: for distances up to 100 it is 1e-7, at 200 it is
    // 2e-7. It keeps rounding noise from deciding between two sheets. An object 5 from sheet 1 and
    // 5 from sheet 2 yields both as candidates, while distances 5 and 12 leave one.
    double tolerance = std::max(1e-7, 1e-9 * std::max(std::fabs(distance), std::fabs(best)));
    if (std::fabs(distance - best) <= tolerance) candidates.push_back(index + 1);
  }
  if (candidates.size() > 1) {
    auto out = resolution(false, nullptr, source, "ambiguous", best);
    out["candidate_sheet_numbers"] = candidates;
    out["object_rectangle"] = rectangle;
    out["error"] = error_payload("object_sheet_mapping_ambiguous", "The object is equally close to multiple sheets.");
    return out;
  }
  if (usable.size() < sheets && !strictly_inside(rectangle, usable)) {
    // Another sheet's area is unknown, and sheets never overlap: only an object
    // wholly inside a known area, clear of its edges, cannot lie on that sheet.
    auto out = resolution(false, nullptr, source, "unresolved", nullptr);
    out["object_rectangle"] = rectangle;
    out["error"] = error_payload("sheet_working_areas_unavailable",
                                 "The object lies inside no usable sheet work area and some sheets expose none.");
    return out;
  }
  // Distance 0 means the object overlaps or touches the area and counts as "exact"; otherwise the
  // nearest sheet is given as "spatial". An object at x 215..225 between areas x 5..205 and
  // 230..430, level with both, has distances 10 and 5 and goes to sheet 2 with distance 5.
  auto out = resolution(true, ranked.front().second + 1, source, best == 0.0 ? "exact" : "spatial", best);
  out["object_rectangle"] = rectangle;
  out["error"] = nullptr;
  return out;
}

void ContentReader::assign_object_sheet_numbers(Json& items, const Json& working_areas) {
  for (auto& item : items) {
    auto resolved = object_sheet_resolution(item, working_areas);
    // The number is copied out first, because `resolved` is moved into the item below. An
    // unresolved object still gets "sheet_number", as null.
    const Json* found = find_member(resolved, "sheet_number");
    Json number = found ? *found : Json();
    // Set from the record's end, where they are appended: a record has some 20 to 45 members before them.
    set_member(item, "sheet_resolution", std::move(resolved));
    set_member(item, "sheet_number", std::move(number));
  }
}

// ---- tables ----------------------------------------------------------------------

Json DrawingContentService::inspect_tables(std::string_view document_scope, const Json& max_tables,
                                           const Json& max_cells, drawing::RecordNeeds needs,
                                           std::vector<drawing::TableTextsRead>* texts) {
  // The limits are checked on the calling thread, so a bad argument fails before any work reaches
  // the COM worker.
  auto tables = bounded(max_tables, "maxTables", MAX_TABLES);
  auto cells = bounded(max_cells, "maxCells", MAX_CELLS);
  // `texts` is captured as a plain pointer and filled on the worker thread. The call blocks until
  // the worker is done; the caller must keep the vector alive and leave it alone until then.
  return invoke_scope("inspect_drawing_tables", document_scope,
                      [this, tables, cells, needs, texts](const ::com::Dispatch& d) {
                        return inspect_tables_core(d, tables, cells, needs, texts);
                      });
}

// Reads one table with its title and cells. `remaining_cells` is what is left of the budget shared
// by all tables. The two output parameters are set near the end, so they keep the caller's values
// when the reading throws. With `texts` the title and cell texts go there in typed form and the
// record leaves them out.
Json ContentReader::table_payload(const ::com::Dispatch& raw_table, std::int64_t view_index,
                                  const ::com::Dispatch& view, std::int64_t remaining_cells,
                                  std::int64_t& returned_cells, bool& cells_cut, TableTextsRead* texts) {
  auto drawing_table = cast_or_keep(raw_table, "IDrawingTable");
  auto grid = cast_api7(raw_table, "ITable");
  auto reader = text_reader();
  // Room for the seven members below (the title only without `texts`) and the sheet's two.
  Json out = object_base(raw_table, view_index, view, texts ? 8 : 9);
  Json position = object_with_room(3);
  put(position, "x", safe_float(drawing_table, "X"));
  put(position, "y", safe_float(drawing_table, "Y"));
  put(position, "angle", safe_float(drawing_table, "Angle"));
  put(out, "position", std::move(position));
  Json cell_records = Json::array(), cell_errors = Json::array();
  // A grid size that cannot be read hides every cell: an error, never an empty table.
  auto grid_size = [&](const char* member) -> std::int64_t {
    try {
      return variant_value(grid.get(member)).to_i8();
    } catch (const std::exception& error) {
      cell_errors.push_back(named_error_payload("member", member, error));
      return 0;
    }
  };
  std::int64_t r = grid_size("RowsCount");
  std::int64_t c = grid_size("ColumnsCount");
  put(out, "rows", r);
  put(out, "columns", c);
  ::com::Dispatch title;
  TextRead title_read;
  try {
    title = object_of(drawing_table.get("Title"));
  } catch (const std::exception& error) {
    // An unreadable title may hold text: never the shape of a missing one.
    title_read.shape = drawing::error_text_payload(error);
  }
  drawing::TextReadOptions no_fonts;
  // A shape already set here is the error from reading the title and must survive; only without
  // one is the title read or recorded as empty.
  if (title_read.shape.is_null()) {
    if (title)
      title_read = reader.text_read(title, no_fonts);
    else
      title_read.shape = empty_text_payload();
  }
  if (texts)
    texts->title = std::move(title_read);
  else
    put(out, "title", std::move(title_read).to_json());
  std::int64_t bound = std::max<std::int64_t>(r * c, 0);
  // The budget limits the ids tried, not the cells returned. A table of 4 by 5 has ids 1..20; with
  // 12 left, ids 1..12 are tried and the table is marked as cut. If merged cells take up some of
  // those ids, fewer than 12 records come back.
  std::int64_t probed = std::min(bound, std::max<std::int64_t>(remaining_cells, 0));
  std::set<std::int64_t> seen;
  for (std::int64_t id = 1; id <= probed; ++id) {
    try {
      // ITable.CellById answers an ITableCell handle: no cast.
      auto cell = object_of(grid.call("CellById", {::com::Variant::i4(static_cast<std::int32_t>(id))}));
      // An id without a cell is skipped silently; it is not an error.
      if (!cell) continue;
      Json cell_id = safe_int(cell, "CellID");
      // The cell's own id identifies it among the ids that lead to it. When it cannot be read or
      // is 0, the id being tried stands in for it.
      std::int64_t own =
          cell_id.is_number_integer() && cell_id.get<std::int64_t>() != 0 ? cell_id.get<std::int64_t>() : id;
      // A merged cell answers for several ids.
      if (seen.count(own) != 0) continue;
      auto text = object_of(cell.get("Text"));
      Json record = object_with_room(texts ? 3 : 4);
      put(record, "cell_id", own);
      put(record, "row", reads_answer_members() ? safe_int(cell, "Row") : Json());
      put(record, "column", reads_answer_members() ? safe_int(cell, "Column") : Json());
      auto cell_text = reader.table_cell_text_read(text, safe_int(cell, "Reference"));
      // The text is added only once it has been read in full, just before its record, so
      // `texts->cells` and the "cells" list match by position. A cell that fails appears in
      // neither, only in "cell_errors".
      if (texts)
        texts->cells.push_back(std::move(cell_text));
      else
        put(record, "text", std::move(cell_text).to_json());
      // Marked as seen only after the reading succeeded. If a merged cell fails under one id, the
      // next id that leads to it tries again.
      seen.insert(own);
      cell_records.push_back(std::move(record));
    } catch (const std::exception& error) {
      cell_errors.push_back(named_error_payload("cell_id", id, error));
    }
  }
  returned_cells = static_cast<std::int64_t>(cell_records.size());
  cells_cut = probed < bound;
  put(out, "cells", std::move(cell_records));
  put(out, "cell_errors", std::move(cell_errors));
  put(out, "cell_id_base", 1);
  return out;
}

// Collects the tables of all views under two limits, the number of tables and the total of cells,
// and then works out each table's sheet. Reading the sheets comes last, because the numbers are
// assigned to the final, trimmed list.
Json DrawingContentService::inspect_tables_core(const ::com::Dispatch& document, std::int64_t max_tables,
                                                std::int64_t max_cells, drawing::RecordNeeds needs,
                                                std::vector<drawing::TableTextsRead>* texts) {
  ContentReader reader(session_, needs);
  // A core run again starts afresh: the typed texts stay paired with the tables by their place.
  if (texts) texts->clear();
  // Fragments are refused here, since the later steps need a drawing with layout sheets.
  auto views = reader.drawing_views(document, false);
  Json tables = Json::array(), view_errors = Json::array();
  std::int64_t cell_count = 0;
  bool cells_truncated = false, more_tables = false;
  // A table past the limit proves the list cut.
  auto more = [&] { return !more_tables && cell_count < max_cells; };
  ContentReader::walk_symbol_containers(
      views, view_errors, more, [&](std::int64_t index, const auto& view, const auto& container) {
        // One element more than still fits is requested, as proof that the list goes on. With a
        // limit of 5 and 3 tables held, at most 3 are read; with the list full, one is read just
        // to see whether it exists.
        const auto reads_left = max_tables + 1 - static_cast<std::int64_t>(tables.size());
        for (const auto& element : collection_items(container.get("DrawingTables"), "DrawingTable", reads_left)) {
          if (static_cast<std::int64_t>(tables.size()) >= max_tables) {
            more_tables = true;
            break;
          }
          // Checked after the table limit and before each table, so a view with many tables stops
          // as soon as the cell budget is gone.
          if (cell_count >= max_cells) break;
          std::int64_t returned = 0;
          bool cut = false;
          // Kept only with its record: a table whose reading fails leaves neither.
          TableTextsRead table_texts;
          // An exception here leaves the whole visit: the remaining tables of this view are
          // skipped and the view gets one entry in `view_errors`. Tables already added stay.
          tables.push_back(reader.table_payload(object_of(element), index, view, max_cells - cell_count, returned, cut,
                                                texts ? &table_texts : nullptr));
          if (texts) texts->push_back(std::move(table_texts));
          cell_count += returned;
          cells_truncated = cells_truncated || cut;
        }
      });
  Json out = ContentReader::result(ContentReader::document_payload(document), "tables", std::move(tables),
                                   std::move(view_errors), max_tables);
  // Keeps the typed texts paired one to one with the tables if the result builder has shortened
  // the list.
  if (texts && texts->size() > out["tables"].size()) texts->resize(out["tables"].size());
  // Replaces the builder's own value. The loop stops before adding a table past the limit, so the
  // builder sees no surplus, and only `more_tables` knows that there was one.
  out["truncated"] = more_tables;
  auto drawing = cast_api7(document, "IDrawingDocument");
  auto areas = reader.layout_sheet_working_areas(drawing);
  // Must come before the next line, which moves the areas into the answer.
  ContentReader::assign_object_sheet_numbers(out["tables"], areas);
  out["sheet_working_areas"] = std::move(areas);
  out["cell_count"] = cell_count;
  out["max_cells"] = max_cells;
  // A budget used up to the last cell is reported as truncated even if no table was cut, because
  // the walk stops at that point and later tables may not have been looked at.
  out["cells_truncated"] = cells_truncated || cell_count >= max_cells;
  return out;
}

}  // namespace corvane::services
