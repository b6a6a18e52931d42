// The probes' drawings and dictionary on a simulated KOMPAS with a running
// instance; temporary files of the run go to the test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gateway/kompas_gateway.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "translation/probes/probe_gateway.hpp"
#include "translation/registry/registry_fixture.hpp"

namespace probe_test {

using Plain = nlohmann::ordered_json;
namespace fs = std::filesystem;
using kompas_sim::TextBuilder;

inline const std::string kLegendTwoLines =
    "Условные обозначения: «+» контроль проводится, «-» контроль\nне проводится.";
inline const std::string kLegendOneLine = "Условные обозначения: «+» контроль проводится, «-» контроль не проводится.";

// The three probe points: a free text (with its trailing blank, `free_text_count`
// times), table cell 29 and stamp cell 110.
struct PointDrawing {
  int free_text_count = 1;
  std::string free_text = "Контроль качества сварных соединений ";
};

inline void save_point_drawing(const fs::path& path, const PointDrawing& options = {}) {
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал").stamp_cell(2, "АБ-1.2").stamp_cell(110, "Тюрвин");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  for (int i = 0; i < options.free_text_count; ++i)
    objects.text(TextBuilder().lit(options.free_text), {{"X", 5.0}, {"Y", 10.0 + 20 * i}});
  objects.text(TextBuilder().lit("Покрыть эмалью"), {{"X", 5.0}, {"Y", 90.0}});
  // One row of 29 positions: a merged cell over the first 28, then cell 29.
  objects.table(1, 29, {{"X", 30.0}, {"Y", 50.0}});
  objects.cell(0, 0, TextBuilder().lit("Шов"), 1, 28);
  objects.cell(0, 28, TextBuilder().lit("ПНАЭ Г-7-009-89-С-22-52"));
  objects.save(path);
}

inline std::vector<std::pair<std::string, std::string>> point_dictionary_entries(
    const std::string& one_line_target = "Legend: «+» inspected, «-» not inspected.") {
  return {{"Контроль качества сварных соединений", "Weld quality inspection"},
          {"ПНАЭ Г-7-009-89-С-22-52", "PNAE G-7-009-89-S-22-52"},
          {"Тюрвин", "Tyurvin"},
          {kLegendTwoLines, "Legend: «+» inspected, «-» not inspected."},
          {kLegendOneLine, one_line_target}};
}

// A Russian drawing and its English reference of the same objects: three
// position numbers that stay (the anchors of the reference shift), a free
// text, a table cell and stamp cell 1 translated, the designation kept.
// With `hypertext`, one more free text: a literal before a hyperlink to the view.
inline void save_reference_drawing(const fs::path& path, bool english, bool hypertext = false) {
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, english ? "Shaft" : "Вал").stamp_cell(2, "АБ-1.2");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  const std::int64_t view = objects.id();
  if (hypertext)
    objects.text(TextBuilder().lit(english ? "Length " : "Длина ").link(6, view, "120"), {{"X", 5.0}, {"Y", 70.0}});
  for (int i = 1; i <= 3; ++i) objects.text(TextBuilder().lit(std::to_string(i)), {{"X", 5.0 * i}, {"Y", 10.0}});
  objects.text(TextBuilder().lit(english ? "Enamel coat" : "Покрыть эмалью"), {{"X", 5.0}, {"Y", 90.0}});
  objects.table(1, 2, {{"X", 30.0}, {"Y", 50.0}});
  objects.cell(0, 0, TextBuilder().lit(english ? "Sheet steel" : "Сталь листовая"));
  objects.cell(0, 1, TextBuilder().lit("45"));
  objects.save(path);
}

// A gateway that, when it closes, puts another file at `path`: an output that
// appears while the probe runs.
class OutputAppearingGateway : public gateway::KompasGateway {
 public:
  OutputAppearingGateway(const gateway::SettingsMap& settings, fs::path path)
      : KompasGateway(settings), path_(std::move(path)) {}
  void close() override {
    KompasGateway::close();
    if (!fs::exists(path_)) std::ofstream(path_) << "чужой файл";
  }

 private:
  fs::path path_;
};

inline translation::probes::GatewayFactory output_appearing(const fs::path& path) {
  return [path](const gateway::SettingsMap& settings) -> std::unique_ptr<gateway::KompasGateway> {
    return std::make_unique<OutputAppearingGateway>(settings, path);
  };
}

// A running instance in a test folder that also holds the run's temporary folders.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    previous_tmpdir_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    fs::create_directories(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
  }
  void TearDown() override {
    kompas_sim::Server::instance().reset();
    if (previous_tmpdir_)
      setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // The names of the files and folders of a folder.
  static std::set<std::string> names_in(const fs::path& path) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
    return names;
  }

  // The temporary folders of the probes and of the scans they run (the simulator's own system folder aside).
  std::set<std::string> run_folders() const {
    std::set<std::string> names;
    for (const auto& name : names_in(temp))
      if (name.rfind("kompas_", 0) == 0) names.insert(name);
    return names;
  }

  test_helpers::TempDir folder{"verlinde-probe-"};
  fs::path temp = folder / "tmp";
  fs::path out_folder = folder / "вывод";
  kompas_sim::Instance* k = nullptr;

 private:
  std::optional<std::string> previous_tmpdir_;
};

}  // namespace probe_test
