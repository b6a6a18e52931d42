/*
 * Turns stored text items into marked-up strings and parses such strings back into items. Reading
 * goes from items through lines to the whole text. Writing splits a text at line ends, cuts each
 * part into typed pieces and builds new items from them, taking over paragraph members and link
 * details from the lines being replaced. Both directions resolve hyperlinks through find_object,
 * which searches the views and then a process-wide list of finders, so finders must be registered
 * before linked text is read or written.
 */
#include "platform/kompas_sim/text_render.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/os/utf8.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

std::vector<LinkTargetFinder>& finders() {
  static std::vector<LinkTargetFinder> list;
  return list;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim_right(std::string s) {
  while (!s.empty() && is_blank(s.back())) s.pop_back();
  return s;
}

// One pass that never looks at its own output again: "a$|b" becomes "ab", while "$$||" leaves
// "$|". A '$' at the end or before another character stays.
std::string without_layout_marks(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '|') {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string concat(const TextLineNode& line) {
  std::string out;
  for (const auto& item : line.items) out += render_item(*item);
  return out;
}

// "&&" is one "&"; a lone "&" is dropped.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '&') {
      out += '&';
      ++i;
    }
  }
  return out;
}

// One item the parse produces.
struct Piece {
  int type = 0;
  std::string str;
  int number = 0;
  json link;
};

// Digits at `pos` up to `stop`; the position of `stop` or npos.
std::size_t digits_then(const std::string& s, std::size_t pos, char stop, std::int64_t& value) {
  std::size_t i = pos;
  value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + (s[i] - '0');
    // Checked after each digit, so value cannot overflow and later fits an int. On failure value
    // may hold a partial number, so callers use it only after a match.
    if (value > 0x7fffffff) return std::string::npos;
    ++i;
  }
  if (i == pos || i >= s.size() || s[i] != stop) return std::string::npos;
  return i;
}

// Cuts one line into pieces from left to right. Ordinary characters gather in run_ until a command
// matches or the line ends, and flush then turns them into one piece. The string and the old items
// are held by reference and must outlive the parser. run can be used once, because it moves the
// pieces out.
class LineParser {
 public:
  LineParser(const std::string& s, DocumentModel* document, const std::vector<TextItemPtr>& old_items)
      : s_(s), document_(document), old_items_(old_items) {}

  std::vector<Piece> run() {
    std::size_t i = 0;
    while (i < s_.size()) {
      std::vector<Piece> command;
      std::size_t next = 0;
      bool special = false;
      // Text that only starts like a command is no error: "$m5" without its ';' and closing '$'
      // stays literal.
      if (match_command(i, command, next, special)) {
        // The text before the command goes out first to keep the order. flush also clears
        // in_tail_, so the flag for the text after this command is set afterwards.
        flush();
        for (auto& piece : command) pieces_.push_back(std::move(piece));
        in_tail_ = special;
        i = next;
        continue;
      }
      if (s_[i] == '&') {
        if (i + 1 < s_.size() && s_[i + 1] == '&') {
          run_ += '&';
          i += 2;
        } else {
          ++i;
        }
        continue;
      }
      run_ += s_[i++];
    }
    flush();
    return std::move(pieces_);
  }

 private:
  void flush() {
    // Text after an '@' command becomes type 18 even when empty, so "@5~" gives a 17 and an empty
    // 18. The tail ends at the next command: in "@5~ab$d1$c" the "ab" is type 18 and the "c" type
    // 0.
    if (in_tail_) {
      pieces_.push_back(Piece{18, run_, 0, json()});
    } else if (!run_.empty()) {
      pieces_.push_back(Piece{0, run_, 0, json()});
    }
    run_.clear();
    in_tail_ = false;
  }

  static void add_literal(std::vector<Piece>& out, const std::string& raw) {
    std::string text = unescape(raw);
    if (!text.empty()) out.push_back(Piece{0, text, 0, json()});
  }

  bool match_command(std::size_t i, std::vector<Piece>& out, std::size_t& next, bool& special) const {
    char c = s_[i];
    if (c == '@') {
      std::int64_t number = 0;
      std::size_t end = digits_then(s_, i + 1, '~', number);
      if (end == std::string::npos) return false;
      out.push_back(Piece{17, "", static_cast<int>(number), json()});
      next = end + 1;
      special = true;
      return true;
    }
    if (c == '$' && i + 1 < s_.size() && (s_[i + 1] == 'm' || s_[i + 1] == 'd')) {
      bool fraction = s_[i + 1] == 'd';
      // Whichever of ';' and '$' comes first decides the form. "$d1;2$" gives types 1, 0, 2, 0, 3;
      // "$d5$" closes without a second part and gives 1, 0, 3; "$m5$" is refused, as $m needs both
      // parts.
      std::size_t sep = s_.find_first_of(";$", i + 2);
      if (sep == std::string::npos) return false;
      if (s_[sep] == '$') {
        if (!fraction) return false;
        out.push_back(Piece{1, "", 0, json()});
        add_literal(out, s_.substr(i + 2, sep - i - 2));
        out.push_back(Piece{3, "", 0, json()});
        next = sep + 1;
        return true;
      }
      std::size_t end = s_.find('$', sep + 1);
      if (end == std::string::npos) return false;
      out.push_back(Piece{fraction ? 1 : 4, "", 0, json()});
      add_literal(out, s_.substr(i + 2, sep - i - 2));
      out.push_back(Piece{fraction ? 2 : 5, "", 0, json()});
      add_literal(out, s_.substr(sep + 1, end - sep - 1));
      out.push_back(Piece{fraction ? 3 : 6, "", 0, json()});
      next = end + 1;
      return true;
    }
    if (c == '^' && s_.compare(i, 3, "^(#") == 0) {
      std::int64_t id = 0;
      std::size_t tilde = digits_then(s_, i + 3, '~', id);
      if (tilde == std::string::npos) return false;
      std::size_t close = s_.find(')', tilde + 1);
      if (close == std::string::npos) return false;
      auto target = find_object(document_, id);
      if (!target || !target->has_id) return false;
      json link = {{"HypertextType", 0}, {"target", id}};
      // The link keeps the line index and brackets of the line's earlier link to the same target.
      for (const auto& old : old_items_) {
        if (old->item_type() == 8192 && old->link.is_object() && old->link.value("target", json()) == json(id)) {
          if (old->link.contains("TextLineIndex")) link["TextLineIndex"] = old->link["TextLineIndex"];
          if (old->link.contains("Brackets")) link["Brackets"] = old->link["Brackets"];
          break;
        }
      }
      out.push_back(Piece{8192, unescape(s_.substr(tilde + 1, close - tilde - 1)), 0, link});
      next = close + 1;
      return true;
    }
    return false;
  }

  const std::string& s_;
  DocumentModel* document_;
  const std::vector<TextItemPtr>& old_items_;
  std::vector<Piece> pieces_;
  std::string run_;
  bool in_tail_ = false;
};

// The line only supplies the document and instance here. The items are not yet linked to it and
// are made with new_line false; the caller sets the links and the first item's NewLine.
std::vector<TextItemPtr> parse_items(const std::string& value, TextLineNode& line,
                                     const std::vector<TextItemPtr>& old_items) {
  DocumentModel* document = line.owner_document();
  std::vector<TextItemPtr> items;
  for (auto& piece : LineParser(value, document, old_items).run()) {
    auto item = new_item(line.instance(), document, piece.type, piece.str, false);
    if (piece.type == 17) item->props["Number"] = piece.number;
    if (piece.type == 8192) item->link = piece.link;
    items.push_back(item);
  }
  return items;
}

void detach_items(const std::vector<TextItemPtr>& items) {
  for (const auto& item : items) {
    item->line.reset();
    item->detach();
  }
}

}  // namespace

void detach_line(TextLineNode& line) {
  line.text.reset();
  detach_items(line.items);
  line.detach();
}

void add_link_target_finder(LinkTargetFinder finder) { finders().push_back(std::move(finder)); }

std::optional<LinkTarget> find_object(DocumentModel* document, std::int64_t id) {
  if (!document || id <= 0) return std::nullopt;
  // Views carry has_id false, so a link to one resolves but is neither rendered as "^(#id~" nor
  // accepted by the parser in that form.
  if (auto views = views_of(*document)) {
    for (const auto& view : views->items) {
      if (view->persistent_id == id && view->alive())
        return LinkTarget{view, view->props.value("ViewType", 0), false, id, false};
    }
  }
  for (const auto& finder : finders()) {
    if (auto found = finder(*document, id)) return found;
  }
  return std::nullopt;
}

std::optional<LinkTarget> link_target(const TextItemNode& item) {
  if (!item.link.is_object()) return std::nullopt;
  auto it = item.link.find("target");
  if (it == item.link.end()) return std::nullopt;
  DocumentModel* document = item.owner_document();
  if (!document) return std::nullopt;
  if (*it == "document") {
    LinkTarget target;
    target.node = document->shared_from_this();
    target.is_document = true;
    return target;
  }
  if (!it->is_number_integer()) return std::nullopt;
  return find_object(document, it->get<std::int64_t>());
}

// Narrower than the parser, which takes any target exposing its id; a link that fails this test
// renders as its plain str().
bool is_serialized_link(const TextItemNode& item) {
  if (item.item_type() != 8192) return false;
  auto target = link_target(item);
  return target && target->has_id && target->type == 10021;
}

// The structural types give back the marks LineParser reads: types 4, 0, 5, 0, 6 holding "1" and
// "2" render as "$m1;2$". Types not listed render as nothing.
std::string render_item(const TextItemNode& item) {
  switch (item.item_type()) {
    case 0:
    case 18:
    case 19:
    case 20:
    case 21:
    case 23:
    case 24:
    case 8215: return item.str();
    case 1: return "$d";
    case 2:
    case 5: return ";";
    case 3:
    case 6: return "$";
    case 4: return "$m";
    case 17: return "@" + std::to_string(item.props.value("Number", 0)) + "~";
    case 22: return "\t";
    case 8192:
      if (is_serialized_link(item)) {
        return "^(#" + std::to_string(link_target(item)->id) + "~" + item.str() + ")";
      }
      return item.str();
    default: return "";
  }
}

std::string render_line(const TextLineNode& line) { return trim_right(concat(line)); }

std::string render_text(const TextNode& text) {
  const DocumentModel* document = text.owner_document();
  std::string separator = document ? document->separator : "\n";
  bool keep_blanks = document && document->keep_trailing_blanks;
  if (document && document->instance()) {
    const auto& faults = document->instance()->faults();
    // An override from the instance's faults replaces the document's separator, whereas for blanks
    // it can only switch keeping on.
    if (auto chosen = faults.separator_on(*document)) separator = *chosen;
    keep_blanks = keep_blanks || faults.keeps_trailing_blanks_on(*document);
  }
  std::string out;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const auto& line = *text.lines[i];
    std::string shown = without_layout_marks(concat(line));
    bool keep = false;
    // Blanks survive only if the last item is type 0 and its own text ends in one. A line ending
    // in a type 22 tab is still trimmed.
    if (keep_blanks && !line.items.empty() && line.items.back()->item_type() == 0) {
      std::string last = without_layout_marks(line.items.back()->str());
      keep = !last.empty() && is_blank(last.back());
    }
    if (i) out += separator;
    out += keep ? shown : trim_right(shown);
  }
  return out;
}

// Builds every new line before detaching the old ones, since those supply line members and earlier
// link details.
void write_text(TextNode& text, const std::string& value) {
  std::string normalised;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      normalised += '\n';
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else {
      normalised += value[i];
    }
  }
  std::vector<std::string> parts;
  // An empty value leaves the text with no lines, while a single LF gives two empty ones.
  if (!normalised.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t lf = normalised.find('\n', start);
      parts.push_back(normalised.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
  auto self = std::static_pointer_cast<TextNode>(text.shared_from_this());
  static const std::vector<TextItemPtr> none;
  std::vector<TextLinePtr> lines;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    TextLinePtr line;
    if (i < text.lines.size()) {
      line = copy_line_members(*text.lines[i]);
    } else if (!text.lines.empty()) {
      line = copy_line_members(*text.lines.back());
    } else {
      line = new_line(text.instance(), text.owner_document());
    }
    // The new line is a plain text line: a vertical line's nested text is not carried over.
    line->props.erase("TextLineType");
    line->items = parse_items(parts[i], *line, i < text.lines.size() ? text.lines[i]->items : none);
    if (!line->items.empty()) line->items.front()->props["NewLine"] = true;
    lines.push_back(line);
  }
  for (auto& old : text.lines) detach_line(*old);
  text.lines = std::move(lines);
  link_parents(self);
}

// Keeps the line node and its members and replaces only the items, parsing before the old ones are
// detached because their links are consulted. The NewLine flag of the old first item passes to the
// new first one; a line that was empty gives false.
void write_line(TextLineNode& line, const std::string& value) {
  bool first_new_line = !line.items.empty() && line.items.front()->props.value("NewLine", false);
  auto items = parse_items(value, line, line.items);
  if (!items.empty()) items.front()->props["NewLine"] = first_new_line;
  detach_items(line.items);
  line.items = std::move(items);
  auto self = std::static_pointer_cast<TextLineNode>(line.shared_from_this());
  for (auto& item : line.items) item->line = self;
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::u32string to_u32(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes: C3 A9 has one, and (0x03 << 6) | 0x29
    // is 0xE9.
    const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t point = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(point);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::string from_u32(const std::u32string& points) {
  std::string out;
  for (char32_t p : points) {
    os::append_utf8(out, p);
  }
  return out;
}

// to_chars ignores the locale and gives the shortest digits that read back to the same double, at
// most 24 characters. Very large or small values come in exponent form: 1e30 gives "1e+30".
std::string decimal_comma(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, result.ptr);
  for (auto& c : out) {
    if (c == '.') c = ',';
  }
  return out;
}

}  // namespace kompas_sim
