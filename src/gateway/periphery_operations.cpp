// The gateway rows that nothing in the program sends: the fragment texts, the
// decomposition of a specification into a fragment and the two
// specification link operations.
#include <cmath>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/stamp/stamp.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/kompas_gateway.hpp"
#include "gateway/operation_tables.hpp"

namespace gateway {

namespace {

// A scope given as absent, null or empty takes the default.
std::string scope(const Arguments& args, const std::string& fallback) {
  std::string value = args.text("documentScope", fallback);
  return value.empty() ? fallback : value;
}

// A number as a floating-point value; absent or null takes the default. A
// flag is passed on as it is, so that the service refuses it with its own
// message instead of reading it as 1.0.
Plain number(const Arguments& args, const std::string& key, double fallback) {
  auto found = args.raw().find(key);
  if (found == args.raw().end() || found->is_null()) return fallback;
  if (found->is_boolean()) return *found;
  if (found->is_number()) return found->get<double>();
  if (found->is_string()) {
    std::string s = corvane::text::trim(found->get<std::string>());
    std::size_t used = 0;
    // Not a number: the argument error below names the value.
    auto parsed = corvane::value_or_error([&] { return std::stod(s, &used); });
    if (parsed.ok() && used == s.size() && !s.empty()) return *parsed.value;
  }
  args.refuse(key, key + ": ожидалось число, получено " +
                       (found->is_string() ? corvane::quoted(found->get<std::string>()) : found->dump()));
}

Plain inspect_fragment_texts(TranslatorRuntime& rt, const Arguments& args) {
  auto document_scope = scope(args, "active_readonly");
  return rt.drawing_content.inspect_fragment_texts(document_scope, args.integer("maxObjects", 5000));
}

Plain replace_fragment_text(TranslatorRuntime& rt, const Arguments& args) {
  auto view_number = args.integer("viewNumber");
  auto text_ref = args.integer("textRef");
  auto expected_text = args.text("expectedText");
  auto new_text = args.text("newText");
  return rt.drawing_content.replace_fragment_text(view_number, text_ref, expected_text, new_text);
}

Plain decompose_specification_to_fragment(TranslatorRuntime& rt, const Arguments& args) {
  auto output_path = args.text("outputPath");
  auto sheet_spacing = number(args, "sheetSpacing", 300.0);
  auto approximation = number(args, "approximation", 0.4);
  return rt.stamp.decompose_specification_to_fragment(output_path, sheet_spacing, approximation,
                                                      args.flag("overwrite", false));
}

Plain detach_specification_links(TranslatorRuntime& rt, const Arguments& args) {
  return rt.specifications.detach_links(args.text("documentId"));
}

Plain stabilize_specification_manual_rows(TranslatorRuntime& rt, const Arguments& args) {
  auto document_id = args.text("documentId");
  return rt.specifications.stabilize_manual_rows(document_id, args.list("rows"));
}

}  // namespace

void add_periphery_operations(std::map<std::string, KompasGateway::Operation>& table) {
  table["inspect_fragment_texts"] = inspect_fragment_texts;
  table["replace_fragment_text"] = replace_fragment_text;
  table["decompose_specification_to_fragment"] = decompose_specification_to_fragment;
  table["detach_specification_links"] = detach_specification_links;
  table["stabilize_specification_manual_rows"] = stabilize_specification_manual_rows;
}

}  // namespace gateway
