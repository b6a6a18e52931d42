// A failure injected into every automation call of the after-scan and its
// direct read never yields a verification result, and never changes the
// file, KOMPAS's documents or its active document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kompas_sim/faults.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/registry/direct_registry_read.hpp"
#include "translation/registry/registry_fixture.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/verification/verification.hpp"

namespace {

using namespace registry_test;
using translation::verification::_scan_complete_report;
using translation::verification::_verify_reports;
using translation::verification::Tb2PointPlan;

std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One free text, a one-cell table and one stamp cell: the smallest drawing
// whose after-scan reaches every reader.
void save_small_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  objects.text(TextBuilder().lit("Покрыть эмалью"), {{"X", 5.0}, {"Y", 6.0}});
  objects.table(1, 1, {{"X", 30.0}, {"Y", 50.0}});
  objects.cell(0, 0, TextBuilder().lit("Значение"));
  objects.save(path);
}

class VerificationFaultLoop : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    save_small_drawing(drawing);
    gateway.open();
    before = _scan_complete_report(drawing, dictionary, &gateway, "до записи", 1);
    // The copy lacks its one planned write: the text stays Russian.
    plan.expected_changes =
        Plain::array({Plain{{"probe_type", "drawing_text"}, {"source", "Покрыть эмалью"}, {"target", "Enamel coat"}}});
    file_before = bytes(drawing);
    documents_before = k->documents();
    active_before = k->active();
  }
  void TearDown() override {
    gateway.close();
    RegistryTest::TearDown();
  }

  // The run must fail, and leave the file and KOMPAS as they were.
  void expect_refused_and_untouched(const std::function<Plain()>& after_scan, const std::string& trace) {
    SCOPED_TRACE(trace);
    bool verified = false;
    try {
      const Plain after = after_scan();
      k->faults().clear();
      _verify_reports(before, after, plan);
      verified = true;
    } catch (const std::exception&) {
      k->faults().clear();  // a refusal is the expected outcome
    }
    EXPECT_FALSE(verified);
    EXPECT_EQ(bytes(drawing), file_before);
    EXPECT_EQ(k->documents(), documents_before);
    EXPECT_EQ(k->active(), active_before);
  }

  gateway::KompasGateway gateway{settings()};
  Plain before;
  Tb2PointPlan plan;
  std::string file_before;
  std::vector<kompas_sim::DocumentPtr> documents_before;
  kompas_sim::DocumentPtr active_before;
};

// The after-scan's failures are looped in shards, each its own test, so that
// no single test runs long; the shards together take every call number and
// every answered call once.
constexpr std::int64_t SHARDS = 24;

// The 1-based positions of one shard among `total`: every SHARDS-th, from shard + 1.
std::vector<std::int64_t> shard_positions(std::int64_t shard, std::int64_t total) {
  std::vector<std::int64_t> positions;
  for (std::int64_t n = shard + 1; n <= total; n += SHARDS) positions.push_back(n);
  return positions;
}

TEST(VerificationFaultLoopShards, TakeEveryPositionOnce) {
  for (const std::int64_t total : {0, 1, 23, 24, 25, 1333}) {
    SCOPED_TRACE(total);
    std::multiset<std::int64_t> taken;
    for (std::int64_t shard = 0; shard < SHARDS; ++shard)
      for (const auto n : shard_positions(shard, total)) taken.insert(n);
    std::multiset<std::int64_t> every;
    for (std::int64_t n = 1; n <= total; ++n) every.insert(n);
    EXPECT_EQ(taken, every);
  }
}

// One answered call: the nth access of a member, counted in its part of the scan.
struct AnsweredCall {
  std::string key;
  kompas_sim::Access access;
  std::int64_t nth;
  bool direct;  // in the direct read, after the gateway part
};

bool answerable(const std::pair<std::string, kompas_sim::Access>& member) {
  return member.second != kompas_sim::Access::put && member.first.rfind("ComRuntime", 0) != 0;
}

// The after-scan is its gateway part, then the direct read of the closed
// file. A failure in the direct read runs against the gateway part made once
// per shard (the calls before it are those of a clean run), so that only the
// runs whose failure falls into the gateway part repeat it.
class VerificationFaultShard : public VerificationFaultLoop, public ::testing::WithParamInterface<std::int64_t> {
 protected:
  void SetUp() override {
    VerificationFaultLoop::SetUp();
    k->calls().reset();
    gateway_report =
        translation::registry::_scan_file(gateway, drawing, translation::registry::_dictionary(dictionary), true);
    gateway_calls = k->calls().object_total();
    gateway_members = k->calls().by_member();
    k->calls().reset();
    with_direct_read(gateway_report);
    direct_calls = k->calls().object_total();
    direct_members = k->calls().by_member();
    // A whole clean after-scan makes exactly these calls, and is refused for the missing write.
    k->calls().reset();
    const Plain after = after_scan();
    EXPECT_EQ(k->calls().object_total(), gateway_calls + direct_calls) << "the after-scan is not its two parts";
    try {
      _verify_reports(before, after, plan);
      ADD_FAILURE() << "the copy without its write was verified";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("Повторное открытие выявило несовпадения текста"));
    }
  }

  Plain after_scan() { return _scan_complete_report(drawing, dictionary, &gateway, "после записи", 1); }

  // The after report from the gateway part by the scan's own closing steps.
  Plain with_direct_read(Plain report) {
    translation::registry::_add_direct_inspection(
        report, translation::PreparedDictionary(translation::registry::_dictionary(dictionary)));
    return report;
  }

  void report_runs(const std::string& loop, std::size_t runs, std::int64_t of) {
    RecordProperty(loop + "_runs", static_cast<int>(runs));
    std::printf("shard %lld of %lld: %zu %s runs of %lld\n", static_cast<long long>(GetParam() + 1),
                static_cast<long long>(SHARDS), runs, loop.c_str(), static_cast<long long>(of));
  }

  Plain gateway_report;
  std::int64_t gateway_calls = 0, direct_calls = 0;
  std::map<std::pair<std::string, kompas_sim::Access>, std::int64_t> gateway_members, direct_members;
};

TEST_P(VerificationFaultShard, NoFailingCallOfTheAfterScanGivesAResult) {
  ASSERT_GT(gateway_calls, 100);
  ASSERT_GT(direct_calls, 20);
  const std::int64_t calls = gateway_calls + direct_calls;
  const auto numbers = shard_positions(GetParam(), calls);
  std::size_t runs = 0;
  for (const std::int64_t n : numbers) {
    k->calls().reset();
    if (n <= gateway_calls) {
      k->faults().fail_call_number(n);
      expect_refused_and_untouched([&] { return after_scan(); }, "E_FAIL at gateway call " + std::to_string(n));
    } else {
      k->faults().fail_call_number(n - gateway_calls);
      expect_refused_and_untouched([&] { return with_direct_read(gateway_report); },
                                   "E_FAIL at direct-read call " + std::to_string(n - gateway_calls));
    }
    ++runs;
  }
  EXPECT_EQ(runs, numbers.size());
  report_runs("E_FAIL", runs, calls);
}

// Every get and call of the direct read takes each wrong answer. Each run of
// the gateway part repeats the whole after-scan (about 0.14 CPU-s under the
// sanitizers, 420 CPU-s for all its calls), so CI takes each member's first
// access and every GATEWAY_ANSWER_STRIDE-th after it;
// VERLINDE_EVERY_FAULT_CALL=1 takes every call.
constexpr std::int64_t GATEWAY_ANSWER_STRIDE = 5;

TEST_P(VerificationFaultShard, NoEmptyZeroOrNullAnswerOfTheAfterScanGivesAResult) {
  std::vector<AnsweredCall> answered;
  std::int64_t gateway_puts = 0, direct_puts = 0;
  for (const auto& [members, direct, puts] :
       {std::tuple{&gateway_members, false, &gateway_puts}, std::tuple{&direct_members, true, &direct_puts}})
    for (const auto& [member, count] : *members) {
      if (!answerable(member)) {
        if (member.first.rfind("ComRuntime", 0) != 0) *puts += count;
        continue;
      }
      for (std::int64_t nth = 1; nth <= count; ++nth) answered.push_back({member.first, member.second, nth, direct});
    }
  const auto direct_answered = std::count_if(answered.begin(), answered.end(), [](const auto& c) { return c.direct; });
  ASSERT_EQ(direct_answered + direct_puts, direct_calls) << "every get and call of the direct read is answered";
  const auto gateway_answered = static_cast<std::int64_t>(answered.size()) - direct_answered;
  ASSERT_EQ(gateway_answered + gateway_puts, gateway_calls) << "every get and call of the gateway part is answered";
  const auto every_call = static_cast<std::int64_t>(answered.size());
  if (!std::getenv("VERLINDE_EVERY_FAULT_CALL"))
    std::erase_if(answered,
                  [](const AnsweredCall& c) { return !c.direct && (c.nth - 1) % GATEWAY_ANSWER_STRIDE != 0; });
  const auto positions = shard_positions(GetParam(), static_cast<std::int64_t>(answered.size()));
  std::size_t runs = 0;
  for (const std::int64_t position : positions) {
    const AnsweredCall& call = answered[static_cast<std::size_t>(position - 1)];
    for (const auto& answer : {com::Variant(std::string()), com::Variant::i4(0), com::Variant::null()}) {
      k->calls().reset();
      k->faults().answer(call.key, call.access, kompas_sim::Nth(call.nth), answer);
      const std::string trace = std::string(call.direct ? "direct read " : "gateway ") + call.key + " #" +
                                std::to_string(call.nth) + " answers " + com::var_type_name(answer.type());
      if (call.direct)
        expect_refused_and_untouched([&] { return with_direct_read(gateway_report); }, trace);
      else
        expect_refused_and_untouched([&] { return after_scan(); }, trace);
      ++runs;
    }
  }
  EXPECT_EQ(runs, 3 * positions.size());
  report_runs("answer", runs, 3 * every_call);
}

INSTANTIATE_TEST_SUITE_P(Shards, VerificationFaultShard, ::testing::Range<std::int64_t>(0, SHARDS));

}  // namespace
