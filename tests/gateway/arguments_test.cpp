/*
 * Checks how the gateway turns loosely typed input into firm values and errors. Arguments reads
 * flags, texts, integers, lists and maps out of a Plain object, settings_from_map does the same
 * for named settings, and gateway_error converts a caught exception into the error shown to
 * callers. The tests fix which spellings are accepted, when a default applies, and which error
 * type, code and message come out. They need no running KOMPAS.
 */
#include "gateway/arguments.hpp"

#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/kompas_gateway.hpp"

using gateway::Arguments;
using gateway::Plain;

TEST(GatewayArguments, FlagsAcceptBooleansBitsAndWordsOnly) {
  Arguments args(Plain{
      {"a", true}, {"b", 0}, {"c", "ДА"}, {"d", " false "}, {"e", "нет"}, {"f", "maybe"}, {"g", 2}, {"h", nullptr}});
  EXPECT_TRUE(args.flag("a", false));
  EXPECT_FALSE(args.flag("b", true));
  EXPECT_TRUE(args.flag("c", false));
  EXPECT_FALSE(args.flag("d", true));  // a text such as "false" never counts as true
  EXPECT_FALSE(args.flag("e", true));
  // An unknown word or a number other than 0 and 1 is an error, even though a default was
  // supplied; the default covers only null and absent keys.
  EXPECT_THROW(args.flag("f", false), corvane::ArgumentError);
  EXPECT_THROW(args.flag("g", false), corvane::ArgumentError);
  EXPECT_TRUE(args.flag("h", true));  // null takes the default
  EXPECT_FALSE(args.flag("absent", false));
}

TEST(GatewayArguments, TextsIntegersListsAndRequiredKeys) {
  Arguments args(Plain{{"n", 12},
                       {"s", "7"},
                       {"f", 3.9},
                       {"neg", -2.5},
                       {"bad", "7.5"},
                       {"null", nullptr},
                       {"list", nullptr},
                       {"map", ""}});
  // Conversion works both ways: the number 12 reads as text, and the text "7" reads as an integer.
  EXPECT_EQ(args.text("n"), "12");
  EXPECT_EQ(args.integer("s"), 7);
  // A fraction is refused where an integer is asked, never cut towards zero.
  EXPECT_THROW(args.integer("f"), corvane::RequestError);
  EXPECT_THROW(args.integer("neg"), corvane::RequestError);
  EXPECT_THROW(args.integer("bad"), corvane::ArgumentError);
  EXPECT_THROW(args.text("null"), corvane::ArgumentError);  // never passes as a valid path or id
  EXPECT_THROW(args.integer("null"), corvane::ArgumentError);
  try {
    args.text("path");
    FAIL();
  } catch (const corvane::RequestError& error) {
    // The missing key is named in the message and also kept in key(), so a caller need not parse
    // the text.
    EXPECT_NE(std::string(error.what()).find("'path'"), std::string::npos);
    EXPECT_EQ(error.key(), "path");
  }
  EXPECT_EQ(args.list("list"), Plain::array());
  EXPECT_EQ(args.map("map"), Plain::object());
}

TEST(GatewaySettings, MapGivesBackEndSettings) {
  auto s = gateway::settings_from_map({{"KOMPAS_API_ARTIFACTS_DIR", "/tmp/art"},
                                       {"KOMPAS_API_WRITE_ROOTS", " /tmp/a : :/tmp/b "},
                                       {"KOMPAS_API_VISIBLE", "Yes"},
                                       {"KOMPAS_API_ALLOW_LAUNCH", " 0 "}});
  EXPECT_EQ(s.artifacts_dir, std::filesystem::path("/tmp/art"));
  // Splitting at the colons gives three pieces. The middle one is blank and is dropped, and the
  // others are trimmed, which leaves /tmp/a and /tmp/b.
  ASSERT_EQ(s.allowed_write_roots.size(), 2u);
  EXPECT_EQ(s.allowed_write_roots[1], std::filesystem::path("/tmp/b"));
  EXPECT_TRUE(s.visible_on_connect);
  EXPECT_FALSE(s.allow_launch);
  EXPECT_EQ(s.audit_log_path(), std::filesystem::path("/tmp/art/logs/operations.jsonl"));

  auto d = gateway::settings_from_map({{"KOMPAS_API_VISIBLE", "2"}, {"KOMPAS_API_ALLOW_LAUNCH", ""}});
  // "2" is not among the accepted words for yes, and here it counts as no instead of raising an
  // error as Arguments does.
  EXPECT_FALSE(d.visible_on_connect);
  EXPECT_TRUE(d.allow_launch);  // empty takes the default "1"
  // With no write roots given, the artifacts directory becomes the only permitted one.
  ASSERT_EQ(d.effective_write_roots().size(), 1u);
  EXPECT_EQ(d.effective_write_roots()[0], d.artifacts_dir);
  EXPECT_EQ(d.artifacts_dir.filename(), "kompas_artifacts");
}

TEST(GatewayErrors, MappingKeepsCodesAndRewritesTwoMessages) {
  auto map = [](auto error, const std::string& allow) {
    // The generic lambda takes the error by its own type, so make_exception_ptr stores the derived
    // class without slicing it.
    return gateway::gateway_error(std::make_exception_ptr(error), allow);
  };
  corvane::ErrorDetails details;
  details.operation = "connect";
  // The signed form of 0x800401E3, which the expected message below prints in hexadecimal.
  details.hresult = -2147221021;
  auto busy = map(corvane::CorvaneError("controller_busy", "Занято.", true), "1");
  EXPECT_EQ(busy.code(), "controller_busy");
  EXPECT_TRUE(busy.retriable());
  EXPECT_STREQ(busy.what(), "[controller_busy] Занято.");

  corvane::CorvaneError failed("connection_failed", "Не удалось подключиться к КОМПАС. X", false, details);
  EXPECT_STREQ(map(failed, "0").what(), "Не найден активный сеанс КОМПАС-3D. Запустите КОМПАС и повторите операцию.");
  // The rewrite depends on the setting being exactly "0". With spaces around it the original
  // message stays, with code and HRESULT added.
  EXPECT_STREQ(map(failed, " 0 ").what(),
               "[connection_failed] Не удалось подключиться к КОМПАС. X (HRESULT 0x800401E3)");

  corvane::CorvaneError rollback("drawing_text_rollback_failed", "Откат не удался.", false, std::nullopt,
                                 Plain{{"original_error", {{"message", "  [x] первая  "}}}});
  auto r = map(rollback, "1");
  EXPECT_STREQ(r.what(), "[drawing_text_rollback_failed] Откат не удался. Исходная ошибка: [x] первая");
  // Trimming applies only to the text joined to the message; the diagnostics keep the original
  // spaces.
  EXPECT_EQ(r.diagnostics()["original_error"]["message"], "  [x] первая  ");

  auto plain = map(corvane::ArgumentError("плохо"), "1");
  EXPECT_EQ(plain.code(), "");
  EXPECT_FALSE(plain.retriable());
  EXPECT_STREQ(map(corvane::Cancelled(""), "1").what(), "Cancelled");
}
