// A failure at each automation call of the write pass and of the direct
// writer's refresh, one run per call: no run claims a copy it did not make,
// and a failed one leaves the source as it was and nothing else behind.
// The calls are split into shards, each its own test, so that they run apart.
#include <gtest/gtest.h>

#include "corvane/settings.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/os/named_lock.hpp"
#include "translation/drawing/runner_fixture.hpp"

namespace {

using namespace runner_test;

constexpr int SHARDS = 8;

// The reference run's output and the call numbers (after the call log was
// reset) of the write pass and the refresh: from the write pass's opening of
// the copy to the after snapshot's opening.
struct Reference {
  std::string output_bytes;
  std::int64_t first_call = 0;
  std::int64_t last_call = 0;
};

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
      result = translation::run_tb2_full_translation(source, output, dictionary, items, sha256, std::nullopt,
                                                     std::nullopt, {}, {}, &shared);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    k->faults().clear();
    EXPECT_TRUE(k->documents().empty()) << "a document stayed open";
    shared.close();
    return result;
  }

  // A fresh instance and source for the next run.
  void restart() {
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    RunnerTest::SetUp();
  }

  const Reference& reference() {
    static std::optional<Reference> cached;
    if (cached) return *cached;
    auto log = std::make_shared<std::vector<Recorded>>();
    std::string failure;
    const auto result = run_once(log, failure);
    EXPECT_TRUE(result.has_value()) << failure;
    Reference out;
    out.output_bytes = bytes(output);
    bool in_write_pass = false;
    for (const auto& r : *log) {
      if (r.name == "document_open" && r.arguments["mode"] == "edit" && out.first_call == 0) {
        out.first_call = r.calls_before + 1;
        in_write_pass = true;
      } else if (in_write_pass && r.name == "document_open") {
        out.last_call = r.calls_before;
        break;
      }
    }
    EXPECT_GT(out.last_call, out.first_call);
    cached = out;
    return *cached;
  }

  void SetUp() override {
    RunnerTest::SetUp();
    const auto file = analyse();
    items = Plain::array();
    for (const auto& item : file.translation_items) items.push_back(item);
    sha256 = file.source_sha256;
    source_bytes = bytes(source);
  }

  Plain items;
  std::string sha256, source_bytes;
};

TEST_P(RunnerFaultLoop, NoFailingCallOfTheWriteOrRefreshPublishesAnUnverifiedCopy) {
  const Reference ref = reference();
  const auto calls = ref.last_call - ref.first_call + 1;
  ASSERT_GT(calls, 20);
  int failed_runs = 0;
  for (std::int64_t n = ref.first_call + GetParam(); n <= ref.last_call; n += SHARDS) {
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
        out = translation::run_tb2_full_translation(source, output, dictionary, items, sha256, std::nullopt,
                                                    std::nullopt, {}, {}, &shared);
      } catch (const std::exception& error) {
        failure = error.what();
      }
      k->faults().clear();
      EXPECT_TRUE(k->documents().empty()) << "a document stayed open";
      shared.close();
      return out;
    }();
    EXPECT_EQ(bytes(source), source_bytes);
    if (result) {
      // A failure that a step absorbed: the copy must still be the reference copy.
      EXPECT_EQ(bytes(output), ref.output_bytes);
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
