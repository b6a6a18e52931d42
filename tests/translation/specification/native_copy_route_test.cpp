// The native-copy restore loop on the simulated KOMPAS: a copy whose values
// KOMPAS rewrote is written back and proved stable after a save and reopen;
// a copy it keeps rewriting, or whose rewrite cannot be written back, ends
// unstable; and the writer's second name writes the same copy as the writer.
#include <gtest/gtest.h>

#include "translation/specification/native_copy_fixture.hpp"

namespace {

using namespace specification_test;

const Json& column_of(const Json& snapshot, std::size_t row, const char* name) {
  return snapshot["rows"][row]["columns"][name];
}

TEST_F(NativeCopyTest, ACopyWhoseValuesKompasRewroteIsRestoredAndProvedStable) {
  rewrite_on("IKompasDocument.SaveAs", kompas_sim::Nth(1));
  const std::string id = native_copy();
  const Json live = owned_snapshot();
  ASSERT_EQ(column_of(live, 0, "name")["display_text"], "Корпус (чугун)");  // KOMPAS's rewrite is in the copy
  ASSERT_NE(translation::native_copy_content(live), translation::native_copy_content(source_snapshot));

  gw.calls.clear();
  const auto result = translation::restore_native_copy(gw, working, id, source_snapshot, live);
  EXPECT_TRUE(result.stable);
  EXPECT_EQ(result.passes, 1);
  EXPECT_EQ(call_names(), (std::vector<std::string>{"update_specification_objects", "document_save", "document_close",
                                                    "document_open", "inspect_specification",
                                                    "inspect_specification_stamp", "list_external_files"}));
  // One operation per rewritten row, the covers' quantities included although the content forgives them.
  std::vector<std::string> written;
  for (const auto& operation : gw.calls[0].arguments["operations"]) written.push_back(operation["objectId"]);
  EXPECT_EQ(written, (std::vector<std::string>{"unique:101", "unique:102", "unique:103"}));
  EXPECT_EQ(gw.calls[3].arguments["mode"], "write");
  EXPECT_EQ(translation::native_copy_content(result.live), translation::native_copy_content(source_snapshot));

  // The file itself holds the source's values again.
  close_held(result.document_id);
  const Json saved = read_snapshot(working);
  EXPECT_EQ(translation::native_copy_content(saved), translation::native_copy_content(source_snapshot));
  EXPECT_EQ(column_of(saved, 0, "name")["display_text"], "Корпус (сталь)");
  EXPECT_EQ(column_of(saved, 0, "position")["value"], "1");
  EXPECT_EQ(column_of(saved, 1, "quantity")["value"], "2");
  EXPECT_EQ(column_of(saved, 2, "quantity")["value"], "3");
}

TEST_F(NativeCopyTest, ADrawFlagKompasMovedIsWrittenBackOnlyWhenTheValuesGiveNothingToWrite) {
  // Readings whose display rows carry their model rows' draw flags, as the flags of the content.
  gw.after = [](const std::string& name, int, gateway::Plain& answer) {
    if (name != "inspect_specification") return;
    for (auto& row : answer["rows"]) {
      if (row["baseObject"].is_object()) row["draw"] = row["baseObject"]["draw"];
    }
  };
  source_snapshot = read_snapshot(source);
  ASSERT_EQ(source_snapshot["rows"][0]["draw"], true);
  const auto hide_housing = [](kompas_sim::DocumentModel& document) {
    kompas_sim::rows_of(*kompas_sim::descriptions_of(document)->items[0]).rows[0]->props["Draw"] = false;
  };
  const Json draw_back = Json{{"draw", true}};
  struct Case {
    std::string label;
    std::function<void(kompas_sim::DocumentModel&)> rewrite;
    std::vector<bool> writes_draw;  // per pass: whether its batch wrote the flag
  };
  const std::vector<Case> cases = {
      {"the flag alone: one pass with the flag", hide_housing, {true}},
      {"values and the flag: the values first, the flag in the second pass",
       [&](kompas_sim::DocumentModel& document) {
         rewrite_values(document);
         hide_housing(document);
       },
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(working);
    rewrite_on("IKompasDocument.SaveAs", kompas_sim::Nth(1), c.rewrite);
    const std::string id = native_copy();
    const Json live = owned_snapshot();
    gw.calls.clear();
    const auto result = translation::restore_native_copy(gw, working, id, source_snapshot, live);
    EXPECT_TRUE(result.stable);
    EXPECT_EQ(result.passes, static_cast<int>(c.writes_draw.size()));
    std::vector<bool> writes_draw;
    for (const auto& call : gw.calls) {
      if (call.name != "update_specification_objects") continue;
      bool draw = false;
      for (const auto& operation : call.arguments["operations"]) draw = draw || operation["changes"].contains("draw");
      writes_draw.push_back(draw);
    }
    EXPECT_EQ(writes_draw, c.writes_draw);
    EXPECT_EQ(result.live["rows"][0]["draw"], true);
    close_held(result.document_id);
  }
  // The flag goes out with the live flag as its expected state, and nothing else of the row.
  Json last;
  for (const auto& call : gw.calls) {
    if (call.name == "update_specification_objects") last = call.arguments["operations"];
  }
  EXPECT_EQ(last, Json::parse(R"([{"objectId":"unique:101","changes":{"draw":true},"expectedState":{"draw":false}}])"));
}

TEST_F(NativeCopyTest, ACopyKompasKeepsRewritingStaysUnstableAfterTwoPasses) {
  rewrite_on("IKompasDocument.SaveAs", kompas_sim::Nth(1));
  const std::string id = native_copy();
  const Json live = owned_snapshot();
  rewrite_on("IKompasDocument.Save", kompas_sim::Nth::every());
  gw.calls.clear();
  const auto result = translation::restore_native_copy(gw, working, id, source_snapshot, live);
  EXPECT_FALSE(result.stable);
  EXPECT_EQ(result.passes, 2);
  EXPECT_EQ(gw.counts["update_specification_objects"], 2);
  EXPECT_EQ(gw.counts["document_save"], 2);
  EXPECT_EQ(column_of(result.live, 0, "name")["display_text"], "Корпус (чугун)");
  close_held(result.document_id);  // the copy stays held for the caller
}

TEST_F(NativeCopyTest, ARewriteThatCannotBeWrittenBackEndsUnstableWithoutAWrite) {
  rewrite_on("IKompasDocument.SaveAs", kompas_sim::Nth(1), [](kompas_sim::DocumentModel& document) {
    rewrite_values(document);
    // KOMPAS filled a zone the source leaves empty: the copy has a column the source lacks.
    const auto& rows = kompas_sim::rows_of(*kompas_sim::descriptions_of(document)->items[0]).rows;
    kompas_sim::write_item_value(*sim_column(*rows[0], 2).items[0], "А1");
  });
  const std::string id = native_copy();
  const Json live = owned_snapshot();
  gw.calls.clear();
  const auto result = translation::restore_native_copy(gw, working, id, source_snapshot, live);
  EXPECT_FALSE(result.stable);
  EXPECT_EQ(result.passes, 0);
  EXPECT_TRUE(gw.calls.empty());
  EXPECT_EQ(result.document_id, id);
  close_held(id);
}

TEST_F(NativeCopyTest, ACopyKompasLeftAloneIsStableWithoutAWrite) {
  const std::string id = native_copy();
  const Json live = owned_snapshot();
  gw.calls.clear();
  const auto result = translation::restore_native_copy(gw, working, id, source_snapshot, live);
  EXPECT_TRUE(result.stable);
  EXPECT_EQ(result.passes, 0);
  EXPECT_EQ(call_names(), std::vector<std::string>{"list_external_files"});  // the link check still runs
  close_held(id);
}

TEST_F(NativeCopyTest, FailsWhenTheRestoredCopyReopensWithoutADocumentId) {
  rewrite_on("IKompasDocument.SaveAs", kompas_sim::Nth(1));
  const std::string id = native_copy();
  const Json live = owned_snapshot();
  gw.counts.clear();
  gw.after = [](const std::string& name, int, gateway::Plain& answer) {
    if (name == "document_open") answer.erase("document_id");
  };
  EXPECT_EQ(failure([&] { translation::restore_native_copy(gw, working, id, source_snapshot, live); }),
            "Повторное открытие восстановленной SPW не вернуло document_id.");
}

TEST_F(NativeCopyTest, ALinkLeftInTheCopyFailsTheProof) {
  rewrite_on("IKompasDocument.SaveAs", kompas_sim::Nth(1));
  const std::string id = native_copy();
  const Json live = owned_snapshot();
  gw.after = [](const std::string& name, int, gateway::Plain& answer) {
    if (name == "list_external_files")
      answer["files"] = Json::array({Json{{"file_name", "Редуктор.a3d"}, {"file_type", 16}}});
  };
  EXPECT_EQ(failure([&] { translation::restore_native_copy(gw, working, id, source_snapshot, live); }),
            "Проверка новой SPW обнаружила прямую связь с 3D-моделью: 'Редуктор.a3d', тип=16.");
  EXPECT_TRUE(k->documents().empty());  // the failure closed the copy it held
}

TEST_F(WriterTest, TheFragmentNameWritesTheWritersCopy) {
  use_source(test_helpers::sim_fixture_path("specification_writer_small.spw"), "Крышка.spw");
  use_dictionary({{"Корпус (сталь)", "Housing (steel)"}, {"Редуктор", "Gearbox"}});
  const auto written = run();
  const std::string reference = bytes(output);
  fs::remove(output);
  const auto fragment = translation::translate_specification_fragment(source, output, dictionary, file_analysis,
                                                                      file_analysis.source_sha256, gw);
  EXPECT_EQ(bytes(output), reference);
  EXPECT_EQ(fragment.replacement_count, written.replacement_count);
  // The same records, but for the document id in their locators.
  const auto addressed = [](std::vector<Json> records) {
    for (auto& record : records) {
      const std::string locator = record["locator"];
      record["locator"] = locator.substr(locator.find('/'));
    }
    return records;
  };
  EXPECT_EQ(addressed(fragment.changed_objects), addressed(written.changed_objects));
}

}  // namespace
