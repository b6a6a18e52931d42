// DrawingContentService: free texts, fragment texts, the technical
// requirements record with its findings, and the unspecified roughness.
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/text.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

namespace {

// The part common to the findings; the place that raises one adds its own details. The code also
// decides, through structural_codes(), whether the finding affects synchronized_state.
Json finding(const std::string& code, const std::string& severity, const std::string& exactness) {
  Json out = Json::object();
  out["code"] = code;
  out["severity"] = severity;
  out["exactness"] = exactness;
  return out;
}

// Findings with these codes turn synchronized_state into "suspected_mismatch". Others, such as
// duplicate_numbering or empty_block, are listed without that effect, so a new structural finding
// needs its code entered here as well.
const std::set<std::string>& structural_codes() {
  static const std::set<std::string> codes{"invalid_block_start_line",       "invalid_block_gabarit_value",
                                           "incomplete_block_gabarit",       "text_line_count_mismatch",
                                           "block_start_sequence_invalid",   "block_metadata_count_mismatch",
                                           "uncreated_demand_contains_text", "block_index_out_of_range"};
  return codes;
}

std::optional<std::int64_t> whole_number(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (value.is_nothing() || value.type() == ::com::VarType::boolean || value.is_array() || value.is_dispatch())
    return std::nullopt;
  auto converted = to_int_json(value);
  if (!converted.is_number_integer()) return std::nullopt;
  return converted.get<std::int64_t>();
}

std::optional<double> real_number(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (value.is_nothing() || value.type() == ::com::VarType::boolean || value.is_array() || value.is_dispatch())
    return std::nullopt;
  auto converted = to_float_json(value);
  // Infinity and NaN are refused as well, because the rectangles built from these values are
  // compared by minimum and maximum, which has no meaning for NaN.
  if (!converted.is_number() || !std::isfinite(converted.get<double>())) return std::nullopt;
  return converted.get<double>();
}

// The value goes into a finding about bad input, so a failing conversion becomes null here and
// does not interrupt the reading of the requirements.
Json offending(const ::com::Variant& value) {
  try {
    return plain_value(value);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Accepts the two corners in either order. Raw values 10, 50, 4, 20 give x from 4 to 10 and y from
// 20 to 50, so width 6, height 30 and position (4, 20). The raw order is kept beside the
// normalized one because the layout is inferred.
Json technical_rect_payload(double x1, double y1, double x2, double y2) {
  Json out = object_with_room(6);
  out["raw"] = Json::array({x1, y1, x2, y2});
  out["raw_layout"] = "inferred_[x1,y1,x2,y2]";
  out["raw_corner_points"] = Json::array({Json{{"x", x1}, {"y", y1}}, Json{{"x", x2}, {"y", y2}}});
  Json n = object_with_room(6);
  n["x_min"] = std::min(x1, x2);
  n["y_min"] = std::min(y1, y2);
  n["x_max"] = std::max(x1, x2);
  n["y_max"] = std::max(y1, y2);
  n["width"] = std::max(x1, x2) - std::min(x1, x2);
  n["height"] = std::max(y1, y2) - std::min(y1, y2);
  out["normalized"] = n;
  out["position"] = Json{{"x", n["x_min"]}, {"y", n["y_min"]}};
  out["exactness"] = "heuristic";
  return out;
}

// Decides whether start lines count from 0 or 1. With 5 lines, {0, 3} is zero_based and {1, 4} is
// one_based, while {0, 5} leaves the range and {2, 4} has neither a 0 nor a leading 1, so both are
// unknown.
std::string infer_line_number_base(const std::vector<std::int64_t>& starts, std::int64_t source_lines) {
  if (starts.empty()) return "unknown";
  // At least 1, so that a lone start of 0 or 1 still settles the base when the text has no lines.
  std::int64_t n = std::max<std::int64_t>(1, source_lines);
  bool has_zero = std::find(starts.begin(), starts.end(), 0) != starts.end();
  if (has_zero && std::all_of(starts.begin(), starts.end(), [&](auto s) { return s >= 0 && s <= n - 1; }))
    return "zero_based";
  if (starts.front() == 1 && std::all_of(starts.begin(), starts.end(), [&](auto s) { return s >= 1 && s <= n; }))
    return "one_based";
  return "unknown";
}

// A numbered line's token with every digit by its value, or nothing.
std::optional<std::string> numbering_token(const std::string& value) {
  // A line that opens with a visible Latin character other than a digit, or
  // with a Cyrillic letter, is no numbered line: the pattern is not run on it.
  if (!value.empty()) {
    // Only the first byte is looked at. In UTF-8 the lead bytes 0xD0 to 0xD3 cover the Cyrillic
    // block; white space, digits and other non-ASCII characters go on to the pattern.
    const auto first = static_cast<unsigned char>(value.front());
    if (first > 0x20 && first < 0x7F && !(first >= '0' && first <= '9')) return std::nullopt;
    if (first >= 0xD0 && first <= 0xD3) return std::nullopt;  // U+0400..U+04FF
  }
  // The number must be followed by a dot or a closing bracket: "3. Text" gives "3" and "1.2) Text"
  // gives "1.2". The Unicode option lets \d accept digits of other scripts and \s other spaces.
  static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)*)[.)]\\s*"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  auto match = pattern.match(QString::fromStdString(value));
  if (!match.hasMatch()) return std::nullopt;
  std::string token;
  // Digits are rewritten in ASCII by value, so the same number in another script gives the same
  // token. numbering_diagnostics relies on this when it looks for duplicates and calls stoll.
  for (QChar c : match.captured(1)) token += c == u'.' ? '.' : static_cast<char>('0' + c.digitValue());
  return token;
}

Json numbering_diagnostics(const Json& lines) {
  Json out = Json::array();
  // For each level, the tokens met so far with the line where each first appeared; `last` holds
  // the latest plain number of each level. Both live across the whole text until a restart clears
  // them.
  std::map<std::int64_t, std::map<std::string, std::int64_t>> seen;
  std::map<std::int64_t, std::int64_t> last;
  for (const auto& line : lines) {
    auto text = line.find("value");
    // A missing value or one that is not a string is treated as empty text, which has no token.
    auto token =
        numbering_token(text != line.end() && text->is_string() ? text->get_ref<const std::string&>() : std::string());
    // Unnumbered lines are skipped and do not interrupt a sequence: 1, a plain line, then 2 is in
    // order.
    if (!token) continue;
    std::int64_t index =
        line.value("line_index", Json(0)).is_number_integer() ? line.at("line_index").get<std::int64_t>() : 0;
    Json level_value = line.value("level", Json());
    std::int64_t level = level_value.is_number_integer() ? level_value.get<std::int64_t>() : 0;
    bool section = line.value("new_section", Json()) == Json(true);
    bool new_number = line.value("numbering", Json()) == Json(2);
    // A new section restarts the numbering of all levels, a numbering value of 2 just that of the
    // line's own level. After the restart a repeated "1" is not a duplicate.
    if (section) {
      seen.clear();
      last.clear();
    } else if (new_number) {
      seen.erase(level);
      last.erase(level);
    }
    auto& tokens = seen[level];
    auto known = tokens.find(*token);
    if (known != tokens.end()) {
      auto f = finding("duplicate_numbering", "warning", "heuristic");
      f["number"] = *token;
      f["level"] = level;
      // The first line with the token stays on record, so a third occurrence is also reported
      // against the first and not against the second.
      f["line_indices"] = Json::array({known->second, index});
      f["locator"] = line.value("locator", Json());
      out.push_back(f);
    } else {
      tokens[*token] = index;
    }
    // Dotted tokens such as "1.2" are checked for duplicates but not for sequence. Eighteen digits
    // always fit in 63 bits, so stoll cannot overflow; longer tokens are left out of the sequence
    // check.
    if (token->find('.') == std::string::npos && token->size() <= 18) {
      std::int64_t number = std::stoll(*token);
      auto previous = last.find(level);
      // The first number of a level may be anything. For 1, 2, 4 the finding is raised at 4 with
      // previous number 2.
      if (previous != last.end() && !(section || new_number) && number != previous->second + 1) {
        auto f = finding("broken_numbering_sequence", "warning", "heuristic");
        f["level"] = level;
        f["previous_number"] = previous->second;
        f["actual_number"] = number;
        f["line_index"] = index;
        f["locator"] = line.value("locator", Json());
        out.push_back(f);
      }
      // Set also after a gap, so one jump gives one finding: after 1, 2, 4 a following 5 is in
      // order again.
      last[level] = number;
    }
  }
  return out;
}

// A line without a value counts as blank, as does one of white space alone.
bool blank(const Json& line) { return text::trim(line.value("value", std::string())).empty(); }

// The record of technical requirements that KOMPAS does not give.
Json unavailable_demand(const std::exception& error) {
  // Carries the main members of the full record with empty or null values, so a reader can use the
  // same keys in both cases. is_created is null and not false, because the state could not be
  // read.
  Json out = object_with_room(15);
  out["available"] = false;
  out["is_created"] = nullptr;
  out["auto_placement"] = nullptr;
  out["full_text"] = "";
  out["blocks"] = Json::array();
  out["block_count"] = 0;
  out["line_count"] = 0;
  out["paragraph_count"] = 0;
  out["page_transitions"] = Json::array();
  out["section_transitions"] = Json::array();
  out["diagnostics"] = Json::array();
  out["synchronized_state"] = "unknown";
  out["truncated"] = false;
  out["text"] = empty_text_payload();
  out["error"] = error_payload(error);
  return out;
}

// The members of ITechnicalDemand as read; unreadable ones entered in field_errors.
struct DemandRead {
  // Null stands for unknown. check_structure and assign_lines compare it with true or false
  // explicitly, so an unknown state sets off neither rule.
  Json is_created;
  Json auto_placement;
  std::vector<::com::Variant> starts_raw;
  std::vector<::com::Variant> gabarits_raw;
  ::com::Dispatch text_object;
  Json field_errors = Json::array();
};

DemandRead read_demand(const ::com::Dispatch& demand) {
  DemandRead out;
  // A member that cannot be read is noted in field_errors and passed on as a null variant, so one
  // failure does not cost the other members.
  auto read = [&](const std::string& member) -> ::com::Variant {
    try {
      return variant_value(demand.get(member));
    } catch (const std::exception& error) {
      out.field_errors.push_back(named_error_payload("field", member, error));
      return ::com::Variant::null();
    }
  };
  out.is_created = to_bool_json(read("IsCreated"));
  out.auto_placement = to_bool_json(read("AutoPlacement"));
  out.starts_raw = normalize_scalars(read("BlocksStartLineNumbers"));
  out.gabarits_raw = normalize_scalars(read("BlocksGabarits"));
  out.text_object = object_of(read("Text"));
  return out;
}

// The values of a metadata array that `parse` accepts; each other one a
// finding `code` with its array index, its value and `message`.
template <class T>
std::vector<T> parse_each(const std::vector<::com::Variant>& raw, std::optional<T> (*parse)(const ::com::Variant&),
                          const char* code, const char* message, Json& diagnostics) {
  std::vector<T> out;
  // Rejected values are left out of the result and the accepted ones close up. array_index
  // therefore refers to the raw array, not to a position in the result.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (auto value = parse(raw[i])) {
      out.push_back(*value);
      continue;
    }
    auto f = finding(code, "warning", "exact");
    f["array_index"] = i;
    f["value"] = offending(raw[i]);
    f["error"] = error_payload("ArgumentError", message);
    diagnostics.push_back(f);
  }
  return out;
}

// The block start lines and gabarit rectangles as parsed.
struct BlockMetadata {
  // The start lines as KOMPAS gives them; whether they count from 0 or 1 is settled later in
  // check_structure.
  std::vector<std::int64_t> starts;
  // The flat list is kept besides the rectangles because the record also returns it, including a
  // remainder that forms no rectangle.
  std::vector<double> values;
  std::vector<Json> rects;
};

BlockMetadata parse_block_metadata(const DemandRead& read, Json& diagnostics) {
  BlockMetadata out;
  out.starts = parse_each<std::int64_t>(read.starts_raw, whole_number, "invalid_block_start_line",
                                        "A block start line is not a whole number.", diagnostics);
  out.values = parse_each<double>(read.gabarits_raw, real_number, "invalid_block_gabarit_value",
                                  "A block gabarit value is not a number.", diagnostics);
  // Four numbers make one rectangle. Ten values give two rectangles and a finding with remainder
  // 2; the last two values take part in no rectangle.
  if (out.values.size() % 4 != 0) {
    auto f = finding("incomplete_block_gabarit", "warning", "exact");
    f["value_count"] = out.values.size();
    f["remainder"] = out.values.size() % 4;
    diagnostics.push_back(f);
  }
  // The test i + 3 < size() also holds for an empty list, where size() - 3 would wrap around in
  // unsigned arithmetic.
  for (std::size_t i = 0; i + 3 < out.values.size(); i += 4)
    out.rects.push_back(technical_rect_payload(out.values[i], out.values[i + 1], out.values[i + 2], out.values[i + 3]));
  return out;
}

// The line counts of the text and the base of the block start lines.
struct LineNumbering {
  // The number of lines met while reading, as opposed to source_count, which prefers the number
  // that the text declares for itself.
  std::int64_t enumerated = 0;
  std::int64_t source_count = 0;
  std::string base;
  // Runs parallel to the start lines, counted from 0. An entry is nullopt when the base is
  // unknown, because no conversion could be justified then.
  std::vector<std::optional<std::int64_t>> start_indices;
};

// Settles the line counts and the numbering base that assign_lines needs, and reports
// contradictions between text and metadata. It only adds findings; the values stay as read.
LineNumbering check_structure(const Json& text, const Json& lines, const Json& is_created, const BlockMetadata& meta,
                              Json& diagnostics) {
  LineNumbering out;
  const auto& starts = meta.starts;
  // Falls back to the number of lines returned when the reader gives no separate count.
  out.enumerated = text.value("source_line_count", Json(static_cast<std::int64_t>(lines.size()))).get<std::int64_t>();
  Json declared = text.value("line_count", Json());
  out.source_count = declared.is_number_integer() ? declared.get<std::int64_t>() : out.enumerated;
  if (declared.is_number_integer() && declared.get<std::int64_t>() != out.enumerated) {
    auto f = finding("text_line_count_mismatch", "warning", "exact");
    f["declared_count"] = declared;
    f["enumerated_count"] = out.enumerated;
    diagnostics.push_back(f);
  }
  out.base = infer_line_number_base(starts, out.source_count);
  // Brings the start lines to indexes from 0: one-based {1, 4} becomes {0, 3}, and zero-based
  // values stay as they are.
  for (auto s : starts) {
    if (out.base == "zero_based")
      out.start_indices.emplace_back(s);
    else if (out.base == "one_based")
      out.start_indices.emplace_back(s - 1);
    else
      out.start_indices.emplace_back(std::nullopt);
  }
  if (!starts.empty()) {
    bool ascending = true;
    // Strictly ascending is required, so {1, 4, 4} is reported too: two blocks cannot start on the
    // same line.
    for (std::size_t i = 1; i < starts.size(); ++i) ascending = ascending && starts[i] > starts[i - 1];
    if (!ascending) {
      auto f = finding("block_start_sequence_invalid", "warning", "exact");
      f["starts"] = starts;
      diagnostics.push_back(f);
    }
    // An empty list also yields "unknown", which is why this finding sits inside the test for
    // existing start lines.
    if (out.base == "unknown") {
      auto f = finding("ambiguous_block_line_number_base", "info", "heuristic");
      f["starts"] = starts;
      f["line_count"] = out.source_count;
      diagnostics.push_back(f);
    }
  }
  // Start lines and rectangles are matched by position, so three starts with two rectangles leave
  // the third block without a gabarit.
  if (starts.size() != meta.rects.size() && (!starts.empty() || !meta.rects.empty())) {
    auto f = finding("block_metadata_count_mismatch", "warning", "exact");
    f["start_line_count"] = starts.size();
    f["gabarit_count"] = meta.rects.size();
    diagnostics.push_back(f);
  }
  // Needs an explicit false. A null from a failed read does not count as "not created".
  if (is_created == Json(false) && out.source_count > 0) {
    auto f = finding("uncreated_demand_contains_text", "warning", "exact");
    f["line_count"] = out.source_count;
    diagnostics.push_back(f);
  }
  return out;
}

// The blocks with their lines: by a line's own block index when it has one,
// else by the block start lines; the base of the lines' own indices.
struct AssignedBlocks {
  Json blocks = Json::array();
  std::string line_base;
};

// First fixes how many blocks there are, then places each line in one. The lines are changed in
// place: they receive the resolved block and a new locator, which numbering_diagnostics and
// summarize_lines read later.
AssignedBlocks assign_lines(Json& lines, const Json& is_created, const BlockMetadata& meta,
                            const LineNumbering& numbering, Json& diagnostics) {
  AssignedBlocks out;
  std::vector<std::int64_t> own_indices;
  for (const auto& line : lines) {
    auto bi = line.value("block_index", Json());
    if (bi.is_number_integer() && bi.get<std::int64_t>() >= 0) own_indices.push_back(bi.get<std::int64_t>());
  }
  // A single 0 among the lines' own indexes makes them zero-based; without one they are taken as
  // one-based. Indexes 1, 1, 2 thus have offset 1 and lead to blocks 0, 0, 1.
  out.line_base = own_indices.empty()                                                         ? "unknown"
                  : std::find(own_indices.begin(), own_indices.end(), 0) != own_indices.end() ? "zero_based"
                                                                                              : "one_based";
  std::int64_t offset = out.line_base == "one_based" ? 1 : 0;
  std::int64_t block_count = std::max<std::int64_t>(meta.starts.size(), meta.rects.size());
  // No text has more blocks than lines or block metadata: a larger BlockIndex is a broken value, reported
  // and placed by the start lines, never a run of empty blocks up to it.
  const std::int64_t block_bound =
      std::max({block_count, numbering.source_count, static_cast<std::int64_t>(lines.size()), std::int64_t{1}});
  // The block a line names for itself, brought to base 0. Nullopt means there is no usable index
  // and the start lines have to decide.
  auto own_block = [&](const Json& line) -> std::optional<std::int64_t> {
    auto bi = line.value("block_index", Json());
    if (!bi.is_number_integer() || bi.get<std::int64_t>() < 0) return std::nullopt;
    auto b = std::max<std::int64_t>(bi.get<std::int64_t>() - offset, 0);
    if (b >= block_bound) return std::nullopt;
    return b;
  };
  // The lines may name more blocks than the metadata describes. Each accepted index raises the
  // count, so the block exists before its lines are placed.
  for (const auto& line : lines) {
    if (auto b = own_block(line)) block_count = std::max(block_count, *b + 1);
  }
  // Text without block metadata still needs a block to hold its lines, and a created but empty
  // demand gets one too. An empty demand that is not known to be created stays without blocks.
  if (block_count == 0 && (!lines.empty() || is_created == Json(true))) {
    block_count = 1;
    diagnostics.push_back(finding("implicit_single_block", "info", "heuristic"));
  }
  Json& blocks = out.blocks;
  // Appends a block with whatever metadata exists at its position and null for the rest. End line,
  // line count, emptiness and completeness are placeholders until check_blocks fills them in.
  auto add_block = [&](std::size_t b) {
    Json block = object_with_room(11);
    put(block, "block_index", b);
    put(block, "block_number", b);
    put(block, "locator", "technical-demand/block/" + std::to_string(b));
    put(block, "start_line_number", b < meta.starts.size() ? Json(meta.starts[b]) : Json());
    put(block, "start_line_index",
        b < numbering.start_indices.size() && numbering.start_indices[b] ? Json(*numbering.start_indices[b]) : Json());
    put(block, "end_line_index", nullptr);
    put(block, "gabarit", b < meta.rects.size() ? meta.rects[b] : Json());
    put(block, "lines", Json::array());
    put(block, "line_count", 0);
    put(block, "empty", true);
    put(block, "content_complete", true);
    blocks.push_back(std::move(block));
  };
  for (std::int64_t b = 0; b < block_count; ++b) add_block(static_cast<std::size_t>(b));
  for (auto& line : lines) {
    Json li = line.value("line_index", Json(0));
    std::int64_t index = li.is_number_integer() ? li.get<std::int64_t>() : 0;
    std::int64_t target = 0;
    auto bi = line.value("block_index", Json());
    auto own = own_block(line);
    // Reports a non-negative index that own_block refused as too large. A negative or absent index
    // is no error; such a line is placed by the start lines without a finding.
    if (!own && bi.is_number_integer() && bi.get<std::int64_t>() >= 0) {
      auto f = finding("block_index_out_of_range", "warning", "exact");
      f["line_index"] = li;
      f["block_index"] = bi;
      f["block_bound"] = block_bound;
      diagnostics.push_back(f);
    }
    if (own) {
      target = *own;
    } else {
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto& s = blocks[b]["start_line_index"];
        if (s.is_number_integer() && s.get<std::int64_t>() <= index) target = static_cast<std::int64_t>(b);
      }
      target = std::min<std::int64_t>(target, std::max<std::int64_t>(static_cast<std::int64_t>(blocks.size()) - 1, 0));
    }
    while (static_cast<std::int64_t>(blocks.size()) <= target) add_block(blocks.size());
    // A line record never holds the resolved block before: appended without a search of its members.
    put(line, "block_index_resolved", target);
    // Replaces the reader's locator, so that the path names the block the line was placed in.
    line["locator"] = "technical-demand/block/" + std::to_string(target) + "/line/" + std::to_string(index);
    // The block receives a copy, so this comes after the resolved block and the locator have been
    // set; members added to the line later would be missing from it.
    blocks[static_cast<std::size_t>(target)]["lines"].push_back(line);
  }
  return out;
}

// The blocks' end lines and emptiness, and the findings on them: empty,
// overlapping, outside their sheet's work area, and the numbering of the lines.
void check_blocks(Json& blocks, const Json& lines, const Json& text, const Json& areas, Json& diagnostics) {
  // When the text was cut, a block may look empty merely because its lines were not returned.
  // Emptiness is then given as null and no empty_block finding is raised.
  bool complete = !text.value("truncated", false);
  for (auto& block : blocks) {
    const auto& block_lines = block["lines"];
    block["line_count"] = block_lines.size();
    Json end = nullptr;
    bool empty = true;
    for (const auto& line : block_lines) {
      auto li = line.value("line_index", Json());
      // Keeps the highest index, so the order of the lines does not matter. The null test comes
      // first because get() fails on null; a block without lines keeps null as its end.
      if (li.is_number_integer() && (end.is_null() || li.get<std::int64_t>() > end.get<std::int64_t>())) end = li;
      empty = empty && blank(line);
    }
    block["end_line_index"] = end;
    block["content_complete"] = complete;
    block["empty"] = complete ? Json(empty) : Json();
    if (complete && empty) {
      auto f = finding("empty_block", "warning", "exact");
      f["block_index"] = block["block_index"];
      f["locator"] = block["locator"];
      diagnostics.push_back(f);
    }
  }
  // b starts after a, so each pair is compared once and no block with itself. Blocks without a
  // rectangle are skipped.
  for (std::size_t a = 0; a < blocks.size(); ++a) {
    for (std::size_t b = a + 1; b < blocks.size(); ++b) {
      if (!blocks[a]["gabarit"].is_object() || !blocks[b]["gabarit"].is_object()) continue;
      auto l = Rect::of(blocks[a]["gabarit"]["normalized"]);
      auto r = Rect::of(blocks[b]["gabarit"]["normalized"]);
      if (l.overlaps(r)) {
        auto [width, height] = l.overlap(r);
        auto f = finding("overlapping_block_gabarits", "warning", "heuristic");
        f["block_indices"] = Json::array({a, b});
        f["overlap_width"] = width;
        f["overlap_height"] = height;
        diagnostics.push_back(f);
      }
    }
  }
  // Runs over the lines in reading order and not block by block, so numbering that continues into
  // the next block is not reported as a break.
  for (auto& f : numbering_diagnostics(lines)) diagnostics.push_back(f);
  for (const auto& block : blocks) {
    if (!block.at("gabarit").is_object()) continue;
    auto index = block.at("block_index").get<std::int64_t>();
    for (const auto& area : areas) {
      // Block n is held against the work area of sheet n. That pairing is by index alone, which is
      // why the finding is marked heuristic. Sheets with no available area are left out.
      if (!area.value("available", false) || area.value("sheet_index", Json()) != Json(index)) continue;
      // Both rectangles are normalized (min before max): corners inside is the whole block inside.
      if (!Rect::of(area.at("normalized")).contains(Rect::of(block.at("gabarit").at("normalized")))) {
        auto f = finding("block_outside_work_area", "warning", "heuristic");
        f["block_index"] = index;
        f["sheet_index"] = index;
        f["locator"] = block.at("locator");
        diagnostics.push_back(f);
      }
    }
  }
}

// What the record counts over the lines: transitions, pages, sections, components and line errors.
struct LineSummary {
  Json page_transitions = Json::array();
  Json section_transitions = Json::array();
  // Distinct blocks that hold at least one line; the size of this set becomes page_count when
  // there are lines.
  std::set<std::int64_t> resolved;
  // Counts the section breaks, not the sections: the record adds one for the section that the text
  // opens with.
  std::int64_t sections = 0;
  std::int64_t components = 0;
  std::int64_t returned_components = 0;
  Json line_errors = Json::array();
};

LineSummary summarize_lines(const Json& lines) {
  LineSummary summary;
  // The names bind by position, here and in technical_demand_payload. A member added to or moved
  // within LineSummary requires the same change in both lists.
  auto& [page_transitions, section_transitions, resolved, sections, components, returned_components, line_errors] =
      summary;
  for (const auto& line : lines) {
    resolved.insert(line.value("block_index_resolved", Json(0)).get<std::int64_t>());
    auto item_count = line.value("item_count", Json());
    if (item_count.is_number_integer()) components += item_count.get<std::int64_t>();
    auto returned = line.value("returned_item_count", Json());
    if (returned.is_number_integer()) returned_components += returned.get<std::int64_t>();
    // Both kinds of transition share one record layout. A line that starts a page and a section at
    // once is entered in each list.
    for (const auto& [flag, list] :
         {std::pair{"new_page", &page_transitions}, std::pair{"new_section", &section_transitions}}) {
      if (line.value(flag, Json()) != Json(true)) continue;
      Json t = object_with_room(7);
      t["kind"] = std::string(flag) == "new_page" ? "page" : "section";
      t["line_index"] = line.value("line_index", Json());
      t["locator"] = line.value("locator", Json());
      t["block_index"] = line.value("block_index", Json());
      t["block_index_resolved"] = line.value("block_index_resolved", Json());
      t["section_block_index"] = line.value("section_block_index", Json());
      t["exactness"] = "exact";
      list->push_back(t);
    }
    if (line.value("new_section", Json()) == Json(true)) ++sections;
    if (line.contains("error")) {
      Json e = Json::object();
      e["line_index"] = line.value("line_index", Json());
      e["locator"] = line.value("locator", Json());
      e["type"] = line.at("error").at("type");
      e["message"] = line.at("error").at("message");
      line_errors.push_back(e);
    }
  }
  return summary;
}

}  // namespace

// Reads the demand, parses its metadata, assigns the lines to blocks, checks the blocks and sums
// up. The order is fixed: summarize_lines and check_blocks need the members that assign_lines adds
// to the lines.
Json ContentReader::technical_demand_payload(const ::com::Dispatch& drawing, std::int64_t max_lines,
                                             std::int64_t max_chars) {
  ::com::Dispatch demand;
  try {
    demand = object_of(drawing.get("TechnicalDemand"));
    // Thrown inside the try block, so a null object and a failing property end in the same
    // unavailable record. The caller gets an answer and no exception.
    if (!demand) throw RuntimeError("TechnicalDemand is null.");
  } catch (const std::exception& error) {
    return unavailable_demand(error);
  }
  // Read.
  auto read = read_demand(demand);
  drawing::TextReadOptions options;
  options.locator_prefix = "technical-demand";
  options.max_lines = max_lines;
  options.max_chars = max_chars;
  Json text = text_reader().text_payload(read.text_object, options);
  Json diagnostics = Json::array();
  // Parse.
  auto meta = parse_block_metadata(read, diagnostics);
  // Refers into `text`, so the changes made by assign_lines also show in the returned text. The
  // reference must not be used once `text` has been moved.
  Json& lines = text["lines"];
  if (!lines.is_array()) lines = Json::array();
  // Checks of the structure, assignment of the lines to their blocks.
  auto numbering = check_structure(text, lines, read.is_created, meta, diagnostics);
  auto assigned = assign_lines(lines, read.is_created, meta, numbering, diagnostics);
  Json& blocks = assigned.blocks;
  const auto& starts = meta.starts;
  const auto& values = meta.values;
  const auto& base = numbering.base;
  const auto& line_base = assigned.line_base;
  const auto enumerated = numbering.enumerated;
  const auto source_count = numbering.source_count;
  const Json& is_created = read.is_created;
  const Json& auto_placement = read.auto_placement;
  // Checks of the blocks.
  Json areas = layout_sheet_working_areas(drawing);
  // Needs the blocks already filled and both rectangles in sheet coordinates; it completes the
  // placeholders that assign_lines left.
  check_blocks(blocks, lines, text, areas, diagnostics);
  // The record.
  auto summary = summarize_lines(lines);
  auto& [page_transitions, section_transitions, resolved, sections, components, returned_components, line_errors] =
      summary;
  TechnicalRequirementsRecord record;
  record.is_created = is_created;
  record.auto_placement = auto_placement;
  record.full_text = text.value("value", std::string());
  record.start_line_numbers = starts;
  record.start_line_number_base = base;
  record.line_block_number_base = line_base;
  record.gabarit_values = values;
  record.line_count = source_count;
  record.enumerated_line_count = enumerated;
  record.returned_line_count = static_cast<std::int64_t>(lines.size());
  record.component_count = components;
  record.returned_component_count = returned_components;
  // With lines, the number of blocks that hold text; without lines, the number of blocks. Three
  // blocks of which one is empty count as two pages.
  record.page_count =
      lines.empty() ? static_cast<std::int64_t>(blocks.size()) : static_cast<std::int64_t>(resolved.size());
  // Two section breaks make three sections, while a text without lines has none.
  record.section_count = source_count == 0 ? 0 : 1 + sections;
  // What the record is built of moves in: nothing below reads it again.
  record.blocks = std::move(blocks);
  record.page_transitions = std::move(page_transitions);
  record.section_transitions = std::move(section_transitions);
  // Runs before the diagnostics are moved into the record. One structural finding is enough, and
  // later ones cannot clear the flag.
  for (const auto& f : diagnostics)
    record.suspected_mismatch = record.suspected_mismatch || structural_codes().count(f.at("code").get<std::string>());
  record.diagnostics = std::move(diagnostics);
  record.line_errors = std::move(line_errors);
  record.sheet_working_areas = std::move(areas);
  // Read from `text` before the next statement moves it away. The line count above depends on the
  // same order, since `lines` refers into `text`.
  record.truncated = text.value("truncated", false);
  record.text = std::move(text);
  record.field_errors = std::move(read.field_errors);
  return std::move(record).to_json();
}

// Callable on an rvalue only, because it moves the members out and leaves the record used up.
// Adding a member to the answer also means looking at the room reserved below.
Json TechnicalRequirementsRecord::to_json() && {
  Json out = object_with_room(33);
  put(out, "available", true);
  put(out, "is_created", std::move(is_created));
  put(out, "auto_placement", std::move(auto_placement));
  put(out, "full_text", std::move(full_text));
  Json starts = Json::array();
  for (auto s : start_line_numbers) starts.push_back(s);
  put(out, "blocks_start_line_numbers", std::move(starts));
  put(out, "blocks_start_line_number_base", std::move(start_line_number_base));
  put(out, "line_block_number_base", std::move(line_block_number_base));
  put(out, "blocks_gabarits", std::move(gabarit_values));
  put(out, "blocks_gabarits_layout", "inferred_rect4");
  // Taken before the blocks are moved; a size read afterwards would not be that of the list in the
  // answer.
  const auto block_count = blocks.size();
  put(out, "blocks", std::move(blocks));
  put(out, "block_count", block_count);
  put(out, "line_count", line_count);
  put(out, "enumerated_line_count", enumerated_line_count);
  put(out, "returned_line_count", returned_line_count);
  // Each text line counts as one paragraph, so this equals line_count; the basis is stated in the
  // next member.
  put(out, "paragraph_count", line_count);
  put(out, "paragraph_count_basis", "IText.TextLines/ITextLine");
  put(out, "component_count", component_count);
  put(out, "returned_component_count", returned_component_count);
  put(out, "page_count", page_count);
  put(out, "section_count", section_count);
  put(out, "page_transitions", std::move(page_transitions));
  put(out, "section_transitions", std::move(section_transitions));
  put(out, "diagnostics", std::move(diagnostics));
  put(out, "line_errors", std::move(line_errors));
  // The checks can raise suspicion but cannot prove agreement, so the absence of structural
  // findings is reported as "unknown".
  put(out, "synchronized_state", suspected_mismatch ? "suspected_mismatch" : "unknown");
  put(out, "synchronization_check", "structural_heuristic_only");
  put(out, "sheet_working_areas", std::move(sheet_working_areas));
  put(out, "truncated", truncated);
  put(out, "text", std::move(text));
  put(out, "field_errors", std::move(field_errors));
  put(out, "error", nullptr);
  return out;
}

Json ContentReader::spec_rough_payload(const ::com::Dispatch& drawing) {
  static const NameTable sign_names{
      {0, "no_processing"}, {1, "material_removal_required"}, {2, "material_removal_prohibited"}};
  static const NameTable sdk_names{{0, "ksNoProcessingType"}, {1, "ksDeleteMaterial"}, {2, "ksWithoutDeleteMaterial"}};
  // Shared answer for a property that throws and one that is null. Values are null, while
  // is_created is false and the text empty, so readers find the usual keys.
  auto unavailable = [](Json error) {
    Json out = object_with_room(5);
    out["available"] = false;
    out["is_created"] = false;
    out["text"] = "";
    for (const char* key :
         {"sign_type", "sign_type_name", "add_sign", "crossed", "auto_placement", "x", "y", "distance"})
      out[key] = nullptr;
    out["field_errors"] = Json::object();
    out["error"] = std::move(error);
    return out;
  };
  ::com::Dispatch rough;
  try {
    rough = object_of(drawing.get("SpecRough"));
  } catch (const std::exception& error) {
    return unavailable(error_payload(error));
  }
  if (!rough) return unavailable(error_payload("missing_interface", "SpecRough is null."));
  Json field_errors = Json::object();
  // field_errors is passed by reference and collects the failures of the reads below, so one
  // unreadable member leaves the others in place.
  auto read = [&](const char* member, Convert convert) { return strict_read(rough, member, convert, field_errors); };
  Json out = object_with_room(15);
  out["available"] = true;
  out["is_created"] = read("IsCreated", to_bool_json);
  // A missing text becomes an empty string at conversion; the null test afterwards covers the case
  // where the read itself gave null.
  Json text = read("Text", [](const ::com::Variant& v) -> Json {
    auto value = variant_value(v);
    return value.is_nothing() ? std::string() : value.to_string();
  });
  out["text"] = text.is_null() ? Json("") : text;
  // Read once and used for the number and both names, so the three always describe the same value.
  Json sign = read("SignType", to_int_json);
  out["sign_type"] = sign;
  out["sign_type_name"] = enum_name(sign, sign_names);
  out["sign_type_sdk_name"] = enum_name(sign, sdk_names);
  out["add_sign"] = read("AddSign", to_bool_json);
  out["crossed"] = read("Crossed", to_bool_json);
  out["auto_placement"] = read("AutoPlacement", to_bool_json);
  out["x"] = read("X", to_float_json);
  out["y"] = read("Y", to_float_json);
  out["distance"] = read("Distance", to_float_json);
  // Copied after the last read. Placed earlier, it would miss the failures of the reads that
  // follow.
  out["field_errors"] = field_errors;
  out["error"] = nullptr;
  out["compatibility"] = "confirmed_type_library_v21";
  return out;
}

// Adds eight members to the record, position counting as one. free_texts_core reserves room for
// that number, so a member added here should be counted there too.
void ContentReader::free_text_placement(const ::com::Dispatch& drawing_text, Json& record) {
  Json position = Json::object();
  position["x"] = safe_float(drawing_text, "X");
  position["y"] = safe_float(drawing_text, "Y");
  position["angle"] = safe_float(drawing_text, "Angle");
  record["position"] = position;
  record["height"] = safe_float(drawing_text, "Height");
  record["width"] = safe_float(drawing_text, "Width");
  record["allocation"] = safe_int(drawing_text, "Allocation");
  record["horizontal_format"] = safe_int(drawing_text, "HFormat");
  record["vertical_format"] = safe_int(drawing_text, "VFormat");
  record["mirror_symmetry"] = safe_bool(drawing_text, "MirrorSymmetry");
  record["is_text_mark"] = safe_bool(drawing_text, "IsTextMark");
}

// Collects the texts of the views into one list, up to one more than the limit. With texts_out the
// typed text goes there and the record carries no "text" member; the two lists then correspond by
// position.
Json ContentReader::free_texts_core(const ::com::Dispatch& document, std::int64_t max_objects, bool allow_fragment,
                                    Json& view_errors, std::vector<TextRead>* texts_out) {
  auto views = drawing_views(document, allow_fragment);
  auto reader = text_reader();
  Json texts = Json::array();
  for (std::size_t index = 0; index < views.size(); ++index) {
    // One past the limit, which result() drops, tells a cut list from a full one.
    if (static_cast<std::int64_t>(texts.size()) > max_objects) break;
    const auto& view = views[index];
    try {
      auto container = cast_api7(view, "IDrawingContainer");
      // The limit applies across the views: with a maximum of 100 and 30 texts found, this view
      // may deliver 71 more, the last being the surplus one.
      const auto reads_left = max_objects + 1 - static_cast<std::int64_t>(texts.size());
      for (const auto& element : collection_items(container.get("DrawingTexts"), "DrawingText", reads_left)) {
        if (static_cast<std::int64_t>(texts.size()) > max_objects) break;
        // IDrawingContainer.DrawingTexts answers IDrawingText handles: no cast.
        auto listed = object_of(element);
        // Room for the placement (its 8 members only in the answer), the text and the sheet's two.
        Json record = object_base(listed, static_cast<std::int64_t>(index), view,
                                  (reads_answer_members() ? 8 : 0) + (texts_out ? 0 : 1) + 2);
        if (reads_answer_members()) free_text_placement(listed, record);
        drawing::TextReadOptions options;
        options.owner_view = view;
        options.api5_reference = record["reference"];
        // The typed text is read and stored before the record is appended. If the read throws,
        // neither list grows and the positions still agree.
        if (texts_out)
          texts_out->push_back(reader.text_read(listed, options));
        else
          put(record, "text", reader.text_payload(listed, options));
        texts.push_back(std::move(record));
      }
    } catch (const std::exception& error) {
      // A failing view is recorded and the loop goes on with the next one. Texts already taken
      // from that view stay in the result.
      view_errors.push_back(view_error(static_cast<std::int64_t>(index), view, error));
    }
  }
  return texts;
}

// The limits are checked before the scope is entered. The lambda copies the `texts` pointer and
// not the vector, so the caller's vector must outlive the call.
Json DrawingContentService::inspect_texts(std::string_view document_scope, const Json& max_objects,
                                          const Json& max_lines, const Json& max_chars, drawing::RecordNeeds needs,
                                          std::vector<drawing::TextRead>* texts) {
  auto objects = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  auto lines = bounded(max_lines, "maxLines", MAX_TECHNICAL_DEMAND_LINES);
  auto chars = bounded(max_chars, "maxChars", MAX_TECHNICAL_DEMAND_CHARS);
  return invoke_scope("inspect_drawing_texts", document_scope, [=, this](const ::com::Dispatch& d) {
    return inspect_texts_core(d, objects, lines, chars, needs, texts);
  });
}

Json DrawingContentService::inspect_texts_core(const ::com::Dispatch& document, std::int64_t max_objects,
                                               std::int64_t technical_max_lines, std::int64_t technical_max_chars,
                                               drawing::RecordNeeds needs,
                                               std::vector<drawing::TextRead>* typed_texts) {
  ContentReader reader(session_, needs);
  Json view_errors = Json::array();
  // A core run again starts afresh: the typed texts stay paired with the records by their place.
  if (typed_texts) typed_texts->clear();
  Json texts = reader.free_texts_core(document, max_objects, true, view_errors, typed_texts);
  Json out = ContentReader::result(ContentReader::document_payload(document), "free_texts", std::move(texts),
                                   std::move(view_errors), max_objects);
  // Cuts the typed texts to the length that result() left. With a maximum of 100 and 101 texts
  // read, both lists end at 100 and stay paired.
  if (typed_texts && typed_texts->size() > out["free_texts"].size()) typed_texts->resize(out["free_texts"].size());
  // Sheets, technical requirements and roughness are read for drawings only; for another document
  // type the last two are null.
  if (safe_int(document, "DocumentType") == Json(DRAWING_DOCUMENT_TYPE)) {
    auto drawing = cast_api7(document, "IDrawingDocument");
    auto areas = reader.layout_sheet_working_areas(drawing);
    // Comes after the cut, so sheet numbers are assigned just to the texts that are returned.
    ContentReader::assign_object_sheet_numbers(out["free_texts"], areas);
    out["sheet_working_areas"] = std::move(areas);
    out["technical_demand"] = reader.technical_demand_payload(drawing, technical_max_lines, technical_max_chars);
    // A cut in the requirements marks the whole answer as truncated. The flag is only ever raised
    // here, so a cut in the list of texts is not hidden.
    if (out["technical_demand"].value("truncated", false)) out["truncated"] = true;
    out["spec_rough"] = ContentReader::spec_rough_payload(drawing);
  } else {
    out["technical_demand"] = nullptr;
    out["spec_rough"] = nullptr;
  }
  return out;
}

Json DrawingContentService::inspect_technical_requirements(std::string_view document_scope, const Json& max_lines,
                                                           const Json& max_chars) {
  // The scope is checked before the limits, so a scope that is not allowed is reported even when
  // the limits are wrong too.
  require_active_readonly(document_scope, "inspect_technical_requirements");
  auto lines = bounded(max_lines, "maxLines", MAX_TECHNICAL_DEMAND_LINES);
  auto chars = bounded(max_chars, "maxChars", MAX_TECHNICAL_DEMAND_CHARS);
  return invoke_scope("inspect_technical_requirements", document_scope, [=, this](const ::com::Dispatch& d) {
    return inspect_technical_requirements_core(d, lines, chars);
  });
}

// Extends the technical requirements record with the document and the limits applied. An
// unavailable demand passes through as a normal answer with available set to false.
Json DrawingContentService::inspect_technical_requirements_core(const ::com::Dispatch& document, std::int64_t max_lines,
                                                                std::int64_t max_chars) {
  ContentReader reader(session_);
  // Tested before the cast to IDrawingDocument, so another document type gives a clear error and
  // not a failed cast.
  if (safe_int(document, "DocumentType") != Json(DRAWING_DOCUMENT_TYPE))
    throw CorvaneError("drawing_document_required", "inspect_technical_requirements требует активный чертёж .cdw.");
  auto drawing = cast_api7(document, "IDrawingDocument");
  Json out = reader.technical_demand_payload(drawing, max_lines, max_chars);
  out["document"] = ContentReader::document_payload(document);
  out["limits"] = Json{{"max_lines", max_lines}, {"max_chars", max_chars}};
  // These flags are constants, because this path only reads. They must be revised if a call that
  // changes the document is ever added.
  out["mutation_performed"] = false;
  out["synchronize_called"] = false;
  out["update_called"] = false;
  out["delete_called"] = false;
  return out;
}

Json DrawingContentService::inspect_fragment_texts(std::string_view document_scope, const Json& max_objects) {
  auto objects = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  return invoke_scope("inspect_fragment_texts", document_scope,
                      [=, this](const ::com::Dispatch& d) { return inspect_fragment_texts_core(d, objects); });
}

Json DrawingContentService::inspect_fragment_texts_core(const ::com::Dispatch& document, std::int64_t max_objects) {
  ContentReader reader(session_);
  // The type is tested before the views are read, so a drawing is refused here although
  // free_texts_core itself could read it.
  if (safe_int(document, "DocumentType") != Json(FRAGMENT_DOCUMENT_TYPE))
    throw CorvaneError("fragment_document_required", "inspect_fragment_texts требует активный фрагмент .frw.");
  Json view_errors = Json::array();
  // No typed list is passed, so each record carries its text itself.
  Json texts = reader.free_texts_core(document, max_objects, true, view_errors);
  Json out = ContentReader::result(ContentReader::document_payload(document), "free_texts", std::move(texts),
                                   std::move(view_errors), max_objects);
  // Both members stay in the answer as null, so it has the same keys as inspect_texts_core gives
  // for a document that is not a drawing.
  out["technical_demand"] = nullptr;
  out["spec_rough"] = nullptr;
  out["source_kind"] = "fragment_plain_2d_text";
  return out;
}

}  // namespace corvane::services
