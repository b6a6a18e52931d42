/*
 * Turns the JSON form of a text into a tree of lines and items and back, and works out which font
 * each item shows. Loading checks every key against the member tables below, fills in NewLine and
 * links children to their parents; saving leaves out what loading would restore. Fonts are
 * layered: a text's style gives the base and an item's own members override it. Styles come from
 * the owning document's "text_styles" part when it has the number, so a loaded text needs
 * adopt_text before those styles apply to it.
 */
#include "platform/kompas_sim/text.hpp"

#include <algorithm>

#include "platform/kompas_sim/document.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

// One entry of a member table. The tables drive the checks on load, and most of them also the
// dropping of defaults on save, so a key without an entry is refused in a file.
struct KeyKind {
  const char* key;
  ValueKind kind;
};

// Stored line members with their kinds; every default is 0, 0.0 or false
// except TextLineType (1).
const KeyKind kLineMembers[] = {
    {"Style", ValueKind::i4},
    {"Numbering", ValueKind::i4},
    {"Align", ValueKind::i4},
    {"Level", ValueKind::i4},
    {"Step", ValueKind::r8},
    {"StepBeforeParagraph", ValueKind::r8},
    {"StepAfterParagraph", ValueKind::r8},
    {"LeftEdge", ValueKind::r8},
    {"RightEdge", ValueKind::r8},
    {"IndentedLine", ValueKind::r8},
    {"NewPage", ValueKind::boolean},
    {"NewSection", ValueKind::boolean},
    {"BlockIndex", ValueKind::i4},
    {"SectionBlockIndex", ValueKind::i4},
    {"TextLineType", ValueKind::i4},
};

const KeyKind kItemMembers[] = {
    {"ItemType", ValueKind::i4},     {"Str", ValueKind::string},    {"Number", ValueKind::i4},
    {"NewLine", ValueKind::boolean}, {"SizeFactor", ValueKind::r8}, {"SymbolFontName", ValueKind::string},
};

// Shared by item fonts and document styles. These members never go through drop_defaults: a false
// or 0 here can override a style, so they are compared with the style's values instead.
const KeyKind kFontMembers[] = {
    {"FontName", ValueKind::string},   {"Height", ValueKind::r8},       {"WidthFactor", ValueKind::r8},
    {"Color", ValueKind::i4},          {"Bold", ValueKind::boolean},    {"Italic", ValueKind::boolean},
    {"Underline", ValueKind::boolean}, {"TextLineStep", ValueKind::r8},
};

const KeyKind kLinkMembers[] = {
    {"HypertextType", ValueKind::i4}, {"TextLineIndex", ValueKind::i4}, {"PropertyId", ValueKind::r8},
    {"Precission", ValueKind::i4},    {"Brackets", ValueKind::boolean},
};

const KeyKind kTabulatorMembers[] = {{"Position", ValueKind::i4}, {"Align", ValueKind::i4}, {"Filling", ValueKind::i4}};

json zero_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::i4: return 0;
    case ValueKind::r8: return 0.0;
    case ValueKind::boolean: return false;
    case ValueKind::string: return "";
    default: return nullptr;
  }
}

template <std::size_t N>
const KeyKind* find_key(const KeyKind (&table)[N], const std::string& key) {
  for (const auto& entry : table) {
    if (key == entry.key) return &entry;
  }
  return nullptr;
}

// A file value of a member's kind, normalised (reals stored as reals).
json checked_value(const json& value, ValueKind kind, const std::string& where) {
  // Stays false for a kind without a case, so such a kind is refused. A real member accepts an
  // integer, so a Step of 2 is stored as 2.0.
  bool ok = false;
  switch (kind) {
    case ValueKind::i4: ok = value.is_number_integer(); break;
    case ValueKind::r8: ok = value.is_number(); break;
    case ValueKind::boolean: ok = value.is_boolean(); break;
    case ValueKind::string: ok = value.is_string(); break;
    default: break;
  }
  if (!ok) throw FormatError(where + ": wrong value kind");
  if (kind == ValueKind::r8) return value.get<double>();
  return value;
}

// Keys in `skip` are allowed but neither checked nor copied; the caller has to read them itself.
// Any other key without a table entry throws. The path grows with each level, so a bad height is
// reported at "item.font.Height".
template <std::size_t N>
json checked_members(const json& object, const KeyKind (&table)[N], const std::string& where,
                     std::initializer_list<const char*> skip = {}) {
  if (!object.is_object()) throw FormatError(where + ": an object is expected");
  json out = json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::any_of(skip.begin(), skip.end(), [&](const char* k) { return it.key() == k; })) continue;
    const auto* entry = find_key(table, it.key());
    if (!entry) throw FormatError(where + ": unknown key '" + it.key() + "'");
    out[it.key()] = checked_value(it.value(), entry->kind, where + "." + it.key());
  }
  return out;
}

template <std::size_t N>
void drop_defaults(json& object, const KeyKind (&table)[N]) {
  for (const auto& entry : table) {
    auto it = object.find(entry.key);
    if (it != object.end() && *it == zero_of(entry.kind)) object.erase(it);
  }
}

// The target is kept out of the member table because it may be an integer or the word "document".
// For the same reason drop_defaults leaves it alone on save, and a target of 0 survives.
json link_from_json(const json& value) {
  json out = checked_members(value, kLinkMembers, "item.link", {"target"});
  if (value.contains("target")) {
    const auto& target = value.at("target");
    if (!(target.is_number_integer() || target == "document")) throw FormatError("item.link.target: wrong value kind");
    out["target"] = target;
  }
  return out;
}

// Gives 5.0 for style 1, 7.0 for style 2 and 3.5 for every other number; the other members keep
// the initial values of TextStyle. Saving and loading both use this as the base for differences,
// so a change here alters what saved styles mean.
TextStyle default_style_of(int number) {
  TextStyle style;
  style.height = number == 1 ? 5.0 : number == 2 ? 7.0 : 3.5;
  return style;
}

// Writes just the members that differ from `base`. Reading the result back needs the same base in
// style_from_json, since a missing member keeps the base's value.
json style_to_json(const TextStyle& style, const TextStyle& base) {
  json out = json::object();
  if (style.font_name != base.font_name) out["FontName"] = style.font_name;
  if (style.height != base.height) out["Height"] = style.height;
  if (style.width_factor != base.width_factor) out["WidthFactor"] = style.width_factor;
  if (style.color != base.color) out["Color"] = style.color;
  if (style.bold != base.bold) out["Bold"] = style.bold;
  if (style.italic != base.italic) out["Italic"] = style.italic;
  if (style.underline != base.underline) out["Underline"] = style.underline;
  if (style.step != base.step) out["TextLineStep"] = style.step;
  return out;
}

// `style` arrives by value holding the base, and members present in the file overwrite it. The key
// and kind checks come first, so the typed reads below cannot meet a wrong kind.
TextStyle style_from_json(const json& value, TextStyle style) {
  json members = checked_members(value, kFontMembers, "text_styles");
  if (members.contains("FontName")) style.font_name = members["FontName"].get<std::string>();
  if (members.contains("Height")) style.height = members["Height"].get<double>();
  if (members.contains("WidthFactor")) style.width_factor = members["WidthFactor"].get<double>();
  if (members.contains("Color")) style.color = members["Color"].get<int>();
  if (members.contains("Bold")) style.bold = members["Bold"].get<bool>();
  if (members.contains("Italic")) style.italic = members["Italic"].get<bool>();
  if (members.contains("Underline")) style.underline = members["Underline"].get<bool>();
  if (members.contains("TextLineStep")) style.step = members["TextLineStep"].get<double>();
  return style;
}

}  // namespace

bool item_type_exists(int type) {
  return (type >= 0 && type <= 6) || (type >= 17 && type <= 24) || type == 8192 || type == 8215;
}

TextItemNode::TextItemNode(Instance* instance)
    : Node(instance, {"ITextItem", "ITextFont", "IHypertextReferenceParam"}) {}

// The constructor lists the hypertext interface for every item, but it is answered only while
// ItemType is 8192. The type is read on each query, so changing it changes the answer.
bool TextItemNode::answers_query(const std::string& interface_name) const {
  if (interface_name == "IHypertextReferenceParam" && item_type() != 8192) return false;
  return Node::answers_query(interface_name);
}

int TextItemNode::item_type() const { return props.value("ItemType", 0); }
std::string TextItemNode::str() const { return props.value("Str", std::string()); }

TextLineNode::TextLineNode(Instance* instance) : Node(instance, {"ITextLine"}) {}

TextNode::TextNode(Instance* instance, int style) : Node(instance, {"IText"}), default_style(style) {}

int TextNode::style() const { return props.value("Style", default_style); }

// A style stored in the document wins, whatever its number. Without one, 1 to 16 fall back to the
// built-in defaults and other numbers give nullopt: 40 is found only if the document defines it. A
// null document leaves just the built-in styles.
std::optional<TextStyle> find_text_style(const DocumentModel* document, int number) {
  if (document) {
    if (auto styles = document->part<TextStyles>("text_styles")) {
      auto it = styles->styles.find(number);
      if (it != styles->styles.end()) return it->second;
    }
  }
  if (number >= 1 && number <= 16) return default_style_of(number);
  return std::nullopt;
}

// Always yields a style: a number that find_text_style does not know gets the default form, with
// height 3.5.
TextStyle text_style(const DocumentModel* document, int number) {
  auto style = find_text_style(document, number);
  return style ? *style : default_style_of(number);
}

// The keys must match those of an item's font object, because effective_font and pin_fonts lay one
// over the other by key.
json style_font(const TextStyle& style) {
  return json{{"FontName", style.font_name},  {"Height", style.height},    {"WidthFactor", style.width_factor},
              {"Color", style.color},         {"Bold", style.bold},        {"Italic", style.italic},
              {"Underline", style.underline}, {"TextLineStep", style.step}};
}

// Both upward links are weak, so an item outside a line, or in a line outside a text, gives null.
TextPtr text_of(const TextItemNode& item) {
  auto line = item.line.lock();
  return line ? line->text.lock() : nullptr;
}

// An item without a text is shown in style 1. With {"Height": 3.5} on an item in an unchanged
// style 1, the height becomes 3.5 instead of 5.0 and the other members come from the style.
json effective_font(const TextItemNode& item) {
  auto text = text_of(item);
  json font = style_font(text_style(item.owner_document(), text ? text->style() : 1));
  for (auto it = item.font.begin(); it != item.font.end(); ++it) font[it.key()] = it.value();
  return font;
}

// Writes the complete current font into each item, so that a later change of the text's style no
// longer affects them. It must therefore run before the style changes, while the base still
// describes the old look. Members an item already sets keep their values.
void pin_fonts(TextNode& text) {
  json base = style_font(text_style(text.owner_document(), text.style()));
  for (auto& line : text.lines) {
    for (auto& item : line->items) {
      json font = base;
      for (auto it = item->font.begin(); it != item->font.end(); ++it) font[it.key()] = it.value();
      item->font = font;
    }
  }
}

// Sets the weak links from items to lines and from lines to texts, going down into nested texts.
// text_of and the style lookup depend on them, so run it again after lines or items are added or
// moved.
void link_parents(const TextPtr& text) {
  if (!text) return;
  for (auto& line : text->lines) {
    line->text = text;
    for (auto& item : line->items) item->line = line;
    link_parents(line->data);
  }
}

// The item is not yet linked to a line, and `owner` may be null until adopt_text sets it. Type 0
// is left out of the props because item_type() reads a missing type as 0.
TextItemPtr new_item(Instance* instance, DocumentModel* owner, int type, const std::string& str, bool new_line) {
  auto item = std::make_shared<TextItemNode>(instance);
  item->set_owner(owner);
  if (type != 0) item->props["ItemType"] = type;
  item->props["Str"] = str;
  item->props["NewLine"] = new_line;
  return item;
}

TextLinePtr new_line(Instance* instance, DocumentModel* owner) {
  auto line = std::make_shared<TextLineNode>(instance);
  line->set_owner(owner);
  return line;
}

// Copies the line's props and makes new tabulator nodes, so editing the copy leaves the original's
// tabulators alone. Items, the nested text and the link to a parent text are not copied.
TextLinePtr copy_line_members(const TextLineNode& line) {
  auto copy = new_line(line.instance(), line.owner_document());
  copy->props = line.props;
  for (const auto& tab : line.tabulators) {
    auto t = std::make_shared<TabulatorNode>(tab->instance());
    t->set_owner(tab->owner_document());
    t->props = tab->props;
    copy->tabulators.push_back(t);
  }
  return copy;
}

// Works on copies of the props, so saving leaves the tree unchanged. An empty text with default
// style and alignment becomes {}.
json text_to_json(const TextNode& text) {
  json out = json::object();
  json base = style_font(text_style(text.owner_document(), text.style()));
  if (!text.lines.empty()) {
    json lines = json::array();
    for (const auto& line : text.lines) {
      json l = line->props;
      drop_defaults(l, kLineMembers);
      if (l.value("TextLineType", 1) == 1) l.erase("TextLineType");
      if (!line->items.empty()) {
        json items = json::array();
        for (std::size_t i = 0; i < line->items.size(); ++i) {
          const auto& item = line->items[i];
          json it = item->props;
          // A first item is expected to start a new line and later ones are not; NewLine is
          // written only where an item departs from this. For items holding true, false, true,
          // only the third gets the key. text_from_json fills the gaps by the same rule, so the
          // two must change together.
          bool default_new_line = i == 0;
          bool new_line = it.value("NewLine", false);
          drop_defaults(it, kItemMembers);
          it.erase("NewLine");
          if (new_line != default_new_line) it["NewLine"] = new_line;
          json font = json::object();
          for (auto f = item->font.begin(); f != item->font.end(); ++f) {
            // Comparing with the style instead of with zero keeps a Bold of false that switches
            // off a bold style. After pin_fonts, this also removes the members that still equal
            // the current style.
            if (base.value(f.key(), json()) != f.value()) font[f.key()] = f.value();
          }
          if (!font.empty()) it["font"] = font;
          // A null link means the item has none, while an empty object is still a link and is
          // written.
          if (!item->link.is_null()) {
            json link = item->link;
            drop_defaults(link, kLinkMembers);
            // The kind is always written, so that a link reads as a link.
            link["HypertextType"] = item->link.value("HypertextType", 0);
            it["link"] = link;
          }
          items.push_back(it);
        }
        l["items"] = items;
      }
      if (!line->tabulators.empty()) {
        json tabs = json::array();
        for (const auto& tab : line->tabulators) {
          json t = tab->props;
          drop_defaults(t, kTabulatorMembers);
          tabs.push_back(t);
        }
        l["tabulators"] = tabs;
      }
      if (line->data) l["data"] = text_to_json(*line->data);
      lines.push_back(l);
    }
    out["lines"] = lines;
  }
  // The default is not recorded in the file, so the text must be loaded with the same
  // default_style to get its style back.
  if (text.style() != text.default_style) out["Style"] = text.style();
  if (text.align != 0) out["align"] = text.align;
  return out;
}

// Builds the whole tree or throws FormatError at the first bad value. The nodes have no owning
// document yet; adopt_text gives them one. Missing lines give a text with no lines, whereas a line
// written as {} gives one line without items.
TextPtr text_from_json(Instance* instance, const json& value, int default_style) {
  require_keys(value, {"lines", "Style", "align"}, "text");
  auto text = std::make_shared<TextNode>(instance, default_style);
  if (value.contains("Style")) {
    require_kind(value.at("Style"), json::value_t::number_integer, "text.Style");
    text->props["Style"] = value.at("Style");
  }
  if (value.contains("align")) {
    require_kind(value.at("align"), json::value_t::number_integer, "text.align");
    text->align = value.at("align").get<int>();
  }
  if (value.contains("lines")) require_kind(value.at("lines"), json::value_t::array, "text.lines");
  for (const auto& l : value.value("lines", json::array())) {
    auto line = std::make_shared<TextLineNode>(instance);
    line->props = checked_members(l, kLineMembers, "line", {"items", "tabulators", "data"});
    std::size_t index = 0;
    if (l.contains("items")) require_kind(l.at("items"), json::value_t::array, "line.items");
    for (const auto& i : l.value("items", json::array())) {
      auto item = std::make_shared<TextItemNode>(instance);
      item->props = checked_members(i, kItemMembers, "item", {"font", "link"});
      // The type is read from the props just stored, so this has to follow their assignment. A
      // missing ItemType reads as 0 and is accepted.
      if (!item_type_exists(item->item_type())) throw FormatError("item.ItemType: unknown item type");
      if (i.contains("font")) item->font = checked_members(i.at("font"), kFontMembers, "item.font");
      if (i.contains("link")) item->link = link_from_json(i.at("link"));
      // Makes the omitted value explicit, true for the first item and false for the rest, since
      // code reading the props would otherwise take a missing NewLine as false.
      if (!item->props.contains("NewLine")) item->props["NewLine"] = index == 0;
      line->items.push_back(item);
      ++index;
    }
    if (l.contains("tabulators")) {
      require_kind(l.at("tabulators"), json::value_t::array, "line.tabulators");
      for (const auto& t : l.at("tabulators")) {
        auto tab = std::make_shared<TabulatorNode>(instance);
        tab->props = checked_members(t, kTabulatorMembers, "tabulator");
        line->tabulators.push_back(tab);
      }
    }
    // A nested text has the same form and inherits the default style number of the outer one.
    if (l.contains("data")) line->data = text_from_json(instance, l.at("data"), default_style);
    text->lines.push_back(line);
  }
  link_parents(text);
  return text;
}

// Each string becomes one line with a single item; the strings are not split at line breaks. As in
// text_from_json, the nodes have no owner until adopt_text runs.
TextPtr plain_text(Instance* instance, const std::vector<std::string>& lines, int default_style) {
  auto text = std::make_shared<TextNode>(instance, default_style);
  for (const auto& s : lines) {
    auto line = std::make_shared<TextLineNode>(instance);
    line->items.push_back(new_item(instance, nullptr, 0, s, true));
    text->lines.push_back(line);
  }
  link_parents(text);
  return text;
}

// Gives every node of the tree the same owner, nested texts included. Style lookups start from the
// owner, so without this step the document's own styles would be missed and the built-in ones
// used. The tabulators node is covered only if it already exists.
void adopt_text(const TextPtr& text, DocumentModel* owner) {
  if (!text) return;
  text->set_owner(owner);
  for (auto& line : text->lines) {
    line->set_owner(owner);
    for (auto& item : line->items) item->set_owner(owner);
    for (auto& tab : line->tabulators) tab->set_owner(owner);
    if (line->tabulators_node) line->tabulators_node->set_owner(owner);
    adopt_text(line->data, owner);
  }
  link_parents(text);
}

// Registers how the document's text styles are loaded, saved and created. find_text_style reads
// the part under the same "text_styles" key.
void register_text_style_part() {
  ContentPart part;
  part.key = "text_styles";
  part.walk_order = 0;
  part.kinds = {DocKind::drawing, DocKind::fragment, DocKind::specification,
                DocKind::part,    DocKind::assembly, DocKind::text};
  part.load = [](DocumentModel& d, const json& value) {
    auto styles = std::make_shared<TextStyles>();
    // A null value leaves an empty set of styles, which still replaces whatever part the document
    // had.
    if (!value.is_null()) {
      require_kind(value, json::value_t::object, "text_styles");
      for (auto it = value.begin(); it != value.end(); ++it) {
        int number = 0;
        try {
          std::size_t used = 0;
          number = std::stoi(it.key(), &used);
          // stoi stops at the first character it cannot use, so "12a" would pass as 12 with 2 of 3
          // characters used; the length test refuses it. Zero and negative numbers are refused
          // too, and a number too large for int makes stoi itself throw.
          if (used != it.key().size() || number < 1) throw FormatError("");
        } catch (const std::exception&) {
          throw FormatError("text_styles: '" + it.key() + "' is not a style number");
        }
        styles->styles[number] = style_from_json(it.value(), default_style_of(number));
      }
    }
    d.parts["text_styles"] = styles;
  };
  part.save = [](const DocumentModel& d, json& content) {
    auto styles = d.part<TextStyles>("text_styles");
    // With no styles the key is left out of the file altogether. A style equal to its default is
    // still written, as {}, so that its number remains defined after loading.
    if (!styles || styles->styles.empty()) return;
    json out = json::object();
    for (const auto& [number, style] : styles->styles)
      out[std::to_string(number)] = style_to_json(style, default_style_of(number));
    content["text_styles"] = out;
  };
  part.create = [](DocumentModel& d) { d.parts["text_styles"] = std::make_shared<TextStyles>(); };
  register_content_part(std::move(part));
}

}  // namespace kompas_sim
