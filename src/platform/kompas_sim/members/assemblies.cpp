// What assembly-based specification planning needs of an assembly: the rows
// that KOMPAS would generate from it (the assembly file's content key
// "specification_rows", given by a test), ISpecificationDocument.RebuildDocument
// filling an attached specification with them, and adding attachments.
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/members/specification_lists.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/parts.hpp"
#include "platform/kompas_sim/specification_rows.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

// Null when the assembly has no such part, so both callers test the pointer before reading the
// rows.
std::shared_ptr<json> generated_rows(const DocumentModel& assembly) {
  return assembly.part<json>("specification_rows");
}

// The generated rows of every attached assembly file, in attachment order.
json attached_rows(Instance& instance, DocumentModel& specification) {
  json rows = json::array();
  for (const auto& attachment : document_attachments(specification)) {
    auto path = os::path_from_text(attachment->props.value("Name", std::string()));
    std::error_code ec;
    // The suffix is tested first, so the disk is not consulted for attachments of other kinds. The
    // error code overload makes an inaccessible path count as no file instead of throwing.
    if (kind_from_suffix(path) != DocKind::assembly || !std::filesystem::is_regular_file(path, ec)) continue;
    auto assembly = DocumentModel::load_file(&instance, path);
    auto given = assembly ? generated_rows(*assembly) : nullptr;
    // An assembly that could not be loaded or has no rows is skipped, and the remaining
    // attachments still contribute. Nothing is merged: an assembly attached twice adds its rows
    // twice.
    if (!given) continue;
    for (const auto& row : *given) rows.push_back(row);
  }
  return rows;
}

// A missing key reads as 0, which rebuild() takes to mean that the row did not come from a model.
std::int64_t meta_key(const json& props) { return props.value("UniqueMetaObjectKey", std::int64_t{0}); }

// Replaces the rows generated from a model (those with a model object key) by
// the attached assemblies' rows; a row whose key was there keeps its unique number.
void rebuild(Instance& instance, DocumentModel& d) {
  auto description = active_description(d);
  if (!description) return;
  auto& rows = rows_of(*description).rows;
  std::map<std::int64_t, std::int64_t> numbers;
  for (const auto& row : rows) {
    if (row->object_type() != 1 || meta_key(row->props) == 0) continue;
    // Remembered before the rows are erased. If a row with key 7 had number 42, an incoming row
    // with key 7 gets 42 again; if several old rows share a key, the last one's number is kept.
    numbers[meta_key(row->props)] = row->unique_number();
    if (row->model) row->model->kill();
    if (row->display) row->display->kill();
  }
  // The condition must stay the exact counterpart of the skip in the loop above; otherwise rows
  // would vanish without their number being remembered and their nodes being killed.
  std::erase_if(rows, [](const SpecRowPtr& row) { return row->object_type() == 1 && meta_key(row->props) != 0; });
  json incoming = attached_rows(instance, d);
  for (auto& row : incoming) {
    auto known = numbers.find(meta_key(row));
    // A number given in the assembly file wins over the remembered one. Rows without a key never
    // match, because key 0 is not entered in the map.
    if (!row.contains("UniqueNumber") && known != numbers.end()) row["UniqueNumber"] = known->second;
  }
  // The new rows have to be in the list before references are drawn for them and the pages are
  // laid out again.
  load_rows(d, *description, incoming);
  draw_row_references(d, *description);
  repaginate(d);
}

AttachmentPtr add_attachment(Ctx& ctx, const std::string& name, bool transmit, const std::string& marking) {
  auto owner = list_owner(ctx.self);
  auto* d = owner ? owner->owner_document() : nullptr;
  // The list must belong to the document itself, not to an object inside it. The check comes
  // before the node is created, so a refused call leaves no trace.
  if (!d || owner.get() != d || d->kind() != DocKind::specification)
    ctx.fail(com::E_FAIL_, "attachments can be added to a specification document only");
  auto attachment = std::make_shared<AttachmentNode>(&ctx.instance);
  attachment->set_owner(d);
  attachment->props = json{{"Name", name}, {"Transmit", transmit}, {"Marking", marking}};
  attachment->reference = ctx.instance.next_reference();
  document_attachments(*d).push_back(attachment);
  d->mark_changed();
  return attachment;
}

}  // namespace

void register_assembly_rows_part() {
  ContentPart part;
  part.key = "specification_rows";
  part.walk_order = 50;
  part.kinds = {DocKind::assembly};
  part.load = [](DocumentModel& d, const json& value) {
    if (value.is_null()) return;
    require_kind(value, json::value_t::array, "specification_rows");
    // Stored under the key that generated_rows() looks up, with the same json type; the two must
    // change together.
    d.parts["specification_rows"] = std::make_shared<json>(value);
  };
  part.save = [](const DocumentModel& d, json& content) {
    auto rows = generated_rows(d);
    // An empty list is not written, so an assembly loaded with an empty array is saved without the
    // key.
    if (rows && !rows->empty()) content["specification_rows"] = *rows;
  };
  // The rows are plain json without nodes of their own, so there is nothing to walk, and a new
  // assembly starts without the part.
  part.walk = [](DocumentModel&) {};
  part.create = [](DocumentModel&) {};
  register_content_part(std::move(part));
}

void register_assembly_members() {
  member_table("ISpecificationDocument").method("RebuildDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto* d = ctx.self.owner_document();
    if (!d || d->kind() != DocKind::specification) return com::Variant(false);
    rebuild(ctx.instance, *d);
    d->mark_changed();
    // True says that the document is a specification, not that rows were replaced: rebuild()
    // returns early when there is no active description.
    return com::Variant(true);
  });
  auto& list = member_table("IAttachedDocuments");
  list.method("AddDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 4, 4);
    auto name = ctx.string_arg(args, 0);
    bool transmit = ctx.bool_arg(args, 1);
    // The third argument is read as a boolean, but its value is not kept in the attachment.
    ctx.bool_arg(args, 2);
    return ctx.obj(add_attachment(ctx, name, transmit, ctx.string_arg(args, 3)));
  });
  list.method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    return ctx.obj(add_attachment(ctx, ctx.string_arg(args, 0), ctx.bool_arg(args, 1), ""));
  });
}

}  // namespace kompas_sim
