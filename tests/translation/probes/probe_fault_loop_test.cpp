// A failure injected into the automation calls of each probe's writes, one call at a time, never
// leaves an output, a working file or a ".bak", and never a claimed success without
// a published output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "translation/probes/point_probe.hpp"
#include "translation/probes/probe_fixture.hpp"
#include "translation/probes/reference_pair_probe.hpp"
#include "translation/registry/registry_scan.hpp"

namespace {

using namespace probe_test;
using namespace translation::probes;

// Each probe's writes take about 1,200 automation calls, and a run with a failure takes most of a second in
// the sanitizer build. By default the loop fails every third call of the writes (and their first and last
// call); VERLINDE_EVERY_FAULT_CALL=1 fails every call. The shards, run in parallel by ctest, take about ten
// calls each.
constexpr int kShards = 40;
constexpr std::int64_t kDefaultStride = 3;

// A gateway that notes the instance's call count at the steps that bound the writes.
class RecordingGateway : public gateway::KompasGateway {
 public:
  using Note = std::function<void(const std::string&)>;
  RecordingGateway(const gateway::SettingsMap& settings, Note note) : KompasGateway(settings), note_(std::move(note)) {}
  void open() override {
    note_("open");
    KompasGateway::open();
  }
  Plain call(const std::string& name, const Plain& arguments) override {
    if (name == "document_open" && arguments.is_object() && arguments.value("mode", "") == "edit") note_("edit_open");
    Plain result = KompasGateway::call(name, arguments);
    if (name == "document_close") note_("close");
    return result;
  }
  void close() override {
    KompasGateway::close();
    note_("closed");
  }

 private:
  Note note_;
};

std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProbeFaultLoop : public ProbeTest, public ::testing::WithParamInterface<int> {
 protected:
  void restart() {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    k->faults().keep_trailing_blanks("any");
  }

  // Each event's call counts, in order, of one run.
  GatewayFactory recording(std::map<std::string, std::vector<std::int64_t>>& events) {
    return [this, &events](const gateway::SettingsMap& settings) -> std::unique_ptr<gateway::KompasGateway> {
      return std::make_unique<RecordingGateway>(
          settings, [this, &events](const std::string& event) { events[event].push_back(k->calls().object_total()); });
    };
  }

  // The call numbers of the writes [first, last] that this shard fails: every kShards-th of the loop's calls,
  // so that the shards together fail each of them once.
  std::vector<std::int64_t> shard_numbers(std::int64_t first, std::int64_t last) const {
    const std::int64_t stride = std::getenv("VERLINDE_EVERY_FAULT_CALL") ? 1 : kDefaultStride;
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = first; n <= last; ++n)
      if ((n - first) % stride == 0 || n == last) numbers.push_back(n);
    std::vector<std::int64_t> mine;
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < numbers.size(); i += kShards)
      mine.push_back(numbers[i]);
    return mine;
  }

  // Runs the probe with a failure at each call number of this shard.
  // `run` gives the output hash that the probe reports.
  void loop(std::int64_t first, std::int64_t last, const std::function<std::string()>& run, const fs::path& output,
            const std::string& source_bytes, const fs::path& source) {
    ASSERT_LT(first, last);
    for (std::int64_t n : shard_numbers(first, last)) {
      SCOPED_TRACE("E_FAIL at call " + std::to_string(n) + " of " + std::to_string(first) + ".." +
                   std::to_string(last));
      restart();
      k->faults().fail_call_number(n);
      bool succeeded = false;
      std::string reported_hash;
      try {
        reported_hash = run();
        succeeded = true;
      } catch (const std::exception& error) {  // refusing the run is the expected outcome
        EXPECT_NE(std::string(error.what()), "") << "a refusal says why";
      }
      // Some calls' failures the run survives (a shard may hold only such calls), but each was injected.
      EXPECT_GE(k->calls().object_total(), n) << "the failing call was never made";
      if (succeeded) {  // the failure was one the run may survive: its output must be the one it reports
        ASSERT_TRUE(fs::exists(output));
        EXPECT_EQ(translation::registry::_sha256(output), reported_hash);
        fs::remove(output);
      }
      EXPECT_TRUE(names_in(out_folder).empty());
      EXPECT_THAT(run_folders(), testing::IsEmpty());
      EXPECT_EQ(bytes(source), source_bytes);
    }
  }
};

TEST_P(ProbeFaultLoop, PointProbeWrites) {
  const fs::path source = folder / "ТБ2.cdw";
  const fs::path dictionary = folder / "verlinde.sqlite3";
  const fs::path output = out_folder / "ТБ2_eng.cdw";
  save_point_drawing(source);
  registry_test::save_dictionary(dictionary, point_dictionary_entries());
  restart();
  std::map<std::string, std::vector<std::int64_t>> events;
  run_tb2_point_probe(source, output, dictionary, recording(events));
  fs::remove(output);
  ASSERT_EQ(events["edit_open"].size(), 1u);
  ASSERT_EQ(events["closed"].size(), 1u);
  // From the open of the copy to the gateway's close.
  loop(
      events["edit_open"][0] + 1, events["closed"][0],
      [&] { return run_tb2_point_probe(source, output, dictionary).output_hash; }, output, bytes(source), source);
}

TEST_P(ProbeFaultLoop, ReferenceProbeWrites) {
  const fs::path source = folder / "Вал.cdw";
  const fs::path expected = folder / "Shaft.cdw";
  const fs::path output = out_folder / "Вал_eng.cdw";
  save_reference_drawing(source, false);
  save_reference_drawing(expected, true);
  restart();
  std::map<std::string, std::vector<std::int64_t>> events;
  run_reference_pair_probe(source, expected, output, recording(events));
  fs::remove(output);
  ASSERT_EQ(events["edit_open"].size(), 1u);
  ASSERT_EQ(events["open"].size(), 2u);
  // From the open of the copy through the display refresh to the checking gateway.
  loop(
      events["edit_open"][0] + 1, events["open"][1],
      [&] { return run_reference_pair_probe(source, expected, output).output_hash; }, output, bytes(source), source);
}

INSTANTIATE_TEST_SUITE_P(Shards, ProbeFaultLoop, ::testing::Range(0, kShards));

}  // namespace
