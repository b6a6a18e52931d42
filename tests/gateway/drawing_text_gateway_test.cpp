/*
 * Runs the inspect, plan and apply sequence for typed drawing texts through the gateway's named
 * operations, against a simulated KOMPAS. An inspection yields a text reference and a snapshot
 * hash, a plan request is built from both, and applying takes only the plan id. The tests cover
 * the limits on the arguments, the single use of a plan, the error given when a rollback cannot be
 * confirmed, and the loss of plans once the document is closed. The gateway must be opened and the
 * drawing opened for editing before any of these calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

using gateway::KompasGateway;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;
using kompas_sim::TextBuilder;

namespace fs = std::filesystem;

namespace {

// root is declared before working and gw, which are both built from it. The destructor deletes the
// folder after TearDown has closed the gateway.
class TypedTexts : public ::testing::Test {
 protected:
  // The random part of the name keeps parallel runs apart. The "out" folder is created at once
  // because the drawing is saved there before the gateway opens.
  static fs::path fresh_root() {
    std::random_device rd;
    auto root = fs::temp_directory_path() / ("verlinde-dt-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "out");
    return root;
  }
  // The error_code form of remove_all reports failure without throwing, as an exception leaving a
  // destructor would end the process.
  ~TypedTexts() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The instance has to be running before gw.open(), since the gateway is configured with
  // launching turned off. The text is one line of two items, "Острые" as item 0 and " кромки" as
  // item 1, so a patch can aim at either.
  void SetUp() override {
    Server::instance().reset();
    k = &Server::instance().start_running({.visible = true});
    kompas_sim::DrawingObjectsBuilder objects;
    objects.view(1).text(TextBuilder().lit("Острые").lit(" кромки"));
    objects.save(working);
    gw.open();
  }
  // close() may throw after a test that injected faults. The error is swallowed so that the shared
  // server is still reset.
  void TearDown() override {
    try {
      gw.close();
    } catch (...) {
    }
    Server::instance().reset();
  }

  Plain open_for_editing() { return gw.call("document_open", Plain{{"path", working.string()}, {"mode", "edit"}}); }
  // Returns a reference into the inspection, which therefore has to outlive the use of the result.
  static const Plain& free_text(const Plain& inspection) {
    for (const auto& object : inspection["objects"])
      if (object["owner_kind"] == "drawing_text") return object;
    throw std::runtime_error("no free text");
  }
  static Plain request(const Plain& object, std::int64_t item, const std::string& new_text) {
    return Plain{{"textRef", object["text_ref"]},
                 {"expectedSnapshotHash", object["snapshot_hash"]},
                 {"patches", Plain::array({Plain{{"lineIndex", 0},
                                                 {"itemIndex", item},
                                                 {"expectedItemType", 0},
                                                 {"expectedText", object["text"]["lines"][0]["items"][item]["text"]},
                                                 {"newText", new_text}}})}};
  }
  // Gives back the gateway's error for closer checks. If the call succeeds, the test is marked as
  // failed and an empty error is returned so that the remaining checks still run.
  KompasGatewayError failure(const std::string& operation, const Plain& args) {
    try {
      gw.call(operation, args);
    } catch (const KompasGatewayError& error) {
      return error;
    }
    ADD_FAILURE() << operation << " did not fail";
    return KompasGatewayError("", "", false, Plain::object());
  }

  fs::path root = fresh_root();
  fs::path working = root / "out" / "working.cdw";
  kompas_sim::Instance* k = nullptr;
  KompasGateway gw{
      gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", (root / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

}  // namespace

TEST_F(TypedTexts, InspectPlanApplyThroughTheGateway) {
  open_for_editing();
  auto inspection = gw.call("inspect_drawing_text_objects", Plain::object());
  EXPECT_EQ(inspection["document_scope"], "owned");
  EXPECT_EQ(inspection["categories"].size(), 8u) << "absent categories: every one";
  // An explicit null counts as an absent list and selects all 8 categories, whereas an empty list
  // is refused.
  EXPECT_EQ(gw.call("inspect_drawing_text_objects", Plain{{"categories", nullptr}})["categories"].size(), 8u);
  EXPECT_EQ(failure("inspect_drawing_text_objects", Plain{{"categories", Plain::array()}}).what(),
            std::string("categories должен быть непустым списком."));
  EXPECT_EQ(failure("inspect_drawing_text_objects", Plain{{"maxObjects", 5001}}).what(),
            std::string("maxObjects должен быть в диапазоне 1..5000."));

  // Only item 1 changes, so the line reads "Острые" + " edges".
  auto plan = gw.call("plan_drawing_text_replacements",
                      Plain{{"replacements", Plain::array({request(free_text(inspection), 1, " edges")})}});
  auto applied = gw.call("apply_drawing_text_replacement_plan", Plain{{"planId", plan["plan_id"]}});
  EXPECT_EQ(applied["applied"], true);
  EXPECT_EQ(applied["results"][0]["after_text"]["rendered_text"], "Острые edges");
  // A plan works once. The second attempt is told that the plan is consumed, while "x" is refused
  // by its form alone because it lacks the dtp_ prefix.
  EXPECT_EQ(failure("apply_drawing_text_replacement_plan", Plain{{"planId", plan["plan_id"]}}).code(),
            "drawing_text_plan_consumed");
  EXPECT_EQ(failure("apply_drawing_text_replacement_plan", Plain{{"planId", "x"}}).what(),
            std::string("planId должен быть opaque dtp_* идентификатором."));
}

TEST_F(TypedTexts, FailedRollbackNamesTheFirstFailureAndReleaseForgetsPlans) {
  auto opened = open_for_editing();
  auto inspection = gw.call("inspect_drawing_text_objects", Plain::object());
  auto plan = gw.call("plan_drawing_text_replacements",
                      Plain{{"replacements", Plain::array({request(free_text(inspection), 0, "Sharp"),
                                                           request(free_text(inspection), 1, " edges")})}});
  EXPECT_EQ(failure("plan_drawing_text_replacements", Plain::object()).what(),
            std::string("[invalid_argument] replacements должен быть непустым списком."));
  // The first Update answers FALSE, so the apply fails on item (0, 0) after "Sharp" was written by
  // the first Str put. The second put, which restores the old text, is ignored; the rollback then
  // cannot be confirmed, and the message still has to name the original cause.
  k->faults().answer("ITextItem.Update", kompas_sim::Access::call, kompas_sim::Nth(1), com::Variant(false));
  k->faults().ignore_put("ITextItem.Str", kompas_sim::Nth(2));
  auto error = failure("apply_drawing_text_replacement_plan", Plain{{"planId", plan["plan_id"]}});
  EXPECT_EQ(error.code(), "drawing_text_rollback_failed");
  EXPECT_EQ(std::string(error.what()),
            "[drawing_text_rollback_failed] Применение завершилось ошибкой, и полный rollback не подтверждён. "
            "Исходная ошибка: ITextItem.Update вернул FALSE для (0, 0).");
  k->faults().clear();

  // Closing the document releases the connection, and with it every plan.
  gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"discard_changes", true}});
  open_for_editing();
  // The code is "unknown", not "consumed": the new connection has no memory of the plan.
  EXPECT_EQ(failure("apply_drawing_text_replacement_plan", Plain{{"planId", plan["plan_id"]}}).code(),
            "drawing_text_plan_unknown");
}
