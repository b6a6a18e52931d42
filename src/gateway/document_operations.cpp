// The gateway's document operations: open, create, save, save as, close and
// the two verified clones.
#include <cstdint>
#include <limits>

#include "corvane/errors.hpp"
#include "gateway/kompas_gateway.hpp"
#include "gateway/operation_tables.hpp"
#include "platform/os/path_rules.hpp"

namespace gateway {

namespace {

using corvane::services::DocumentCloseResult;
using corvane::services::DocumentOpenResult;

std::filesystem::path path_arg(const Arguments& args, const std::string& key) {
  return os::path_from_text(args.text(key));
}

void require_owned_scope(const Arguments& args) {
  std::string scope = args.text("documentScope", "owned");
  if (!scope.empty() && scope != "owned") throw corvane::ArgumentError("documentScope должен быть owned.");
}

Plain document_open(TranslatorRuntime& rt, const Arguments& args) {
  auto path = path_arg(args, "path");
  // Only "read" opens read-only; "edit" and "write" open for editing; a
  // misspelt mode must not silently open a source for writing.
  std::string mode = args.text("mode", "read");
  if (mode.empty()) mode = "read";
  if (mode != "read" && mode != "edit" && mode != "write")
    throw corvane::ArgumentError("mode должен быть read, edit или write, получено '" + mode + "'.");
  bool visible = args.flag("visible", false);
  auto info = rt.documents.open(path, mode == "read", visible);
  if (!info.document_id) throw corvane::RuntimeError("DocumentService не выдал document_id.");
  auto result = DocumentOpenResult::from_info(info, mode);
  result.visible = visible;
  return Plain(result);
}

Plain document_create(TranslatorRuntime& rt, const Arguments& args) {
  std::string type = args.text("documentType");
  bool visible = args.flag("visible", false);
  bool keep_active = args.flag("keepActive", false);
  std::optional<corvane::services::SpecificationStyle> style;
  if (args.has("styleId")) {
    corvane::services::SpecificationStyle s;
    s.layout_name = args.text("layoutName");
    const auto style_id = args.integer("styleId");
    if (style_id < std::numeric_limits<std::int32_t>::min() || style_id > std::numeric_limits<std::int32_t>::max())
      throw corvane::ArgumentError("styleId: ожидалось 32-битное целое число, получено " + std::to_string(style_id));
    s.style_id = static_cast<std::int32_t>(style_id);
    style = s;
  }
  auto info = rt.documents.create(type, visible, keep_active, style);
  Plain out = Plain::object();
  out["document_id"] = info.document_id ? Plain(*info.document_id) : Plain();
  out["owned"] = info.owned;
  return out;
}

Plain document_save(TranslatorRuntime& rt, const Arguments& args) {
  require_owned_scope(args);
  rt.documents.save();
  return Plain{{"saved", true}};
}

Plain document_save_as(TranslatorRuntime& rt, const Arguments& args) {
  auto path = path_arg(args, "path");
  bool overwrite = args.flag("overwrite", false);
  rt.documents.save_as(path, overwrite);
  return Plain{{"saved", true}};
}

Plain document_close(TranslatorRuntime& rt, const Arguments& args) {
  require_owned_scope(args);
  std::string document_id = args.text("document_id");
  bool save = args.flag("save", false);
  bool discard = args.flag("discard_changes", false);
  bool keep_connected = args.flag("keepConnected", false);
  // One worker step: only the identity and the Changed flag are read before
  // the close, each once (a document whose descriptive members fail must
  // still close). A close that discards needs no Changed flag: unreadable, it
  // is reported as null.
  std::optional<bool> changed_before;
  rt.worker.invoke([&rt, &document_id, &changed_before, save, discard] {
    rt.documents.close_core(save, discard, document_id, &changed_before);
  });
  DocumentCloseResult result;
  result.document_id = document_id;
  result.closed = true;
  result.saved = save;
  result.discarded_changes = discard;
  result.changed_before = changed_before;
  result.controller_released = keep_connected ? false : rt.disconnect_if_idle();
  return Plain(result);
}

template <auto Clone>
Plain document_clone(TranslatorRuntime& rt, const Arguments& args) {
  auto source = path_arg(args, "sourcePath");
  auto output = path_arg(args, "outputPath");
  return (rt.documents.*Clone)(source, output, args.flag("overwrite", false), args.flag("visible", false),
                               args.flag("keepActive", false));
}

// Without the specification service the copy could never be materialised:
// the operation is as unknown as any other, before KOMPAS is asked anything.
Plain specification_data_clone(TranslatorRuntime& rt, const Arguments& args) {
  if (!rt.documents.has_specification_copy_materializer())
    throw KompasGatewayError("Неподдерживаемая операция КОМПАС: document_clone_specification_data_owned.");
  return document_clone<&corvane::services::DocumentService::clone_specification_data_owned>(rt, args);
}

}  // namespace

void add_document_operations(std::map<std::string, KompasGateway::Operation>& table) {
  table["document_open"] = document_open;
  table["document_create"] = document_create;
  table["document_save"] = document_save;
  table["document_save_as"] = document_save_as;
  table["document_close"] = document_close;
  table["document_clone_owned"] = document_clone<&corvane::services::DocumentService::clone_owned>;
  table["document_clone_specification_data_owned"] = specification_data_clone;
}

}  // namespace gateway
