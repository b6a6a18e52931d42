// The gateway rows of the linked view captions: run on the worker with the
// runtime itself, without journal or service frame.
#include "gateway/kompas_gateway.hpp"
#include "gateway/linked_captions/linked_text.hpp"
#include "gateway/operation_tables.hpp"

namespace gateway {

namespace {

// `replacements` read strictly before the worker touches the drawing: absent,
// null or empty is an empty list; anything else must be a list of maps whose
// addresses are integers, since a map or a text read as no captions at all
// would answer success for work never done.
Plain replacements_of(const Arguments& args, bool verify) {
  auto found = args.raw().find("replacements");
  if (found == args.raw().end() || found->is_null() || found->empty()) return Plain::array();
  const auto reader = args.reader();
  const auto& list = reader.list("replacements");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto element = reader.element("replacements", list, i);
    element.integer("viewNumber");
    if (verify) {
      element.map("expected");
      element.optional_text("resultRawText");
      continue;
    }
    element.integer("objectRef");
    for (const char* key : {"expectedSegments", "literalChanges"}) {
      const auto items = element.list_or_empty(key);
      for (std::size_t k = 0; k < items.size(); ++k) element.element(key, items, k);
    }
  }
  return list;
}

Plain run_linked_captions(TranslatorRuntime& rt, const Arguments& args, bool verify) {
  const auto replacements = replacements_of(args, verify);
  return rt.worker.invoke([&] { return linked_text::process_owned(rt, replacements, verify); });
}

}  // namespace

void add_linked_caption_operations(std::map<std::string, KompasGateway::Operation>& table) {
  table["apply_linked_caption_replacements"] = [](TranslatorRuntime& rt, const Arguments& args) {
    return run_linked_captions(rt, args, false);
  };
  table["verify_linked_caption_replacements"] = [](TranslatorRuntime& rt, const Arguments& args) {
    return run_linked_captions(rt, args, true);
  };
}

}  // namespace gateway
