#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

class TextNode;
class TextLineNode;
class TextItemNode;
using TextPtr = std::shared_ptr<TextNode>;
using TextLinePtr = std::shared_ptr<TextLineNode>;
using TextItemPtr = std::shared_ptr<TextItemNode>;

// Item types that exist; any other ItemType is refused.
bool item_type_exists(int type);

// One text item: stored members in props ("ItemType", "Str", "Number",
// "NewLine", "SizeFactor", "SymbolFontName"), its own font and its link.
class TextItemNode : public Node {
 public:
  explicit TextItemNode(Instance* instance);
  // IHypertextReferenceParam is answered by query only while the item is a hyperlink.
  bool answers_query(const std::string& interface_name) const override;

  // Explicit font members; the others are those of the text's style. A
  // style change of the text first writes every member out, so the font
  // stays the item's own absolute font.
  nlohmann::json font =
      nlohmann::json::object();  // FontName, Height, WidthFactor, Color, Bold, Italic, Underline, TextLineStep
  nlohmann::json link;           // null, or {"HypertextType":k,"target":id|"document",...}
  // False only for a hyperlink that never had a cached value (an item added
  // in this session); loaded and parsed items have one.
  bool has_cached_value = true;
  std::weak_ptr<TextLineNode> line;  // the line holding the item, if any

  int item_type() const;
  std::string str() const;
};

// A tab stop of a line: props "Position" (1/100 mm), "Align", "Filling".
class TabulatorNode : public Node {
 public:
  explicit TabulatorNode(Instance* instance) : Node(instance, {"ITabulator"}) {}
};
using TabulatorPtr = std::shared_ptr<TabulatorNode>;

// One line: paragraph members in props, items, tabulators, and the nested
// text of a vertical (type 2) line.
class TextLineNode : public Node {
 public:
  explicit TextLineNode(Instance* instance);
  std::vector<TextItemPtr> items;
  std::vector<TabulatorPtr> tabulators;
  TextPtr data;                  // TextLineData of a TextLineType 2 line
  std::weak_ptr<TextNode> text;  // the text holding the line, if any
  NodePtr tabulators_node;       // the Tabulators collection, made on first use
};

// A text: lines, the text style (props "Style") and the API5 alignment.
class TextNode : public Node {
 public:
  TextNode(Instance* instance, int default_style = 1);
  std::vector<TextLinePtr> lines;
  int align = 0;
  int default_style;
  int style() const;
  // Takes a whole-text write (IText.Str) of a text derived from another
  // object's content, such as a specification column; empty for stored texts.
  std::function<void(const std::string&)> written;
};

// A text style: its font and the line step.
struct TextStyle {
  std::string font_name = "GOST type A";
  double height = 3.5;
  double width_factor = 1.0;
  int color = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  double step = 0.0;
};

// The document's additions to and overrides of the default style table
// (content key "text_styles").
struct TextStyles {
  std::map<int, TextStyle> styles;
};

// The style of a number: the document's override, else the default table
// (1 to 16); null for an unknown number.
std::optional<TextStyle> find_text_style(const DocumentModel* document, int number);
// As find_text_style, with the defaults of the small styles for an unknown number.
TextStyle text_style(const DocumentModel* document, int number);
// The font object of a style (every member of ITextFont).
nlohmann::json style_font(const TextStyle& style);
// The text an item belongs to (through its line), or null.
TextPtr text_of(const TextItemNode& item);
// The item's absolute font: its explicit members over its text's style.
nlohmann::json effective_font(const TextItemNode& item);
// Writes every font member of the text's items out, so that a style change
// leaves the fonts as they are.
void pin_fonts(TextNode& text);

// Sets the parent links of every line and item of a text.
void link_parents(const TextPtr& text);

// A new item of the given type with the text style's font (no explicit members).
TextItemPtr new_item(Instance* instance, DocumentModel* owner, int type, const std::string& str, bool new_line);
// A new line with default members.
TextLinePtr new_line(Instance* instance, DocumentModel* owner);
// A copy of a line's members and tabulators, without items.
TextLinePtr copy_line_members(const TextLineNode& line);

// The file form of a text ({"lines":[...],"Style":n,"align":a}); defaults left out.
nlohmann::json text_to_json(const TextNode& text);
TextPtr text_from_json(Instance* instance, const nlohmann::json& value, int default_style);
// A text of one line per element, each one literal item.
TextPtr plain_text(Instance* instance, const std::vector<std::string>& lines, int default_style);
// Sets the owner of a text and everything in it, and its parent links.
void adopt_text(const TextPtr& text, DocumentModel* owner);

// Registers the "text_styles" content part.
void register_text_style_part();

}  // namespace kompas_sim
