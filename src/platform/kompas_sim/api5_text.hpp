#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kompas_sim/roots.hpp"
#include "platform/kompas_sim/text.hpp"

namespace kompas_sim {

// The API5 view of texts: parameter structures hold plain JSON values in
// Node::props, so that every copy is a deep copy.
//   kind 15 ksRectParam      {"pBot":{"x","y"},"pTop":{"x","y"}}
//   kind 28 ksTextParam      {"lines":[line29...]}
//   kind 29 ksTextLineParam  {"style":n,"items":[item31...]} ("items" absent: a line without items)
//   kind 31 ksTextItemParam  {"s","type","iSNumb","font":{"fontName","height","ksu","color","bitVector"}}
//   kind 74 ksTextStyleParam the members of a text style by their API5 names
// Sub-structures answered by getters are ParamStruct nodes of the negative
// kind of their parent (-15 a point, -31 an item's font).

// bitVector bits.
inline constexpr int kBitsType = 63;
inline constexpr int kItalicOn = 64;
inline constexpr int kItalicOff = 128;
inline constexpr int kBoldOn = 256;
inline constexpr int kBoldOff = 512;
inline constexpr int kUnderlineOn = 1024;
inline constexpr int kUnderlineOff = 2048;
inline constexpr int kNewLineBit = 4096;

// A dynamic array of kind-29 lines or kind-31 items. By query it answers
// IUnknown only; after ksDeleteArray every use answers 0.
class DynamicArrayNode : public Node {
 public:
  DynamicArrayNode(Instance* instance, int element_kind, std::vector<nlohmann::json> elements)
      : Node(instance, {"ksDynamicArray"}), element_kind(element_kind), elements(std::move(elements)) {}
  bool answers_query(const std::string& interface_name) const override { return interface_name == "IUnknown"; }
  int element_kind;
  std::vector<nlohmann::json> elements;
  bool deleted = false;
};
using DynamicArrayPtr = std::shared_ptr<DynamicArrayNode>;

// The kind-29 values of a text's lines (positional parity with the API7
// lines and items; bitVector computed with the running state of the text).
std::vector<nlohmann::json> api5_lines(const TextNode& text);
// A new dynamic array of the text's kind-29 lines.
DynamicArrayPtr make_line_array(Instance* instance, const TextNode& text);

// Why a kind-29 value cannot be written into a text ("" when it can): an item
// type that does not exist, or text on an item type that holds none.
std::string api5_line_problem(const nlohmann::json& line);
// Replaces the items and the Style of line `index` from a kind-29 value
// (checked with api5_line_problem): type 0 with low bits 18 becomes 18,
// toggles become absolute flags from the running state at the start of the
// line, bit 4096 becomes NewLine. An item at the same position with the same
// type keeps the members API5 does not carry, unless `drop_members`.
// False for an index outside the text.
bool write_api5_line(TextNode& text, std::size_t index, const nlohmann::json& line, bool drop_members);

// Fills a kind-15 rectangle (lower-left and upper-right corners).
void fill_rect(ParamStruct& rect, double left, double bottom, double right, double top);

}  // namespace kompas_sim
