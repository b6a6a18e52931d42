// A failure at each automation call of the write pass and of the direct
// writer's refresh, one run per call: no run claims a copy it did not make,
// and a failed one leaves the source as it was and nothing else behind.
// The calls are split into shards, each its own test, so that they run apart.
#include <gtest/gtest.h>

#include <set>

#include "app/database/app_database.hpp"
#include "corvane/settings.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/os/named_lock.hpp"
#include "translation/drawing/runner_fixture.hpp"
#include "translation/verification/verification.hpp"

namespace {

using namespace runner_test;

constexpr int SHARDS = 12;
// Over the read-only reads of the write pass (the extraction and the typed
// snapshot, whose every call the gateway's own fault loops cover) one call in
// this many; every call from the first write on.
constexpr std::int64_t READ_STRIDE = 40;

// The smallest drawing whose write pass and refresh reach every writer: a
// free text (typed write), a stamp cell (stamp write) and a table cell (the
// direct writer's refresh).
void save_small_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал приводной");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  objects.text(TextBuilder().lit("Покрыть эмалью"), {{"X", 5.0}, {"Y", 6.0}, {"gabarit", {40.0, 120.0, 80.0, 131.0}}});
  objects.table(1, 1, {{"X", 30.0}, {"Y", 50.0}, {"gabarit", {30.0, 20.0, 90.0, 50.0}}});
  objects.cell(0, 0, TextBuilder().lit("Значение"));
  objects.save(path);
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

  // The call numbers one shard fails.
  std::vector<std::int64_t> numbers(int shard) const {
    std::vector<std::int64_t> all;
    for (std::int64_t n = first_call; n < first_write; n += READ_STRIDE) all.push_back(n);
    for (std::int64_t n = first_write; n <= last_call; ++n) all.push_back(n);
    std::vector<std::int64_t> mine;
    for (std::size_t i = static_cast<std::size_t>(shard); i < all.size(); i += SHARDS) mine.push_back(all[i]);
    return mine;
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
    RecordingGateway shared(settings(), log);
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
    if (result) {
      EXPECT_EQ(result->text_replacement_count, 2);
      EXPECT_EQ(result->stamp_replacement_count, 1);
    }
    Reference out;
    out.output_bytes = bytes(output);
    out.output_texts = registry_texts(output, dictionary, settings());
    bool in_write_pass = false;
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
  int failed_runs = 0;
  for (const std::int64_t n : ref.numbers(GetParam())) {
    SCOPED_TRACE("E_FAIL at call " + std::to_string(n));
    restart();
    auto log = std::make_shared<std::vector<Recorded>>();
    std::string failure;
    const auto result = [&] {
      RecordingGateway shared(settings(), log);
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
      // published copy must still hold exactly the reference's texts.
      EXPECT_EQ(registry_texts(output, dictionary, settings()), ref.output_texts);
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
