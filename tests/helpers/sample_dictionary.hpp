// The sample project's dictionaries, loaded into an application database for a
// test: the fixture's English targets for the phrases of the documents in
// examples/sample-project/ (a few left out on purpose, one template, one
// no-op), and the shipped dictionary that gives every text the analysis
// offers its English (examples/sample-dictionary.json, the source of the
// workbook beside the program).
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/database/app_database.hpp"
#include "helpers/fixtures.hpp"

namespace test_helpers {

inline std::filesystem::path sample_project_dir() {
  return std::filesystem::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project";
}

// The sample assembly drawing: two sheets (layout styles 1 and 3).
inline std::filesystem::path sample_assembly_drawing() {
  return sample_project_dir() / std::filesystem::path(u8"Редуктор цилиндрический СБ.cdw");
}

inline nlohmann::ordered_json sample_dictionary_fixture() {
  std::ifstream in(fixtures_dir() / "sample_project_dictionary.json", std::ios::binary);
  return nlohmann::ordered_json::parse(in);
}

// (Russian source, English target) in the fixture's order.
inline std::vector<std::pair<std::string, std::string>> sample_dictionary_entries() {
  const auto fixture = sample_dictionary_fixture();
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : fixture["entries"]) entries.emplace_back(entry["source"], entry["target"]);
  return entries;
}

// The phrases of the sample project that the fixture leaves without a target.
inline std::vector<std::string> sample_dictionary_left_out() {
  const auto fixture = sample_dictionary_fixture();
  return fixture["left_out"].get<std::vector<std::string>>();
}

// Which of the two dictionaries.
enum class SampleDictionary { partial, full };

// The shipped dictionary's text source.
inline std::filesystem::path full_sample_dictionary_source() {
  return std::filesystem::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-dictionary.json";
}

// The shipped dictionary's entries: source, target, source_file, comment.
inline nlohmann::ordered_json full_sample_dictionary_rows() {
  std::ifstream in(full_sample_dictionary_source(), std::ios::binary);
  return nlohmann::ordered_json::parse(in)["entries"];
}

// (Russian source, English target) of the shipped dictionary, in its order.
inline std::vector<std::pair<std::string, std::string>> full_sample_dictionary_entries() {
  std::ifstream in(full_sample_dictionary_source(), std::ios::binary);
  const auto source = nlohmann::ordered_json::parse(in);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : source["entries"]) entries.emplace_back(entry["source"], entry["target"]);
  return entries;
}

// The entries added to the application database at `database_path` (created
// when absent, with the schema and its term lists); returns the path.
inline std::filesystem::path load_sample_dictionary(const std::filesystem::path& database_path,
                                                    SampleDictionary which = SampleDictionary::partial) {
  app::AppDatabase database(database_path.string());
  const auto entries = which == SampleDictionary::full ? full_sample_dictionary_entries() : sample_dictionary_entries();
  for (const auto& [source, target] : entries) database.add_dictionary(source, target);
  database.close();
  return database_path;
}

}  // namespace test_helpers
