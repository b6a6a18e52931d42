/*
 * Maps each frame kind to a fixed row of settings and supplies the helper steps that combine such
 * a row with a single call. The row decides first: it can force the owned scope and fix the
 * mutation flag, and the call's own values count only where the row leaves them open. The document
 * helpers obtain their document through DocumentService and throw rather than return a document
 * that fails their checks. Scope names are converted here in both directions, so callers and
 * result fields share one spelling.
 */
#include "corvane/services/service_frame.hpp"

#include <exception>

#include "corvane/services/documents/document_support.hpp"

namespace corvane::services {

// Any value other than owned is named "active_readonly", so a new scope needs a change both here
// and in parse_document_scope.
std::string_view document_scope_name(DocumentScope scope) {
  return scope == DocumentScope::owned ? "owned" : "active_readonly";
}

// The match is exact: other letter case or an empty text is refused.
DocumentScope parse_document_scope(std::string_view text) {
  if (text == "owned") return DocumentScope::owned;
  if (text == "active_readonly") return DocumentScope::active_readonly;
  throw ArgumentError("documentScope должен быть owned или active_readonly.");
}

// The rows are static, so the returned reference stays valid. They are filled by position and must
// follow the member order of FrameVariant; a new kind needs both a row and a case.
const FrameVariant& frame_variant(FrameKind kind) {
  using L = FrameLease;
  using D = FrameDocument;
  // journal, mutation, scope field, owned only, lease, document, mapped, no-active message
  static const FrameVariant inspection{true, false, true, false, L::activate_read, D::any_owned_or_active, true};
  static const FrameVariant guarded_write{true, true, true, true, L::activate_write, D::active_owned_writable, true};
  static const FrameVariant dimension_update{true, true, true, true, L::activate_write, D::id_and_active_owned, true};
  // The empty mutation value leaves the flag to each call, as the fragment decomposition does by
  // setting it to true.
  static const FrameVariant owned_read{true, std::nullopt, true, true, L::activate_read, D::any_owned_or_active, true};
  static const FrameVariant specification_inspection{
      true, false, true, false, L::activate_read, D::activated, false, "Нет активного документа."};
  static const FrameVariant specification_capture{false, false, false, true, L::activate_read, D::activated, false};
  static const FrameVariant specification_populate{true, true, false, true, L::activate_write, D::activated, false};
  static const FrameVariant specification_external_files{true,         false, true, true, L::activate_read,
                                                         D::activated, false};
  // The only row without a lease step; id_and_lease_document requires the owned lease itself.
  static const FrameVariant specification_object_update{true, true, true, true, L::none, D::id_and_lease, false};
  static const FrameVariant specification_link_detach{true, true, true, true, L::activate_write, D::id_lease_activated,
                                                      false};
  // Not journaled, unlike the other rows fixed as mutations.
  static const FrameVariant linked_captions{false, true, false, true, L::activate_write, D::activated, false};
  // Without a default label, compilers can warn about a kind that has no case. The throw below
  // catches values outside the enumeration.
  switch (kind) {
    case FrameKind::inspection: return inspection;
    case FrameKind::guarded_write: return guarded_write;
    case FrameKind::dimension_update: return dimension_update;
    case FrameKind::owned_read: return owned_read;
    case FrameKind::specification_inspection: return specification_inspection;
    case FrameKind::specification_capture: return specification_capture;
    case FrameKind::specification_populate: return specification_populate;
    case FrameKind::specification_external_files: return specification_external_files;
    case FrameKind::specification_object_update: return specification_object_update;
    case FrameKind::specification_link_detach: return specification_link_detach;
    case FrameKind::linked_captions: return linked_captions;
  }
  throw ArgumentError("unknown service frame kind");
}

namespace detail {

// An owned-only row overrides the call: a scope of active_readonly is ignored there.
DocumentScope frame_scope(const FrameVariant& variant, const FrameCall& call) {
  return variant.owned_only ? DocumentScope::owned : call.scope;
}

bool frame_mutation(const FrameVariant& variant, const FrameCall& call) {
  return variant.mutation.value_or(call.mutation);
}

nlohmann::ordered_json frame_fields(const FrameVariant& variant, const FrameCall& call, DocumentScope scope) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  if (variant.scope_field) fields["document_scope"] = std::string(document_scope_name(scope));
  if (call.fields.is_object()) {
    // Copied after the scope, so a call field named document_scope replaces the value set above.
    // Fields that are not an object are skipped.
    for (const auto& [key, value] : call.fields.items()) fields[key] = value;
  }
  return fields;
}

::com::Dispatch active_readonly_document(DocumentService& documents, const FrameVariant& variant) {
  auto document = documents.active_document_core();
  if (!document) throw CorvaneError("no_active_document", std::string(variant.no_active_message));
  return document;
}

::com::Dispatch id_and_lease_document(DocumentService& documents, const FrameCall& call) {
  // The id is resolved first, then that same document must hold the owned lease.
  auto document = documents.require_document_id_core(call.document_id);
  return documents.require_owned_lease_core(document, true);
}

::com::Dispatch id_and_active_owned_document(DocumentService& documents, const FrameCall& call,
                                             const OwnedActivation& activation) {
  // The activation has just proved the lease live and read the active document.
  auto named = documents.require_current_document_id_core(call.document_id);
  auto active = documents.activated_owned_core(activation, true);
  // Compares the COM objects themselves, so an id naming another open document is refused even
  // though it is valid.
  if (!DocumentService::same_com_object(named, active))
    throw refusal("stale_document_id", "documentId не совпадает с активированным owned-документом.",
                  "document_identity");
  return active;
}

// Call only from a catch handler, because elsewhere current_exception is null and there is nothing
// to map.
void rethrow_mapped(std::string_view name) { throw ensure_kompas_error(name, std::current_exception()); }

}  // namespace detail

}  // namespace corvane::services
