#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/services/documents/documents.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services {

// The two document scopes of a service operation.
enum class DocumentScope { owned, active_readonly };

std::string_view document_scope_name(DocumentScope scope);
// "owned" or "active_readonly", else ArgumentError
// "documentScope должен быть owned или active_readonly.".
DocumentScope parse_document_scope(std::string_view text);

// The service operations whose frames differ. One row each.
enum class FrameKind {
  inspection,        // drawing content, typed drawing text and stamp inspections
  guarded_write,     // text writes, stamp writes, typed apply
  dimension_update,  // writes that name the owned document by its id
  owned_read,        // typed plan, decomposition into a fragment
  specification_inspection,
  specification_capture,   // manual specification copy: capture
  specification_populate,  // manual specification populate, column and stamp replacement
  specification_external_files,
  specification_object_update,  // object updates and manual-row stabilisation
  specification_link_detach,
  linked_captions,
};

// How the owned document is made available to the work.
enum class FrameLease { none, activate_read, activate_write, by_mutation };
// Which document the work gets.
enum class FrameDocument {
  any_owned_or_active,    // "owned": active and owned (read-only lease allowed); "active_readonly": active
  active_owned_writable,  // active, owned and writable
  id_and_active_owned,    // the id's document, which must be the active owned writable one
  activated,              // the document the activation yields
  id_and_lease,           // the id's document, proven the lease's (writable), not activated
  id_lease_activated,     // as id_and_lease, then activated for writing
};

struct FrameVariant {
  bool journal = true;
  // Whether the operation changes the document; nullopt: the call says.
  std::optional<bool> mutation;
  bool scope_field = true;  // journal field `document_scope`
  bool owned_only = false;  // scope "owned" regardless of the request
  FrameLease lease = FrameLease::activate_read;
  FrameDocument document = FrameDocument::any_owned_or_active;
  bool mapped = true;  // COM failures become CorvaneError.from_com(name, ...)
  // The refusal when scope "active_readonly" finds no active document.
  std::string_view no_active_message = "Нет активного документа КОМПАС.";
};

// The table of variants.
const FrameVariant& frame_variant(FrameKind kind);

// One service operation as it enters the frame.
struct FrameCall {
  FrameKind kind = FrameKind::inspection;
  std::string name;  // journal name, also the operation text of the error mapping
  DocumentScope scope = DocumentScope::owned;
  bool mutation = false;  // for the kinds whose table row leaves it to the call
  std::optional<std::string> document_id = std::nullopt;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // after `document_scope`
};

namespace detail {

// The journal fields of a call: `document_scope` first (when the row records
// it), then the call's own.
nlohmann::ordered_json frame_fields(const FrameVariant& variant, const FrameCall& call, DocumentScope scope);
bool frame_mutation(const FrameVariant& variant, const FrameCall& call);
DocumentScope frame_scope(const FrameVariant& variant, const FrameCall& call);
::com::Dispatch active_readonly_document(DocumentService& documents, const FrameVariant& variant);
// The document of "owned" operations that are not activated, or that are
// activated only after the id checks.
::com::Dispatch id_and_lease_document(DocumentService& documents, const FrameCall& call);
::com::Dispatch id_and_active_owned_document(DocumentService& documents, const FrameCall& call,
                                             const OwnedActivation& activation);
[[noreturn]] void rethrow_mapped(std::string_view name);

}  // namespace detail

// The worker side of one service operation: journal scope around error
// mapping around the selection of the document (with activation for scope
// "owned", the user's tab given back before any error leaves), then
// `work(document)`. Runs on the COM worker.
template <class Work>
auto run_frame_core(DocumentService& documents, const FrameCall& call, Work&& work)
    -> std::invoke_result_t<Work&, const ::com::Dispatch&> {
  using Result = std::invoke_result_t<Work&, const ::com::Dispatch&>;
  const FrameVariant& variant = frame_variant(call.kind);
  const DocumentScope scope = detail::frame_scope(variant, call);
  const bool mutation = detail::frame_mutation(variant, call);

  auto selected = [&]() -> Result {
    if (scope == DocumentScope::active_readonly) {
      auto document = detail::active_readonly_document(documents, variant);
      return work(document);
    }
    ::com::Dispatch checked;
    if (variant.document == FrameDocument::id_and_lease || variant.document == FrameDocument::id_lease_activated)
      checked = detail::id_and_lease_document(documents, call);
    if (variant.document == FrameDocument::id_and_lease) return work(checked);
    bool writable =
        variant.lease == FrameLease::activate_write || (variant.lease == FrameLease::by_mutation && mutation);
    auto activation = documents.activate_owned_core(writable);
    ::com::Dispatch document;
    switch (variant.document) {
      // The activation's own read proved the owned document active: it is not read again.
      case FrameDocument::any_owned_or_active: document = documents.activated_owned_core(activation, false); break;
      case FrameDocument::active_owned_writable: document = documents.activated_owned_core(activation, true); break;
      case FrameDocument::id_and_active_owned:
        document = detail::id_and_active_owned_document(documents, call, activation);
        break;
      default: document = activation.document(); break;
    }
    if constexpr (std::is_void_v<Result>) {
      work(document);
      activation.restore();
    } else {
      Result result = work(document);
      activation.restore();
      return result;
    }
  };
  auto mapped = [&]() -> Result {
    if (!variant.mapped) return selected();
    try {
      return selected();
    } catch (const CorvaneError&) {
      throw;
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::out_of_range&) {
      throw;
    } catch (...) {
      detail::rethrow_mapped(call.name);
    }
  };
  if (!variant.journal) return mapped();
  return documents.journal().operation(call.name, mutation, detail::frame_fields(variant, call, scope), mapped);
}

// The whole operation from the caller's side: the caller has checked its
// arguments; one closure goes to the worker. `call` and `work` are copied
// into the closure.
template <class Work>
auto run_frame(DocumentService& documents, FrameCall call, Work work)
    -> std::invoke_result_t<Work&, const ::com::Dispatch&> {
  return documents.worker().invoke([&documents, call = std::move(call), work = std::move(work)]() mutable {
    return run_frame_core(documents, call, work);
  });
}

}  // namespace corvane::services
