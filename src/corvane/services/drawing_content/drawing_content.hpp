#pragma once

// DrawingContentService: read-only inspections of KOMPAS drawings and
// fragments into plain records, each run on the COM worker inside the
// read-only inspection guard (nothing changed, same active document, same file).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // With `texts` each listed table's title and cell texts are handed over typed, in the tables' order, and
  // the records carry no "title" and no cell "text".
  Json inspect_tables(std::string_view document_scope, const Json& max_tables = 100, const Json& max_cells = 5000,
                      drawing::RecordNeeds needs = drawing::RecordNeeds::answer,
                      std::vector<drawing::TableTextsRead>* texts = nullptr);
  // "inspect_drawing_texts": free texts; for a drawing also sheet work areas,
  // technical requirements and the unspecified roughness.
  // With `texts` the free texts' text records are handed over typed, one per listed free text and in
  // its order, and the listed records carry no "text" (the extraction builds its items from them).
  Json inspect_texts(std::string_view document_scope, const Json& max_objects = 1000, const Json& max_lines = 1000,
                     const Json& max_chars = 100000, drawing::RecordNeeds needs = drawing::RecordNeeds::answer,
                     std::vector<drawing::TextRead>* texts = nullptr);
  // "inspect_technical_requirements", scope "active_readonly" only.
  Json inspect_technical_requirements(std::string_view document_scope = "active_readonly", const Json& max_lines = 1000,
                                      const Json& max_chars = 100000);
  // "inspect_fragment_texts".
  Json inspect_fragment_texts(std::string_view document_scope, const Json& max_objects = 1000);
  // "inspect_drawing_dimensions", "inspect_drawing_leaders" and
  // "inspect_drawing_annotations"; scope "active_readonly" only.
  Json inspect_dimensions(std::string_view document_scope = "active_readonly", const Json& max_objects = 1000);
  Json inspect_leaders(std::string_view document_scope = "active_readonly", const Json& max_objects = 1000);
  Json inspect_annotations(std::string_view document_scope = "active_readonly", const Json& max_objects = 1000,
                           const Json& max_cells = 10000, bool include_datums = true, bool include_relations = true);

  // The periphery diagnostics, scope "active_readonly" only, in-process but
  // for "inspect_drawing_views": roughness signs against the unspecified
  // roughness, the views with their variables and transforms, broken views
  // and break lines, and the graph of how views derive from designations.
  Json inspect_roughness(std::string_view document_scope = "active_readonly", const Json& max_objects = 1000);
  Json inspect_views(std::string_view document_scope = "active_readonly", bool include_background = true,
                     bool include_variables = true, const Json& max_views = 1000);
  Json inspect_breaks(std::string_view document_scope = "active_readonly", const Json& max_objects = 2000);
  Json inspect_view_relations(std::string_view document_scope = "active_readonly", const Json& max_objects = 2000);

  // ---- guarded text writes (owned document; never save) ---------------------
  // "apply_drawing_text_replacements": 1..1000 drawing text replacement
  // items, all resolved and checked before the first write, undone in
  // reverse order when one fails.
  Json apply_text_replacements(const Json& replacements);
  // "replace_drawing_text": one free text of the owned drawing or fragment
  // through the literal text-item rewrite (in-process only).
  Json replace_text(const Json& view_number, const Json& text_ref, const Json& expected_text, const Json& new_text);
  // "replace_fragment_text": one plain text of the owned fragment, line by
  // line through API5 line records.
  Json replace_fragment_text(const Json& view_number, const Json& text_ref, const Json& expected_text,
                             const Json& new_text);

  // A read-only run of several inspections of one document with nothing between them that writes it (the
  // text extraction's inspectors). While one is open, an inspection takes as its digest before the digest
  // after of the inspection before it, of the same file: that one was hashed fresh at its end, so a change of
  // the file between two inspections fails the second, where hashing again would miss it. Every digest after
  // is still hashed.
  class DigestRun {
   public:
    explicit DigestRun(DrawingContentService& service);
    ~DigestRun();
    DigestRun(const DigestRun&) = delete;
    DigestRun& operator=(const DigestRun&) = delete;

   private:
    DrawingContentService& service_;
  };

  // ---- worker side (shared with the other services) -------------------------
  using Core = std::function<Json(const ::com::Dispatch& document)>;
  // The read-only inspection guard around `core` (scope already parsed).
  Json invoke_scope_core(const std::string& operation, DocumentScope scope, const Core& core);
  Json invoke_scope(const std::string& operation, std::string_view document_scope, Core core);

  // The inspections' steps on the worker, limits already checked.
  Json inspect_tables_core(const ::com::Dispatch& document, std::int64_t max_tables, std::int64_t max_cells,
                           drawing::RecordNeeds needs = drawing::RecordNeeds::answer,
                           std::vector<drawing::TableTextsRead>* texts = nullptr);
  Json inspect_texts_core(const ::com::Dispatch& document, std::int64_t max_objects, std::int64_t technical_max_lines,
                          std::int64_t technical_max_chars, drawing::RecordNeeds needs = drawing::RecordNeeds::answer,
                          std::vector<drawing::TextRead>* texts = nullptr);
  Json inspect_technical_requirements_core(const ::com::Dispatch& document, std::int64_t max_lines,
                                           std::int64_t max_chars);
  Json inspect_fragment_texts_core(const ::com::Dispatch& document, std::int64_t max_objects);
  // For the extraction the records are read alike (the same calls), but the checks that only the
  // answer shows (each record's findings and revision, the listing's diagnostics) are left out.
  Json inspect_dimensions_core(const ::com::Dispatch& document, std::int64_t max_objects,
                               drawing::RecordNeeds needs = drawing::RecordNeeds::answer);
  // The same for the leaders: each record's findings and the listing's diagnostics, check
  // catalogue and compatibility block are the answer's only.
  Json inspect_leaders_core(const ::com::Dispatch& document, std::int64_t max_objects,
                            drawing::RecordNeeds needs = drawing::RecordNeeds::answer);
  Json inspect_annotations_core(const ::com::Dispatch& document, std::int64_t max_objects, std::int64_t max_cells,
                                bool include_datums, bool include_relations);
  Json inspect_roughness_core(const ::com::Dispatch& document, std::int64_t max_objects);
  Json inspect_views_core(const ::com::Dispatch& document, bool include_background, bool include_variables,
                          std::int64_t max_views);
  Json inspect_breaks_core(const ::com::Dispatch& document, std::int64_t max_objects);
  Json inspect_view_relations_core(const ::com::Dispatch& document, std::int64_t max_objects);
  // The writes' steps on the worker, arguments already checked.
  Json apply_text_replacements_core(const ::com::Dispatch& document, const Json& replacements);
  Json replace_text_core(const ::com::Dispatch& document, std::int64_t view_number, std::int64_t text_ref,
                         const std::string& expected_text, const std::string& new_text);
  Json replace_fragment_text_core(const ::com::Dispatch& document, std::int64_t view_number, std::int64_t text_ref,
                                  const std::string& expected_text, const std::string& new_text);

  // The document's views, each cast to IView (kept uncast when it refuses).
  std::vector<::com::Dispatch> drawing_views(const ::com::Dispatch& document, bool allow_fragment = false);
  // The work-area records of the drawing's layout sheets.
  Json layout_sheet_working_areas(const ::com::Dispatch& drawing);
  // Gives each record its sheet resolution and number from the work areas.
  static void assign_object_sheet_numbers(Json& items, const Json& working_areas);
  // The drawing object base record of an object of `view`.
  Json object_base(const ::com::Dispatch& object, std::int64_t view_index, const ::com::Dispatch& view);

  // "update_drawing_dimension" (in-process only); never saves.
  Json update_dimension(const Json& document_id, const Json& dimension_locator, const Json& expected_revision,
                        const DimensionUpdateRequest& request);
  struct LocatedDimension {
    ::com::Dispatch raw;
    ::com::Dispatch typed;
    Json record;
  };
  using DimensionVisitor = std::function<void(const ::com::Dispatch& raw, const ::com::Dispatch& typed, Json record)>;
  // Every dimension of every view with its full record; a failure ends the walk.
  void for_each_dimension_core(const ::com::Dispatch& document, const DimensionVisitor& visit);
  // The one dimension whose locator is exactly `locator`, else drawing_dimension_not_found.
  LocatedDimension locate_dimension_core(const ::com::Dispatch& document, const std::string& locator);
  Json update_dimension_core(const ::com::Dispatch& document, const std::string& document_id,
                             const std::string& locator, const std::string& expected_revision,
                             const DimensionUpdateRequest& request);

  // The registered API7 type library, which says which interfaces KOMPAS offers.
  std::shared_ptr<::com::TypeLibrary> api7_library();

  drawing::TextRecordReader text_reader() const { return drawing::TextRecordReader(session_.kompas()); }

 private:
  com::KompasSession& session_;
  com::KompasWorker& worker_;
  OperationJournal& journal_;
  DocumentService& documents_;

  // The digest runs: any thread opens and closes one, the inspections read them on the worker.
  struct ChainedDigest {
    std::string path;
    Json digest;
  };
  std::mutex digest_mutex_;
  int digest_runs_ = 0;
  std::optional<ChainedDigest> chained_digest_;
  // The digest before of an inspection of the file at `path`: the run's last digest after, else a fresh hash.
  Json digest_before(const std::string& path);
  // Keeps an inspection's digest after for the next inspection of the run.
  void keep_digest_after(const std::string& path, const Json& digest);
};

}  // namespace corvane::services
