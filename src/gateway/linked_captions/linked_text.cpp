// The pure parts of the linked captions: translatable segments, comparison
// forms, snapshot comparison and the expected state of a caption.
#include "gateway/linked_captions/linked_text.hpp"

#include <cmath>

namespace gateway::linked_text {

namespace {

// A missing or null type means a plain item, 0. A value that is no integer gives -1, which
// linked_literal_segments refuses.
std::int64_t item_type_of(const Plain& segment) {
  auto it = segment.find("item_type");
  if (it == segment.end() || it->is_null()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

std::string type_of(const Plain& segment) {
  auto it = segment.find("type");
  return it != segment.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Two plain items are one run of text if they agree in everything but Str and NewLine, fonts
// included. The comparison works on copies, so the inputs keep both fields.
bool mergeable(const Plain& kept, const Plain& item) {
  if (kept.value("ItemType", Plain()) != 0 || item.value("ItemType", Plain()) != 0) return false;
  Plain a = kept;
  Plain b = item;
  for (auto* m : {&a, &b}) {
    m->erase("Str");
    m->erase("NewLine");
  }
  return a == b;
}

bool near(const Plain& a, const Plain& b, double tolerance) {
  if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) <= tolerance;
  return a == b;
}

}  // namespace

// One unknown segment rejects the whole item, giving an empty list, because a partly understood
// caption cannot be translated piece by piece. The returned pointers refer into `item`, which must
// outlive them unchanged.
std::vector<const Plain*> linked_literal_segments(const Plain& item) {
  if (!item.is_object() || item.value("kind", Plain()) != "drawing_text" ||
      item.value("linked_to_model", Plain()) != true)
    return {};
  auto segments = item.find("segments");
  if (segments == item.end() || !segments->is_array() || segments->empty()) return {};
  bool view_link = false;
  for (const auto& segment : *segments) {
    if (!segment.is_object()) return {};
    const auto type = type_of(segment);
    const auto item_type = item_type_of(segment);
    if ((type != "literal" && type != "hypertext") || (item_type != 0 && item_type != 8192)) return {};
    if (type == "hypertext") {
      auto link = segment.find("hypertext");
      if (link != segment.end() && link->is_object() && link->value("resolved_kind", Plain()) == "view")
        view_link = true;
    }
  }
  // At least one hyperlink must resolve to a view; captions with other links alone yield no
  // segments.
  if (!view_link) return {};
  std::vector<const Plain*> out;
  for (const auto& segment : *segments) {
    auto text = segment.find("text");
    if (type_of(segment) == "literal" && item_type_of(segment) == 0 && text != segment.end() && text->is_string() &&
        !text->get<std::string>().empty())
      out.push_back(&segment);
  }
  return out;
}

// KOMPAS may split the same text differently, so captions are compared in a form where that does
// not matter: plain items "Sec", "" and "tion" with equal properties become the single item
// "Section".
Plain normalized_lines(const Plain& lines) {
  Plain out = Plain::array();
  for (const auto& line : lines) {
    Plain copy = line;
    Plain items = Plain::array();
    for (const auto& original : line.value("items", Plain::array())) {
      Plain item = original;
      // Only empty plain items are dropped. An empty link stays, since its presence matters to the
      // comparison.
      if (item.value("ItemType", Plain()) == 0 && item.value("Str", std::string()).empty()) continue;
      // Addresses go before the merge test: they differ for each item and would keep any two from
      // being merged.
      item.erase("address");
      if (!items.empty() && mergeable(items.back(), item)) {
        items.back()["Str"] = items.back()["Str"].get<std::string>() + item["Str"].get<std::string>();
      } else {
        items.push_back(std::move(item));
      }
    }
    copy["items"] = std::move(items);
    out.push_back(std::move(copy));
  }
  return out;
}

// Texts, style and views must match exactly after normalization; the layout alone allows a
// tolerance. A difference throws, and success returns nothing.
void check_snapshot(const Plain& expected, const Plain& actual) {
  if (normalized_lines(expected.at("lines")) != normalized_lines(actual.at("lines")))
    throw corvane::RuntimeError("Изменились текст, шрифт, параметры строки или рабочие ссылки подписи вида.");
  if (expected.at("style") != actual.at("style") || expected.at("views") != actual.at("views"))
    throw corvane::RuntimeError("Изменились стиль подписи или параметры видов.");
  Plain a = expected.at("layout");
  Plain b = actual.at("layout");
  // The width is left out only when both sides have HFormat 0; otherwise a changed width is an
  // error.
  if (a.value("HFormat", Plain()) == 0 && b.value("HFormat", Plain()) == 0) {
    a.erase("Width");
    b.erase("Width");
  }
  // Equal sizes, together with finding each key of `a` in `b`, prove that both have the same keys.
  bool same = a.size() == b.size();
  for (auto it = a.begin(); same && it != a.end(); ++it) {
    if (!b.contains(it.key())) {
      same = false;
    } else if (it.key() == "Height" || it.key() == "Width") {
      // Computed sizes may differ by up to 0.00001: a height of 10.000004 matches 10, while
      // 10.0001 does not.
      same = near(*it, b[it.key()], 1e-5);
    } else {
      same = *it == b[it.key()];
    }
  }
  if (!same) throw corvane::RuntimeError("Изменилось размещение подписи вида.");
}

// Works on a copy of the snapshot in a fixed order: confirm that the caption is the one the plan
// was made for, apply the translations, then turn broken links into text.
ExpectedState expected_state(const Plain& snapshot, const Plain& replacement) {
  ExpectedState state{snapshot, Plain::array()};
  // Segment indexes count non-empty items across all lines: for items "View", "" and "A", index 1
  // is "A". The pointers stay valid because no item is added or removed while they are in use.
  std::vector<Plain*> non_empty;
  for (auto& line : state.snapshot["lines"]) {
    for (auto& item : line["items"]) {
      if (!item.value("Str", std::string()).empty()) non_empty.push_back(&item);
    }
  }
  Plain found = Plain::array();
  for (auto* item : non_empty) found.push_back(Plain::array({(*item)["ItemType"], (*item)["Str"]}));
  Plain wanted = Plain::array();
  for (const auto& segment : replacement.value("expectedSegments", Plain::array()))
    wanted.push_back(Plain::array({segment.value("itemType", Plain(0)), segment.value("text", std::string())}));
  // Types and texts must agree in number and order before the first edit, otherwise the indexes of
  // the plan could point at the wrong items.
  if (found != wanted) throw corvane::RuntimeError("Подпись изменилась после построения словарного плана.");

  std::vector<std::int64_t> seen;
  for (const auto& change : replacement.value("literalChanges", Plain::array())) {
    // A missing index becomes -1 and is refused like one out of range. A repeated index is refused
    // too, so no item is translated twice.
    const auto index = change.value("segmentIndex", static_cast<std::int64_t>(-1));
    if (index < 0 || index >= static_cast<std::int64_t>(non_empty.size()) ||
        std::find(seen.begin(), seen.end(), index) != seen.end())
      throw corvane::RuntimeError("Неоднозначный адрес literal-компонента подписи.");
    seen.push_back(index);
    auto& item = *non_empty[static_cast<std::size_t>(index)];
    // Only plain items can be translated; the text of a link comes from its source.
    if (item["ItemType"] != 0 || item["Str"] != change.value("expectedText", std::string()))
      throw corvane::RuntimeError("Перевод разрешён только для неизменённого обычного компонента.");
    const auto new_text = change.value("newText", std::string());
    if (new_text.find_first_of("\r\n") != std::string::npos)
      throw LinkedTextUnsupported("Перевод literal-компонента меняет число строк подписи.");
    item["Str"] = new_text;
  }
  // Conversion has to follow the literal changes: it sets ItemType to 0, after which a former link
  // would pass the check for plain items and no longer match the expected segments.
  for (auto& line : state.snapshot["lines"]) {
    for (auto& item : line["items"]) {
      if (!item.contains("link") || item["link"].value("status", std::string()) != "broken") continue;
      if (item.value("Str", std::string()).empty())
        throw LinkedTextUnsupported("У разорванной ссылки нет сохранённого текста.");
      // The address, cached text and evidence are copied before the link is erased. The item keeps
      // its Str, so the reader still sees the last value the link showed.
      state.conversions.push_back({{"address", item["address"]}, {"cached", item["Str"]}, {"evidence", item["link"]}});
      item["ItemType"] = 0;
      item.erase("link");
    }
  }
  return state;
}

}  // namespace gateway::linked_text
