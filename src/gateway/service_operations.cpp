// The gateway's service operations: drawing content inspections, the typed
// drawing-text service, the stamp service, the specification service and the
// text extraction, with their argument keys and defaults.
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/drawing_text/drawing_text.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/stamp/stamp.hpp"
#include "corvane/services/text_extraction/text_extraction.hpp"
#include "gateway/kompas_gateway.hpp"
#include "gateway/operation_tables.hpp"

namespace gateway {

namespace {

// A scope given as absent, null or empty takes the operation's default; the
// service validates the rest.
std::string scope(const Arguments& args, const std::string& fallback) {
  std::string value = args.text("documentScope", fallback);
  return value.empty() ? fallback : value;
}

// A value passed on as it arrived; absent counts as null.
Plain raw(const Arguments& args, const std::string& key) {
  const auto& map = args.raw();
  auto found = map.find(key);
  return found == map.end() ? Plain() : *found;
}

// The arguments are read into locals first because C++ leaves the evaluation order of call
// arguments open. This way, when several are bad, the first in this order is the one refused.
Plain inspect_drawing_texts(TranslatorRuntime& rt, const Arguments& args) {
  auto document_scope = scope(args, "active_readonly");
  auto max_objects = args.integer("maxObjects", 1000);
  auto max_lines = args.integer("maxLines", 1000);
  auto max_chars = args.integer("maxChars", 100000);
  return rt.drawing_content.inspect_texts(document_scope, max_objects, max_lines, max_chars);
}

// Tables and cells have separate limits, and this handler sets no range for either; the numbers go
// to the service as read.
Plain inspect_drawing_tables(TranslatorRuntime& rt, const Arguments& args) {
  auto document_scope = scope(args, "active_readonly");
  auto max_tables = args.integer("maxTables", 100);
  auto max_cells = args.integer("maxCells", 5000);
  return rt.drawing_content.inspect_tables(document_scope, max_tables, max_cells);
}

Plain inspect_drawing_dimensions(TranslatorRuntime& rt, const Arguments& args) {
  auto document_scope = scope(args, "active_readonly");
  auto max_objects = args.integer("maxObjects", 1000);
  return rt.drawing_content.inspect_dimensions(document_scope, max_objects);
}

// Both flags default to true, so a caller must send false to leave the background or the variables
// out.
Plain inspect_drawing_views(TranslatorRuntime& rt, const Arguments& args) {
  auto document_scope = scope(args, "active_readonly");
  auto include_background = args.flag("includeBackground", true);
  auto include_variables = args.flag("includeVariables", true);
  auto max_views = args.integer("maxViews", 1000);
  return rt.drawing_content.inspect_views(document_scope, include_background, include_variables, max_views);
}

// Writes in one step through the drawing content service. The typed service below works in two
// steps instead, a plan and then its application.
Plain apply_drawing_text_replacements(TranslatorRuntime& rt, const Arguments& args) {
  return rt.drawing_content.apply_text_replacements(args.list("replacements"));
}

// `cellIds` goes on unchecked, so the service sees null both when the key is absent and when it is
// null, and has to judge any other type itself.
Plain inspect_drawing_stamp(TranslatorRuntime& rt, const Arguments& args) {
  auto document_scope = scope(args, "active_readonly");
  return rt.stamp.inspect(document_scope, raw(args, "cellIds"));
}

Plain apply_drawing_stamp_replacements(TranslatorRuntime& rt, const Arguments& args) {
  return rt.stamp.apply_replacements(args.list("replacements"));
}

Plain apply_drawing_stamp_style_replacements(TranslatorRuntime& rt, const Arguments& args) {
  return rt.stamp.apply_drawing_stamp_style_replacements(args.list("replacements"));
}

// `raw` does no type check, so among these three call arguments only the scope can be refused
// here, and their evaluation order does not matter.
Plain inspect_specification_stamp(TranslatorRuntime& rt, const Arguments& args) {
  return rt.stamp.inspect_specification(scope(args, "active_readonly"), raw(args, "cellIds"),
                                        raw(args, "sheetNumbers"));
}

// Handled by the stamp service, whereas the similarly named operation for the manual specification
// goes to the specification service.
Plain apply_specification_stamp_replacements(TranslatorRuntime& rt, const Arguments& args) {
  return rt.stamp.apply_specification_replacements(args.list("replacements"));
}

Plain apply_specification_stamp_style_replacements(TranslatorRuntime& rt, const Arguments& args) {
  return rt.stamp.apply_specification_stamp_style_replacements(args.list("replacements"));
}

Plain inspect_specification(TranslatorRuntime& rt, const Arguments& args) {
  return rt.specifications.inspect(scope(args, "active_readonly"));
}

// The ids are read ahead of the two maps, so a bad id is refused before a bad map. Between
// `changes` and `expectedState` the order is left open by C++.
Plain update_specification_object(TranslatorRuntime& rt, const Arguments& args) {
  auto document_id = args.text("documentId");
  auto object_id = args.text("objectId");
  return rt.specifications.update_object(document_id, object_id, args.map("changes"), args.map("expectedState"));
}

// The document id is read once for the whole list, which is handed over in a single service call.
Plain update_specification_objects(TranslatorRuntime& rt, const Arguments& args) {
  auto document_id = args.text("documentId");
  return rt.specifications.update_objects(document_id, args.list("operations"));
}

// The arguments are left unnamed because none is used; whatever a caller sends with this operation
// is not looked at.
Plain capture_manual_specification(TranslatorRuntime& rt, const Arguments&) {
  return rt.specifications.capture_manual_copy();
}

// Inspection and capture are one service call here, so a caller gets both from a single gateway
// operation.
Plain inspect_and_capture_specification(TranslatorRuntime& rt, const Arguments&) {
  return rt.specifications.inspect_and_capture();
}

Plain populate_manual_specification(TranslatorRuntime& rt, const Arguments& args) {
  // Required: a snapshot given as null must not pass for an empty one.
  return rt.specifications.populate_manual_copy(args.reader().map("snapshot"));
}

Plain list_external_files(TranslatorRuntime& rt, const Arguments& args) {
  // An absent, null or empty scope becomes `owned` and passes; another value such as
  // `active_readonly` is refused before the service is called. The scope itself is not handed on,
  // as the service method takes none.
  if (scope(args, "owned") != "owned") throw corvane::ArgumentError("documentScope должен быть owned.");
  return rt.specifications.list_external_files(args.flag("allFiles", false));
}

Plain apply_manual_specification_column_replacements(TranslatorRuntime& rt, const Arguments& args) {
  // Required: null or a text must not pass for an empty list.
  return rt.specifications.replace_manual_columns(args.reader().list("replacements"));
}

// Shares the specification service with the other manual-copy operations, not the stamp service
// that the remaining stamp operations use.
Plain apply_manual_specification_stamp_replacements(TranslatorRuntime& rt, const Arguments& args) {
  return rt.specifications.replace_manual_stamp(args.list("replacements"));
}

// The default scope is `owned` here, while the other inspections in this group that take a scope
// default to `active_readonly`.
Plain inspect_drawing_text_objects(TranslatorRuntime& rt, const Arguments& args) {
  auto document_scope = scope(args, "owned");
  Plain categories = raw(args, "categories");
  // Null stays null, and anything else must be a list. The service can thus tell "no categories
  // given" from an empty list.
  if (!categories.is_null()) categories = args.list("categories");
  // "owners" narrows the answer to the texts of the owners a caller will write.
  const Plain owners = raw(args, "owners");
  // A null or absent `owners` gives no filter at all, while an empty map still goes through
  // `owner_filter` and arrives as a filter. `args.map` is evaluated only in the second case, so
  // null never reaches it.
  return rt.drawing_text.inspect(
      document_scope, categories, args.integer("maxObjects", 5000),
      owners.is_null() ? std::nullopt
                       : std::optional(corvane::services::drawing_text::owner_filter(args.map("owners"))));
}

// First step of the typed replacement: the list is given here, and
// `apply_drawing_text_replacement_plan` later receives just a plan id.
Plain plan_drawing_text_replacements(TranslatorRuntime& rt, const Arguments& args) {
  return rt.drawing_text.plan(args.list("replacements"));
}

// Takes no replacements of its own, so the plan must have been made earlier through the same
// runtime's drawing text service.
Plain apply_drawing_text_replacement_plan(TranslatorRuntime& rt, const Arguments& args) {
  return rt.drawing_text.apply(args.text("planId"));
}

// The document key is spelt `document_id` here, unlike the `documentId` of the specification
// operations, while the limits keep the camel-case spelling. Renaming either would break callers.
Plain kompas_extract_text_items(TranslatorRuntime& rt, const Arguments& args) {
  auto document_id = args.text("document_id");
  auto max_lines = args.integer("maxLines", 1000);
  auto max_chars = args.integer("maxChars", 100000);
  return Plain(rt.text_extraction.extract(document_id, max_lines, max_chars));
}

}  // namespace

// The handlers have internal linkage, so a new one can be reached from outside only through a row
// here. Assignment by `[]` replaces an existing row silently: a name already added by the document
// operations would be overridden here, and one repeated by the linked caption or periphery
// operations would override this one.
void add_service_operations(std::map<std::string, KompasGateway::Operation>& table) {
  table["inspect_drawing_texts"] = inspect_drawing_texts;
  table["inspect_drawing_tables"] = inspect_drawing_tables;
  table["inspect_drawing_dimensions"] = inspect_drawing_dimensions;
  table["inspect_drawing_views"] = inspect_drawing_views;
  table["apply_drawing_text_replacements"] = apply_drawing_text_replacements;
  table["inspect_drawing_stamp"] = inspect_drawing_stamp;
  table["apply_drawing_stamp_replacements"] = apply_drawing_stamp_replacements;
  table["apply_drawing_stamp_style_replacements"] = apply_drawing_stamp_style_replacements;
  table["kompas_extract_text_items"] = kompas_extract_text_items;
  table["inspect_specification"] = inspect_specification;
  table["apply_specification_stamp_style_replacements"] = apply_specification_stamp_style_replacements;
  table["inspect_specification_stamp"] = inspect_specification_stamp;
  table["apply_manual_specification_stamp_replacements"] = apply_manual_specification_stamp_replacements;
  table["apply_specification_stamp_replacements"] = apply_specification_stamp_replacements;
  table["update_specification_object"] = update_specification_object;
  table["update_specification_objects"] = update_specification_objects;
  table["list_external_files"] = list_external_files;
  table["capture_manual_specification"] = capture_manual_specification;
  table["inspect_and_capture_specification"] = inspect_and_capture_specification;
  table["populate_manual_specification"] = populate_manual_specification;
  table["apply_manual_specification_column_replacements"] = apply_manual_specification_column_replacements;
  table["inspect_drawing_text_objects"] = inspect_drawing_text_objects;
  table["plan_drawing_text_replacements"] = plan_drawing_text_replacements;
  table["apply_drawing_text_replacement_plan"] = apply_drawing_text_replacement_plan;
}

}  // namespace gateway
