// The plan-write-verify sequence end to end on the simulator: the fixture
// drawings' items planned, narrowed against the typed snapshot, written and
// proved by the before-and-after comparison; and a failure looped over every
// automation call of the write sequence never ends in a verification that
// did not hold, nor in a changed source.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/text_rules/text_rules.hpp"
#include "corvane/errors.hpp"
#include "gateway/kompas_gateway.hpp"
#include "helpers/drawing_write_pass.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "translation/drawing_plan/internal.hpp"

namespace {

namespace fs = std::filesystem;
using test_helpers::write_pass::analysis_items;
using test_helpers::write_pass::Plain;
using test_helpers::write_pass::plan_write_verify;
using test_helpers::write_pass::write_working_copy;
using translation::verification::_registry_index;
using translation::verification::_scan_complete_report;
using translation::verification::_verification_text;
using translation::verification::_verify_reports;
using translation::verification::PHASE_AFTER;
using translation::verification::PHASE_BEFORE;

std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The texts of the three fixture drawings that the dictionary decides.
const std::vector<std::pair<std::string, std::string>> ENTRIES = {
    {"Острые кромки\nпритупить", "Blunt sharp\nedges"},
    {"Без габарита", "Without envelope"},
    {"На стыке листов", "At the sheet joint"},
    {"Размеры для справок.", "Dimensions for reference."},
    {"Покрыть эмалью ПФ-115.", "Coat with enamel PF-115."},
    {"Маркировать шрифтом 5.", "Mark in font 5."},
    {"Таблица параметров", "Parameter table"},
    {"Параметр", "Parameter"},
    {"Значение", "Value"},
    {"Общая строка", "Common row"},
    {"Вертикально", "Vertical"},
    {"Длина", "Length"},
    {"Размер для справок", "Reference dimension"},
    {"Паять ПОС-61", "Solder POS-61"},
    {"Клеймо ОТК", "QC mark"},
    {"Вал приводной", "Drive shaft"},
    {"Иванов", "Ivanov"},
};

// One sheet with stamp cells 1 and 3; view 1 with a plain text, a two-line
// text in its own font, a leader, a line dimension and a table with a title,
// a merged and a vertical cell; technical requirements of two points. Every
// writer of the sequence has its text.
void save_plan_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал приводной").stamp_cell(3, "Сталь 45");
  kompas_sim::DrawingObjectsBuilder b(sheets.to_json());
  b.view(1, {{"Name", "Вид спереди"}, {"X", 60.0}, {"Y", 150.0}});
  b.text(TextBuilder().lit("Без габарита"), {{"X", 4.0}, {"Y", 8.0}, {"gabarit", {40.0, 100.0, 80.0, 111.0}}});
  b.text(TextBuilder().lit("Острые кромки").line().lit("притупить").font({{"Height", 7.0}}),
         {{"X", -20.0}, {"Y", -30.0}, {"gabarit", {40.0, 120.0, 80.0, 131.0}}});
  b.table(3, 2, {{"X", 30.0}, {"Y", 50.0}, {"gabarit", {30.0, 20.0, 90.0, 50.0}}});
  b.title(TextBuilder().lit("Таблица параметров"));
  b.cell(0, 0, TextBuilder().lit("Параметр"));
  b.cell(0, 1, TextBuilder().lit("Значение"));
  b.cell(1, 0, TextBuilder().lit("Общая строка"), 1, 2);
  b.cell(2, 0, TextBuilder().vertical(TextBuilder().lit("Вертикально")));
  b.cell(2, 1, TextBuilder().lit("20"));
  b.technical_demand(
      TextBuilder()
          .props({{"Numbering", 1}})
          .lit("1. Размеры для справок.")
          .line()
          .props({{"Numbering", 1}})
          .lit("2. Покрыть эмалью ПФ-115."),
      {{"IsCreated", true}, {"BlocksStartLineNumbers", {0}}, {"BlocksGabarits", {20.0, 80.0, 185.0, 40.0}}});
  kompas_sim::AnnotationBuilder annotations(b.to_json());
  annotations.view(1).leader().text("TextOnShelf", "Паять ПОС-61");
  annotations.dimension("line").text("TextUnder", "Размер для справок").text("NominalText", "40");
  annotations.save(path);
}

// The smallest drawing that reaches the typed plan, the stamp write and the
// direct writer: a stamp cell, a free text and a leader.
void save_small_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал приводной");
  kompas_sim::DrawingObjectsBuilder b(sheets.to_json());
  b.view(1, {{"Name", "Вид спереди"}, {"X", 60.0}, {"Y", 150.0}});
  b.text(TextBuilder().lit("Без габарита"), {{"X", 4.0}, {"Y", 8.0}, {"gabarit", {40.0, 100.0, 80.0, 111.0}}});
  kompas_sim::AnnotationBuilder annotations(b.to_json());
  annotations.view(1).leader().text("TextOnShelf", "Паять ПОС-61");
  annotations.save(path);
}

// drawing_texts.cdw with its text on the seam of the two sheets moved onto
// sheet 2: the complete scan refuses the stored drawing, since that text has
// no sheet of its own; with it on sheet 2 the sequence writes the drawing.
const std::string DRAWING_TEXTS_ON_THEIR_SHEETS = "drawing_texts.cdw, seam text on sheet 2";
void save_drawing_texts_on_their_sheets(const fs::path& path) {
  Plain drawing = Plain::parse(bytes(test_helpers::sim_fixture_path("drawing_texts.cdw")));
  for (auto& view : drawing["content"]["views"])
    if (view.value("Number", 0) == 2) view["drawing_texts"][0]["gabarit"] = {280.0, 100.0, 350.0, 110.0};
  write_bytes(path, drawing.dump());
}

// A dictionary database with the entries and the three (empty) term lists.
void save_dictionary(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE dictionary_entries (id INTEGER PRIMARY KEY, source_ru TEXT NOT NULL, target_en TEXT NOT NULL);"
      "CREATE TABLE dictionary_aliases (id INTEGER PRIMARY KEY, entry_id INTEGER NOT NULL, source_variant TEXT "
      "NOT NULL);"
      "CREATE TABLE technical_abbreviations (value TEXT);"
      "CREATE TABLE technical_acronyms (value TEXT);"
      "CREATE TABLE technical_acronym_candidates (value TEXT, status TEXT);");
  for (const auto& [source, target] : ENTRIES) {
    SQLite::Statement insert(db, "INSERT INTO dictionary_entries (source_ru, target_en) VALUES (?, ?)");
    insert.bind(1, source);
    insert.bind(2, target);
    insert.exec();
  }
}

// Verification text by printed registry key.
std::map<std::string, std::string> texts_by_key(const Plain& report) {
  std::map<std::string, std::string> texts;
  for (const auto& [key, row] : _registry_index(report["registry"]).entries)
    texts[translation::verification::printed_key(key)] = _verification_text(*row);
  return texts;
}

// A simulated KOMPAS, a fixture drawing as the source, its working copy and the dictionary.
class PlanWriteVerify : public ::testing::Test {
 protected:
  // A stored fixture drawing, "" for the drawing of save_plan_drawing, "small" for save_small_drawing,
  // DRAWING_TEXTS_ON_THEIR_SHEETS for save_drawing_texts_on_their_sheets.
  void start(const std::string& fixture) {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    if (fixture.empty())
      save_plan_drawing(source);
    else if (fixture == "small")
      save_small_drawing(source);
    else if (fixture == DRAWING_TEXTS_ON_THEIR_SHEETS)
      save_drawing_texts_on_their_sheets(source);
    else
      fs::copy_file(test_helpers::sim_fixture_path(fixture), source);
    fs::copy_file(source, working);
    save_dictionary(dictionary);
    source_bytes = bytes(source);
    gateway.open();
  }
  void TearDown() override {
    gateway.close();
    kompas_sim::Server::instance().reset();
  }

  test_helpers::TempDir folder{"verlinde-plan-write-"};
  fs::path source = folder / "Исходный.cdw";
  fs::path working = folder / ".Исходный.working.cdw";
  fs::path dictionary = folder / "verlinde.sqlite3";
  std::string source_bytes;
  kompas_sim::Instance* k = nullptr;
  gateway::KompasGateway gateway{gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", folder.path().string()},
                                                      {"KOMPAS_API_WRITE_ROOTS", folder.path().string()},
                                                      {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

struct Written {
  const char* fixture;
  // Registry texts after writing, by printed key, that the pass wrote.
  std::map<std::string, std::string> written;
  std::size_t typed_requests, direct_literals, direct_table_cells, direct_rebuilds;
  std::vector<std::string> unapplied;  // sources kept in Russian
};

// A stable, readable case name: CTest names a value-parameterised case by its
// printed parameter, which would otherwise be the struct's bytes.
void PrintTo(const Written& c, std::ostream* os) {
  const std::string fixture = c.fixture;
  if (fixture.empty())
    *os << "plan_drawing";
  else if (fixture == DRAWING_TEXTS_ON_THEIR_SHEETS)
    *os << "drawing_texts_seam_on_sheet_2";
  else
    *os << fixture.substr(0, fixture.find('.'));
}

class PlanWriteVerifyFixture : public PlanWriteVerify, public ::testing::WithParamInterface<Written> {};

TEST_P(PlanWriteVerifyFixture, WritesThePlannedTextsAndProvesThem) {
  const Written& c = GetParam();
  start(c.fixture);
  const auto run = plan_write_verify(gateway, working, dictionary);
  EXPECT_EQ(run.verification["all_text_readback_verified"], true);
  EXPECT_EQ(run.verification["formatting_verified"], true);
  EXPECT_EQ(run.verification["table_grid_verified"], true);
  EXPECT_EQ(run.verification["stamp_verified"], !run.pass.plan.replacements.stamp_replacements.empty());
  EXPECT_EQ(run.pass.build.requests.size(), c.typed_requests);
  EXPECT_EQ(run.pass.build.deferred_literal_replacements.size(), c.direct_literals);
  EXPECT_EQ(run.pass.table_cell_replacements.size(), c.direct_table_cells);
  EXPECT_EQ(run.pass.build.deferred_structural_patches.size(), c.direct_rebuilds);
  EXPECT_TRUE(run.pass.build.skipped.empty());
  std::vector<std::string> unapplied;
  for (const auto& row : run.pass.plan.unapplied) unapplied.push_back(row["source"].get<std::string>());
  EXPECT_EQ(unapplied, c.unapplied);
  EXPECT_EQ(bytes(source), source_bytes);

  // Every planned text is in the copy, and every other text as it was.
  const auto before = texts_by_key(run.before);
  const auto after = texts_by_key(run.after);
  std::size_t changed = 0;
  for (const auto& [key, text] : after) {
    SCOPED_TRACE(key);
    const auto written = c.written.find(key);
    if (written != c.written.end()) {
      EXPECT_EQ(text, written->second);
      ++changed;
    } else {
      EXPECT_EQ(text, before.at(key));
    }
  }
  EXPECT_EQ(changed, c.written.size());
  EXPECT_EQ(run.pass.plan.replacements.expected_changes.size(), c.written.size());
}

const std::string PLAN_TABLE = "('table_cell', 1, 3, 2, (30.0, 50.0, 0.0), ";
INSTANTIATE_TEST_SUITE_P(
    FixtureDrawings, PlanWriteVerifyFixture,
    ::testing::Values(
        Written{"",
                {{"('drawing_text', 1, 4, (-20.0, -30.0, 0.0))", "Blunt sharp\nedges"},
                 {"('drawing_text', 1, 4, (4.0, 8.0, 0.0))", "Without envelope"},
                 {"('stamp_cell', 1, 1)", "Drive shaft"},
                 {PLAN_TABLE + "1)", "Parameter"},
                 {PLAN_TABLE + "2)", "Value"},
                 {PLAN_TABLE + "3)", "Common row"},
                 {PLAN_TABLE + "5)", "Vertical"},
                 {"('technical_demand', 'sheet:1/technical-demand')",
                  "1. Dimensions for reference.\n2. Coat with enamel PF-115."},
                 {"(('dimension', '/sheet:1/view:1/dimension:line:*/field:TextUnder'), 0)", "Reference dimension"},
                 {"(('leader_text', '/sheet:1/view:1/leader:*/field:text_on_shelf'), 0)", "Solder POS-61"},
                 {"(('table_title', '/sheet:1/view:1/table:*/title'), 0)", "Parameter table"}},
                3,
                2,
                4,
                1,
                {"Сталь 45"}},
        // Point 4 and the blank line after it are one point: its translation takes both lines.
        Written{DRAWING_TEXTS_ON_THEIR_SHEETS.c_str(),
                {{"('drawing_text', 1, 4, (-20.0, -30.0, 0.0))", "Blunt sharp\nedges"},
                 {"('drawing_text', 1, 4, (4.0, 8.0, 0.0))", "Without envelope"},
                 {"('drawing_text', 2, 4, (0.0, 0.0, 0.0))", "At the sheet joint"},
                 {PLAN_TABLE + "1)", "Parameter"},
                 {PLAN_TABLE + "2)", "Value"},
                 {PLAN_TABLE + "3)", "Common row"},
                 {PLAN_TABLE + "5)", "Vertical"},
                 {"('technical_demand', 'sheet:1/technical-demand')",
                  "1. Dimensions for reference.\n2. Неуказанные предельные отклонения H14, h14.\n"
                  "2. Coat with enamel PF-115.\n4. Mark in font 5."},
                 {"(('table_title', '/sheet:1/view:1/table:*/title'), 0)", "Parameter table"}},
                1,
                3,
                4,
                1,
                {"2. Неуказанные предельные отклонения H14, h14."}},
        Written{"two_sheets.cdw",
                {{"('stamp_cell', 1, 1)", "Drive shaft"}, {"('stamp_cell', 1, 110)", "Ivanov"}},
                0,
                0,
                0,
                0,
                {"ООО «Техмаш»\nг. Тула", "Сталь 45 ГОСТ 1050-2013"}}));

// A drawing whose leaders use every text field that the extraction gives: a
// simple leader, a position leader with a letter in its number and a text
// under it, a brand leader.
void save_leader_drawing(const fs::path& path) {
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::DrawingObjectsBuilder b(sheets.to_json());
  b.view(1, {{"Name", "Вид спереди"}, {"X", 60.0}, {"Y", 150.0}});
  kompas_sim::AnnotationBuilder annotations(b.to_json());
  annotations.view(1).leader().text("TextOnShelf", "Паять ПОС-61");
  annotations.leader(21).text("Positions", "5а").text("UnderPositionText", "Втулка");
  annotations.leader(22).text("Designation", "Клеймо ОТК");
  annotations.save(path);
}

// Every leader field that the extraction gives is planned, written through the
// typed plan and proved like the others: the position leader's number and the
// text under it included, each found in the copy with its target.
TEST_F(PlanWriteVerify, EveryLeaderFieldIsWrittenAndProved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> drawing;
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, std::string> written;
  };
  const std::string field_key = "(('leader_text', '/sheet:1/view:1/leader:*/field:";
  const std::vector<Case> cases{
      {"the fixture's position leader",
       [](const fs::path& path) { fs::copy_file(test_helpers::sim_fixture_path("annotations.cdw"), path); },
       {{"Втулка", "Bushing"}},
       {{field_key + "text_on_shelf'), 0)", "Solder POS-61"},
        {field_key + "designation'), 0)", "QC mark"},
        {field_key + "under_position_text'), 0)", "Bushing"}}},
      {"every field of three leaders",
       save_leader_drawing,
       {{"Втулка", "Bushing"}, {"5а", "5a"}},
       {{field_key + "text_on_shelf'), 0)", "Solder POS-61"},
        {field_key + "designation'), 0)", "QC mark"},
        {field_key + "positions'), 0)", "5a"},
        {field_key + "under_position_text'), 0)", "Bushing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.close();
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    for (const auto& file : {source, working, dictionary}) fs::remove(file);
    c.drawing(source);
    fs::copy_file(source, working);
    save_dictionary(dictionary);
    {
      SQLite::Database db(dictionary.string(), SQLite::OPEN_READWRITE);
      for (const auto& [russian, english] : c.entries) {
        SQLite::Statement insert(db, "INSERT INTO dictionary_entries (source_ru, target_en) VALUES (?, ?)");
        insert.bind(1, russian);
        insert.bind(2, english);
        insert.exec();
      }
    }
    source_bytes = bytes(source);
    gateway.open();

    const auto run = plan_write_verify(gateway, working, dictionary);
    EXPECT_EQ(run.verification["all_text_readback_verified"], true);
    EXPECT_EQ(run.verification["formatting_verified"], true);
    for (const auto& row : run.pass.plan.unapplied)
      for (const auto& [russian, english] : c.entries) EXPECT_NE(row["source"], russian) << row.dump();
    EXPECT_TRUE(run.pass.build.skipped.empty());
    EXPECT_EQ(bytes(source), source_bytes);
    const auto after = texts_by_key(run.after);
    for (const auto& [key, text] : c.written) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(after.count(key)) << "no such text in the copy";
      EXPECT_EQ(after.at(key), text);
    }
    const auto& changes = run.pass.plan.replacements.expected_changes;
    EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                            [](const Plain& change) { return change["probe_type"] == "leader_text"; }),
              static_cast<std::ptrdiff_t>(c.written.size()));
  }
}

// The replacement's own address: what the plan must have recorded for it.
Plain expected_address(const Plain& r, bool stamp) {
  if (stamp) return Plain::array({"stamp_cell", r["sheetIndex"].get<int>() + 1, r["cellId"]});
  const std::string kind = r["kind"];
  if (kind == "drawing_text" || kind == "drawing_text_literal")
    return Plain::array({r.contains("expectedRawText") ? std::string("drawing_text_command_component") : kind,
                         r["sheetIndex"].get<int>() + 1, r["viewNumber"], r["objectRef"]});
  if (kind == "leader_text") return Plain::array({kind, r["viewNumber"], r["objectRef"], r["field"]});
  if (kind == "dimension_text")
    return Plain::array({"dimension", r["viewNumber"], r["dimensionKind"], r["objectRef"], r["field"]});
  if (kind == "table_cell") return Plain::array({kind, r["viewNumber"], r["objectRef"], r["cellId"]});
  if (kind == "table_title") return Plain::array({kind, r["viewNumber"], r["objectRef"]});
  return Plain::array({kind, r["expectedText"]});  // technical requirements
}

std::vector<std::string> commands_of(const Plain& text) {
  return translation::drawing_plan::_commands(text.is_string() ? text.get<std::string>() : std::string());
}

// No write changes a command sequence, and every replacement has one expected
// change and one address of its own. The designation cell and the points of
// the technical requirements are translated strictly without the command
// test, so their commands are not compared.
void expect_commands_kept_and_one_address_each(const translation::drawing_plan::detail::AddressedPlan& addressed) {
  const auto& plan = addressed.plan.replacements;
  ASSERT_EQ(plan.expected_changes.size(), plan.replacement_count());
  ASSERT_EQ(addressed.addresses.size(), plan.expected_changes.size());
  std::set<std::string> distinct;
  for (const auto& address : addressed.addresses) distinct.insert(address.dump());
  EXPECT_EQ(distinct.size(), addressed.addresses.size());
  std::size_t texts = 0, stamps = 0;
  for (std::size_t i = 0; i < plan.expected_changes.size(); ++i) {
    const Plain& change = plan.expected_changes[i];
    const bool stamp = change["probe_type"] == "stamp_cell";
    const Plain& r = stamp ? plan.stamp_replacements.at(stamps++) : plan.text_replacements.at(texts++);
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(addressed.addresses[i], expected_address(r, stamp));
    if ((stamp && r["cellId"] == 2) || change["probe_type"] == "technical_demand") continue;
    EXPECT_EQ(commands_of(change["source"]), commands_of(change["target"]));
    if (r.contains("expectedRawText")) {
      EXPECT_EQ(commands_of(r["expectedRawText"]), commands_of(r["newRawText"]));
    } else if (r.contains("expectedText")) {
      EXPECT_EQ(commands_of(r["expectedText"]), commands_of(r["newText"]));
    }
    for (const auto& literal : r.value("literalChanges", Plain::array()))
      EXPECT_EQ(commands_of(literal["expectedText"]), commands_of(literal["newText"]));
  }
}

// Every Cyrillic letter as "x": a translation that keeps the text's commands.
std::string latin(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte == 0xD0 || byte == 0xD1) && i + 1 < text.size()) {
      out += 'x';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

class FixtureTexts : public PlanWriteVerify, public ::testing::WithParamInterface<const char*> {};

// The live texts of each fixture drawing, under the test's dictionary and
// dictionaries that keep the commands, add a layout command, put a special
// symbol in front or give another text's translation.
TEST_P(FixtureTexts, NoWriteChangesACommandSequenceAndEveryReplacementHasOneChangeAndOneAddress) {
  namespace plan = translation::drawing_plan;
  start(GetParam());
  const Plain items = analysis_items(gateway, working);
  std::vector<std::string> texts;
  for (const auto& item : items) {
    texts.push_back(analysis::language_text_for_item(item));
    if (item.contains("editable_text") && item["editable_text"].is_string()) texts.push_back(item["editable_text"]);
    for (const auto& line : item.value("technical_demand_lines", Plain::array()))
      if (line.contains("text") && line["text"].is_string()) texts.push_back(line["text"]);
  }
  ASSERT_GT(texts.size(), 2u);
  const std::function<std::string(std::size_t)> targets[] = {
      [&](std::size_t i) { return latin(texts[i]); },
      [&](std::size_t i) { return latin(texts[i]) + "$|"; },
      [&](std::size_t i) { return "@1~" + latin(texts[i]); },
      [&](std::size_t i) { return latin(texts[(i + 1) % texts.size()]); },
  };
  std::vector<translation::Dictionary> dictionaries{translation::Dictionary(ENTRIES.begin(), ENTRIES.end())};
  for (const auto& target : targets) {
    translation::Dictionary dictionary;
    for (std::size_t i = 0; i < texts.size(); ++i) dictionary.emplace_back(texts[i], target(i));
    dictionaries.push_back(std::move(dictionary));
  }
  for (std::size_t d = 0; d < dictionaries.size(); ++d) {
    SCOPED_TRACE("dictionary " + std::to_string(d));
    const auto addressed = plan::detail::addressed_dictionary_plan(items, dictionaries[d], {}, {}, {}, false);
    expect_commands_kept_and_one_address_each(addressed);
    if (d <= 1) {
      EXPECT_GT(addressed.plan.replacements.replacement_count(), 0u) << "the dictionary writes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drawings, FixtureTexts,
                         ::testing::Values("", "annotations.cdw", DRAWING_TEXTS_ON_THEIR_SHEETS.c_str(),
                                           "two_sheets.cdw"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           return name.empty() ? std::string("end_to_end") : name.substr(0, name.find('.'));
                         });

// The stored drawing_texts.cdw has a text on the seam of its two sheets: the
// complete scan before writing refuses it, so nothing is planned or written.
TEST_F(PlanWriteVerify, ATextWithoutASheetStopsTheSequenceBeforeItWrites) {
  start("drawing_texts.cdw");
  const auto documents = k->documents();
  try {
    plan_write_verify(gateway, working, dictionary);
    ADD_FAILURE() << "the drawing was written";
  } catch (const corvane::RuntimeError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Не удалось получить полный контрольный снимок до записи"));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("multi_sheet_view_mapping"));
  }
  EXPECT_EQ(bytes(working), source_bytes);
  EXPECT_EQ(bytes(source), source_bytes);
  EXPECT_EQ(k->documents(), documents);
}

// The calls a fault loop fails: every call, or a sample of every
// `write_stride`-th call from the first write on (the typed plan, the stamp
// write, the save, the close and the direct writer), every
// `read_stride`-th of the planning reads before it and their last 15.
struct Sample {
  std::int64_t write_stride, read_stride;
};
std::vector<std::int64_t> looped_calls(std::int64_t calls, std::int64_t planning_calls, std::optional<Sample> sample) {
  std::vector<std::int64_t> numbers;
  for (std::int64_t n = 1; n <= calls; ++n)
    if (!sample || (n > planning_calls ? (n - planning_calls) % sample->write_stride == 1
                                       : n > planning_calls - 15 || n % sample->read_stride == 1))
      numbers.push_back(n);
  return numbers;
}

// Equal plans up to what differs between two openings of one copy: the live
// references and the document named in an unapplied row's locator. The
// comparison reads neither (the scan after writing opens the copy anew).
bool same_plan(const translation::drawing_plan::Tb2DictionaryPlan& a,
               const translation::drawing_plan::Tb2DictionaryPlan& b) {
  auto stable = [](const Plain& rows) {
    Plain out = Plain::array();
    for (Plain row : rows) {
      for (const char* live : {"objectRef", "reference", "ownerReference", "locator"}) row.erase(live);
      out.push_back(std::move(row));
    }
    return out;
  };
  return stable(a.replacements.text_replacements) == stable(b.replacements.text_replacements) &&
         a.replacements.stamp_replacements == b.replacements.stamp_replacements &&
         stable(a.replacements.expected_changes) == stable(b.replacements.expected_changes) &&
         stable(a.unapplied) == stable(b.unapplied);
}

// A failure looped over the calls of one drawing's write sequence, one shard
// of them per test. Every run is refused (by the write pass or by the
// comparison) or proved; no run changes the source or leaves a document open.
class WriteSequenceFaults : public PlanWriteVerify {
 protected:
  void loop(const std::string& fixture, std::int64_t shard, std::int64_t shards, std::optional<Sample> sample) {
    start(fixture);
    const std::string pristine = bytes(working);
    const Plain analysed = analysis_items(gateway, working);
    const Plain before = _scan_complete_report(working, dictionary, &gateway, PHASE_BEFORE);
    k->calls().reset();
    std::int64_t planning_calls = 0, gateway_calls = 0;
    const auto clean = write_working_copy(gateway, working, dictionary, before, analysed, [&](const char* phase) {
      (std::string(phase) == "writes" ? planning_calls : gateway_calls) = k->calls().object_total();
    });
    const std::int64_t calls = k->calls().object_total();
    const Plain clean_after = _scan_complete_report(working, dictionary, &gateway, PHASE_AFTER);
    _verify_reports(before, clean_after, clean.plan.replacements);
    const auto clean_texts = texts_by_key(clean_after);
    const std::string clean_copy = bytes(working);
    const auto documents = k->documents();
    ASSERT_GT(calls - planning_calls, 100);
    ASSERT_GT(gateway_calls, planning_calls);
    ASSERT_TRUE(clean.gateway_writes && clean.direct_writes) << "the sequence reaches both kinds of writes";

    const auto numbers = looped_calls(calls, planning_calls, sample);
    std::vector<std::int64_t> mine;
    for (std::size_t i = static_cast<std::size_t>(shard); i < numbers.size(); i += static_cast<std::size_t>(shards))
      mine.push_back(numbers[i]);
    ASSERT_FALSE(mine.empty());

    std::size_t refused = 0, proved = 0, as_clean = 0;
    for (const std::int64_t n : mine) {
      SCOPED_TRACE("E_FAIL at write call " + std::to_string(n) + " of " + std::to_string(calls));
      write_bytes(working, pristine);
      k->calls().reset();
      k->faults().fail_call_number(n);
      std::optional<test_helpers::write_pass::WritePass> pass;
      try {
        pass = write_working_copy(gateway, working, dictionary, before, analysed);
      } catch (const std::exception&) {  // the refusal that the fault should cause
      }
      k->faults().clear();
      EXPECT_EQ(bytes(source), source_bytes);
      EXPECT_EQ(k->documents(), documents) << "the working copy stays open in KOMPAS";
      // Closed all the same, so that one fault does not spill into the next runs.
      for (const auto& document : k->documents())
        if (std::find(documents.begin(), documents.end(), document) == documents.end()) k->user().close(document);
      if (!pass) {
        ++refused;
        continue;
      }
      // The clean run's plan written into the clean run's bytes: the clean run's proof holds for it.
      if (bytes(working) == clean_copy && same_plan(pass->plan, clean.plan)) {
        ++as_clean;
        continue;
      }
      Plain verification;
      try {
        const Plain after = _scan_complete_report(working, dictionary, &gateway, PHASE_AFTER);
        verification = _verify_reports(before, after, pass->plan.replacements);
        // It held: the copy is the clean run's, or what it lacks is reported unapplied.
        if (texts_by_key(after) != clean_texts) {
          EXPECT_LT(pass->plan.replacements.replacement_count(), clean.plan.replacements.replacement_count());
          EXPECT_EQ(pass->plan.unapplied.size() + pass->plan.replacements.expected_changes.size(),
                    clean.plan.unapplied.size() + clean.plan.replacements.expected_changes.size())
              << "a planned text left the plan without an unapplied entry";
        }
      } catch (const std::exception&) {
        ++refused;
        continue;
      }
      ++proved;
      for (const char* held : {"all_text_readback_verified", "formatting_verified", "table_grid_verified"})
        EXPECT_EQ(verification[held], true) << held;
    }
    std::printf(
        "%s shard %lld of %lld: %zu runs of %lld calls (%lld planning reads), %zu refused, %zu proved, "
        "%zu as the clean run\n",
        fixture.empty() ? "end-to-end" : fixture.c_str(), static_cast<long long>(shard + 1),
        static_cast<long long>(shards), mine.size(), static_cast<long long>(calls),
        static_cast<long long>(planning_calls), refused, proved, as_clean);
    EXPECT_GT(refused, 0u) << "no failure of the shard was refused";
  }
};

// The smallest drawing's write sequence, every call (about 2,200), in shards.
constexpr std::int64_t WRITE_SHARDS = 20;

class WriteSequenceFaultLoop : public WriteSequenceFaults, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(WriteSequenceFaultLoop, NoFailingCallEndsInAVerificationThatDidNotHold) {
  loop("small", GetParam(), WRITE_SHARDS, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Shards, WriteSequenceFaultLoop, ::testing::Range<std::int64_t>(0, WRITE_SHARDS));

// The end-to-end drawing's write sequence: every writer of the sequence has
// its text. Its ~5,900 calls cost about 0.5 s a run under the sanitizers, so
// by default a sample (about 590 runs), every call with
// VERLINDE_EVERY_FAULT_CALL=1 (about 250 runs a shard).
constexpr std::int64_t END_TO_END_SHARDS = 24;
constexpr Sample END_TO_END_SAMPLE{7, 37};

class EndToEndWriteSequenceFaultLoop : public WriteSequenceFaults,
                                       public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(EndToEndWriteSequenceFaultLoop, NoFailingCallEndsInAVerificationThatDidNotHold) {
  const bool every_call = std::getenv("VERLINDE_EVERY_FAULT_CALL") != nullptr;
  loop("", GetParam(), END_TO_END_SHARDS, every_call ? std::nullopt : std::optional<Sample>(END_TO_END_SAMPLE));
}

INSTANTIATE_TEST_SUITE_P(Shards, EndToEndWriteSequenceFaultLoop, ::testing::Range<std::int64_t>(0, END_TO_END_SHARDS));

}  // namespace
