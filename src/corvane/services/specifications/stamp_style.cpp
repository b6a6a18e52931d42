// The layout style of specification descriptions: the specification side of
// the stamp service's style swap.
#include <optional>

#include "corvane/errors.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/stamp/stamp.hpp"

namespace corvane::services {

using namespace specification_model;
using ::com::Dispatch;
using ::com::Variant;
using json = nlohmann::ordered_json;

namespace {

// The before pair is read ahead of the first write and is what the rollback puts back. Past the
// precondition check before_style equals an integer from the request, so an item that gets written
// has a number to return to.
struct DescriptionTarget {
  std::int64_t index = 0;
  Dispatch description;
  std::string before_name;
  json before_style;
  std::string new_name;
  std::int64_t new_style = 0;
};

// Keeps the message and drops the rest of the payload. The signature fits the `describe` pointer
// of roll_back_style_batch(), which calls it for the batch error and for errors of the undo.
std::string failure_text(const std::exception_ptr& error) {
  return error_payload("", error)["message"].get<std::string>();
}

// CompareStyleWithLibStyle() when the description has it; null when it has not or the call fails.
json compare_style(const Dispatch& description) {
  // Even asking for the member can throw; that counts as not having it, so this optional
  // comparison cannot break a write.
  try {
    if (!description.has_member("CompareStyleWithLibStyle")) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  return safe_call_int(description, "CompareStyleWithLibStyle");
}

// `confirmed` comes from the readback and decides about the item; `update_returned` is only
// reported, since a false return is accepted once the pair reads back.
struct Written {
  bool update_returned = false;
  bool confirmed = false;
  json comparison;
};

// Puts the pair, applies it and reads it back.
Written write_style(const Dispatch& description, const std::string& name, const json& style) {
  // Both members are put before the one Update call, so library name and number are applied as a
  // pair.
  description.put("LayoutName", Variant(name));
  description.put("StyleID", style.is_number_integer() ? Variant::i4(style.get<std::int32_t>()) : Variant::null());
  Written out;
  auto returned = description.call("Update");
  // A boolean return is taken as it is; a return of another type counts as true unless it is
  // nothing.
  out.update_returned = returned.type() == ::com::VarType::boolean ? returned.as_bool() : !returned.is_nothing();
  out.comparison = compare_style(description);
  out.confirmed = safe_str(description, "LayoutName") == name && safe_int(description, "StyleID") == style;
  return out;
}

}  // namespace

json StampService::apply_specification_stamp_style_replacements(const json& replacements) {
  // Malformed input is refused before run() is called. The lambda holds its own copy of the
  // checked list, so it does not depend on the argument's lifetime.
  auto checked = validate_style_replacements(replacements, SPECIFICATION_STYLE_FIELDS);
  FrameCall call{.kind = FrameKind::guarded_write,
                 .name = "apply_specification_stamp_style_replacements",
                 .fields = json{{"replacement_count", checked.size()}}};
  return run(std::move(call), [this, checked](const Dispatch& document) {
    return apply_specification_style_replacements_core(document, checked);
  });
}

// Resolves and checks every target before the first write: a wrong index or an outdated expected
// pair in the last item leaves the earlier descriptions untouched. Then each item is written and
// read back in turn, and an error undoes the items begun so far.
json StampService::apply_specification_style_replacements_core(const Dispatch& document, const json& replacements) {
  if (safe_int(document, "DocumentType") != json(SPECIFICATION_DOCUMENT_TYPE))
    throw CorvaneError("specification_document_required", "Команда оформления SPW требует активную спецификацию .spw.");
  auto specification = document.query("ISpecificationDocument");
  std::vector<Dispatch> descriptions;
  for (const auto& description :
       sequence(safe_value(specification ? specification : document, "SpecificationDescriptions"))) {
    auto typed = description.query("ISpecificationDescription");
    descriptions.push_back(typed ? typed : description);
  }
  // Two items for one description would both pass the precondition, as it is read before the
  // writes, and the second would then overwrite the first.
  stamp_module::require_distinct_targets(replacements, "descriptionIndex",
                                         "duplicate_specification_stamp_style_replacement",
                                         "Одно описание спецификации указано в replacements несколько раз.");
  std::vector<DescriptionTarget> targets;
  for (const auto& replacement : replacements) {
    DescriptionTarget target;
    target.index = replacement.at("descriptionIndex").get<std::int64_t>();
    // Validation has already refused negative indices, so the upper bound is enough: with 3
    // descriptions, 2 passes and 3 is refused.
    if (target.index >= static_cast<std::int64_t>(descriptions.size()))
      throw CorvaneError("specification_description_not_found",
                         "Описание спецификации с индексом " + std::to_string(target.index) + " не найдено.");
    target.description = descriptions[static_cast<std::size_t>(target.index)];
    target.before_name = safe_str(target.description, "LayoutName");
    target.before_style = safe_int(target.description, "StyleID");
    if (target.before_name != replacement.at("expectedLayoutName").get<std::string>() ||
        target.before_style != replacement.at("expectedStyleId"))
      throw CorvaneError("specification_stamp_style_precondition_failed",
                         "Стиль описания " + std::to_string(target.index) + " уже отличается от expected.");
    target.new_name = replacement.at("layoutName").get<std::string>();
    target.new_style = replacement.at("styleId").get<std::int64_t>();
    targets.push_back(std::move(target));
  }

  auto changed_before = read_changed(document);
  std::vector<std::size_t> applied;
  json written = json::array();
  try {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& target = targets[i];
      // Recorded before the write, so an item that fails between its two puts is undone as well.
      applied.push_back(i);
      auto result = write_style(target.description, target.new_name, target.new_style);
      // A comparison of -1 fails the item even when the pair reads back; a null comparison does
      // not.
      if (!result.confirmed || result.comparison == json(-1))
        throw CorvaneError("specification_stamp_style_readback_failed",
                           "Readback не подтвердил стиль описания " + std::to_string(target.index) + ".");
      written.push_back(json{{"description_index", target.index},
                             {"before_layout_name", target.before_name},
                             {"before_style_id", target.before_style},
                             {"after_layout_name", target.new_name},
                             {"after_style_id", target.new_style},
                             {"compare_style_with_library", result.comparison},
                             {"update_returned", result.update_returned},
                             {"false_return_accepted_by_readback", !result.update_returned}});
    }
  } catch (...) {
    // This call leaves by an exception in every case, so the result below is built only when all
    // items were confirmed.
    stamp_module::roll_back_style_batch(
        std::current_exception(), applied,
        [&](std::size_t i) { return "описание " + std::to_string(targets[i].index); },
        [&](std::size_t i) {
          const auto& target = targets[i];
          return write_style(target.description, target.before_name, target.before_style).confirmed;
        },
        &failure_text, "specification_stamp_style_rollback_failed");
  }

  json result{{"document", document_payload(document)},
              {"document_scope", "owned"},
              {"replacement_count", targets.size()},
              {"replacements", std::move(written)},
              {"changed_before", changed_before}};
  result["changed_after"] = read_changed(document);
  result["saved"] = false;
  result["mutation_performed"] = true;
  result["style_note"] = "Стиль описания SPW определяет оформление спецификации, включая её основную надпись.";
  return result;
}

}  // namespace corvane::services
