// The gateway rows of the linked view captions: run on the worker with the
// runtime itself, without journal or service frame.
#include "gateway/kompas_gateway.hpp"
#include "gateway/linked_captions/linked_text.hpp"
#include "gateway/operation_tables.hpp"

namespace gateway {

namespace {

// `replacements` as it arrived; absent, null or empty is an empty list.
Plain replacements_of(const Arguments& args) {
  auto found = args.raw().find("replacements");
  if (found == args.raw().end() || found->is_null() || found->empty()) return Plain::array();
  return *found;
}

Plain run_linked_captions(TranslatorRuntime& rt, const Arguments& args, bool verify) {
  const auto replacements = replacements_of(args);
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
