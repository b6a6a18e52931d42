#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

class TextNode;
class TextLineNode;
class TextItemNode;
using TextPtr = std::shared_ptr<TextNode>;
using TextLinePtr = std::shared_ptr<TextLineNode>;
using TextItemPtr = std::shared_ptr<TextItemNode>;

// One text item: stored members in props ("ItemType", "Str", "Number",
// "NewLine", "SizeFactor", "SymbolFontName"), its own font and its link.
class TextItemNode : public Node {
 public:
  explicit TextItemNode(Instance* instance);
  nlohmann::json font = nlohmann::json::object();  // FontName, Height, WidthFactor, Color, Bold, Italic, Underline, TextLineStep
  nlohmann::json link;                             // null, or {"HypertextType":k,"target":id|"document",...}
  int item_type() const;
  std::string str() const;
};

// One line: paragraph members in props, items, tabulators, and the nested
// text of a vertical (type 2) line.
class TextLineNode : public Node {
 public:
  explicit TextLineNode(Instance* instance);
  std::vector<TextItemPtr> items;
  nlohmann::json tabulators = nlohmann::json::array();
  TextPtr data;  // TextLineData of a TextLineType 2 line
};

// A text: lines, the text style (props "Style") and the API5 alignment.
class TextNode : public Node {
 public:
  TextNode(Instance* instance, int default_style = 1);
  std::vector<TextLinePtr> lines;
  int align = 0;
  int default_style;
  int style() const;
};

// The file form of a text ({"lines":[...],"Style":n,"align":a}); defaults left out.
nlohmann::json text_to_json(const TextNode& text);
TextPtr text_from_json(Instance* instance, const nlohmann::json& value, int default_style);
// A text of one line per element, each one literal item.
TextPtr plain_text(Instance* instance, const std::vector<std::string>& lines, int default_style);
// Sets the owner of a text and everything in it, and draws references when asked.
void adopt_text(const TextPtr& text, DocumentModel* owner);

}  // namespace kompas_sim
