#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/kompas_sim/text.hpp"

namespace kompas_sim {

// The object a hyperlink points at.
struct LinkTarget {
  NodePtr node;
  int type = 0;         // the target's Type (10021 for a position leader)
  bool has_id = false;  // true when the target exposes its persistent id as IDrawingObject1.Id
  std::int64_t id = 0;  // persistent id (0 for the document)
  bool is_document = false;
};

// Finds the object with a persistent id in a document. Node kinds that hold
// linkable objects add a finder; views are found without one.
using LinkTargetFinder = std::function<std::optional<LinkTarget>(DocumentModel&, std::int64_t id)>;
void add_link_target_finder(LinkTargetFinder finder);
std::optional<LinkTarget> find_object(DocumentModel* document, std::int64_t id);
// The target of an item's link (null when the item has none or it is gone).
std::optional<LinkTarget> link_target(const TextItemNode& item);
// A hyperlink shown in serialized form "^(#id~value)": its target is another object's text.
bool is_serialized_link(const TextItemNode& item);

// Recomputes a hyperlink item's cached value from its target (contract 4.8);
// true when the value changed. Defined beside the ITextItem members.
bool recompute_link(TextItemNode& item);

// Rendering r(i) of one item.
std::string render_item(const TextItemNode& item);
// ITextLine.Str: the items' renderings without trailing blanks and tabs.
std::string render_line(const TextLineNode& line);
// IText.Str: lines without "$|" and trailing blanks, joined by the document's separator.
std::string render_text(const TextNode& text);

// IText.Str put: CR LF and CR become LF, one line per LF-separated part.
void write_text(TextNode& text, const std::string& value);
// ITextLine.Str put (the caller refuses CR and LF).
void write_line(TextLineNode& line, const std::string& value);
// Takes a line out of its text: it and its items are detached (E_FAIL from then on).
void detach_line(TextLineNode& line);

// Number of code points of a UTF-8 text.
std::size_t code_points(const std::string& text);
// Valid UTF-8 as code points and back (texts are checked UTF-8 when stored).
std::u32string to_u32(const std::string& text);
std::string from_u32(const std::u32string& points);
// The shortest decimal form of a number with a decimal comma ("2,5", "2").
std::string decimal_comma(double value);

}  // namespace kompas_sim
