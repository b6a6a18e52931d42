// The default writers of the batch: the drawing runner and the specification
// writer, their results reduced to what the batch reads.
#include "corvane/errors.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/drawing/runner.hpp"
#include "translation/specification/writer.hpp"

namespace translation {

namespace {

// The result is the caller's own: its records are taken, not copied.
std::vector<Json> records_of(Json&& list) {
  std::vector<Json> records;
  if (!list.is_array()) return records;
  auto& elements = list.get_ref<Json::array_t&>();
  records.reserve(elements.size());
  for (auto& record : elements) records.push_back(std::move(record));
  return records;
}

// The snapshot's pairs, owned with it.
std::shared_ptr<const Dictionary> pairs_of(const std::shared_ptr<const registry::DictionarySnapshot>& snapshot) {
  return snapshot ? std::shared_ptr<const Dictionary>(snapshot, &snapshot->pairs) : nullptr;
}

// The run of a request whose analysis items are already in the form the run takes.
// The document's style metadata as the run takes it: none when it is no map or an empty one.
std::optional<Json> style_metadata_of(Json metadata) {
  if (!metadata.is_object() || metadata.empty()) return std::nullopt;
  return std::optional<Json>(std::move(metadata));
}

WriterOutcome run_drawing(const DrawingRunRequest& request, const std::optional<Json>& items,
                          const std::optional<Json>& metadata) {
  auto result = run_tb2_full_translation(request.source_path, request.output_path, request.dictionary_path, items,
                                         request.expected_source_sha256, metadata, request.working_path,
                                         request.verified_working_callback, {}, request.gateway, request.dictionary,
                                         request.terms.get(), request.plan_dictionary);
  WriterOutcome outcome;
  outcome.replacement_count = result.replacement_count;
  outcome.unapplied = records_of(std::move(result.unapplied));
  outcome.link_recoveries = records_of(std::move(result.link_recoveries));
  outcome.source_unchanged = result.source_unchanged;
  outcome.all_text_readback_verified = result.all_text_readback_verified;
  outcome.formatting_verified = result.formatting_verified;
  outcome.table_grid_verified = result.table_grid_verified;
  outcome.stamp_verified = result.stamp_verified;
  outcome.reopened_and_verified = result.reopened_and_verified;
  return outcome;
}

}  // namespace

WriterOutcome default_drawing_runner(const DrawingRunRequest& request) {
  // Built as the optional the run takes, so that the items are copied once.
  std::optional<Json> items(std::in_place, Json::array());
  items->get_ref<Json::array_t&>().reserve(request.analysis_items.size());
  for (const auto& item : request.analysis_items) items->push_back(item);
  return run_drawing(request, items, style_metadata_of(request.drawing_style_metadata));
}

WriterOutcome default_drawing_runner(DrawingRunRequest&& request) {
  std::optional<Json> items(std::in_place, Json::array());
  auto& list = items->get_ref<Json::array_t&>();
  list.reserve(request.analysis_items.size());
  for (auto& item : request.analysis_items) list.push_back(std::move(item));
  // The request is the run's own: its metadata is taken, not copied.
  const auto metadata = style_metadata_of(std::move(request.drawing_style_metadata));
  return run_drawing(request, items, metadata);
}

WriterOutcome default_specification_runner(const SpecificationRunRequest& request) {
  // The batch sends a specification to its default writer only over its shared gateway.
  if (request.gateway == nullptr)
    throw corvane::RuntimeError("Перевод спецификации требует прямого подключения к КОМПАС.");
  if (request.analysis_file == nullptr)
    throw corvane::RuntimeError("Запрос перевода спецификации без анализа документа.");
  auto result = translate_specification_spw(
      request.source_path, request.output_path, request.dictionary_path, *request.analysis_file,
      request.expected_source_sha256, *request.gateway, request.translate_stamp, request.translate_texts,
      request.apply_layout, request.working_spw_path, request.verified_working_callback, pairs_of(request.dictionary));
  WriterOutcome outcome;
  outcome.replacement_count = result.replacement_count;
  outcome.unapplied = result.unapplied;
  outcome.source_unchanged = result.source_unchanged;
  outcome.all_text_readback_verified = result.all_text_readback_verified;
  outcome.formatting_verified = result.formatting_verified;
  outcome.reopened_and_verified = result.reopened_and_verified;
  return outcome;
}

}  // namespace translation
