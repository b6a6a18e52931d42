/*
 * Collects a text as a plain JSON value, one line and one item at a time, and turns it into text
 * nodes or file form at the end. The chained calls edit value_ in place and act on the last line
 * or last item, so their order matters: font must follow the item it changes. to_json and build
 * pass the value through checked_text, so an unknown member is refused there, not in the call that
 * added it. Link targets are looked up in build alone, where a document is known.
 */
#include "platform/kompas_sim/builder.hpp"

#include <stdexcept>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/text_render.hpp"

namespace kompas_sim {

namespace {

using Json = nlohmann::json;

// Gives callers one exception type: a FormatError from the conversion becomes
// std::invalid_argument, as the builder's own checks throw. The instance is null where the nodes
// are only rendered or turned back into JSON.
TextPtr checked_text(Instance* instance, const Json& value, int default_style) {
  try {
    return text_from_json(instance, value, default_style);
  } catch (const FormatError& error) {
    throw std::invalid_argument(std::string("TextBuilder: ") + error.what());
  }
}

// Follows line->data as well, so links inside nested vertical texts are checked too. Integer
// targets are looked up; the string "document" set by document_link is passed over.
void check_links(const TextNode& text, DocumentModel* owner) {
  for (const auto& line : text.lines) {
    for (const auto& item : line->items) {
      if (!item->link.is_object() || !item->link.contains("target")) continue;
      const auto& target = item->link["target"];
      if (target.is_number_integer() && !find_object(owner, target.get<std::int64_t>()))
        throw std::invalid_argument("TextBuilder: no object has id " + target.dump());
    }
    if (line->data) check_links(*line->data, owner);
  }
}

}  // namespace

TextBuilder& TextBuilder::style(int number) {
  value_["Style"] = number;
  return *this;
}

TextBuilder& TextBuilder::line() {
  value_["lines"].push_back(Json::object());
  return *this;
}

// The reference points into the lines array, so it must not be kept across a call to line(), which
// can move the elements.
Json& TextBuilder::current_line() {
  if (!value_.contains("lines") || value_["lines"].empty()) line();
  return value_["lines"].back();
}

// Looks at the current line alone: right after line() there is no item to change, and the call
// throws.
Json& TextBuilder::last_item() {
  auto& l = current_line();
  if (!l.contains("items") || l["items"].empty()) throw std::invalid_argument("TextBuilder: no item yet");
  return l["items"].back();
}

TextBuilder& TextBuilder::props(const Json& members) {
  if (!members.is_object()) throw std::invalid_argument("TextBuilder: members must be an object");
  auto& l = current_line();
  for (auto it = members.begin(); it != members.end(); ++it) l[it.key()] = it.value();
  return *this;
}

TextBuilder& TextBuilder::tabulator(int position, int align, int filling) {
  current_line()["tabulators"].push_back(Json{{"Position", position}, {"Align", align}, {"Filling", filling}});
  return *this;
}

// Opens its own line even when the current one is empty. Items added afterwards without line()
// join the same vertical line.
TextBuilder& TextBuilder::vertical(const TextBuilder& data) {
  line();
  auto& l = current_line();
  Json inner = data.to_json();
  l["TextLineType"] = 2;
  l["data"] = inner;
  l["items"] = Json::array({Json{{"Str", render_text(*checked_text(nullptr, inner, 1))}}});
  return *this;
}

TextBuilder& TextBuilder::push(Json item) {
  current_line()["items"].push_back(std::move(item));
  return *this;
}

TextBuilder& TextBuilder::item(int type, const std::string& str) {
  if (!item_type_exists(type)) throw std::invalid_argument("TextBuilder: unknown item type " + std::to_string(type));
  Json item = Json::object();
  if (type != 0) item["ItemType"] = type;
  if (!str.empty()) item["Str"] = str;
  return push(item);
}

TextBuilder& TextBuilder::lit(const std::string& text) { return item(0, text); }

// Pushes two items, the code and then its tail, even for an empty tail; a following font()
// therefore changes the tail.
TextBuilder& TextBuilder::special(int code, const std::string& tail) {
  push(Json{{"ItemType", 17}, {"Number", code}});
  return item(18, tail);
}

// The three markers are pushed even when a part is empty: index("2", "") gives the item types 4,
// 0, 5, 6.
TextBuilder& TextBuilder::index(const std::string& upper, const std::string& lower) {
  item(4);
  if (!upper.empty()) lit(upper);
  item(5);
  if (!lower.empty()) lit(lower);
  return item(6);
}

TextBuilder& TextBuilder::fraction(const std::string& numerator, const std::string& denominator) {
  item(1);
  if (!numerator.empty()) lit(numerator);
  item(2);
  if (!denominator.empty()) lit(denominator);
  return item(3);
}

TextBuilder& TextBuilder::glyph(int type, const std::string& glyph) {
  if (type != 19 && type != 20 && type != 21 && type != 23 && type != 24 && type != 8215)
    throw std::invalid_argument("TextBuilder: " + std::to_string(type) + " is not a glyph item type");
  return item(type, glyph);
}

TextBuilder& TextBuilder::tab() { return item(22); }

// Kind and target are written after the copied members, so they win over the same keys there.
TextBuilder& TextBuilder::link(int kind, std::int64_t target, const std::string& value, const Json& members) {
  Json link = members.is_object() ? members : Json::object();
  link["HypertextType"] = kind;
  link["target"] = target;
  Json item{{"ItemType", 8192}, {"link", link}};
  if (!value.empty()) item["Str"] = value;
  return push(item);
}

TextBuilder& TextBuilder::document_link(int kind, const std::string& value, const Json& members) {
  link(kind, 0, value, members);
  last_item()["link"]["target"] = "document";
  return *this;
}

TextBuilder& TextBuilder::font(const Json& members) {
  if (!members.is_object()) throw std::invalid_argument("TextBuilder: font members must be an object");
  auto& item = last_item();
  for (auto it = members.begin(); it != members.end(); ++it) item["font"][it.key()] = it.value();
  return *this;
}

TextBuilder& TextBuilder::item_props(const Json& members) {
  if (!members.is_object()) throw std::invalid_argument("TextBuilder: members must be an object");
  auto& item = last_item();
  for (auto it = members.begin(); it != members.end(); ++it) item[it.key()] = it.value();
  return *this;
}

Json TextBuilder::to_json(int default_style) const {
  return text_to_json(*checked_text(nullptr, value_, default_style));
}

// Links are checked before adopt_text, so a refused text is never attached to the owner. Without
// an owner they stay unchecked.
TextPtr TextBuilder::build(Instance* instance, DocumentModel* owner, int default_style) const {
  auto text = checked_text(instance, value_, default_style);
  if (owner) check_links(*text, owner);
  adopt_text(text, owner);
  return text;
}

}  // namespace kompas_sim
