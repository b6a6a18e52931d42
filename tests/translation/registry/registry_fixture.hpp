// The registry tests' drawing and dictionary: a simulated KOMPAS with a
// running instance, a fixture drawing and a dictionary database on disk.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gateway/kompas_gateway.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

namespace registry_test {

using Plain = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One sheet with stamp cells 1, 2, 3 and an empty 5; view 1 with two equal
// free texts at different places, a third text in line style 3, a 2 x 2 table with a title,
// a merged first row and a nested (vertical) cell, and a line dimension.
inline void save_registry_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1)
      .stamp_cell(1, "Вал приводной")
      .stamp_cell(2, "АБВГ.123456.001")
      .stamp_cell(3, "Сталь 45")
      .stamp_cell(5, "");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид спереди"}, {"X", 60.0}, {"Y", 150.0}});
  objects.text(TextBuilder().lit("Острые кромки"), {{"X", 1.0}, {"Y", 2.0}, {"gabarit", {40.0, 120.0, 80.0, 131.0}}});
  objects.text(TextBuilder().lit("Острые кромки"), {{"X", 1.0}, {"Y", 30.0}, {"gabarit", {40.0, 140.0, 80.0, 151.0}}});
  objects.text(TextBuilder().props({{"Style", 3}}).lit("Покрыть эмалью"),
               {{"X", 5.0}, {"Y", 60.0}, {"gabarit", {40.0, 160.0, 80.0, 171.0}}});
  objects.table(2, 2, {{"X", 30.0}, {"Y", 50.0}, {"gabarit", {30.0, 20.0, 90.0, 50.0}}});
  objects.title(TextBuilder().lit("Таблица параметров"));
  objects.cell(0, 0, TextBuilder().lit("Общая строка"), 1, 2);
  objects.cell(1, 0, TextBuilder().vertical(TextBuilder().lit("Вертикально")));
  objects.cell(1, 1, TextBuilder().lit("Значение"));
  kompas_sim::AnnotationBuilder annotations(objects.to_json());
  annotations.view(1).dimension("line").text("Prefix", "2 отв.").text("NominalText", "20");
  annotations.save(path);
}

// A dictionary database with the two tables the reader reads.
inline void save_dictionary(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                            const std::vector<std::pair<int, std::string>>& aliases = {}) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE dictionary_entries (id INTEGER PRIMARY KEY, source_ru TEXT NOT NULL, target_en TEXT NOT NULL);"
      "CREATE TABLE dictionary_aliases (id INTEGER PRIMARY KEY, entry_id INTEGER NOT NULL, source_variant TEXT "
      "NOT NULL);");
  for (const auto& [source, target] : entries) {
    SQLite::Statement insert(db, "INSERT INTO dictionary_entries (source_ru, target_en) VALUES (?, ?)");
    insert.bind(1, source);
    insert.bind(2, target);
    insert.exec();
  }
  for (const auto& [entry, variant] : aliases) {
    SQLite::Statement insert(db, "INSERT INTO dictionary_aliases (entry_id, source_variant) VALUES (?, ?)");
    insert.bind(1, entry);
    insert.bind(2, variant);
    insert.exec();
  }
}

// A running instance, the fixture drawing and a dictionary in a temporary folder.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    save_registry_drawing(drawing);
    save_dictionary(dictionary, {{"Острые кромки", "Sharp edges"}, {"Покрыть эмалью", "Enamel coat"}});
  }
  void TearDown() override { kompas_sim::Server::instance().reset(); }

  gateway::SettingsMap settings() const {
    return {{"KOMPAS_API_ARTIFACTS_DIR", folder.path().string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}};
  }

  test_helpers::TempDir folder{"verlinde-registry-"};
  fs::path drawing = folder / "Чертёж.cdw";
  fs::path dictionary = folder / "verlinde.sqlite3";
  kompas_sim::Instance* k = nullptr;
};

// The first row of a registry with the kind whose `text` is `text`.
inline const Plain* row_of(const Plain& registry, const std::string& kind, const std::string& text) {
  for (const auto& row : registry)
    if (row["kind"] == kind && row["text"] == text) return &row;
  return nullptr;
}

inline std::vector<std::string> keys_of(const Plain& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace registry_test
