// The six inspector calls of the text extraction.
#include "corvane/errors.hpp"
#include "corvane/services/documents/document_support.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/stamp/stamp.hpp"
#include "corvane/services/text_extraction/text_extraction.hpp"

namespace corvane::services {

using Json = TextExtractionService::Json;

Json TextExtractionService::active_owned_inspection(const std::string& document_id, const std::string& operation,
                                                    Core core) {
  // The document these inspectors read is KOMPAS's active one; the check and
  // the read share one worker job, and the inspection guard proves that the
  // active document stayed the same to its end, so a text of a document the
  // user switched to never carries this document's locators.
  return documents_.worker().invoke([this, document_id, operation, core = std::move(core)] {
    return drawing_.invoke_scope_core(operation, DocumentScope::active_readonly,
                                      [&](const ::com::Dispatch& document) -> Json {
                                        auto owned = documents_.require_document_id_core(document_id);
                                        if (!DocumentService::same_com_object(document, owned))
                                          throw detail::refusal("foreign_active_document",
                                                                "Активный документ КОМПАС не является документом "
                                                                "Corvane; " +
                                                                    operation + " не выполнена.",
                                                                operation);
                                        return core(document);
                                      });
  });
}

Json TextExtractionService::run_inspector(std::string_view category, const std::string& document_id,
                                          std::int64_t max_lines, std::int64_t max_chars, TypedTexts* typed) {
  if (category == "stamp") return stamp_.inspect("owned", nullptr);
  // Free texts and tables are read for the items alone: their other members cost calls that no item shows.
  if (category == "texts")
    return drawing_.inspect_texts("owned", 1000, max_lines, max_chars, drawing::RecordNeeds::extraction,
                                  typed ? &typed->free_texts : nullptr);
  if (category == "tables")
    return drawing_.inspect_tables("owned", 100, 5000, drawing::RecordNeeds::extraction,
                                   typed ? &typed->tables : nullptr);
  if (category == "dimensions")
    return active_owned_inspection(document_id, "inspect_drawing_dimensions", [this](const ::com::Dispatch& d) {
      return drawing_.inspect_dimensions_core(d, 1000, drawing::RecordNeeds::extraction);
    });
  if (category == "leaders")
    return active_owned_inspection(document_id, "inspect_drawing_leaders", [this](const ::com::Dispatch& d) {
      return drawing_.inspect_leaders_core(d, 1000, drawing::RecordNeeds::extraction);
    });
  if (category == "annotations")
    return active_owned_inspection(document_id, "inspect_drawing_annotations", [this](const ::com::Dispatch& d) {
      return drawing_.inspect_annotations_core(d, 1000, 10000, true, true);
    });
  throw ArgumentError("Неизвестная категория инспекции " + std::string(category) + ".");
}

}  // namespace corvane::services
