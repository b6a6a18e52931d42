/*
 * Converts text between the node form, where each item's font gives its own italic, bold and
 * underline state, and the API5 form, where an item carries only the bits that change the state
 * left by the item before it. Reading walks the whole text with one running state, while writing
 * first recovers the state reached before the target line and then resolves each item's bits into
 * full flags. Because of this, an item's bits mean nothing without the items ahead of it. Writing
 * does not validate its input, so a line's problems have to be asked for separately beforehand.
 */
#include "platform/kompas_sim/api5_text.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

struct Flags {
  bool italic = false;
  bool bold = false;
  bool underline = false;
};

Flags flags_of(const TextItemNode& item) {
  json font = effective_font(item);
  return {font.value("Italic", false), font.value("Bold", false), font.value("Underline", false)};
}

// The toggle bits that bring `running` to `wanted`; `running` follows.
int toggles_to(Flags& running, const Flags& wanted) {
  // Only differences give a bit: going from bold to bold italic yields kItalicOn alone, and going
  // on to plain yields kItalicOff and kBoldOff.
  int bits = 0;
  if (wanted.italic != running.italic) bits |= wanted.italic ? kItalicOn : kItalicOff;
  if (wanted.bold != running.bold) bits |= wanted.bold ? kBoldOn : kBoldOff;
  if (wanted.underline != running.underline) bits |= wanted.underline ? kUnderlineOn : kUnderlineOff;
  running = wanted;
  return bits;
}

// The flag of one pair after its toggle bits; when both are set, off wins.
bool toggled(bool flag, int bits, int on, int off) {
  // With neither bit set the flag passes through unchanged, which is how formatting carries from
  // item to item.
  if (bits & on) flag = true;
  if (bits & off) flag = false;
  return flag;
}

json api5_item(const TextItemNode& item, Flags& running) {
  int type = item.item_type();
  json font = effective_font(item);
  // Type 18 travels inside the bit vector while the "type" field says 0; written_type turns that
  // pair back into 18.
  int bits = type == 18 ? 18 : 0;
  bits |= toggles_to(running, flags_of(item));
  if (item.props.value("NewLine", false)) bits |= kNewLineBit;
  return json{{"s", item.str()},
              {"type", type == 18 ? 0 : type},
              {"iSNumb", item.props.value("Number", 0)},
              {"font",
               {{"fontName", font.value("FontName", std::string())},
                {"height", font.value("Height", 0.0)},
                {"ksu", font.value("WidthFactor", 0.0)},
                {"color", font.value("Color", 0)},
                {"bitVector", bits}}}};
}

// The result refers into `line` or to a shared empty array, so it must not outlive `line`.
const json& items_of(const json& line) {
  static const json none = json::array();
  auto it = line.find("items");
  return it != line.end() && it->is_array() ? *it : none;
}

int written_type(const json& item) {
  int type = item.value("type", 0);
  int bits = item.contains("font") ? item.at("font").value("bitVector", 0) : 0;
  return type == 0 && (bits & kBitsType) == 18 ? 18 : type;
}

}  // namespace

std::vector<json> api5_lines(const TextNode& text) {
  std::vector<json> lines;
  // Declared outside the loop so that state crosses line ends: a line starting bold after one that
  // ended bold gets no bold bit.
  Flags running;
  for (const auto& line : text.lines) {
    json l = {{"style", line->props.value("Style", 0)}};
    if (!line->items.empty()) {
      json items = json::array();
      for (const auto& item : line->items) items.push_back(api5_item(*item, running));
      l["items"] = std::move(items);
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

// The array holds a snapshot; edits to it reach the text only through write_api5_line.
DynamicArrayPtr make_line_array(Instance* instance, const TextNode& text) {
  return std::make_shared<DynamicArrayNode>(instance, 29, api5_lines(text));
}

// Returns the first problem found, or an empty string when the line can be written.
std::string api5_line_problem(const json& line) {
  for (const auto& item : items_of(line)) {
    int type = written_type(item);
    if (!item_type_exists(type)) return "unknown item type " + std::to_string(type);
    if (((type >= 1 && type <= 6) || type == 17) && !item.value("s", std::string()).empty())
      return "an item of type " + std::to_string(type) + " holds no text";
  }
  return "";
}

bool write_api5_line(TextNode& text, std::size_t index, const json& line, bool drop_members) {
  if (index >= text.lines.size()) return false;
  // Toggles count from the flags the text has reached before this line.
  Flags running;
  for (std::size_t i = 0; i < index; ++i) {
    if (!text.lines[i]->items.empty()) running = flags_of(*text.lines[i]->items.back());
  }
  const auto& target = text.lines[index];
  auto* owner = text.owner_document();
  std::vector<TextItemPtr> items;
  const json& written = items_of(line);
  for (std::size_t j = 0; j < written.size(); ++j) {
    const json& value = written.at(j);
    json font = value.value("font", json::object());
    int bits = font.value("bitVector", 0);
    int type = written_type(value);
    running.italic = toggled(running.italic, bits, kItalicOn, kItalicOff);
    running.bold = toggled(running.bold, bits, kBoldOn, kBoldOff);
    running.underline = toggled(running.underline, bits, kUnderlineOn, kUnderlineOff);

    auto item = new_item(text.instance(), owner, type, value.value("s", std::string()), (bits & kNewLineBit) != 0);
    item->props["Number"] = value.value("iSNumb", 0);
    item->has_cached_value = false;
    item->font = {{"FontName", font.value("fontName", std::string())},
                  {"Height", font.value("height", 0.0)},
                  {"WidthFactor", font.value("ksu", 0.0)},
                  {"Color", font.value("color", 0)},
                  {"Bold", running.bold},
                  {"Italic", running.italic},
                  {"Underline", running.underline}};
    // Members the API5 form cannot express survive only where the old item at the same position
    // has the same type; inserting an item at the front can therefore lose them for those behind
    // it.
    if (!drop_members && j < target->items.size() && target->items[j]->item_type() == type) {
      const auto& old = *target->items[j];
      for (const char* key : {"SizeFactor", "SymbolFontName"}) {
        if (old.props.contains(key)) item->props[key] = old.props.at(key);
      }
      if (old.font.contains("TextLineStep")) item->font["TextLineStep"] = old.font.at("TextLineStep");
      item->link = old.link;
      item->has_cached_value = old.has_cached_value;
    }
    item->line = target;
    items.push_back(std::move(item));
  }
  // Old items are detached before being replaced, so one still held elsewhere no longer refers to
  // this line.
  for (auto& old : target->items) old->line.reset();
  target->items = std::move(items);
  target->props["Style"] = line.value("style", 0);
  return true;
}

void fill_rect(ParamStruct& rect, double left, double bottom, double right, double top) {
  rect.props = {{"pBot", {{"x", left}, {"y", bottom}}}, {"pTop", {{"x", right}, {"y", top}}}};
}

}  // namespace kompas_sim
