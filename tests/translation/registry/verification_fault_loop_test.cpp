// A failure injected into every automation call of the after-scan and its
// direct read never yields a verification result, and never changes the
// file, KOMPAS's documents or its active document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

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

  // The after-scan's gateway part once, with its number of calls.
  std::pair<Plain, std::int64_t> gateway_part() {
    k->calls().reset();
    Plain report =
        translation::registry::_scan_file(gateway, drawing, translation::registry::_dictionary(dictionary), true);
    return {report, k->calls().object_total()};
  }

  // The after report as the scan makes it from the gateway part and a direct read.
  Plain with_direct_read(Plain report) {
    try {
      report["direct_com_inspection"] = translation::registry::_direct_com_details(drawing, report["registry"]);
    } catch (const std::exception& error) {
      report["direct_com_inspection"] = Plain{{"available", false}, {"error", error.what()}};
    }
    report["source_hash_after_direct_com"] = translation::registry::_sha256(drawing);
    translation::registry::_recount_report(
        report, translation::PreparedDictionary(translation::registry::_dictionary(dictionary)));
    return report;
  }

  gateway::KompasGateway gateway{settings()};
  Plain before;
  Tb2PointPlan plan;
  std::string file_before;
  std::vector<kompas_sim::DocumentPtr> documents_before;
  kompas_sim::DocumentPtr active_before;
};

TEST_F(VerificationFaultLoop, NoFailingCallOfTheDirectReadGivesAResult) {
  const Plain gateway_report = gateway_part().first;
  k->calls().reset();
  with_direct_read(gateway_report);
  const std::int64_t calls = k->calls().object_total();
  ASSERT_GT(calls, 20);
  for (std::int64_t n = 1; n <= calls; ++n) {
    k->calls().reset();
    k->faults().fail_call_number(n);
    expect_refused_and_untouched([&] { return with_direct_read(gateway_report); },
                                 "E_FAIL at call " + std::to_string(n));
  }
}

TEST_F(VerificationFaultLoop, NoEmptyZeroOrNullAnswerOfTheDirectReadGivesAResult) {
  const Plain gateway_report = gateway_part().first;
  k->calls().reset();
  with_direct_read(gateway_report);
  const auto members = k->calls().by_member();
  ASSERT_GT(members.size(), 10u);
  for (const auto& [member, count] : members) {
    if (member.second == kompas_sim::Access::put || member.first.rfind("ComRuntime", 0) == 0) continue;
    for (const auto& answer : {com::Variant(std::string()), com::Variant::i4(0), com::Variant::null()}) {
      k->calls().reset();
      k->faults().answer(member.first, member.second, kompas_sim::Nth(1), answer);
      expect_refused_and_untouched([&] { return with_direct_read(gateway_report); },
                                   member.first + " answers " + com::var_type_name(answer.type()));
    }
  }
}

TEST_F(VerificationFaultLoop, FailingCallsOfTheGatewayReadsGiveNoResult) {
  const std::int64_t calls = gateway_part().second;
  ASSERT_GT(calls, 100);
  // Every gateway read is proved by the gateway's own fault loops; here a
  // spread of its calls, and every call of the closing steps at its end,
  // show that none of them ends in a verified copy or an open document.
  std::set<std::int64_t> numbers;
  for (std::int64_t n = 1; n <= calls; n += calls / 25 + 1) numbers.insert(n);
  for (std::int64_t n = std::max<std::int64_t>(1, calls - 15); n <= calls; ++n) numbers.insert(n);
  for (std::int64_t n : numbers) {
    k->calls().reset();
    k->faults().fail_call_number(n);
    expect_refused_and_untouched(
        [&] { return _scan_complete_report(drawing, dictionary, &gateway, "после записи", 1); },
        "E_FAIL at gateway call " + std::to_string(n));
  }
}

}  // namespace
