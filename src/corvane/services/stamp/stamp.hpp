#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/audit.hpp"
#include "corvane/com/session.hpp"
#include "corvane/com/worker.hpp"
#include "corvane/safety/paths.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/service_frame.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services {

// Type libraries (version 1.0) and document types: the stamp module's own
// copies, kept apart so that this header and the drawing content service's
// can be included together.
namespace stamp_module {
inline constexpr std::string_view API7_GUID = com::KOMPAS_API7_GUID;
inline constexpr std::string_view API5_GUID = com::KOMPAS_API5_GUID;
inline constexpr int DRAWING_DOCUMENT_TYPE = 1;
inline constexpr int SPECIFICATION_DOCUMENT_TYPE = 3;
}  // namespace stamp_module

// The steps that the drawing's layout swap and the specification's style swap
// share. Worker side.
namespace stamp_module {
// Refuses a replacement list in which two entries name one target by `key`:
// CorvaneError `code` with `message`.
void require_distinct_targets(const nlohmann::ordered_json& replacements, const char* key, const std::string& code,
                              const std::string& message);
// After a failed batch, restores the applied targets (indices in the order
// they were written) newest first; `restore` answers false when the readback
// of the restored value does not match. When every restore held, the batch's
// failure passes on; else CorvaneError `code` "Ошибка пакета: <batch>; ошибки
// отката: <label>: <failure>; ...", failures worded by `describe`.
[[noreturn]] void roll_back_style_batch(const std::exception_ptr& batch, const std::vector<std::size_t>& applied,
                                        const std::function<std::string(std::size_t)>& label,
                                        const std::function<bool(std::size_t)>& restore,
                                        std::string (*describe)(const std::exception_ptr&), const std::string& code);
}  // namespace stamp_module

// The other constants of the stamp module.
inline constexpr std::size_t MAX_CELL_IDS = 500;
inline constexpr std::size_t MAX_REPLACEMENTS = 1000;
inline constexpr std::size_t MAX_TEXT_LENGTH = 100000;  // code points
inline constexpr std::size_t MAX_SPECIFICATION_SHEETS = 10000;
inline constexpr int KO_TEXT_LINE_PARAM = 29;
inline constexpr int KO_TEXT_ITEM_PARAM = 31;
inline constexpr int KO_DOCUMENT_PARAM = 35;
inline constexpr int FRAGMENT_API5_DOCUMENT_TYPE = 3;
inline constexpr int DECOMPOSE_SEGMENTS_ARCS_TEXTS_POINTS = 0;

// The standard stamp cells, in the order they are read by default.
inline constexpr std::array<std::pair<int, std::string_view>, 16> STANDARD_STAMP_CELLS{{
    {1, "product_name"},
    {2, "document_designation"},
    {9, "company_index"},
    {40, "document_letter_1"},
    {110, "author"},
    {111, "checker"},
    {112, "technical_control"},
    {113, "head_of_department"},
    {114, "normative_control"},
    {115, "approved_by"},
    {130, "author_date"},
    {131, "checker_date"},
    {132, "technical_control_date"},
    {133, "head_of_department_date"},
    {134, "normative_control_date"},
    {135, "approval_date"},
}};

// The label of a standard cell; "custom" for any other id.
std::string_view stamp_cell_label(std::int64_t cell_id);
// The standard cells as the inspections list them: {"1": label, ...}, built once.
const nlohmann::ordered_json& standard_cell_ids();

// The cell value rule: the text's whole `Str` ("" when unreadable); with
// `keep_invisible_layout` the `Str` of each line joined by a line feed, which
// keeps the "$|" that the whole string drops (falling back to the whole `Str`
// when a line cannot be read). Worker side.
std::string stamp_text_value(const ::com::Dispatch& text, bool keep_invisible_layout);
// Whether a replacement is compared line by line: either text holds "$|".
bool keeps_invisible_layout(std::string_view expected_text, std::string_view new_text);

// ---- Argument checks (caller's side; ArgumentError with the Russian text) ----
// The replacement checks raise a RequestError: the text is bracketed with its
// code and the error names the operation and the item's key path.
// Null gives the standard cells in table order.
std::vector<std::int64_t> validate_cell_ids(const nlohmann::ordered_json& cell_ids);
// Stamp cell replacements: copies of the maps, in the caller's order.
nlohmann::ordered_json validate_replacements(const nlohmann::ordered_json& replacements);

// The field names of one kind of style replacement.
struct StyleReplacementFields {
  std::string_view index;             // "sheetIndex"
  std::string_view expected_library;  // "expectedLayoutLibraryFileName"
  std::string_view expected_style;    // "expectedLayoutStyleNumber"
  std::string_view new_library;       // "layoutLibraryFileName"
  std::string_view new_style;         // "layoutStyleNumber"
  std::string_view operation;         // the operation its refusals name
};
inline constexpr StyleReplacementFields DRAWING_STYLE_FIELDS{
    "sheetIndex",        "expectedLayoutLibraryFileName",          "expectedLayoutStyleNumber", "layoutLibraryFileName",
    "layoutStyleNumber", "apply_drawing_stamp_style_replacements",
};
nlohmann::ordered_json validate_style_replacements(const nlohmann::ordered_json& replacements,
                                                   const StyleReplacementFields& fields);
nlohmann::ordered_json validate_drawing_style_replacements(const nlohmann::ordered_json& replacements);
// Specification stamps (specifications/stamp_columns.cpp): null means every sheet.
std::optional<std::vector<std::int64_t>> validate_sheet_numbers(const nlohmann::ordered_json& sheet_numbers);
nlohmann::ordered_json validate_specification_replacements(const nlohmann::ordered_json& replacements);
inline constexpr StyleReplacementFields SPECIFICATION_STYLE_FIELDS{
    "descriptionIndex", "expectedLayoutName",
    "expectedStyleId",  "layoutName",
    "styleId",          "apply_specification_stamp_style_replacements",
};

// The specification access shared by the specification stamp operations and
// the decomposition into a fragment (specifications/stamp_columns.cpp; worker
// side): the active specification's API5 document with its sheet count
// ("specification_document_required", "api5_specification_unavailable",
// "invalid_specification_page_count"), and a new initialised API5 parameter
// structure ("api5_parameter_unavailable").
struct SpecificationSheets {
  ::com::Dispatch document;
  std::int64_t pages = 0;
};
SpecificationSheets specification_document_core(const ::com::Dispatch& document, const ::com::Dispatch& kompas);
::com::Dispatch new_api5_param_core(const ::com::Dispatch& kompas, int kind);

// The checked arguments of a decomposition into a fragment (caller's side).
struct FragmentDecomposition {
  std::filesystem::path target;  // canonical, inside the write roots
  double sheet_spacing = 300.0;
  double approximation = 0.4;
  bool overwrite = false;
};

// The title block of KOMPAS documents: the stamp cells of drawings through
// API7 and the layout style of their sheets. Stateless between operations;
// every COM object lives for one operation only.
//
// The public operations are blocking calls from any thread but the COM
// worker: arguments are checked on the calling thread, then one step runs on
// the worker inside the service-operation frame. `_core` steps are worker-side.
class StampService {
 public:
  using Core = std::function<nlohmann::ordered_json(const ::com::Dispatch& document)>;

  StampService(com::KompasSession& session, com::KompasWorker& worker, OperationJournal& journal,
               DocumentService& documents, const safety::PathPolicy* paths = nullptr);
  StampService(const StampService&) = delete;
  StampService& operator=(const StampService&) = delete;

  // "inspect_drawing_stamp": the chosen cells (null: the standard ones) of
  // every sheet of a drawing.
  nlohmann::ordered_json inspect(std::string_view document_scope = "active_readonly",
                                 const nlohmann::ordered_json& cell_ids = nullptr);
  // "apply_drawing_stamp_replacements": whole-text cell writes, all or nothing.
  nlohmann::ordered_json apply_replacements(const nlohmann::ordered_json& replacements);
  // "apply_drawing_stamp_style_replacements": the layout library and style of
  // sheets of the owned drawing, all or nothing.
  nlohmann::ordered_json apply_drawing_stamp_style_replacements(const nlohmann::ordered_json& replacements);
  // "inspect_specification_stamp": chosen stamp columns of chosen sheets of a
  // specification through API5; "apply_specification_stamp_replacements":
  // single-component columns of the owned specification, restored in reverse
  // on failure (specifications/stamp_columns.cpp).
  nlohmann::ordered_json inspect_specification(std::string_view document_scope = "active_readonly",
                                               const nlohmann::ordered_json& cell_ids = nullptr,
                                               const nlohmann::ordered_json& sheet_numbers = nullptr);
  nlohmann::ordered_json apply_specification_replacements(const nlohmann::ordered_json& replacements);
  // "apply_specification_stamp_style_replacements": the layout library and
  // style of descriptions of the owned specification, all or nothing
  // (specifications/stamp_style.cpp).
  nlohmann::ordered_json apply_specification_stamp_style_replacements(const nlohmann::ordered_json& replacements);

  // "decompose_specification_to_fragment": every sheet of the owned
  // specification decomposed side by side into a new fragment file
  // (fragments/decompose.cpp); the specification stays unchanged.
  nlohmann::ordered_json decompose_specification_to_fragment(const nlohmann::ordered_json& output_path,
                                                             const nlohmann::ordered_json& sheet_spacing = 300.0,
                                                             const nlohmann::ordered_json& approximation = 0.4,
                                                             bool overwrite = false);
  // The caller-side checks, in their order.
  FragmentDecomposition check_decomposition(const nlohmann::ordered_json& output_path,
                                            const nlohmann::ordered_json& sheet_spacing,
                                            const nlohmann::ordered_json& approximation, bool overwrite) const;

  // The inspection frame: `core` runs on the document of the scope between two
  // reads of Changed; only a flag that turns from false to true is refused.
  nlohmann::ordered_json invoke_scope(std::string operation, Core core, DocumentScope scope);

  // ---- Worker side ----------------------------------------------------------
  nlohmann::ordered_json inspect_core(const ::com::Dispatch& document, const std::vector<std::int64_t>& cell_ids);
  nlohmann::ordered_json apply_replacements_core(const ::com::Dispatch& document,
                                                 const nlohmann::ordered_json& replacements);
  nlohmann::ordered_json apply_drawing_style_replacements_core(const ::com::Dispatch& document,
                                                               const nlohmann::ordered_json& replacements);
  nlohmann::ordered_json apply_specification_style_replacements_core(const ::com::Dispatch& document,
                                                                     const nlohmann::ordered_json& replacements);
  // The layout sheets of a drawing ("drawing_document_required" for anything else).
  std::vector<::com::Dispatch> drawing_sheets_core(const ::com::Dispatch& document);
  // The stamp cell payload of one cell id; a failure lands in its `error`.
  static nlohmann::ordered_json cell_payload(const ::com::Dispatch& stamp, std::int64_t cell_id);
  // The document summary record.
  static nlohmann::ordered_json document_payload(const ::com::Dispatch& document);

  nlohmann::ordered_json decompose_specification_to_fragment_core(const ::com::Dispatch& document,
                                                                  const FragmentDecomposition& request);
  // The typed API7 and API5 libraries, loaded on first use (worker side).
  void api7_module_core();
  void api5_module_core();

  com::KompasSession& session() noexcept { return session_; }
  com::KompasWorker& worker() noexcept { return worker_; }
  OperationJournal& journal() noexcept { return journal_; }
  DocumentService& documents() noexcept { return documents_; }
  const safety::PathPolicy* paths() const noexcept { return paths_; }

 private:
  template <class Work>
  nlohmann::ordered_json run(FrameCall call, Work work) {
    return worker_.invoke([this, call = std::move(call), work = std::move(work)]() mutable {
      return run_frame_core(documents_, call, work);
    });
  }

  com::KompasSession& session_;
  com::KompasWorker& worker_;
  OperationJournal& journal_;
  DocumentService& documents_;
  const safety::PathPolicy* paths_;
  // Loaded type libraries: touched only on the worker.
  std::shared_ptr<::com::TypeLibrary> api7_;
  std::shared_ptr<::com::TypeLibrary> api5_;
};

}  // namespace corvane::services
