// Caption snapshots: lines, items and fonts, layout, the views, and for every
// hyperlink the evidence that it works or is proven broken.
#include <algorithm>
#include <set>
#include <utility>

#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "gateway/linked_captions/internal.hpp"

namespace gateway::linked_text {

namespace {

using ::com::Dispatch;
using ::com::Variant;
namespace dc = gateway::display_cache;

// Both integer widths become the same 64-bit number, so snapshots do not differ by COM width
// alone. A type not listed here becomes null.
Plain plain_of(const Variant& value) {
  switch (value.type()) {
    case ::com::VarType::boolean: return value.as_bool();
    case ::com::VarType::i4:
    case ::com::VarType::i8: return value.to_i8();
    case ::com::VarType::r8: return value.as_r8();
    case ::com::VarType::bstr: return value.as_string();
    default: return nullptr;
  }
}

Plain read_map(const Dispatch& object, const std::vector<std::string>& names) {
  Plain out = Plain::object();
  for (const auto& name : names) out[name] = plain_of(object.get(name));
  return out;
}

// The way back from plain_of for writing properties. Integers are tested before general numbers
// because is_number() is also true for them, and they go out as 32-bit values, so they must fit
// that range. Anything that is no boolean, number or string is written as null.
Variant variant_of(const Plain& value) {
  if (value.is_boolean()) return Variant(value.get<bool>());
  if (value.is_number_integer()) return Variant::i4(static_cast<std::int32_t>(value.get<std::int64_t>()));
  if (value.is_number()) return Variant::r8(value.get<double>());
  if (value.is_string()) return Variant(value.get<std::string>());
  return Variant::null();
}

// Accepts both boolean and numeric answers: any nonzero number is true, while nothing or a
// non-numeric value is false.
bool api5_true(const Variant& value) {
  if (value.is_nothing()) return false;
  if (value.type() == ::com::VarType::boolean) return value.as_bool();
  return value.is_numeric() && value.to_r8() != 0.0;
}

bool exists(const CaptionContext& context, std::int64_t reference) {
  return api5_true(context.doc2d.call("ksExistObj", {Variant::i4(static_cast<std::int32_t>(reference))}));
}

// Only an explicit boolean false is a failure. A method that returns nothing or a number counts as
// having succeeded, and real COM errors arrive as exceptions.
bool fails(const Variant& result) { return result.type() == ::com::VarType::boolean && !result.as_bool(); }

// A thrown error and a returned false end in the same exception, because either way the probe
// object may still be in the user's drawing.
void delete_temporary(const Dispatch& temporary) {
  bool deleted = false;
  try {
    deleted = !fails(dc::_cast(temporary, "IDrawingText").call("Delete"));
  } catch (const std::exception&) {
    deleted = false;
  }
  if (!deleted) throw corvane::RuntimeError("Не удалось удалить временный объект проверки ссылки.");
}

// Fills the temporary text with one line holding one link to `target`, commits it, and returns the
// text that the link then shows.
std::string resolve_in(const Dispatch& temporary, const Dispatch& target, const Plain& parameters) {
  auto text = dc::_cast(temporary, "IText");
  if (fails(text.call("Clear"))) throw corvane::RuntimeError("Не удалось подготовить проверку ссылки.");
  auto line = dc::_cast(text.call("Add").as_dispatch(), "ITextLine");
  if (fails(line.call("Clear"))) throw corvane::RuntimeError("Не удалось подготовить строку проверки ссылки.");
  auto item = dc::_cast(line.call("Add").as_dispatch(), "ITextItem");
  // The order matters: the item becomes a link, receives its target and parameters, and is
  // committed by its own Update; the Update of the whole drawing text then has KOMPAS evaluate it.
  item.put("ItemType", Variant::i4(8192));
  auto link = dc::_cast(item, "IHypertextReferenceParam");
  link.put("LinkObject", Variant(target));
  for (const auto& name : LINK_PROPERTIES) link.put(name, variant_of(parameters.at(name)));
  if (fails(item.call("Update"))) throw corvane::RuntimeError("Не удалось создать проверочную ссылку.");
  if (fails(dc::_cast(temporary, "IDrawingText").call("Update")))
    throw corvane::RuntimeError("Не удалось вычислить проверочную ссылку.");
  std::string joined;
  int links = 0;
  bool other_text = false;
  for (const auto& value : dc::_text_items(text)) {
    auto type = value.get("ItemType").to_i8();
    auto str = value.get("Str");
    const std::string shown = str.is_nothing() ? "" : str.to_string();
    if (type == 8192)
      ++links;
    else if (!shown.empty())
      other_text = true;
    joined += shown;
  }
  // The joined text can stand for the link's value only if it came from one link. Empty items of
  // other types are tolerated, but any visible text beside the link would falsify the comparison.
  if (links != 1 || other_text) throw LinkedTextUnsupported("Проверочная ссылка имеет неподтверждённую структуру.");
  return joined;
}

// The value KOMPAS computes for the link now, through a temporary drawing text
// of the caption's view that is always deleted again.
std::string native_resolution(const CaptionContext& context, const Dispatch& target, const Plain& parameters) {
  auto texts = dc::object_of(dc::_cast(context.view, "IDrawingContainer").get("DrawingTexts"));
  auto temporary = dc::object_of(texts.call("Add"));
  std::string value;
  std::exception_ptr outcome;
  try {
    value = resolve_in(temporary, target, parameters);
  } catch (...) {
    // The failure is held back so that the temporary object is deleted first; it is rethrown only
    // when that deletion succeeds.
    outcome = std::current_exception();
  }
  delete_temporary(temporary);  // its failure replaces any earlier outcome
  if (outcome) std::rethrow_exception(outcome);
  return value;
}

// The status "broken" is what expected_state looks for when it turns a link into plain text.
Plain broken(Plain parameters, const char* reason) {
  return {{"parameters", std::move(parameters)}, {"status", "broken"}, {"reason", reason}};
}

// Ends in one of three ways: "working", "broken", or LinkedTextUnsupported when neither can be
// proven. Doubt is never reported as broken, since a broken link is later replaced by its cached
// text. `target` is set before the checks, so the caller receives it for broken links too.
Plain link_evidence(const Dispatch& item, const CaptionContext& context, Dispatch& target) {
  auto link = dc::_cast(item, "IHypertextReferenceParam");
  Plain parameters = read_map(link, LINK_PROPERTIES);
  target = dc::object_of(link.get("LinkObject"));
  auto cached_value = item.get("Str");
  const std::string cached = cached_value.is_nothing() ? "" : cached_value.to_string();
  // A type that is no number becomes -100, which lies outside the accepted values and is refused
  // by the next check.
  const auto kind =
      parameters.at("HypertextType").is_number() ? parameters.at("HypertextType").get<std::int64_t>() : -100;
  if (!((kind >= 0 && kind <= 6) || kind == -4))
    throw LinkedTextUnsupported("Тип ссылки ещё не поддержан строгой проверкой.");
  if (!target) return broken(std::move(parameters), "missing_link_object");
  const auto reference = target.get("Reference").to_i8();
  const bool api5_exists = exists(context, reference);
  // A link pointing at the document itself is called broken only when the evidence agrees: API5
  // does not know the reference as an object, cached text exists, the target offers no text
  // interface, and a fresh evaluation gives an empty string. Any contradiction raises
  // LinkedTextUnsupported.
  if (reference == context.document_reference) {
    if (kind < 0 || kind > 6 || api5_exists || cached.empty())
      throw LinkedTextUnsupported("Источник ссылки на документ не подтверждён.");
    if (target.query("IText")) throw LinkedTextUnsupported("У ссылки остаётся доступный текстовый источник.");
    if (!native_resolution(context, target, parameters).empty())
      throw LinkedTextUnsupported("Разрыв ссылки не подтверждён повторным вычислением.");
    return broken(std::move(parameters), "cached_value_without_source");
  }
  bool valid = false;
  // Failing to read Valid leaves the state of the source unknown, which is different from reading
  // false, so it must not fall through to the broken result below.
  try {
    valid = dc::_cast(target, "IDrawingObject").get("Valid").to_bool();
  } catch (const std::exception&) {
    throw LinkedTextUnsupported("Не удалось проверить существование источника ссылки.");
  }
  // A false Valid is enough to prove the link broken, but a true one still needs the confirmation
  // of API5; if the two disagree, the caption is refused.
  if (!valid) return broken(std::move(parameters), "invalid_drawing_source");
  if (!api5_exists) throw LinkedTextUnsupported("Существование источника ссылки не подтверждено API5.");
  auto view = target.query("IView");
  if (!view) throw LinkedTextUnsupported("Тип источника ссылки ещё не поддержан строгой проверкой.");
  // Types 0 and 2 passed the first range check, which also serves document targets, but are
  // refused here for views.
  if (kind != 1 && kind != 3 && kind != 4 && kind != 5 && kind != 6 && kind != -4)
    throw LinkedTextUnsupported("Тип гипертекста вида ещё не поддержан строгой проверкой.");
  // This type depends on a second object, the one the view designation refers to. A zero reference
  // or an object that no longer exists leaves the link unconfirmed.
  if (kind == -4) {
    auto designation = view.query("IViewDesignation");
    auto ref_object = designation ? designation.get("RefObject") : Variant::null();
    const auto ref = ref_object.is_nothing() ? 0 : ref_object.to_i8();
    if (ref == 0 || !exists(context, ref)) throw LinkedTextUnsupported("Не подтверждён источник обозначения вида.");
  }
  const auto resolved = native_resolution(context, target, parameters);
  // The fresh evaluation is normally compared with the cached text. For type 6 it is compared with
  // the view's current name: with the name A and Brackets true, the expected value is (A).
  std::string expected = cached;
  if (kind == 6) {
    expected = view.get("Name").to_string();
    if (parameters.at("Brackets") == true) expected = "(" + expected + ")";
  }
  if (resolved != expected) throw LinkedTextUnsupported("Кэш ссылки отличается от значения её источника.");
  return {{"parameters", std::move(parameters)},
          {"status", "working"},
          {"source_view", view.get("Number").to_i8()},
          {"source_type", view.get("Type").to_i8()}};
}

// A view without the designation interface gets a null "designation", so gaining or losing one
// shows up as a difference between snapshots.
Plain view_context(std::int64_t number, const Dispatch& view) {
  Plain out{{"number", number}};
  for (const char* name : {"Name", "X", "Y", "Angle", "Scale", "Visible"}) out[name] = plain_of(view.get(name));
  auto designation = view.query("IViewDesignation");
  out["designation"] = designation ? read_map(designation, VIEW_PROPERTIES) : Plain();
  return out;
}

}  // namespace

// Reads the caption into plain data that check_snapshot can compare and write_caption can write
// back. It throws on content it cannot represent, before anything in the caption itself is
// changed; evaluating links does add and delete temporary texts in the view.
Plain caption_snapshot(const Dispatch& owner, const CaptionContext& context, LinkTargets& targets) {
  auto text = dc::_cast(owner, "IText");
  Plain lines = Plain::array();
  auto text_lines = dc::_text_line_items(text);
  for (std::size_t l = 0; l < text_lines.size(); ++l) {
    const auto& [line, items] = text_lines[l];
    auto tabulators = line.get("Tabulators");
    // Tabulators are not part of the snapshot, so clearing and rebuilding such a line could not
    // bring them back.
    if (tabulators.is_dispatch() && tabulators.as_dispatch() &&
        !dc::_collection_items(tabulators.as_dispatch(), "Item").empty())
      throw LinkedTextUnsupported("Подпись с табуляторами пока не поддержана.");
    Plain entry{{"properties", read_map(line, LINE_PROPERTIES)}, {"items", Plain::array()}};
    for (std::size_t i = 0; i < items.size(); ++i) {
      Plain state = dc::_api7_text_item_state(items[i]);
      // The [line, item] position is the key that ties an item to its entry in `targets` and to
      // its conversion record.
      state["address"] = Plain::array({l, i});
      const auto type = state["ItemType"].get<std::int64_t>();
      if (type == 8192) {
        Dispatch target;
        state["link"] = link_evidence(items[i], context, target);
        // COM objects cannot be kept in the JSON snapshot, so they travel in this map beside it. A
        // link without a target gets no entry.
        if (target) targets[{static_cast<std::int64_t>(l), static_cast<std::int64_t>(i)}] = target;
      } else if (type != 0) {
        throw LinkedTextUnsupported("Подпись содержит неподдерживаемый специальный компонент.");
      }
      entry["items"].push_back(std::move(state));
    }
    lines.push_back(std::move(entry));
  }
  auto drawing_text = dc::_cast(owner, "IDrawingText");
  Plain layout = read_map(drawing_text, LAYOUT_PROPERTIES);
  layout["alignment"] = dc::text_align(context.doc2d, drawing_text.get("Reference").to_i8());
  // A sorted copy makes the result independent of the order in which the views were collected;
  // views with equal numbers keep their given order.
  auto sorted = context.views;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Plain views = Plain::array();
  for (const auto& [number, view] : sorted) views.push_back(view_context(number, view));
  auto raw = text.get("Str");
  // The parts are moved into the snapshot: an initializer list copies what it is given by name.
  return {{"lines", std::move(lines)},
          {"style", plain_of(text.get("Style"))},
          {"layout", std::move(layout)},
          {"views", std::move(views)},
          {"raw", raw.is_nothing() ? std::string() : raw.to_string()}};
}

// Writes in two ways: a line with a converted link is cleared and rebuilt whole, while in other
// lines just the items whose text changed are touched. `before` and `expected` must describe the
// caption as it stands, because lines and items are matched by index.
void write_caption(const Dispatch& owner, const Plain& before, const ExpectedState& expected,
                   const LinkTargets& targets) {
  auto text = dc::_cast(owner, "IText");
  auto lines = dc::_text_line_items(text);
  std::set<std::int64_t> rebuilt;
  for (const auto& conversion : expected.conversions)
    rebuilt.insert(conversion.at("address").at(0).get<std::int64_t>());
  const auto& wanted_lines = expected.snapshot.at("lines");
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const auto& [line, items] = lines[l];
    const auto& wanted = wanted_lines.at(l);
    if (rebuilt.count(static_cast<std::int64_t>(l))) {
      // Clearing removes the working links and plain items of the line as well, so everything in
      // it has to be recreated from the expected state below.
      if (fails(line.call("Clear")))
        throw corvane::RuntimeError("Не удалось подготовить строку с разорванной ссылкой.");
      for (const auto& name : LINE_PROPERTIES) {
        if (std::find(READ_ONLY_LINE_PROPERTIES.begin(), READ_ONLY_LINE_PROPERTIES.end(), name) !=
            READ_ONLY_LINE_PROPERTIES.end())
          continue;
        line.put(name, variant_of(wanted.at("properties").at(name)));
      }
      for (const auto& state : wanted.at("items")) {
        auto item = dc::_cast(line.call("Add").as_dispatch(), "ITextItem");
        for (const auto& name : ITEM_PROPERTIES) item.put(name, variant_of(state.at(name)));
        // A converted item has lost its "link" entry and is written as plain text. A link that
        // stays gets its target back from the map by its original address, then its parameters.
        if (state.contains("link")) {
          auto link = dc::_cast(item, "IHypertextReferenceParam");
          auto target = targets.find(
              {state.at("address").at(0).get<std::int64_t>(), state.at("address").at(1).get<std::int64_t>()});
          if (target != targets.end()) link.put("LinkObject", Variant(target->second));
          for (const auto& name : LINK_PROPERTIES)
            link.put(name, variant_of(state.at("link").at("parameters").at(name)));
        }
        // The font has to be set before the item's Update, which commits the text, link and font
        // together.
        dc::write_font(item, state.at("font"));
        if (fails(item.call("Update"))) throw corvane::RuntimeError("Не удалось сохранить компонент подписи.");
      }
      continue;
    }
    const auto& old_items = before.at("lines").at(l).at("items");
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Items with equal text are left alone, so their fonts and links are not rewritten.
      if (wanted.at("items").at(i).at("Str") == old_items.at(i).at("Str")) continue;
      items[i].put("Str", variant_of(wanted.at("items").at(i).at("Str")));
      if (fails(items[i].call("Update")))
        throw corvane::RuntimeError("Не удалось сохранить literal-компонент подписи.");
    }
  }
  auto drawing_text = dc::_cast(owner, "IDrawingText");
  if (fails(drawing_text.call("Update"))) throw corvane::RuntimeError("Не удалось обновить подпись вида.");
  // The style is put back after the new text has been committed, and needs an Update of its own to
  // take effect.
  text.put("Style", variant_of(before.at("style")));
  if (fails(drawing_text.call("Update"))) throw corvane::RuntimeError("Не удалось восстановить стиль подписи вида.");
}

}  // namespace gateway::linked_text
