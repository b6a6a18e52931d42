/*
 * Builds the leading parts of a text item's locator and reduces a whole locator to a form free of
 * the document id and of object reference numbers. stable_locator_path cuts the id and hands the
 * rest to replace_references, one pass from left to right that copies whatever it does not
 * recognise.
 */
#include "corvane/services/text_extraction/text_extraction_locators.hpp"

#include <array>

namespace corvane::services {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces the digits that follow "/{kind}:" (and, for dimensions, the
// dimension kind and its colon) by "*".
std::string replace_references(const std::string& path) {
  static constexpr std::array<std::string_view, 6> kinds{"drawing_text", "table",    "leader",
                                                         "rough",        "cut_line", "tolerance"};
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '/') {
      out += path[i++];
      continue;
    }
    bool replaced = false;
    for (auto kind : kinds) {
      std::size_t start = i + 1 + kind.size() + 1;  // after "/{kind}:"
      // The length is tested before path[start - 1] is read. The colon test keeps longer names
      // apart: "/table_x:5" is no "table".
      if (path.compare(i + 1, kind.size(), kind) != 0 || start > path.size() || path[start - 1] != ':') continue;
      std::size_t end = start;
      while (end < path.size() && is_digit(path[end])) ++end;
      // Without digits, as in "/table:index:3", the part is copied as it stands.
      if (end == start) continue;
      out += "/";
      out += kind;
      out += ":*";
      i = end;
      replaced = true;
      break;
    }
    if (replaced) continue;
    constexpr std::string_view dimension = "dimension:";
    if (path.compare(i + 1, dimension.size(), dimension) == 0) {
      std::size_t kind_start = i + 1 + dimension.size();
      std::size_t kind_end = kind_start;
      while (kind_end < path.size() && path[kind_end] != '/' && path[kind_end] != ':') ++kind_end;
      if (kind_end > kind_start && kind_end < path.size() && path[kind_end] == ':') {
        std::size_t end = kind_end + 1;
        while (end < path.size() && is_digit(path[end])) ++end;
        if (end > kind_end + 1) {
          out += "/";
          out += dimension;
          out.append(path, kind_start, kind_end - kind_start);
          out += ":*";
          i = end;
          continue;
        }
      }
    }
    out += path[i++];
  }
  return out;
}

}  // namespace

std::string stable_locator_path(std::string_view locator) {
  std::string path(locator);
  constexpr std::string_view doc = "doc:";
  if (path.compare(0, doc.size(), doc) == 0) {
    std::size_t end = doc.size();
    while (end < path.size() && path[end] != '/') ++end;
    // "doc:a1/sheet:1/table:7" leaves "/sheet:1/table:7"; the slash stays because the replacement
    // looks for it. An empty id is not cut.
    if (end > doc.size()) path.erase(0, end);
  }
  return replace_references(path);
}

namespace extraction {

std::string locator_prefix(std::string_view document_id, std::int64_t sheet) {
  return "doc:" + std::string(document_id) + "/sheet:" + std::to_string(sheet) + "/";
}

std::string view_part(const nlohmann::ordered_json& record) {
  // A view number that is no JSON integer, 2.0 included, also gives "0".
  if (!record.is_object()) return "0";
  auto found = record.find("view_number");
  if (found == record.end() || !found->is_number_integer()) return "0";
  return std::to_string(found->get<std::int64_t>());
}

}  // namespace extraction

}  // namespace corvane::services
