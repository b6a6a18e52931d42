// A failure at each automation call of the write pass and of the direct
// writer's refresh, one run per call: no run claims a copy it did not make,
// and a failed one leaves the source as it was and nothing else behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/database/app_database.hpp"
#include "corvane/settings.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/os/named_lock.hpp"
#include "translation/drawing/runner_fixture.hpp"
#include "translation/verification/verification.hpp"

namespace {

using namespace runner_test;

// The failed calls are split over the shards, each its own test, so that
// they run apart. Every call of the pass costs about 3,500 CPU-seconds under
// the sanitizers, so CI fails a sample: the first call of each operation, one
// call in WRITE_STRIDE from the first write on and in the read of the whole
// dimensions, and one in READ_STRIDE of the other reads before the first write
// (the extraction, the stamp and the typed snapshot, whose every call the
// gateway's own fault loops cover). VERLINDE_EVERY_FAULT_CALL=1 fails every call.
constexpr int SHARDS = 24;
constexpr std::int64_t WRITE_STRIDE = 5;
constexpr std::int64_t READ_STRIDE = 40;

// The smallest drawing whose write pass and refresh reach every writer: a
// dimension's text under (typed write), a stamp cell (stamp write), a view
// caption with links (linked-caption write), a free text and a table cell
// (the direct writer's refresh).
void save_small_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал приводной");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  objects.text(TextBuilder().lit("Покрыть эмалью"), {{"X", 5.0}, {"Y", 6.0}, {"gabarit", {40.0, 120.0, 80.0, 131.0}}});
  objects.table(1, 1, {{"X", 30.0}, {"Y", 50.0}, {"gabarit", {30.0, 20.0, 90.0, 50.0}}});
  objects.cell(0, 0, TextBuilder().lit("Значение"));
  objects.view(2, {{"Name", "Схема"}, {"Scale", 0.5}});
  const auto view = objects.id();
  objects.text(TextBuilder().lit("Схема строповки ").link(1, view, "1:2"),
               {{"Y", -40.0}, {"gabarit", {100.0, 110.0, 160.0, 118.0}}});
  objects.designation(objects.id(), {{"ShowScale", true}});
  kompas_sim::AnnotationBuilder annotations(objects.to_json());
  annotations.view(1).dimension("line").set(
      {{"NominalValue", 25.0}, {"Orientation", 1}, {"X2", 25.0}, {"X3", 12.0}, {"Y3", 10.0}});
  annotations.text("TextUnder", "Размер для справок");
  annotations.geometry("dimension_points", {{"1", {0.0, 0.0, 25.0, 0.0}}, {"3", {12.0, 10.0}}});
  annotations.geometry("text_position", {12.0, 12.0});
  annotations.save(path);
}

// The extraction on the simulator gives each dimension field apart; a whole
// dimension item (for which the live read reads the dimensions' texts under)
// is added to the write pass's extraction here: the dimension of a field item
// without its field, with a text ("25") that no plan translates.
RecordingGateway::Hook whole_dimension_in_write_pass() {
  auto editing = std::make_shared<bool>(false);
  return [editing](const std::string& name, const Plain& arguments, const std::function<Plain(const Plain&)>& forward) {
    if (name == "document_open") *editing = arguments.value("mode", "") == "edit";
    Plain answer = forward(arguments);
    if (name != "kompas_extract_text_items" || !*editing) return answer;
    for (const auto& item : Plain(answer["items"])) {
      const std::string locator = item.value("locator", "");
      const auto field = locator.find("/field:");
      if (item.value("kind", "") != "dimension" || field == std::string::npos) continue;
      Plain whole = item;
      whole["locator"] = locator.substr(0, field);
      whole["text"] = "25";
      whole["segments"] = Plain::array();
      whole["editable_text"] = nullptr;
      answer["items"].push_back(whole);
      break;
    }
    return answer;
  };
}

// The reference run's output and the call numbers (after the call log was
// reset) of the write pass and the refresh: from the write pass's opening of
// the copy to the after snapshot's opening.
struct Reference {
  std::string output_bytes;
  std::multiset<std::string> output_texts;
  std::int64_t first_call = 0;
  std::int64_t first_write = 0;
  std::int64_t last_call = 0;
  std::pair<std::int64_t, std::int64_t> dimension_read;  // its first and last call
  std::set<std::int64_t> operation_starts;               // the first call of each operation
  std::int64_t replacement_count = 0;
  Plain changed_objects;

  // The call numbers one shard fails.
  std::vector<std::int64_t> numbers(int shard) const {
    const bool every_call = std::getenv("VERLINDE_EVERY_FAULT_CALL") != nullptr;
    std::vector<std::int64_t> all;
    for (std::int64_t n = first_call; n <= last_call; ++n) {
      const bool dense = n >= first_write || (n >= dimension_read.first && n <= dimension_read.second);
      if (every_call || operation_starts.contains(n) || (n - first_call) % (dense ? WRITE_STRIDE : READ_STRIDE) == 0)
        all.push_back(n);
    }
    std::vector<std::int64_t> mine;
    for (std::size_t i = static_cast<std::size_t>(shard); i < all.size(); i += SHARDS) mine.push_back(all[i]);
    return mine;
  }

  // The registry texts of a published copy whose run listed these texts unapplied: the reference's, with
  // the source in place of the target for each of them.
  std::multiset<std::string> texts_with_unapplied(const Plain& unapplied) const {
    std::multiset<std::string> texts = output_texts;
    for (const auto& entry : unapplied) {
      const auto change = std::find_if(changed_objects.begin(), changed_objects.end(),
                                       [&](const Plain& c) { return c["source"] == entry["source"]; });
      if (change == changed_objects.end()) continue;  // then the texts differ from the reference's
      if (const auto target = texts.find((*change)["target"].get<std::string>()); target != texts.end())
        texts.erase(target);
      texts.insert((*change)["source"].get<std::string>());
    }
    return texts;
  }
};

// The texts of a drawing's registry, read through a gateway of its own.
std::multiset<std::string> registry_texts(const fs::path& path, const fs::path& dictionary,
                                          const gateway::SettingsMap& settings) {
  gateway::KompasGateway gateway(settings);
  gateway.open();
  const Plain report = translation::verification::_scan_complete_report(path, dictionary, &gateway, "контроль", 1);
  gateway.close();
  std::multiset<std::string> texts;
  for (const auto& row : report["registry"]) texts.insert(row["text"].get<std::string>());
  return texts;
}

class RunnerFaultLoop : public RunnerTest, public ::testing::WithParamInterface<int> {
 protected:
  // One run through a shared gateway opened for it; the call log reset just before.
  std::optional<translation::Tb2FullTranslationResult> run_once(const std::shared_ptr<std::vector<Recorded>>& log,
                                                                std::string& failure) {
    RecordingGateway shared(settings(), log, whole_dimension_in_write_pass());
    shared.open();
    k->calls().reset();
    std::optional<translation::Tb2FullTranslationResult> result;
    try {
      result = translation::run_tb2_full_translation(source, output, dictionary, std::nullopt, "", std::nullopt,
                                                     std::nullopt, {}, {}, &shared);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    k->faults().clear();
    EXPECT_TRUE(k->documents().empty()) << "a document stayed open";
    shared.close();
    return result;
  }

  const Reference& reference() {
    static std::optional<Reference> cached;
    if (cached) return *cached;
    auto log = std::make_shared<std::vector<Recorded>>();
    std::string failure;
    const auto result = run_once(log, failure);
    EXPECT_TRUE(result.has_value()) << failure;
    Reference out;
    if (result) {
      EXPECT_EQ(result->text_replacement_count, 4) << "the dimension, the free text, the caption and the cell";
      EXPECT_EQ(result->stamp_replacement_count, 1);
      EXPECT_EQ(result->unapplied, Plain::array());
      out.replacement_count = result->replacement_count;
      out.changed_objects = result->changed_objects;
    }
    out.output_bytes = bytes(output);
    out.output_texts = registry_texts(output, dictionary, settings());
    bool in_write_pass = false;
    for (std::size_t i = 0; i + 1 < log->size(); ++i) {
      if ((*log)[i].name == "inspect_drawing_dimensions")
        out.dimension_read = {(*log)[i].calls_before + 1, (*log)[i + 1].calls_before};
      out.operation_starts.insert((*log)[i].calls_before + 1);
    }
    for (const auto& r : *log) {
      if (r.name == "document_open" && r.arguments["mode"] == "edit" && out.first_call == 0) {
        out.first_call = r.calls_before + 1;
        in_write_pass = true;
      } else if (in_write_pass && out.first_write == 0 &&
                 (r.name == "plan_drawing_text_replacements" || r.name == "apply_drawing_stamp_replacements" ||
                  r.name == "apply_linked_caption_replacements" || r.name == "document_save")) {
        out.first_write = r.calls_before + 1;
      } else if (in_write_pass && r.name == "document_open") {
        out.last_call = r.calls_before;
        break;
      }
    }
    EXPECT_GT(out.first_write, out.first_call);
    EXPECT_GT(out.last_call, out.first_write);
    EXPECT_GT(out.dimension_read.second, out.dimension_read.first);
    // Every operation of the write pass is among the failed calls.
    std::set<std::string> in_loop;
    for (const auto& r : *log)
      if (r.calls_before + 1 >= out.first_call && r.calls_before < out.last_call) in_loop.insert(r.name);
    for (const char* name :
         {"kompas_extract_text_items", "inspect_drawing_stamp", "inspect_drawing_dimensions",
          "inspect_drawing_text_objects", "plan_drawing_text_replacements", "apply_drawing_text_replacement_plan",
          "apply_drawing_stamp_replacements", "apply_linked_caption_replacements", "document_save", "document_close"})
      EXPECT_TRUE(in_loop.contains(name)) << name;
    cached = out;
    return *cached;
  }

  void SetUp() override {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    save_small_drawing(source);
    app::AppDatabase database(dictionary.string());
    database.add_dictionary("Вал приводной", "Drive shaft");
    database.add_dictionary("Покрыть эмалью", "Enamel coat");
    database.add_dictionary("Значение", "Value");
    database.add_dictionary("Схема строповки", "Slinging diagram");
    database.add_dictionary("Размер для справок", "Reference dimension");
    database.close();
    source_bytes = bytes(source);
  }

  // A fresh instance and the same source for the next run.
  void restart() {
    fs::remove_all(output.parent_path());
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
  }

  std::string source_bytes;
};

TEST_P(RunnerFaultLoop, NoFailingCallOfTheWriteOrRefreshPublishesAnUnverifiedCopy) {
  const Reference ref = reference();
  ASSERT_GT(ref.last_call - ref.first_write, 100) << "the writes and the refresh";
  ASSERT_FALSE(ref.numbers(GetParam()).empty());
  int failed_runs = 0;
  for (const std::int64_t n : ref.numbers(GetParam())) {
    SCOPED_TRACE("E_FAIL at call " + std::to_string(n));
    restart();
    auto log = std::make_shared<std::vector<Recorded>>();
    std::string failure;
    const auto result = [&] {
      RecordingGateway shared(settings(), log, whole_dimension_in_write_pass());
      shared.open();
      k->calls().reset();  // the fault counts from here, as the reference did
      k->faults().fail_call_number(n);
      std::optional<translation::Tb2FullTranslationResult> out;
      try {
        out = translation::run_tb2_full_translation(source, output, dictionary, std::nullopt, "", std::nullopt,
                                                    std::nullopt, {}, {}, &shared);
      } catch (const std::exception& error) {
        failure = error.what();
      }
      k->faults().clear();
      std::string last;
      for (std::size_t i = log->size() > 4 ? log->size() - 4 : 0; i < log->size(); ++i) last += (*log)[i].name + " ";
      EXPECT_TRUE(k->documents().empty()) << "a document stayed open: " << failure << " after " << last;
      shared.close();
      return out;
    }();
    EXPECT_EQ(bytes(source), source_bytes);
    if (result) {
      // A failure that a step absorbed (another write form, a repeated read): the
      // published copy must still hold exactly the reference's texts, but for a
      // caption the gateway skipped, which stays Russian, listed and uncounted.
      EXPECT_EQ(registry_texts(output, dictionary, settings()), ref.texts_with_unapplied(result->unapplied))
          << result->unapplied.dump();
      EXPECT_EQ(result->replacement_count + static_cast<std::int64_t>(result->unapplied.size()), ref.replacement_count);
      EXPECT_EQ(entries_below(output.parent_path()), std::vector<std::string>{output.filename().string()});
    } else {
      ++failed_runs;
      EXPECT_EQ(entries_below(output.parent_path()), std::vector<std::string>{}) << failure;
    }
    // The controller lease is free again.
    auto lock = os::open_named_lock(std::string(corvane::DEFAULT_CONTROLLER_LOCK_NAME));
    ASSERT_TRUE(lock.lock);
    EXPECT_NE(lock.lock->try_acquire().status, os::LockAttempt::busy);
    lock.lock->release();
  }
  EXPECT_GT(failed_runs, 0);

  // A clean run afterwards gives the reference output byte for byte.
  restart();
  auto log = std::make_shared<std::vector<Recorded>>();
  std::string failure;
  ASSERT_TRUE(run_once(log, failure).has_value()) << failure;
  EXPECT_EQ(bytes(output), ref.output_bytes);
}

INSTANTIATE_TEST_SUITE_P(Shards, RunnerFaultLoop, ::testing::Range(0, SHARDS));

}  // namespace
