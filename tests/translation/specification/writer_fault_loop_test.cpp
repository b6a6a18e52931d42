// A failure injected into the automation calls of the writer's write
// sequences (populate and save-as, the three write batches, the save before
// reopening) never publishes another copy, leaves nothing behind and leaves the
// source alone; a rerun then gives the reference output byte for byte.
//
// Every call of those sequences (about 2,000) is failed in turn. The calls are
// shared out over parameterised instances, which CTest runs in parallel: each
// takes about half a minute under ASan.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "translation/specification/writer_fixture.hpp"

namespace {

using namespace specification_test;

constexpr int SHARDS = 16;

// The gateway calls of the write sequences.
const std::set<std::string> WRITE_SEQUENCES = {"populate_manual_specification",
                                               "document_save_as",
                                               "update_specification_object",
                                               "apply_manual_specification_column_replacements",
                                               "apply_manual_specification_stamp_replacements",
                                               "document_save"};

class WriterFaultLoop : public WriterTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    use_source(test_helpers::sim_fixture_path("specification_writer_small.spw"), "Крышка.spw");
    use_dictionary({{"Корпус (сталь)", "Housing (steel)"},
                    {"Крышка (сталь)", "Cover (stainless steel)"},
                    {"Редуктор", "Gearbox"}});
    original = bytes(source);
    show_name_as_two_items(gw, 1);  // the cover's name is written whole
  }

  // A clean run: the reference output and the call numbers to fail.
  std::vector<std::int64_t> reference_run() {
    std::vector<std::int64_t> numbers;
    std::int64_t first = 0;
    gw.before = [&](const std::string& name, int) {
      if (WRITE_SEQUENCES.count(name)) first = k->calls().object_total() + 1;
    };
    add_after(gw, [&](const std::string& name, int, gateway::Plain&) {
      if (!WRITE_SEQUENCES.count(name)) return;
      for (std::int64_t n = first; n <= k->calls().object_total(); ++n) numbers.push_back(n);
    });
    k->calls().reset();
    const auto result = run();
    gw.before = nullptr;
    gw.after = nullptr;
    show_name_as_two_items(gw, 1);
    EXPECT_EQ(result.replacement_count, 3);  // one item update, one whole column, one stamp cell
    reference = bytes(output);
    fs::remove(output);
    return numbers;
  }

  std::string original;
  std::string reference;
};

TEST_P(WriterFaultLoop, NoFailingWriteCallLeavesAnythingOrPublishesAnotherCopy) {
  const std::vector<std::int64_t> numbers = reference_run();
  ASSERT_GT(numbers.size(), 1000u);
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < numbers.size(); i += SHARDS) {
    const std::int64_t n = numbers[i];
    SCOPED_TRACE("failing call " + std::to_string(n));
    k->faults().clear();
    k->calls().reset();
    k->faults().fail_call_number(n);
    bool published = false;
    try {
      run();
      published = true;
    } catch (const std::exception& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
    }
    k->faults().clear();
    if (published) {
      // Only a failure the back-end got over may end published, and then with the very copy.
      EXPECT_EQ(bytes(output), reference);
      fs::remove(output);
    }
    EXPECT_EQ(output_folder(), std::set<std::string>{});
    EXPECT_EQ(bytes(source), original);
    if (!k->documents().empty()) {
      ADD_FAILURE() << "a document stayed open";
      stop();
      start();
    }
  }
  // Nothing of the failures lingers: the same copy again.
  run();
  EXPECT_EQ(bytes(output), reference);
}

INSTANTIATE_TEST_SUITE_P(Shards, WriterFaultLoop, ::testing::Range(0, SHARDS));

}  // namespace
