#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/audit.hpp"
#include "corvane/com/hide_message.hpp"
#include "corvane/com/session.hpp"
#include "corvane/com/worker.hpp"
#include "corvane/safety/paths.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services {

// Accepted type names (trimmed, lower-cased) and their KOMPAS type numbers.
inline constexpr std::array<std::pair<std::string_view, int>, 14> DOCUMENT_TYPES{{
    {"drawing", 1},
    {"чертеж", 1},
    {"чертёж", 1},
    {"fragment", 2},
    {"фрагмент", 2},
    {"specification", 3},
    {"спецификация", 3},
    {"part", 4},
    {"деталь", 4},
    {"assembly", 5},
    {"сборка", 5},
    {"text", 6},
    {"txt", 6},
    {"текст", 6},
}};
inline constexpr std::array<std::string_view, 6> DOCUMENT_TYPE_NAMES{"Drawing", "Fragment", "Specification",
                                                                     "Part",    "Assembly", "Text"};
inline constexpr int KD_DO_NOT_SAVE_CHANGES = 0;
inline constexpr int KD_SAVE_CHANGES = 1;
inline constexpr int KOMPAS_HIDE_MESSAGES_NO = com::KOMPAS_HIDE_MESSAGES_NO;

// The type number of an accepted name (any case, blanks around allowed), or nothing.
std::optional<int> document_type_number(std::string_view name);
// "Drawing" ... "Text", or "unknown({n})".
std::string document_type_name(std::int64_t number);

// What the back-end knows of one KOMPAS document.
struct DocumentInfo {
  std::string name;
  std::string path_name;
  std::string type;
  std::optional<bool> changed = std::nullopt;
  bool owned = false;
  std::optional<std::string> document_id = std::nullopt;
  std::optional<bool> read_only = std::nullopt;
  std::optional<bool> visible = std::nullopt;
};
// Keys in field order; nulls written as null.
void to_json(nlohmann::ordered_json& json, const DocumentInfo& info);

// The layout style a new specification is created with.
struct SpecificationStyle {
  std::string layout_name;
  std::int32_t style_id = 0;
};

// The gateway's result of opening (strict contract record).
struct DocumentOpenResult {
  static constexpr std::string_view contract_name = "DocumentOpenResult";
  static constexpr std::array<std::string_view, 9> contract_fields{"document_id", "name",    "path",  "type",   "mode",
                                                                   "read_only",   "visible", "owned", "changed"};

  std::string document_id;
  std::string name;
  std::string path;
  std::string type;
  std::string mode;
  bool read_only = false;
  bool visible = true;
  bool owned = true;
  std::optional<bool> changed = std::nullopt;

  // The record of a new lease opened with the request's mode text.
  static DocumentOpenResult from_info(const DocumentInfo& info, std::string mode);
};
void to_json(nlohmann::ordered_json& json, const DocumentOpenResult& record);
void from_json(const nlohmann::ordered_json& json, DocumentOpenResult& record);

// The gateway's result of closing (strict contract record).
struct DocumentCloseResult {
  static constexpr std::string_view contract_name = "DocumentCloseResult";
  static constexpr std::array<std::string_view, 6> contract_fields{
      "document_id", "closed", "saved", "discarded_changes", "changed_before", "controller_released"};

  std::string document_id;
  bool closed = true;
  bool saved = false;
  bool discarded_changes = false;
  std::optional<bool> changed_before = std::nullopt;
  bool controller_released = false;
};
void to_json(nlohmann::ordered_json& json, const DocumentCloseResult& record);
void from_json(const nlohmann::ordered_json& json, DocumentCloseResult& record);

// (document id, Changed flag) of the lease; both null without one.
struct OwnedState {
  std::optional<std::string> document_id = std::nullopt;
  std::optional<bool> changed = std::nullopt;
};

class DocumentService;

// The scope of one operation on the owned document: while it lives, the owned
// document is KOMPAS's active document; at its end the tab that was active
// before comes back, unless the user (or KOMPAS) moved to another meanwhile.
class OwnedActivation {
 public:
  OwnedActivation(OwnedActivation&& other) noexcept;
  OwnedActivation(const OwnedActivation&) = delete;
  OwnedActivation& operator=(const OwnedActivation&) = delete;
  OwnedActivation& operator=(OwnedActivation&&) = delete;
  ~OwnedActivation();

  const ::com::Dispatch& document() const noexcept { return owned_; }
  // KOMPAS's active document as the activation last read it: the owned one.
  const ::com::Dispatch& active() const noexcept { return active_; }
  // Ends the scope now (what the destructor would do); never fails.
  void restore() noexcept;

 private:
  friend class DocumentService;
  OwnedActivation(DocumentService& service, ::com::Dispatch owned, ::com::Dispatch previous, ::com::Dispatch active,
                  bool switched)
      : service_(&service),
        owned_(std::move(owned)),
        previous_(std::move(previous)),
        active_(std::move(active)),
        switched_(switched) {}

  DocumentService* service_;
  ::com::Dispatch owned_;
  ::com::Dispatch previous_;
  ::com::Dispatch active_;
  bool switched_;
};

// The document lifecycle and the ownership lease: the back-end changes only
// the one document it opened or created, holds at most one such lease, never
// touches a document the user opened, and refuses whenever a state it relies
// on cannot be read.
//
// The public operations without `_core` are blocking calls from any thread but
// the COM worker: they check their arguments on the calling thread, then run
// one step on the worker. The `_core` functions and the lease fields belong to
// the worker thread.
class DocumentService {
 public:
  // Worker-side; takes the owned document and returns what it made of it
  // (the result is not used).
  using Materializer = std::function<void(const ::com::Dispatch& document)>;
  // Closes the owned document without saving; `changed` is the Changed flag
  // that the close has just read (nothing when it could not).
  using CloseHook = std::function<bool(std::optional<bool> changed)>;

  DocumentService(com::KompasSession& session, com::KompasWorker& worker, const safety::PathPolicy& path_policy,
                  OperationJournal& journal);
  DocumentService(const DocumentService&) = delete;
  DocumentService& operator=(const DocumentService&) = delete;

  DocumentInfo open(const std::filesystem::path& path, bool read_only = true, bool visible = true);
  DocumentInfo create(std::string_view document_type, bool visible = true, bool keep_active = false,
                      std::optional<SpecificationStyle> specification_style = std::nullopt);
  DocumentInfo get_owned(const std::optional<std::string>& document_id);
  void save();
  void save_as(const std::filesystem::path& path, bool overwrite = false);
  bool close(bool save = false, bool discard_changes = false,
             const std::optional<std::string>& document_id = std::nullopt);

  // Byte copy proved by SHA-256, opened as the owned, editable document.
  nlohmann::ordered_json clone_owned(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                                     bool overwrite = false, bool visible = false, bool keep_active = false);
  // Independent specification made by KOMPAS's own SaveAs, saved and reopened,
  // then given to the materializer.
  nlohmann::ordered_json clone_specification_data_owned(const std::filesystem::path& source_path,
                                                        const std::filesystem::path& output_path,
                                                        bool overwrite = false, bool visible = false,
                                                        bool keep_active = false);
  void set_specification_copy_materializer(Materializer materializer) { materializer_ = std::move(materializer); }
  // Whether the specification service that materialises copies is built in.
  bool has_specification_copy_materializer() const { return static_cast<bool>(materializer_); }

  // Focus and STEP exchange (in-process only; the gateway offers none of them).
  // Makes the owned, writable document KOMPAS's active one.
  DocumentInfo focus_owned();
  // KOMPAS's active document, marked owned when it is ours; nothing without one.
  std::optional<DocumentInfo> get_active();
  // Exports the owned, already active 3D document through a verified staging file.
  void export_step(const std::filesystem::path& path, std::string_view schema = "ap242", bool overwrite = false);
  // Imports a STEP file into a new invisible part held under a new lease.
  DocumentInfo import_step(const std::filesystem::path& path, bool stitch_surfaces = true,
                           const nlohmann::ordered_json& stitch_precision = 0.01, bool keep_active = false);

  // ---- Lease interface (worker side) --------------------------------------
  // As stored, without synchronising.
  const std::optional<std::string>& owned_document_id() const noexcept { return document_id_; }
  bool owned_read_only() const noexcept { return owned_read_only_; }
  OwnedState owned_state_core();
  ::com::Dispatch require_document_id_core(const std::optional<std::string>& document_id);
  // The same check against the lease as it stands, without reading the
  // document list again (for a caller that has just synchronised it).
  ::com::Dispatch require_current_document_id_core(const std::optional<std::string>& document_id);
  ::com::Dispatch require_active_owned_core();
  ::com::Dispatch require_active_owned_any_core();
  ::com::Dispatch require_owned_lease_core(const ::com::Dispatch& document, bool writable = true);
  std::filesystem::path require_existing_write_path_core(const std::filesystem::path& path,
                                                         std::string_view operation) const;
  OwnedActivation activate_owned_core(bool writable = true);
  // The active owned document that `activation` proved by its last read, with
  // the checks of require_active_owned_core (`writable`) or of
  // require_active_owned_any_core, and no read of KOMPAS's active document:
  // nothing has been written between that read and this step.
  ::com::Dispatch activated_owned_core(const OwnedActivation& activation, bool writable);
  // Forgets the lease without saving or closing.
  void release_core() { clear_lease(); }
  // Starts a lease with a new document id.
  void set_owned_document_core(::com::Dispatch document, bool read_only, bool visible, CloseHook close_without_save);
  static bool same_com_object(const ::com::Dispatch& left, const ::com::Dispatch& right);

  // Worker-side steps shared with the other document operations.
  std::vector<::com::Dispatch> snapshot_documents_core();
  ::com::Dispatch active_document_core();
  DocumentInfo to_info_core(const ::com::Dispatch& document, bool owned);
  void synchronize_owned_document_core();
  void require_no_owned_document_core();
  // The opening steps: no lease, the file not open already, HideMessage for
  // ".spw", the close hook, a new lease; journal line "document_open".
  DocumentInfo open_core(const std::filesystem::path& resolved, bool read_only, bool visible);
  // The same for a path that open() has resolved just now: `key` is its
  // comparison key, so the path is not resolved a second time.
  DocumentInfo open_core(const std::filesystem::path& resolved, const std::filesystem::path& key, bool read_only,
                         bool visible);
  // `changed_before`, when given, receives the Changed flag read before the
  // close (nothing when a discarding close could not read it).
  bool close_core(bool save, bool discard_changes, const std::optional<std::string>& document_id,
                  std::optional<bool>* changed_before = nullptr);

  com::KompasSession& session() noexcept { return session_; }
  com::KompasWorker& worker() noexcept { return worker_; }
  const safety::PathPolicy& path_policy() const noexcept { return path_policy_; }
  OperationJournal& journal() noexcept { return journal_; }

 private:
  friend class OwnedActivation;

  void clear_lease() noexcept;
  bool owns(const ::com::Dispatch& document) const;
  bool listed_core(const ::com::Dispatch& document);
  DocumentInfo create_core(int type_number, bool visible, bool keep_active,
                           const std::optional<SpecificationStyle>& style);
  // After a failure that follows the lease's start (or the new document's
  // appearance): closes the new document discarding changes and clears the
  // lease; a close that fails too is added to the error's diagnostics.
  void abandon_new_document_core(const ::com::Dispatch& document, CorvaneError& error) noexcept;
  // Makes `previous` active again when the owned document still is; failures ignored.
  void give_tab_back_core(const ::com::Dispatch& owned, const ::com::Dispatch& previous) noexcept;
  bool close_open_drawing_core(const ::com::Dispatch& document, const ::com::Dispatch& document2d,
                               bool allow_api5_fallback, std::optional<bool> changed);
  bool close_owned_hybrid_core(const ::com::Dispatch& document, const ::com::Dispatch& api5_document);
  void save_core();
  void save_as_core(const std::filesystem::path& target, bool overwrite);

  void export_step_core(const std::filesystem::path& target, int format, bool overwrite);
  DocumentInfo import_step_core(const std::filesystem::path& source, bool stitch_surfaces, double stitch_precision,
                                bool keep_active);
  // After a failed import: the new part closed without saving, no lease, the
  // remembered tab active again; failures of these steps are ignored.
  void abandon_import_core(const ::com::Dispatch& created, const ::com::Dispatch& previous) noexcept;

  nlohmann::ordered_json clone_owned_core(const std::filesystem::path& source, const std::filesystem::path& output,
                                          bool overwrite, bool visible, bool keep_active);
  nlohmann::ordered_json clone_specification_core(const std::filesystem::path& source,
                                                  const std::filesystem::path& output, bool overwrite, bool visible,
                                                  bool keep_active);

  com::KompasSession& session_;
  com::KompasWorker& worker_;
  const safety::PathPolicy& path_policy_;
  OperationJournal& journal_;
  ::com::Dispatch owned_document_;
  bool owned_read_only_ = false;
  std::optional<std::string> document_id_ = std::nullopt;
  std::optional<bool> owned_visible_ = std::nullopt;
  CloseHook close_without_save_;
  Materializer materializer_;
};

}  // namespace corvane::services
