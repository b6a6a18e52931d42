// The plan-write-verify sequence end to end on the simulator: the fixture
// drawings' items planned, narrowed against the typed snapshot, written and
// proved by the before-and-after comparison; and a failure looped over every
// automation call of the write sequence never ends in a verification that
// did not hold, nor in a changed source.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway/kompas_gateway.hpp"
#include "corvane/errors.hpp"
#include "helpers/drawing_write_pass.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

namespace {

namespace fs = std::filesystem;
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
  b.technical_demand(TextBuilder()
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
  // A stored fixture drawing, "" for the drawing of save_plan_drawing, "small" for save_small_drawing.
  void start(const std::string& fixture) {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    if (fixture.empty())
      save_plan_drawing(source);
    else if (fixture == "small")
      save_small_drawing(source);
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

class PlanWriteVerifyFixture : public PlanWriteVerify, public ::testing::WithParamInterface<Written> {};

TEST_P(PlanWriteVerifyFixture, WritesThePlannedTextsAndProvesThem) {
  const Written& c = GetParam();
  start(c.fixture);
  const auto run = plan_write_verify(gateway, working, dictionary);
  EXPECT_EQ(run.verification["all_text_readback_verified"], true);
  EXPECT_EQ(run.verification["formatting_verified"], true);
  EXPECT_EQ(run.verification["table_grid_verified"], true);
  EXPECT_EQ(run.verification["stamp_verified"], true);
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
                {"Сталь 45", "1.", "2."}},
        Written{"two_sheets.cdw",
                {{"('stamp_cell', 1, 1)", "Drive shaft"}, {"('stamp_cell', 1, 110)", "Ivanov"}},
                0,
                0,
                0,
                0,
                {"ООО «Техмаш»\nг. Тула", "Сталь 45 ГОСТ 1050-2013"}}));

// A leader field that the plan has no write for stops the whole plan with
// its Russian message; nothing is written and the document is closed.
TEST_F(PlanWriteVerify, AMalformedLocatorStopsTheSequenceWithoutAWrite) {
  start("annotations.cdw");
  {
    SQLite::Database db(dictionary.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO dictionary_entries (source_ru, target_en) VALUES ('Втулка', 'Bushing')");
  }
  const std::string pristine = bytes(working);
  const Plain before = _scan_complete_report(working, dictionary, &gateway, PHASE_BEFORE);
  const auto documents = k->documents();
  try {
    write_working_copy(gateway, working, dictionary, before);
    ADD_FAILURE() << "the plan was written";
  } catch (const corvane::RuntimeError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Некорректный locator текста выноски: doc:"));
    EXPECT_THAT(error.what(), ::testing::EndsWith("/field:under_position_text"));
  }
  EXPECT_EQ(bytes(working), pristine);
  EXPECT_EQ(bytes(source), source_bytes);
  EXPECT_EQ(k->documents(), documents);
}

// The write sequence's failures are looped in shards, each its own test.
constexpr std::int64_t WRITE_SHARDS = 16;

class WriteSequenceFaultLoop : public PlanWriteVerify, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(WriteSequenceFaultLoop, NoFailingCallEndsInAVerificationThatDidNotHold) {
  const std::int64_t shard = GetParam();
  start("small");
  const std::string pristine = bytes(working);
  const Plain before = _scan_complete_report(working, dictionary, &gateway, PHASE_BEFORE);
  k->calls().reset();
  std::int64_t planning_calls = 0, gateway_calls = 0;
  const auto clean = write_working_copy(gateway, working, dictionary, before, [&](const char* phase) {
    (std::string(phase) == "writes" ? planning_calls : gateway_calls) = k->calls().object_total();
  });
  const std::int64_t calls = k->calls().object_total();
  const Plain clean_after = _scan_complete_report(working, dictionary, &gateway, PHASE_AFTER);
  _verify_reports(before, clean_after, clean.plan.replacements);
  const auto clean_texts = texts_by_key(clean_after);
  const auto documents = k->documents();
  ASSERT_GT(calls, 100);
  ASSERT_TRUE(clean.gateway_writes && clean.direct_writes) << "the sequence reaches both kinds of writes";
  // A run costs about half a second under the sanitizers, so by default the
  // loop takes every fourth call from the first write on (the typed plan, the
  // stamp write, the save, the close and the direct writer), every twentieth
  // of the planning reads before it and their last 15;
  // VERLINDE_EVERY_FAULT_CALL=1 takes every call.
  const bool every_call = std::getenv("VERLINDE_EVERY_FAULT_CALL") != nullptr;
  std::vector<std::int64_t> numbers;
  for (std::int64_t n = 1; n <= calls; ++n)
    if (every_call || (n > planning_calls ? (n - planning_calls) % 4 == 1 : n > planning_calls - 15 || n % 20 == 1))
      numbers.push_back(n);
  std::vector<std::int64_t> mine;
  for (std::size_t i = static_cast<std::size_t>(shard); i < numbers.size(); i += WRITE_SHARDS) mine.push_back(numbers[i]);
  ASSERT_GT(calls - planning_calls, 100);

  std::size_t runs = 0, refused = 0, left_open = 0;
  for (const std::int64_t n : mine) {
    SCOPED_TRACE("E_FAIL at write call " + std::to_string(n));
    write_bytes(working, pristine);
    k->calls().reset();
    k->faults().fail_call_number(n);
    std::optional<test_helpers::write_pass::WritePass> pass;
    try {
      pass = write_working_copy(gateway, working, dictionary, before);
    } catch (const std::exception&) {  // the refusal that the fault should cause
    }
    k->faults().clear();
    ++runs;
    EXPECT_EQ(bytes(source), source_bytes);
    if (n <= gateway_calls) {
      EXPECT_EQ(k->documents(), documents) << "the working copy stays open in KOMPAS";
    } else if (k->documents() != documents) {
      // A failure late in the direct writer can leave the working copy open
      // in KOMPAS (reported); the run is refused all the same, which the
      // loop goes on to prove, and the next run starts with it closed.
      ++left_open;
      for (const auto& document : k->documents()) k->user().close(document);
    }
    if (!pass) {
      ++refused;
      continue;
    }
    try {
      const Plain after = _scan_complete_report(working, dictionary, &gateway, PHASE_AFTER);
      _verify_reports(before, after, pass->plan.replacements);
      // It held: the copy is the clean run's, or what it lacks is reported unapplied.
      if (texts_by_key(after) != clean_texts) {
        EXPECT_LT(pass->plan.replacements.replacement_count(), clean.plan.replacements.replacement_count());
        EXPECT_EQ(pass->plan.unapplied.size() + pass->plan.replacements.expected_changes.size(),
                  clean.plan.unapplied.size() + clean.plan.replacements.expected_changes.size())
            << "a planned text left the plan without an unapplied entry";
      }
    } catch (const std::exception&) {
      ++refused;
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
  std::printf("shard %lld of %lld: %zu runs of %lld calls, %zu refused, %zu left the copy open\n",
              static_cast<long long>(shard + 1), static_cast<long long>(WRITE_SHARDS), runs,
              static_cast<long long>(calls), refused, left_open);
  EXPECT_EQ(runs, mine.size());
}

INSTANTIATE_TEST_SUITE_P(Shards, WriteSequenceFaultLoop, ::testing::Range<std::int64_t>(0, WRITE_SHARDS));

}  // namespace
