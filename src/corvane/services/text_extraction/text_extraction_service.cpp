// TextExtractionService::extract: the lease's document, the six inspectors,
// the items, and the Changed bracket around all of it.
#include <algorithm>
#include <exception>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/text_extraction/text_extraction.hpp"

namespace corvane::services {

using Json = TextExtractionService::Json;
using extraction::field;
using extraction::INSPECTOR_CATEGORIES;
using extraction::ItemBuild;

namespace {

// Starts at 1, so a drawing whose inspectors report no sheets still counts as one. The result is
// the larger of the stamp slot's sheet list length and the highest sheet_index plus one found in
// any slot. With two sheets listed and a working area at sheet_index 2, the count is 3. Values of
// the wrong JSON type are passed over.
std::int64_t sheet_count(const std::array<Json, 6>& results) {
  std::int64_t count = 1;
  const Json& sheets = field(results[0], "sheets");
  if (sheets.is_array()) count = std::max<std::int64_t>(count, static_cast<std::int64_t>(sheets.size()));
  for (const auto& result : results) {
    const Json& areas = field(result, "sheet_working_areas");
    if (!areas.is_array()) continue;
    for (const auto& area : areas) {
      const Json& index = field(area, "sheet_index");
      if (index.is_number_integer()) count = std::max(count, index.get<std::int64_t>() + 1);
    }
  }
  return count;
}

// Rethrows the stored exception to recover its type, so `failure` must not be null. The handlers
// run from specific to general: a CorvaneError keeps its own code and text, while anything else is
// recorded under its type name.
void record_failure(ItemBuild& build, const std::string& category, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CorvaneError& error) {
    build.add_error(category, error.code(), error.text(), category);
  } catch (const std::exception& error) {
    build.add_error(category, error_type_name(error), error.what(), category);
  } catch (...) {
    build.add_error(category, error_type_name(failure), "неизвестная ошибка", category);
  }
}

}  // namespace

TextExtractionResult TextExtractionService::extract(const std::string& document_id, std::int64_t max_lines,
                                                    std::int64_t max_chars) {
  // First half of the Changed bracket. It must be read before any inspector runs, because it is
  // compared with the second reading at the end.
  DocumentInfo before = documents_.get_owned(document_id);
  if (before.type != "Drawing")
    throw CorvaneError("drawing_document_required",
                       "kompas_extract_text_items на первом этапе поддерживает только CDW.");

  ItemBuild build;
  build.document_id = document_id;
  std::array<Json, 6> results;
  // The texts of the free texts and tables come typed: only their items are built from them.
  TypedTexts typed;
  // One read-only run: no inspector writes, so each hashes the file once, at its end.
  const DrawingContentService::DigestRun digests(drawing_);
  // The index ties a category to its slot in `results`. The calls below pick slots by fixed
  // number, so the order of INSPECTOR_CATEGORIES must match them.
  for (std::size_t i = 0; i < INSPECTOR_CATEGORIES.size(); ++i) {
    std::string category(INSPECTOR_CATEGORIES[i]);
    try {
      results[i] = run_inspector(category, document_id, max_lines, max_chars, &typed);
    } catch (...) {
      // A null slot marks a failed inspector. The other inspectors still run, and the recorded
      // error later makes coverage_complete false.
      results[i] = nullptr;
      record_failure(build, category, std::current_exception());
    }
  }

  build.document_writable = before.read_only == false;
  build.sheet_count = sheet_count(results);
  extraction::append_stamp(build, results[0]);
  // `typed` was filled during the inspector loop, so this call and the one for tables must come
  // after it.
  extraction::take_free_texts(build, results[1], typed.free_texts);
  extraction::take_dimensions(build, results[2]);
  extraction::take_leaders(build, results[3]);
  extraction::take_tables(build, results[4], typed.tables);
  extraction::take_annotations(build, results[5]);
  extraction::append_model_property_link_diagnostics(build);

  // insert().second is false when the locator is already in the set. One repeat rejects the whole
  // result, so callers can rely on a locator naming a single item.
  std::set<std::string> locators;
  for (const auto& item : build.items) {
    if (!locators.insert(item.locator).second)
      throw CorvaneError("duplicate_text_locator", "Агрегатор сформировал повторяющиеся locator; результат отклонён.");
  }

  for (std::size_t i = 0; i < INSPECTOR_CATEGORIES.size(); ++i) {
    const Json& result = results[i];
    if (!result.is_object()) continue;
    std::string category(INSPECTOR_CATEGORIES[i]);
    // Only a JSON true counts. The marker's "_truncated" ending is what the suffix test below
    // looks for, and its presence also makes coverage incomplete.
    if (field(result, "truncated") == Json(true) || field(result, "cells_truncated") == Json(true))
      build.unsupported.insert(category + "_truncated");
    const Json& view_errors = field(result, "view_errors");
    if (!view_errors.is_array()) continue;
    for (const auto& error : view_errors) {
      const Json& type = field(error, "type");
      const Json& message = field(error, "message");
      std::string code = type.is_string() ? type.get<std::string>() : std::string();
      std::string text = message.is_string() ? message.get<std::string>() : std::string();
      if (code.empty()) code = "view_error";
      // The whole error object stands in for a missing message. The replace handler keeps dump
      // from throwing on invalid UTF-8.
      if (text.empty()) text = error.dump(-1, ' ', false, Json::error_handler_t::replace);
      build.add_error(category, code, text, category);
    }
  }

  DocumentInfo after = documents_.get_owned(document_id);
  // Stays empty when either reading is missing, and the check below refuses empty as well as
  // false. A document that was already changed passes if it still reads changed: true before and
  // true after.
  std::optional<bool> unchanged;
  if (before.changed && after.changed) unchanged = *before.changed == *after.changed;
  if (unchanged != true)
    throw CorvaneError("readonly_text_extraction_changed_verification_failed",
                       "Единое read-only извлечение не подтвердило неизменность document.Changed.");

  TextExtractionResult result;
  result.document_id = document_id;
  result.document_name = after.name;
  result.document_path = after.path_name;
  result.document_type = after.type;
  // Count the kinds and the items before build.items is moved out below.
  for (const auto& item : build.items) ++result.category_counts[item.kind];
  result.item_count = static_cast<std::int64_t>(build.items.size());
  result.items = std::move(build.items);
  result.coverage_complete = build.unsupported.empty() && build.errors.empty();
  result.unsupported_categories.assign(build.unsupported.begin(), build.unsupported.end());
  // The length test must come first. For a five-character name, 5 minus 10 would wrap around and
  // compare would throw out_of_range.
  result.truncated = std::any_of(build.unsupported.begin(), build.unsupported.end(), [](const std::string& name) {
    constexpr std::string_view suffix = "_truncated";
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
  result.errors = std::move(build.errors);
  result.read_only_verification.changed_before = before.changed;
  result.read_only_verification.changed_after = after.changed;
  result.read_only_verification.changed_flag_unchanged = unchanged;
  result.read_only_verification.mutation_performed = false;
  return result;
}

}  // namespace corvane::services
