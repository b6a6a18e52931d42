// The runner's gateway operations in their order with their keys: with the
// runner's own gateway per pass (made by the factory) and with a shared one.
#include <gtest/gtest.h>

#include "translation/drawing/runner_fixture.hpp"

namespace {

using namespace runner_test;

// The operations of the passes (what the scans read aside), in order.
std::vector<std::string> pass_operations(const std::vector<Recorded>& log) {
  // Nothing is filtered: "open", "close" and whatever reads a pass sends stay in the list, so an
  // expected list has to name the whole traffic of the gateway, in order and with repeats.
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.name);
  return out;
}

// Searches from index `from` and gives a pointer into the log itself, valid only while the log
// does not grow, so it is used after the run. Null when the operation was not sent; the style
// pass's save is therefore asserted to be there before its arguments are read.
const Recorded* first(const std::vector<Recorded>& log, const std::string& name, std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i)
    if (log[i].name == name) return &log[i];
  return nullptr;
}

// The typed inspection of the sample's write pass: the six categories its
// typed replacements fall in, narrowed to their owners (five drawing objects
// by reference and the product name's stamp cell), never the whole drawing.
void expect_typed_inspection_of_the_planned_owners(Plain arguments) {
  // The owners are taken out of this by-value copy so that the rest can be compared whole. The
  // object references come from the drawing and are checked by count and integer type only, while
  // the stamp cell is a fixed pair.
  const Plain owners = arguments["owners"];
  arguments.erase("owners");
  EXPECT_EQ(arguments, Plain::parse(R"({"documentScope":"owned","categories":["drawing_text","dimensions","leaders",)"
                                    R"("tables","technical_demand","stamp"],"maxObjects":5000})"));
  EXPECT_EQ(owners["stampCells"], Plain::parse("[[0,1]]"));
  const Plain& references = owners["ownerReferences"];
  ASSERT_TRUE(references.is_array());
  EXPECT_EQ(references.size(), 5u);
  for (const auto& reference : references) EXPECT_TRUE(reference.is_number_integer()) << reference.dump();
}

TEST_F(RunnerTest, OwnGatewaysServeOnePassEachWithTheirSettingsAndKeys) {
  const auto file = analyse();
  struct Made {
    gateway::SettingsMap settings;
    std::shared_ptr<std::vector<Recorded>> log;
  };
  std::vector<Made> made;
  // The settings are kept as the runner gave them, before own_pass_settings fills in a folder; the
  // later check that the third pass names no artifacts folder depends on this order. The log is
  // held by a shared pointer, so it outlives the gateway handed to the runner and stays in place
  // when `made` grows.
  const translation::GatewayFactory factory = [&](const gateway::SettingsMap& settings) {
    made.push_back({settings, std::make_shared<std::vector<Recorded>>()});
    return std::make_unique<RecordingGateway>(own_pass_settings(settings), made.back().log);
  };
  auto items = Plain::array();
  for (const auto& item : file.translation_items) items.push_back(item);
  // The last parameter, a shared gateway, is left out, so the runner has to ask the factory for
  // its gateways.
  const auto result = translation::run_tb2_full_translation(source, output, dictionary, items, file.source_sha256,
                                                            file.pipeline_metadata, std::nullopt, {}, factory);
  // made[0] and made[1] are read by index below, so a shorter run has to stop here. The exact
  // count of three is asserted later, with the check.
  ASSERT_GE(made.size(), 2u);
  const std::string roots = output.parent_path().string();

  // The style pass: its own artifacts folder, gone afterwards.
  const auto& style = made[0];
  EXPECT_EQ(style.settings.at("KOMPAS_API_WRITE_ROOTS"), roots);
  EXPECT_EQ(style.settings.at("KOMPAS_API_VISIBLE"), "0");
  const fs::path style_folder = style.settings.at("KOMPAS_API_ARTIFACTS_DIR");
  // rfind with start 0 can match only at the beginning, so this means "starts with"; the rest of
  // the folder's name is left open.
  EXPECT_EQ(style_folder.filename().string().rfind("kompas_drawing_style_", 0), 0u);
  EXPECT_FALSE(fs::exists(style_folder));
  const auto& style_log = *style.log;
  // The first two and the last two entries are read by index, and with fewer than four they would
  // overlap.
  ASSERT_GE(style_log.size(), 4u);
  EXPECT_EQ(style_log.front().name, "open");
  EXPECT_EQ(style_log[1].name, "document_open");
  EXPECT_EQ(style_log[1].arguments["mode"], "edit");
  EXPECT_EQ(style_log[1].arguments["visible"], false);
  // The path of this first opening identifies the working copy: the write pass below has to open
  // the same path, and the file has to be gone at the end. It lies beside the future output,
  // inside the one write root.
  const fs::path working = style_log[1].arguments["path"].get<std::string>();
  EXPECT_EQ(working.parent_path(), output.parent_path());
  EXPECT_EQ(style_log[style_log.size() - 2].name, "document_close");
  // The id is copied from the recorded call, which leaves its value open. The equality still pins
  // the other values, the set of keys and their order, since Plain keeps insertion order; an extra
  // key would fail too.
  EXPECT_EQ(style_log[style_log.size() - 2].arguments,
            (Plain{{"document_id", style_log[style_log.size() - 2].arguments["document_id"]},
                   {"save", false},
                   {"discard_changes", false},
                   {"keepConnected", false}}));
  EXPECT_EQ(style_log.back().name, "close");
  ASSERT_NE(first(style_log, "document_save"), nullptr) << "the sample's sheets change their style";
  EXPECT_EQ(first(style_log, "document_save")->arguments, (Plain{{"documentScope", "owned"}}));

  // The write pass, in its order.
  const auto& write = made[1];
  const fs::path write_folder = write.settings.at("KOMPAS_API_ARTIFACTS_DIR");
  EXPECT_EQ(write_folder.filename().string().rfind("kompas_tb2_full_translation_", 0), 0u);
  EXPECT_FALSE(fs::exists(write_folder));
  EXPECT_EQ(write.settings.at("KOMPAS_API_WRITE_ROOTS"), roots);
  // The list is compared whole, so an added inspection or a changed order fails. The plan comes
  // before its application because the second needs the id that the first one gives, and stamp and
  // caption replacements are both written before the single save.
  std::vector<std::string> expected{"open", "document_open", "kompas_extract_text_items", "inspect_drawing_stamp",
                                    // no "inspect_drawing_dimensions": every dimension item names its field
                                    "inspect_drawing_text_objects", "plan_drawing_text_replacements",
                                    "apply_drawing_text_replacement_plan", "apply_drawing_stamp_replacements"};
  const auto& write_log = *write.log;
  // "Схема строповки" of the sample's second view is a caption with a link to its scale.
  for (const char* name : {"apply_linked_caption_replacements", "document_save", "document_close", "close"})
    expected.push_back(name);
  EXPECT_EQ(pass_operations(write_log), expected);
  EXPECT_EQ(first(write_log, "document_open")->arguments["path"], working.string());
  EXPECT_EQ(first(write_log, "inspect_drawing_stamp")->arguments,
            Plain::parse(R"({"documentScope":"owned","cellIds":[2,3,5]})"));
  expect_typed_inspection_of_the_planned_owners(first(write_log, "inspect_drawing_text_objects")->arguments);
  // Only the prefix of the plan's id is fixed; the rest is left open.
  const std::string plan_id = first(write_log, "apply_drawing_text_replacement_plan")->arguments["planId"];
  EXPECT_EQ(plan_id.rfind("dtp_", 0), 0u);
  EXPECT_EQ(first(write_log, "document_save")->arguments, (Plain{{"documentScope", "owned"}}));
  const Plain close = first(write_log, "document_close")->arguments;
  // Unlike the style pass, the write pass closes with discard_changes true. Its save has already
  // been sent just before, as the order above shows.
  EXPECT_EQ(close, (Plain{{"document_id", close["document_id"]},
                          {"save", false},
                          {"discard_changes", true},
                          {"keepConnected", false}}));

  // The linked-caption check: no artifacts folder, no `save`.
  {
    // Style pass, write pass and check are the only ones that asked the factory: no further
    // gateway was made for the snapshots.
    ASSERT_EQ(made.size(), 3u);
    const auto& check = made[2];
    EXPECT_FALSE(check.settings.contains("KOMPAS_API_ARTIFACTS_DIR"));
    EXPECT_EQ(check.settings.at("KOMPAS_API_WRITE_ROOTS"), roots);
    EXPECT_EQ(pass_operations(*check.log),
              (std::vector<std::string>{"open", "document_open", "verify_linked_caption_replacements", "document_close",
                                        "close"}));
    const Plain check_close = first(*check.log, "document_close")->arguments;
    // The objects are compared whole, so a `save` key would fail here whatever its value.
    EXPECT_EQ(
        check_close,
        (Plain{{"document_id", check_close["document_id"]}, {"discard_changes", true}, {"keepConnected", false}}));
    EXPECT_FALSE(first(*check.log, "verify_linked_caption_replacements")->arguments["replacements"].empty());
    // Its gateway journals in the test's own folder, never beside the test program.
    EXPECT_TRUE(fs::is_regular_file(folder / "artifacts" / "logs" / "operations.jsonl"));
  }
  EXPECT_FALSE(fs::exists(working));
  EXPECT_TRUE(fs::exists(output));
}

TEST_F(RunnerTest, ASharedGatewayServesEveryPassAndSnapshotAndStaysConnected) {
  const auto file = analyse();
  auto log = std::make_shared<std::vector<Recorded>>();
  RecordingGateway shared(settings(), log);
  shared.open();
  int factory_calls = 0;
  // The runner gets both a factory and an open gateway, and the open one has to win. What the
  // factory makes does not record, so its use would show in the count and not in the log.
  const translation::GatewayFactory factory = [&](const gateway::SettingsMap& settings) {
    ++factory_calls;
    return std::make_unique<gateway::KompasGateway>(own_pass_settings(settings));
  };
  auto items = Plain::array();
  for (const auto& item : file.translation_items) items.push_back(item);
  translation::run_tb2_full_translation(source, output, dictionary, items, file.source_sha256, file.pipeline_metadata,
                                        std::nullopt, {}, factory, &shared);
  EXPECT_EQ(factory_calls, 0);
  // Counted before the test's own closing at the end, which would add a second entry.
  EXPECT_EQ(
      std::count_if(log->begin(), log->end(), [](const Recorded& r) { return r.name == "open" || r.name == "close"; }),
      1)
      << "only the test's own opening";
  // One log now holds five openings, each followed by its own close. The style pass reads the
  // stamp again after changing it, and both snapshots send the same four reads, so that their
  // reports can be compared.
  EXPECT_EQ(
      pass_operations(*log),
      (std::vector<std::string>{"open",
                                // the style pass
                                "document_open", "inspect_drawing_stamp", "apply_drawing_stamp_style_replacements",
                                "inspect_drawing_stamp", "document_save", "document_close",
                                // the before snapshot
                                "document_open", "kompas_extract_text_items", "inspect_drawing_texts",
                                "inspect_drawing_tables", "inspect_drawing_stamp", "document_close",
                                // the write pass
                                "document_open", "kompas_extract_text_items", "inspect_drawing_stamp",
                                "inspect_drawing_text_objects", "plan_drawing_text_replacements",
                                "apply_drawing_text_replacement_plan", "apply_drawing_stamp_replacements",
                                "apply_linked_caption_replacements", "document_save", "document_close",
                                // the after snapshot
                                "document_open", "kompas_extract_text_items", "inspect_drawing_texts",
                                "inspect_drawing_tables", "inspect_drawing_stamp", "document_close",
                                // the linked-caption check
                                "document_open", "verify_linked_caption_replacements", "document_close"}));
  // Every opening is of the working copy, hidden; every close keeps the shared connection.
  std::vector<std::string> modes;
  std::vector<Plain> closes;
  fs::path working;
  for (const auto& r : *log) {
    if (r.name == "document_open") {
      // The first opening sets the path that the later ones are compared with.
      if (working.empty()) working = r.arguments["path"].get<std::string>();
      EXPECT_EQ(r.arguments["path"], working.string());
      EXPECT_EQ(r.arguments["visible"], false);
      modes.push_back(r.arguments["mode"]);
    }
    if (r.name == "document_close") {
      Plain arguments = r.arguments;
      EXPECT_TRUE(arguments["document_id"].is_string());
      // The id is only checked to be a string and then dropped, so that the closes of different
      // passes can be compared as equal values.
      arguments.erase("document_id");
      closes.push_back(arguments);
    }
  }
  EXPECT_EQ(working.parent_path(), output.parent_path());
  // In order: style pass, before snapshot, write pass, after snapshot, check. The check opens for
  // editing although it sends only a verification, so the mode alone does not tell a writing pass.
  EXPECT_EQ(modes, (std::vector<std::string>{"edit", "read", "edit", "read", "edit"}));
  const Plain kept = Plain::parse(R"({"save":false,"discard_changes":false,"keepConnected":true})");
  // The style pass and the two snapshots close alike. The write pass discards, and the check
  // discards too but has no `save` key.
  EXPECT_EQ(closes, (std::vector<Plain>{kept, kept,
                                        Plain::parse(R"({"save":false,"discard_changes":true,"keepConnected":true})"),
                                        kept, Plain::parse(R"({"discard_changes":true,"keepConnected":true})")}));
  expect_typed_inspection_of_the_planned_owners(first(*log, "inspect_drawing_text_objects")->arguments);
  EXPECT_EQ(first(*log, "apply_drawing_text_replacement_plan")->arguments["planId"].get<std::string>().rfind("dtp_", 0),
            0u);
  // Tested before the gateway is closed: the passes have to close their documents themselves while
  // the connection lives on.
  EXPECT_TRUE(k->documents().empty());
  shared.close();
}

}  // namespace
