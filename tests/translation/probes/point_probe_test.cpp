// The three-point probe: the legend entry check, the plan of the three
// points, and runs on the simulated KOMPAS with their refusals.
#include "translation/probes/point_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/os/path_rules.hpp"
#include "translation/probes/probe_fixture.hpp"
#include "translation/registry/registry_scan.hpp"

namespace {

using namespace probe_test;
using translation::Dictionary;
using namespace translation::probes;

// Checks the three-point probe from its inputs to the published copy. The legend check and the
// plan builder are called on plain data, while the PointProbeRun tests save a drawing and a
// dictionary in SetUp, run the whole probe on the simulated instance and then look at the result
// and the folders. Refusals arrive as exceptions, and failure_of turns one into its text so that a
// test can compare the message.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  // Differs from each expected message, so a refusal that does not happen fails the comparison.
  return "(no failure)";
}

// Each false row breaks one condition: equal targets, both source forms present, or a target on
// one line. In the last row both targets agree, so the break inside them is the only reason left
// to refuse.
TEST(LineBreakEntry, NeedsBothFormsWithOneTargetWithoutALineBreak) {
  struct Case {
    std::string name;
    Dictionary dictionary;
    bool verified;
  };
  const std::string target = "Legend: «+» inspected, «-» not inspected.";
  const std::vector<Case> cases = {
      {"both forms, one target", {{kLegendTwoLines, target}, {kLegendOneLine, target}}, true},
      {"targets differ", {{kLegendTwoLines, target}, {kLegendOneLine, "Legend."}}, false},
      {"no one-line form", {{kLegendTwoLines, target}}, false},
      {"only the one-line form", {{kLegendOneLine, target}}, false},
      {"a target with a line break", {{kLegendTwoLines, "Legend:\nno"}, {kLegendOneLine, "Legend:\nno"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_line_break_entry_verified(c.dictionary), c.verified);
  }
}

Plain point_items() {
  return Plain::array({
      {{"kind", "drawing_text"},
       {"locator", "doc:1/sheet:1/view:1/drawing_text:40"},
       {"text", "Контроль качества сварных соединений "}},
      {{"kind", "table_cell"},
       {"locator", "doc:1/sheet:1/view:1/table:41/cell:29"},
       {"text", "ПНАЭ Г-7-009-89-С-22-52"}},
      {{"kind", "stamp"}, {"locator", "doc:1/sheet:1/stamp:110"}, {"text", "Тюрвин"}},
  });
}

TEST(Tb2PointPlan, PlansTheThreePoints) {
  const Dictionary dictionary = point_dictionary_entries();
  const auto plan = build_tb2_point_plan(point_items(), dictionary);
  // The locator "view:1/table:41/cell:29" gives viewNumber 1, objectRef 41 and cellId 29. The
  // dictionary source of the free text has no trailing blank, yet expectedText keeps it, because
  // it must name the old text exactly. Plain keeps its members in order and compares them so,
  // hence the key order here counts too.
  EXPECT_EQ(plan.text_replacements, Plain::parse(R"([
    {"kind":"drawing_text","viewNumber":1,"objectRef":40,"expectedText":"Контроль качества сварных соединений ",
     "newText":"Weld quality inspection"},
    {"kind":"table_cell","viewNumber":1,"objectRef":41,"cellId":29,"expectedText":"ПНАЭ Г-7-009-89-С-22-52",
     "newText":"PNAE G-7-009-89-S-22-52"}])"));
  // sheetIndex counts from zero: "sheet:1" becomes 0 here, while the expected change below keeps
  // sheet 1.
  EXPECT_EQ(plan.stamp_replacements, Plain::parse(R"([
    {"sheetIndex":0,"cellId":110,"expectedText":"Тюрвин","newText":"Tyurvin"}])"));
  EXPECT_EQ(plan.expected_changes[2], Plain::parse(R"(
    {"probe_type":"stamp_cell","sheet":1,"cell_id":110,"source":"Тюрвин","target":"Tyurvin"})"));
  EXPECT_EQ(plan.expected_changes[1]["cell_id"], 29);
}

// Text and cell must both match exactly, so a lost blank or cell 30 instead of 29 counts as 0. The
// last row keeps its text and loses only the view, which gives the locator message instead of a
// count.
TEST(Tb2PointPlan, EachPointMustBeFoundOnce) {
  const Dictionary dictionary = point_dictionary_entries();
  struct Case {
    std::string name;
    std::function<void(Plain&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the free text twice", [](Plain& items) { items.push_back(items[0]); },
       "Пробный обычный текст должен находиться однозначно; найдено 2."},
      {"the free text without its trailing blank",
       [](Plain& items) { items[0]["text"] = "Контроль качества сварных соединений"; },
       "Пробный обычный текст должен находиться однозначно; найдено 0."},
      {"the table text in another cell",
       [](Plain& items) { items[1]["locator"] = "doc:1/sheet:1/view:1/table:41/cell:30"; },
       "Пробный ячейка таблицы должен находиться однозначно; найдено 0."},
      {"the stamp text in another cell", [](Plain& items) { items[2]["locator"] = "doc:1/sheet:1/stamp:111"; },
       "Пробный ячейка штампа должен находиться однозначно; найдено 0."},
      {"a free text without a view", [](Plain& items) { items[0]["locator"] = "doc:1/sheet:1/drawing_text:40"; },
       "Некорректный locator обычного текста: doc:1/sheet:1/drawing_text:40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh array for each row, so that one row's change does not alter the next row's count.
    Plain items = point_items();
    c.change(items);
    EXPECT_EQ(failure_of([&] { build_tb2_point_plan(items, dictionary); }), c.message);
  }
}

class PointProbeRun : public ProbeTest {
 protected:
  // The base SetUp comes first because it starts the instance; k is null until then.
  void SetUp() override {
    ProbeTest::SetUp();
    save_point_drawing(source);
    registry_test::save_dictionary(dictionary, point_dictionary_entries());
    // Without this the free text is read without its last blank and the plan finds 0 matches.
    k->faults().keep_trailing_blanks("any");
  }

  fs::path source = folder / "ТБ2.cdw";
  fs::path dictionary = folder / "verlinde.sqlite3";
  // Only a path at this point: the fixture does not create out_folder, the run does.
  fs::path output = out_folder / "ТБ2_eng.cdw";
};

TEST_F(PointProbeRun, PublishesAVerifiedCopyAndLeavesNothingElse) {
  // Taken before the run, so the final comparison does not rest on the hashes the probe reports
  // about itself.
  const std::string source_bytes = [&] {
    std::ifstream in(source, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const Tb2PointProbeResult result = run_tb2_point_probe(source, output, dictionary);
  EXPECT_EQ(result.replacement_count, 3);
  EXPECT_TRUE(result.source_unchanged);
  EXPECT_TRUE(result.all_text_readback_verified);
  EXPECT_TRUE(result.formatting_verified);
  EXPECT_TRUE(result.table_grid_verified);
  EXPECT_TRUE(result.stamp_verified);
  EXPECT_TRUE(result.dictionary_line_break_entry_verified);
  EXPECT_EQ(result.source_hash_before, result.source_hash_after);
  EXPECT_EQ(result.output_hash, translation::registry::_sha256(output));
  EXPECT_EQ(result.changed_objects.size(), 3u);
  EXPECT_EQ(result.to_json()["output_path"], os::path_text(os::resolve_path(output)));
  EXPECT_THAT(names_in(out_folder), testing::ElementsAre("ТБ2_eng.cdw"));
  EXPECT_THAT(run_folders(), testing::IsEmpty());
  std::ifstream in(source, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), source_bytes);
  // The copy reads in English where the probe wrote.
  const Plain report = translation::registry::scan({output}, dictionary);
  // These rows come from a new scan of the published file, not from the probe's own flags. The
  // stamp's kind is "stamp_cell" here but "stamp" in the items given to the plan.
  const Plain& rows = report["files"][0]["registry"];
  for (const auto& [kind, text] :
       std::vector<std::pair<std::string, std::string>>{{"drawing_text", "Weld quality inspection"},
                                                        {"table_cell", "PNAE G-7-009-89-S-22-52"},
                                                        {"stamp_cell", "Tyurvin"}})
    EXPECT_NE(registry_test::row_of(rows, kind, text), nullptr) << text;
}

TEST_F(PointProbeRun, RefusesBeforeAnyKompasCall) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    fs::path source, output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an existing output", [&] { fs::create_directories(out_folder), std::ofstream(output) << "x"; }, source, output,
       "Выходной файл уже существует: " + os::path_text(os::resolve_path(output))},
      {"a legend whose forms differ",
       [&] {
         // The changed dictionary stays in place for the later rows. They still get their path
         // messages, so the path checks must come before the legend check.
         fs::remove(dictionary);
         registry_test::save_dictionary(dictionary, point_dictionary_entries("Legend: something else."));
       },
       source, output, "Многострочная запись условных обозначений не подтверждена."},
      {"a missing source", [] {}, folder / "нет.cdw", output,
       "Требуется существующий исходный CDW: " + os::path_text(os::resolve_path(folder / "нет.cdw"))},
      {"an output that is no drawing", [] {}, source, out_folder / "ТБ2.spw",
       "Выход должен быть отдельным файлом CDW."},
      {"the source as output", [] {}, source, source, "Выход должен быть отдельным файлом CDW."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Reset after prepare and just before the run, so the total of 0 below speaks for the run
    // alone.
    k->calls().reset();
    EXPECT_EQ(failure_of([&] { run_tb2_point_probe(c.source, c.output, dictionary); }), c.message);
    EXPECT_EQ(k->calls().object_total(), 0);
    // Only the first row puts a file here, its own "x"; another name would be a working file left
    // behind. Removing the folder lets the next row start without an existing output.
    if (fs::exists(out_folder)) {
      for (const auto& name : names_in(out_folder)) EXPECT_EQ(name, "ТБ2_eng.cdw");
      fs::remove_all(out_folder);
    }
  }
}

TEST_F(PointProbeRun, AnOutputThatAppearsDuringTheRunIsNeverReplaced) {
  // The output is absent at the start, so the early check passes; the gateway writes "чужой файл"
  // there as it closes. The refusal therefore has to come from the publishing step, which must not
  // overwrite.
  EXPECT_EQ(failure_of([&] { run_tb2_point_probe(source, output, dictionary, output_appearing(output)); }),
            "Выходной файл уже существует: " + os::path_text(os::resolve_path(output)));
  std::ifstream in(output);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "чужой файл");
  EXPECT_THAT(names_in(out_folder), testing::ElementsAre("ТБ2_eng.cdw"));
  EXPECT_THAT(run_folders(), testing::IsEmpty());
}

TEST_F(PointProbeRun, ATextReadWithoutItsTrailingBlankIsNotFound) {
  k->faults().clear();  // IText.Str trims the blank as KOMPAS does by default
  EXPECT_EQ(failure_of([&] { run_tb2_point_probe(source, output, dictionary); }),
            "Пробный обычный текст должен находиться однозначно; найдено 0.");
  EXPECT_FALSE(fs::exists(output));
  // names_in throws for a folder that does not exist, so this also expects the run to have created
  // out_folder before it refused.
  EXPECT_TRUE(names_in(out_folder).empty());
  EXPECT_THAT(run_folders(), testing::IsEmpty());
}

TEST_F(PointProbeRun, AProbeTextTwiceIsRefusedAndLeavesNoCopy) {
  fs::remove(source);
  // Two texts with the same content, at Y 10 and Y 30, give the count of 2.
  save_point_drawing(source, {.free_text_count = 2});
  EXPECT_EQ(failure_of([&] { run_tb2_point_probe(source, output, dictionary); }),
            "Пробный обычный текст должен находиться однозначно; найдено 2.");
  EXPECT_TRUE(names_in(out_folder).empty());
}

TEST_F(PointProbeRun, ADictionaryThatIsNoDatabaseIsRefused) {
  fs::remove(dictionary);
  std::ofstream(dictionary) << "не база";
  EXPECT_THAT(failure_of([&] { run_tb2_point_probe(source, output, dictionary); }),
              testing::StartsWith("Не удалось прочитать словарь "));
  // The dictionary is read before the output folder is made, so unlike the refusals above this one
  // leaves not even an empty folder.
  EXPECT_FALSE(fs::exists(out_folder));
}

}  // namespace
