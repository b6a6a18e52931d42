#pragma once

// TextExtractionService: the one read-only aggregator of every text of the
// owned drawing. It runs the stamp, texts, dimensions, leaders, tables and
// annotations inspectors one after another, each as its own job on the COM
// worker, turns their records into located text items and proves that the
// document's Changed flag did not move. Keeps nothing between calls.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/services/text_extraction/text_extraction_items.hpp"
#include "corvane/services/text_extraction/text_extraction_locators.hpp"
#include "corvane/services/text_extraction/text_extraction_records.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services {

class DocumentService;
class DrawingContentService;
class StampService;

class TextExtractionService {
 public:
  using Json = nlohmann::ordered_json;

  TextExtractionService(DocumentService& documents, DrawingContentService& drawing, StampService& stamp)
      : documents_(documents), drawing_(drawing), stamp_(stamp) {}
  TextExtractionService(const TextExtractionService&) = delete;
  TextExtractionService& operator=(const TextExtractionService&) = delete;

  // "kompas_extract_text_items": blocking, from any thread but the COM worker.
  TextExtractionResult extract(const std::string& document_id, std::int64_t max_lines = 1000,
                               std::int64_t max_chars = 100000);

  // One inspector's result as the extraction runs it (one worker job). The
  // three inspectors that read KOMPAS's active document run only while that
  // document is the lease's own ("foreign_active_document" otherwise). With
  // `typed` the texts of the free texts and of the tables are handed over
  // there as read, not inside the listed records.
  struct TypedTexts {
    std::vector<drawing::TextRead> free_texts;
    std::vector<drawing::TableTextsRead> tables;
  };
  Json run_inspector(std::string_view category, const std::string& document_id, std::int64_t max_lines,
                     std::int64_t max_chars, TypedTexts* typed = nullptr);

 private:
  using Core = std::function<Json(const ::com::Dispatch& document)>;
  Json active_owned_inspection(const std::string& document_id, const std::string& operation, Core core);

  DocumentService& documents_;
  DrawingContentService& drawing_;
  StampService& stamp_;
};

}  // namespace corvane::services
