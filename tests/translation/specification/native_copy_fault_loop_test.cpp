// A failure injected into each automation call of the native-copy restore
// loop (the batch write, the save, the close, the reopening, the reread and
// the link check) never ends in a copy called stable that does not hold the
// source's content, never leaves a document open after a failure, and never
// touches the source.
//
// The calls (about 1,000) are shared out over parameterised instances, which
// CTest runs in parallel: each takes about a minute under ASan.
#include <gtest/gtest.h>

#include "translation/specification/native_copy_fixture.hpp"

namespace {

using namespace specification_test;

constexpr int SHARDS = 16;

class NativeCopyFaultLoop : public NativeCopyTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    NativeCopyTest::SetUp();
    rewrite_on("IKompasDocument.SaveAs", kompas_sim::Nth(1));
    close_held(native_copy());
    rewritten = bytes(working);
    original = bytes(source);
    expected = translation::native_copy_content(source_snapshot);
  }

  // The rewritten copy afresh, held for writing: its id and snapshot.
  std::pair<std::string, Json> fresh_copy() {
    std::ofstream(working, std::ios::binary | std::ios::trunc) << rewritten;
    const Json opened = gw.call("document_open", Json{{"path", working.string()}, {"mode", "write"}});
    return {opened["document_id"].get<std::string>(), owned_snapshot()};
  }

  translation::NativeCopyRestoration restore(const std::pair<std::string, Json>& copy) {
    return translation::restore_native_copy(gw, working, copy.first, source_snapshot, copy.second);
  }

  std::string rewritten;
  std::string original;
  Json expected;
};

TEST_P(NativeCopyFaultLoop, NoFailingCallEndsInAFalseStableCopyOrAnOpenDocument) {
  // A clean run: the number of calls to fail.
  const auto clean = fresh_copy();
  k->calls().reset();
  const auto reference = restore(clean);
  const std::int64_t total = k->calls().object_total();
  ASSERT_TRUE(reference.stable);
  ASSERT_GT(total, 100);
  close_held(reference.document_id);

  for (std::int64_t n = 1 + GetParam(); n <= total; n += SHARDS) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    const auto copy = fresh_copy();
    k->calls().reset();
    k->faults().fail_call_number(n);
    std::optional<translation::NativeCopyRestoration> result;
    try {
      result = restore(copy);
    } catch (const std::exception& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
    }
    k->faults().clear();
    if (result) {
      close_held(result->document_id);
      // Stable only when the saved copy reads as the source.
      if (result->stable) {
        EXPECT_EQ(translation::native_copy_content(read_snapshot(working)), expected);
      }
    }
    EXPECT_EQ(bytes(source), original);
    if (!k->documents().empty()) {
      ADD_FAILURE() << "a document stayed open";
      stop();
      start();
    }
  }
  // Nothing of the failures lingers.
  const auto again = restore(fresh_copy());
  EXPECT_TRUE(again.stable);
  close_held(again.document_id);
}

INSTANTIATE_TEST_SUITE_P(Shards, NativeCopyFaultLoop, ::testing::Range(0, SHARDS));

}  // namespace
