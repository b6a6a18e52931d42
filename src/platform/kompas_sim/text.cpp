#include "platform/kompas_sim/text.hpp"

#include "platform/kompas_sim/document.hpp"

namespace kompas_sim {

TextItemNode::TextItemNode(Instance* instance) : Node(instance, {"ITextItem", "ITextFont", "IHypertextReferenceParam"}) {}

int TextItemNode::item_type() const { return props.value("ItemType", 0); }
std::string TextItemNode::str() const { return props.value("Str", std::string()); }

TextLineNode::TextLineNode(Instance* instance) : Node(instance, {"ITextLine"}) {}

TextNode::TextNode(Instance* instance, int style) : Node(instance, {"IText"}), default_style(style) {}

int TextNode::style() const { return props.value("Style", default_style); }

namespace {

const char* kItemKeys[] = {"ItemType", "Str", "Number", "NewLine", "SizeFactor", "SymbolFontName", "font", "link"};
const char* kLineKeys[] = {"items",        "tabulators", "data",      "Style",      "Numbering",
                           "Align",        "Level",      "Step",      "StepBeforeParagraph",
                           "StepAfterParagraph", "LeftEdge", "RightEdge", "IndentedLine", "NewPage",
                           "NewSection",   "BlockIndex", "SectionBlockIndex", "TextLineType"};

template <std::size_t N>
void check_keys(const nlohmann::json& object, const char* (&allowed)[N], const char* where) {
  if (!object.is_object()) throw FormatError(std::string(where) + ": an object is expected");
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* key : allowed) known = known || it.key() == key;
    if (!known) throw FormatError(std::string(where) + ": unknown key '" + it.key() + "'");
  }
}

}  // namespace

nlohmann::json text_to_json(const TextNode& text) {
  nlohmann::json out = nlohmann::json::object();
  if (!text.lines.empty()) {
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& line : text.lines) {
      nlohmann::json l = line->props;
      if (l.value("TextLineType", 1) == 1) l.erase("TextLineType");
      if (!line->items.empty()) {
        nlohmann::json items = nlohmann::json::array();
        for (std::size_t i = 0; i < line->items.size(); ++i) {
          const auto& item = line->items[i];
          nlohmann::json it = item->props;
          if (it.value("ItemType", 0) == 0) it.erase("ItemType");
          if (it.value("Str", std::string()).empty()) it.erase("Str");
          bool default_new_line = i == 0;
          if (it.contains("NewLine") && it["NewLine"] == default_new_line) it.erase("NewLine");
          if (!item->font.empty()) it["font"] = item->font;
          if (!item->link.is_null()) it["link"] = item->link;
          items.push_back(it);
        }
        l["items"] = items;
      }
      if (!line->tabulators.empty()) l["tabulators"] = line->tabulators;
      if (line->data) l["data"] = text_to_json(*line->data);
      lines.push_back(l);
    }
    out["lines"] = lines;
  }
  if (text.style() != text.default_style) out["Style"] = text.style();
  if (text.align != 0) out["align"] = text.align;
  return out;
}

TextPtr text_from_json(Instance* instance, const nlohmann::json& value, int default_style) {
  require_keys(value, {"lines", "Style", "align"}, "text");
  auto text = std::make_shared<TextNode>(instance, default_style);
  if (value.contains("Style")) {
    require_kind(value["Style"], nlohmann::json::value_t::number_integer, "text.Style");
    text->props["Style"] = value["Style"];
  }
  if (value.contains("align")) {
    require_kind(value["align"], nlohmann::json::value_t::number_integer, "text.align");
    text->align = value["align"].get<int>();
  }
  for (const auto& l : value.value("lines", nlohmann::json::array())) {
    check_keys(l, kLineKeys, "line");
    auto line = std::make_shared<TextLineNode>(instance);
    for (auto it = l.begin(); it != l.end(); ++it) {
      if (it.key() == "items" || it.key() == "tabulators" || it.key() == "data") continue;
      if (!it.value().is_primitive() || it.value().is_null() || it.value().is_string())
        throw FormatError("line." + it.key() + ": wrong value kind");
      line->props[it.key()] = it.value();
    }
    std::size_t index = 0;
    for (const auto& i : l.value("items", nlohmann::json::array())) {
      check_keys(i, kItemKeys, "item");
      auto item = std::make_shared<TextItemNode>(instance);
      for (auto it = i.begin(); it != i.end(); ++it) {
        if (it.key() == "font") {
          if (!it.value().is_object()) throw FormatError("item.font: an object is expected");
          item->font = it.value();
        } else if (it.key() == "link") {
          if (!it.value().is_object()) throw FormatError("item.link: an object is expected");
          item->link = it.value();
        } else if (it.key() == "Str" || it.key() == "SymbolFontName") {
          require_kind(it.value(), nlohmann::json::value_t::string, "item.Str");
          item->props[it.key()] = it.value();
        } else {
          if (!it.value().is_primitive() || it.value().is_null() || it.value().is_string())
            throw FormatError("item." + it.key() + ": wrong value kind");
          item->props[it.key()] = it.value();
        }
      }
      if (!item->props.contains("NewLine")) item->props["NewLine"] = index == 0;
      line->items.push_back(item);
      ++index;
    }
    if (l.contains("tabulators")) {
      if (!l["tabulators"].is_array()) throw FormatError("line.tabulators: an array is expected");
      line->tabulators = l["tabulators"];
    }
    if (l.contains("data")) line->data = text_from_json(instance, l["data"], default_style);
    text->lines.push_back(line);
  }
  return text;
}

TextPtr plain_text(Instance* instance, const std::vector<std::string>& lines, int default_style) {
  auto text = std::make_shared<TextNode>(instance, default_style);
  for (const auto& s : lines) {
    auto line = std::make_shared<TextLineNode>(instance);
    auto item = std::make_shared<TextItemNode>(instance);
    item->props["Str"] = s;
    item->props["NewLine"] = true;
    line->items.push_back(item);
    text->lines.push_back(line);
  }
  return text;
}

void adopt_text(const TextPtr& text, DocumentModel* owner) {
  if (!text) return;
  text->set_owner(owner);
  for (auto& line : text->lines) {
    line->set_owner(owner);
    for (auto& item : line->items) item->set_owner(owner);
    adopt_text(line->data, owner);
  }
}

}  // namespace kompas_sim
