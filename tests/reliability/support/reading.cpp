#include "reliability/support/reading.hpp"

#include <regex>

#include "helpers/text_files.hpp"
#include "platform/os/path_rules.hpp"

namespace reliability {

namespace fs = std::filesystem;

namespace {

// Keys whose values differ between two equal readings.
bool reading_independent(const std::string& key) {
  // Object references are drawn anew at every opening of a document, like the locators that name them.
  return key == "locator" || key == "analysis_attempts" || key == "source_mtime_ns" || key == "mtime_ns" ||
         key == "reference" || key == "link_reference";
}

// The formatting members of a translation item's text segment, and the item
// members that the text reader reads beside its text (number, new line, size
// factor, symbol font), compared apart like the occurrences' capture.
bool segment_formatting(const std::string& key) {
  static const char* const keys[] = {
      "line_format",     "line_style", "font_name", "height", "narrowing", "color",       "bit_vector",
      "italic",          "bold",       "underline", "number", "new_line",  "size_factor", "size_factor_names",
      "symbol_font_name"};
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

bool has_field_errors(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      if ((key == "field_errors" && !child.empty()) || has_field_errors(child)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& child : value) {
      if (has_field_errors(child)) return true;
    }
  }
  return false;
}

// Moves the formatting members of every segment of the items into `formatting`;
// an item that records field errors of its own (members it could not read,
// said so in the item) moves its segments and link source whole.
void split_segment_formatting(Json& items, Json& formatting, Json& self_reported, std::size_t file) {
  for (std::size_t index = 0; index < items.size(); ++index) {
    auto& item = items[index];
    if (item.is_object() && has_field_errors(item)) {
      Json moved = Json::object();
      for (const char* key : {"segments", "link_source"}) {
        if (!item.contains(key)) continue;
        moved[key] = item[key];
        item.erase(key);
      }
      formatting.push_back(std::move(moved));
      self_reported.push_back(Json::array({file, index}));
      continue;
    }
    Json captured = Json::array();
    if (item.is_object() && item.contains("segments") && item["segments"].is_array()) {
      for (auto& segment : item["segments"]) {
        Json one = Json::object();
        if (segment.is_object()) {
          for (auto it = segment.begin(); it != segment.end();) {
            if (segment_formatting(it.key())) {
              one[it.key()] = it.value();
              it = segment.erase(it);
            } else {
              ++it;
            }
          }
        }
        captured.push_back(std::move(one));
      }
    }
    formatting.push_back(std::move(captured));
  }
}

using test_helpers::replace_all;

// Paths under the project or the temporary folder, and document ids (fresh
// for every opening), in a form that does not depend on the case.
void normalise(Json& value, const std::string& project, const std::string& temporary) {
  static const std::regex document_id("doc:[0-9a-f-]{36}");
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (reading_independent(it.key())) {
        it = value.erase(it);
      } else {
        normalise(it.value(), project, temporary);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) normalise(element, project, temporary);
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    replace_all(text, project, "<project>");
    replace_all(text, temporary, "<tmp>");
    value = std::regex_replace(text, document_id, "doc:*");
  }
}

}  // namespace

Json analysis_reading(const analysis::AnalysisResult& result, const fs::path& project) {
  const std::string root = os::path_text(fs::weakly_canonical(project));
  const std::string temporary = os::path_text(fs::weakly_canonical(fs::temp_directory_path()));
  Json items = Json::array();
  Json formatting = Json::array();
  Json self_reported = Json::array();
  for (const auto& file : result.files) {
    Json entry = file;
    normalise(entry, root, temporary);
    Json captured = Json::array();
    for (auto& occurrence : entry["occurrences"]) {
      Json one = Json::object();
      for (const char* key : {"formatting", "format_fingerprint", "formatting_warnings"}) {
        one[key] = occurrence[key];
        occurrence.erase(key);
      }
      captured.push_back(std::move(one));
    }
    Json segments = Json::array();
    split_segment_formatting(entry["translation_items"], segments, self_reported, items.size());
    items.push_back(std::move(entry));
    formatting.push_back(Json{{"occurrences", std::move(captured)}, {"translation_items", std::move(segments)}});
  }
  return Json{{"items", std::move(items)}, {"formatting", std::move(formatting)}, {"self_reported", self_reported}};
}

Json comparable_items(const Json& reading, const Json& other) {
  Json items = reading.value("items", Json::array());
  for (const auto* side : {&reading, &other}) {
    for (const auto& at : side->value("self_reported", Json::array())) {
      const auto file = at[0].get<std::size_t>();
      const auto index = at[1].get<std::size_t>();
      if (file >= items.size() || !items[file].contains("translation_items")) continue;
      auto& list = items[file]["translation_items"];
      if (index >= list.size() || !list[index].is_object()) continue;
      list[index].erase("segments");
      list[index].erase("link_source");
    }
  }
  return items;
}

}  // namespace reliability
