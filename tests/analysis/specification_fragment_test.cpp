// The specification fragment route: items, format profiles and signatures, geometry, rebase and preparation.
#include "analysis/specification_fragment/specification_fragment.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <fstream>

#include "analysis/analysis_service/analysis_service.hpp"
#include "corvane/errors.hpp"
#include "helpers/scoped_env.hpp"
#include "helpers/scripted_gateway.hpp"
#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Lower-case hex digest of the UTF-8 bytes, worked out with Qt rather than with the code under
// test, so the expected signature below is an independent value.
std::string sha256(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

Json item(const std::string& value, std::int64_t bits = 0, const std::string& font = "GOST type A") {
  return Json{{"value", value}, {"item_type", 0},   {"item_category", 0}, {"font_name", font},
              {"height", 3.5},  {"narrowing", 1.0}, {"color", 0},         {"bit_vector", bits}};
}

Json line(const Json& items, std::int64_t style = 1) {
  return Json{{"style", style},
              {"align", 0},
              {"numbering", 0},
              {"level", 0},
              {"step", 0.0},
              {"step_before_paragraph", 0.0},
              {"step_after_paragraph", 0.0},
              {"items", items}};
}

// The text value and the lines are set apart from each other, so a test can change one and leave
// the other: the format tests pass an empty value, and the rebase test pairs a new value with old
// lines.
Json reading(const Json& lines, const std::string& value) {
  return Json{{"available", true},           {"value", value}, {"editable", true},
              {"contains_hypertext", false}, {"lines", lines}, {"api5_formatting", {{"alignment", 0}}}};
}

Json entry(std::int64_t view, std::int64_t reference, double x, double y, const Json& text) {
  return Json{{"view_number", view},
              {"reference", reference},
              {"position", {{"x", x}, {"y", y}, {"angle", 0.0}}},
              {"bounding_rectangle", {{"x1", x}, {"y1", y}, {"x2", x + 10}, {"y2", y + 5}}},
              {"text", text}};
}

Json inspection(const std::vector<Json>& texts) {
  return Json{{"free_texts", Json(texts)}, {"truncated", false}, {"view_errors", Json::array()}};
}

// A call that succeeds gives a marker text instead of a message, so a comparison with the expected
// message fails and prints what happened. Exceptions not derived from std::exception pass through
// and fail the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

TEST(SpecificationFragment, ItemsCarryLocatorGeometryAndSignature) {
  const Json first = reading(Json::array({line(Json::array({item("Корпус")}))}), "Корпус");
  const Json second = reading(Json::array({line(Json::array({item("Вал выходной")}))}), "Вал выходной");
  const auto items = analysis::fragment_analysis_items(
      inspection({entry(1, 11, 10.0, 20.0, first), entry(1, 12, 10.0, 20.0, second)}), "abc");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["kind"], "fragment_text");
  EXPECT_EQ(items[0]["locator"], "doc:abc/view:1/text:11");
  EXPECT_EQ(items[1]["source_order"], 1);
  EXPECT_EQ(items[1]["text"], "Вал выходной");
  EXPECT_EQ(items[1]["writable"], true);
  EXPECT_EQ(items[1]["text_payload"], second);
  EXPECT_EQ(items[0]["format_signature"], analysis::_format_signature(first));
  // Same place, other list position: the keys differ.
  EXPECT_NE(items[0]["geometry_key"], items[1]["geometry_key"]);
  // The key lists view number, x, y, angle and the place in the list. Without the last number both
  // texts here would have the same key.
  EXPECT_EQ(items[0]["geometry_key"].dump(), "[1,10.0,20.0,0.0,0]");
  // x = 1.00000049 is rounded to 1.0, a coordinate that is text and an angle that is absent both
  // become null, and a missing view or list place counts as 0.
  EXPECT_EQ(analysis::fragment_geometry_key(Json{{"position", {{"x", 1.00000049}, {"y", "?"}}}}).dump(),
            "[0,1.0,null,null,0]");

  // The service's fragment reader turns them into occurrences.
  analysis::FileAnalysis result;
  analysis::KompasAnalysisService::_read_fragment_payload(
      result, "abc", inspection({entry(1, 11, 10.0, 20.0, first), entry(1, 12, 10.0, 20.0, second)}));
  ASSERT_EQ(result.occurrences.size(), 2u);
  EXPECT_EQ(result.occurrences[1].kind, "fragment_text");
  EXPECT_EQ(result.occurrences[1].format_fingerprint, items[1]["format_signature"]);
  EXPECT_TRUE(result.coverage_complete);
}

TEST(SpecificationFragment, ItemsRefuseIncompleteInspections) {
  const Json good = reading(Json::array(), "Корпус");
  struct Case {
    std::string label;
    Json inspection;
    std::string message;
  };
  // Each inspection breaks one condition, and the message is compared whole. A reference of 0 and
  // a reference repeated within one view share a message, as neither can address one text; the
  // repeated entries lie at different positions to show that position does not make them distinct.
  const std::vector<Case> cases = {
      {"not a map", Json::array(), "Чтение FRW вернуло неподдерживаемый формат."},
      {"no text list", Json{{"free_texts", 1}}, "Чтение FRW вернуло неподдерживаемый формат."},
      {"truncated", Json{{"free_texts", Json::array()}, {"truncated", true}},
       "Список текстов FRW усечён лимитом анализа."},
      {"view errors", Json{{"free_texts", Json::array()}, {"view_errors", {{{"view", 1}}}}},
       "Не все виды FRW удалось прочитать без ошибок."},
      {"entry not a map", inspection({1}), "FRW содержит некорректную запись текста."},
      {"text unavailable", inspection({entry(1, 5, 0, 0, Json{{"available", false}})}),
       "Один из текстов FRW не удалось прочитать полностью."},
      {"reference 0", inspection({entry(1, 0, 0, 0, good)}),
       "FRW содержит отсутствующий или неоднозначный Reference текста."},
      {"repeated reference", inspection({entry(1, 5, 0, 0, good), entry(1, 5, 1, 1, good)}),
       "FRW содержит отсутствующий или неоднозначный Reference текста."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure([&] { analysis::fragment_analysis_items(c.inspection, "d"); }), c.message);
  }
  // The same reference in another view is another text.
  EXPECT_EQ(
      analysis::fragment_analysis_items(inspection({entry(1, 5, 0, 0, good), entry(2, 5, 0, 0, good)}), "d").size(),
      2u);
}

TEST(SpecificationFragment, ProfilesFollowTheSwitchesAndSignWithSpacedJson) {
  // Bold on at the first item, off at an empty second one: the third is not bold.
  const Json text = reading(Json::array({line(Json::array({item("Ось", 256), item("", 512), item(" ведомая")}))}), "");
  const Json profile = analysis::_format_profile(text);
  const Json& items = profile["lines"][0]["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["bold"], true);
  EXPECT_EQ(items[0]["bit_vector"], 0);  // the transition bits are cleared
  EXPECT_EQ(items[1]["bold"], false);
  EXPECT_EQ(profile["api5_alignment"], 0);
  // Neighbouring items of one format give one entry.
  const Json same = reading(Json::array({line(Json::array({item("Вал"), item(" выходной")}))}), "");
  EXPECT_EQ(analysis::_format_profile(same)["lines"][0]["items"].size(), 1u);

  // Pins the exact bytes that are hashed: keys in sorted order, a space after each colon and
  // comma, and null for an alignment the reading does not have. A change in spacing or in how
  // absent values are written would change the signatures.
  EXPECT_EQ(analysis::_format_signature(Json{{"lines", Json::array()}}),
            sha256("{\"api5_alignment\": null, \"lines\": []}"));
}

TEST(SpecificationFragment, TargetSignatureRepeatsTheLastLineAndEmptiesBlankLines) {
  const Json one = reading(Json::array({line(Json::array({item("Корпус")}), 3)}), "Корпус");
  const Json two =
      reading(Json::array({line(Json::array({item("Корпус")}), 3), line(Json::array({item("Корпус")}), 3)}), "");
  // Two lines replace one, so the second takes the format of the last existing line. The expected
  // reading repeats the Russian word in both lines, which works because the signature covers
  // format and not text.
  EXPECT_EQ(analysis::target_format_signature(one, "Housing\nsteel"), analysis::_format_signature(two));
  const Json emptied = reading(Json::array({line(Json::array(), 3)}), "");
  // An empty replacement keeps the line and its style 3 but leaves it without items, so the
  // expected reading has a line with an empty item list.
  EXPECT_EQ(analysis::target_format_signature(one, ""), analysis::_format_signature(emptied));
  EXPECT_EQ(analysis::target_format_signature(one, "Housing"), analysis::_format_signature(one));
  EXPECT_EQ(failure([&] { analysis::target_format_signature(two, "Housing"); }),
            "Безопасная замена FRW пока не удаляет строки текста.");
  // With no line at all there is no format to copy for the new ones, so the call fails rather than
  // inventing one.
  EXPECT_EQ(failure([&] { analysis::target_format_signature(reading(Json::array(), ""), "a\nb"); }),
            "Нельзя добавить строку FRW без строки-шаблона.");
}

TEST(SpecificationFragment, RebaseFindsTheReportTextsByGeometry) {
  const Json a = reading(Json::array({line(Json::array({item("Корпус")}))}), "Корпус");
  const Json b = reading(Json::array({line(Json::array({item("Крышка")}))}), "Крышка");
  const Json report =
      analysis::fragment_analysis_items(inspection({entry(1, 11, 5.0, 5.0, a), entry(1, 12, 5.0, 15.0, b)}), "old");
  // A new fragment: new references, same places and order.
  const Json fresh = inspection({entry(1, 31, 5.0, 5.0, a), entry(1, 32, 5.0, 15.0, b)});
  // References change from 11 and 12 to 31 and 32, so the match rests on the geometry key. The
  // returned items carry the new document id and references, ready to address the new fragment.
  const Json live = analysis::rebase_fragment_items(report, fresh, "new");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1]["locator"], "doc:new/view:1/text:32");

  // Each variant changes one thing: this one has a new value over unchanged lines, so the format
  // signature still agrees; the next keeps the value and changes only the font.
  const Json other_text = reading(Json::array({line(Json::array({item("Корпус")}))}), "Корпус литой");
  const Json other_font = reading(Json::array({line(Json::array({item("Корпус", 0, "Arial")}))}), "Корпус");
  struct Case {
    std::string label;
    Json fresh;
    std::string message;
  };
  // The first case has 1 text against 2 in the report, and the second moves x from 5 to 6.
  // Messages give the address from the old report, not one in the new fragment.
  const std::vector<Case> cases = {
      {"count", inspection({entry(1, 31, 5.0, 5.0, a)}),
       "Число текстовых объектов нового FRW не совпадает с отчётом анализа: 1 вместо 2."},
      {"moved", inspection({entry(1, 31, 6.0, 5.0, a), entry(1, 32, 5.0, 15.0, b)}),
       "Новый FRW не содержит текст по адресу из отчёта анализа: doc:old/view:1/text:11."},
      {"text", inspection({entry(1, 31, 5.0, 5.0, other_text), entry(1, 32, 5.0, 15.0, b)}),
       "Текст нового FRW отличается от отчёта анализа по адресу doc:old/view:1/text:11."},
      {"format", inspection({entry(1, 31, 5.0, 5.0, other_font), entry(1, 32, 5.0, 15.0, b)}),
       "Оформление текста нового FRW отличается от отчёта анализа по адресу doc:old/view:1/text:11."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure([&] { analysis::rebase_fragment_items(report, c.fresh, "new"); }), c.message);
  }
}

// Preparing the fragment on a scripted gateway: the operations, the style switch and the close on every path.
class FragmentPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(source, std::ios::binary) << "specification";
    // The answer is worked out at each call from the fixture's fields, so a test can change them
    // before or between runs. It captures this, which holds because script and gateway belong to
    // the same fixture.
    script->answer = [this](const std::string& name, const Json& arguments) -> Json {
      if (fail) fail(name);
      if (name == "document_open") return Json{{"document_id", "w1"}};
      if (name == "inspect_specification") {
        Json descriptions = leading_descriptions;
        // The style is read at the time of the call: an inspection after the switch reports the
        // new number, which is what the readback in the preparation needs.
        descriptions.push_back(Json{{"active", true}, {"layoutName", layout_name}, {"styleId", style}});
        return Json{{"descriptions", descriptions}};
      }
      if (name == "apply_specification_stamp_style_replacements")
        style = arguments["replacements"][0]["styleId"].get<std::int64_t>();
      if (name == "decompose_specification_to_fragment")
        std::ofstream(arguments["outputPath"].get<std::string>(), std::ios::binary) << "fragment";
      return Json::object();
    };
  }
  // Uses the same copy and fragment paths each time. An existing copy is refused, so a test that
  // prepares twice must remove the w folder in between. The empty library and absent style leave
  // those choices to the environment or the table.
  analysis::SpecificationPreparation prepare(std::optional<analysis::StyleTargetMap> table = std::nullopt,
                                             bool apply = true) {
    return analysis::prepare_specification_fragment(gw, source, folder / "w" / "copy.spw", folder / "w" / "copy.frw",
                                                    apply, "", std::nullopt, table);
  }

  test_helpers::TempDir folder{"verlinde-sf-"};
  fs::path source = folder / "Редуктор.spw";
  std::shared_ptr<test_helpers::GatewayScript> script = std::make_shared<test_helpers::GatewayScript>();
  test_helpers::ScriptedGateway gw{script};
  std::function<void(const std::string&)> fail;
  // The copy's descriptions: these entries, then the active one.
  Json leading_descriptions = Json::array();
  // Held as JSON rather than as a string so that a test can set it to null.
  Json layout_name = "graphic.lyt";
  std::int64_t style = 1;
};

TEST_F(FragmentPreparation, StylesDecomposesAndClosesTheCopy) {
  const auto prep = prepare(analysis::StyleTargetMap{{1, 2}});
  // The second inspection is the readback of the style switch and must come before the fragment is
  // made; the close comes last.
  EXPECT_EQ(script->names(),
            (std::vector<std::string>{"document_open", "inspect_specification",
                                      "apply_specification_stamp_style_replacements", "inspect_specification",
                                      "decompose_specification_to_fragment", "document_close"}));
  const Json replacement = script->calls[2].arguments["replacements"][0];
  // Compared as text, so key order counts as well. The expected name and style are those just read
  // from the copy, 1 here, next to the target 2 from the table.
  EXPECT_EQ(
      replacement.dump(),
      R"({"descriptionIndex":0,"expectedLayoutName":"graphic.lyt","expectedStyleId":1,"layoutName":"graphic.lyt","styleId":2})");
  EXPECT_EQ(script->calls[4].arguments.dump(), R"({"outputPath":")" + prep.fragment_path +
                                                   R"(","sheetSpacing":300.0,"approximation":0.4,"overwrite":false})");
  EXPECT_EQ(script->calls[5].arguments["discard_changes"], true);
  EXPECT_TRUE(prep.layout_replaced);
  EXPECT_TRUE(prep.source_unchanged());
  EXPECT_EQ(prep.target_style_id, 2);
  const Json metadata = prep.report_metadata();
  EXPECT_FALSE(metadata.contains("working_spw_path"));
  EXPECT_FALSE(metadata.contains("fragment_path"));
  EXPECT_TRUE(metadata.contains("style_mappings"));
}

TEST_F(FragmentPreparation, FailuresCloseTheCopyAndRefuseBadPaths) {
  fail = [](const std::string& name) {
    if (name == "decompose_specification_to_fragment") throw corvane::RuntimeError("КОМПАС отказал.");
  };
  EXPECT_EQ(failure([&] { prepare(); }), "КОМПАС отказал.");
  EXPECT_EQ(script->names().back(), "document_close");

  fail = nullptr;
  struct Case {
    std::string label;
    fs::path source, working, fragment;
    std::string message;
  };
  // The last case depends on the failed run above: it left copy.spw in the w folder, and that
  // leftover is what makes the path refused. The extension cases name files that were never
  // created, so their answers come from the names alone.
  const std::vector<Case> cases = {
      {"source", folder / "a.cdw", folder / "b.spw", folder / "b.frw",
       "Ожидается исходная спецификация .spw: " + (folder / "a.cdw").string()},
      {"working", source, folder / "b.cdw", folder / "b.frw",
       "Рабочая копия должна иметь расширение .spw: " + (folder / "b.cdw").string()},
      {"fragment", source, folder / "b.spw", folder / "b.cdw",
       "Результат должен иметь расширение .frw: " + (folder / "b.cdw").string()},
      {"same as source", source, source, folder / "b.frw",
       "Рабочие файлы спецификации не должны совпадать с исходным SPW."},
      {"working exists", source, folder / "w" / "copy.spw", folder / "x.frw", "Временная SPW или FRW уже существует."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script->calls.clear();
    EXPECT_EQ(failure([&] { analysis::prepare_specification_fragment(gw, c.source, c.working, c.fragment); }),
              c.message);
    EXPECT_TRUE(script->calls.empty());
  }
}

TEST_F(FragmentPreparation, BadStyleNumbersAreRefusedBeforeAnyCall) {
  struct Case {
    std::string label;
    std::optional<analysis::StyleTargetMap> table;
    std::optional<std::int64_t> target_style_id;
    const char* configured;  // VERLINDE_SPEC_STYLE_ID
    std::string message;
  };
  // Each row sets a single bad number in one of three places: the table, the passed argument or
  // the environment variable. A null pointer leaves the variable unset, and 2a shows that a number
  // followed by other characters is refused.
  const std::vector<Case> cases = {
      {"table target 0", analysis::StyleTargetMap{{1, 0}}, std::nullopt, nullptr,
       "Английский номер стиля должен быть положительным целым числом."},
      {"table source below 1", analysis::StyleTargetMap{{-3, 2}}, std::nullopt, nullptr,
       "Русский номер стиля должен быть положительным целым числом."},
      {"passed style 0", std::nullopt, 0, nullptr, "Номер целевого стиля спецификации должен быть положительным."},
      {"configured style not a number", std::nullopt, std::nullopt, "2a",
       "VERLINDE_SPEC_STYLE_ID должен быть целым числом."},
      {"configured style 0", std::nullopt, std::nullopt, "0", "VERLINDE_SPEC_STYLE_ID должен быть положительным."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_helpers::ScopedEnv configured("VERLINDE_SPEC_STYLE_ID", c.configured);
    script->calls.clear();
    EXPECT_EQ(failure([&] {
                analysis::prepare_specification_fragment(gw, source, folder / "w" / "copy.spw",
                                                         folder / "w" / "copy.frw", true, "", c.target_style_id,
                                                         c.table);
              }),
              c.message);
    EXPECT_TRUE(script->calls.empty());
    // Nothing is left behind that would refuse the next attempt.
    EXPECT_FALSE(fs::exists(folder / "w" / "copy.spw"));
  }
}

TEST_F(FragmentPreparation, TakesTheDescriptionAndStyleAsTheSpecificationPipeline) {
  // An unreadable entry before the active one: the position counts readable entries only.
  leading_descriptions = Json::array({"broken"});
  test_helpers::ScopedEnv configured("VERLINDE_SPEC_STYLE_ID", " 5 ");
  test_helpers::ScopedEnv library("VERLINDE_SPEC_LAYOUT_LIBRARY", nullptr);
  const auto prep = prepare();
  EXPECT_EQ(prep.description_index, 0);
  EXPECT_EQ(prep.target_style_id, 5);
  EXPECT_EQ(script->calls[2].arguments["replacements"][0]["descriptionIndex"], 0);

  // A library that is not a text reads as none.
  fs::remove_all(folder / "w");
  // The copy folder was removed first, otherwise the run would stop at the existing copy and never
  // reach the library check.
  layout_name = nullptr;
  EXPECT_EQ(failure([&] { prepare(); }), "КОМПАС не сообщил библиотеку стиля исходной SPW.");
  EXPECT_EQ(script->names().back(), "document_close");
}

TEST(SpecificationFragment, RoundingNoiseGivesOneGeometryKey) {
  struct Case {
    std::string label;
    double before, after;
  };
  // Rounding -1e-9 gives a negative zero, which JSON would print as -0.0 and so make a different
  // key from 0.0; the key has to drop the sign. In the last case both values round to 1.0.
  const std::vector<Case> cases = {
      {"either side of zero", -1e-9, 1e-9},
      {"signed zeros", -0.0, 0.0},
      {"either side of a whole number", 0.9999999999, 1.0000000001},
  };
  const Json text = reading(Json::array({line(Json::array({item("Корпус")}))}), "Корпус");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json report = analysis::fragment_analysis_items(inspection({entry(1, 11, c.before, c.before, text)}), "old");
    const Json fresh = inspection({entry(1, 31, c.after, c.after, text)});
    // The old key is computed again from the report item and compared as text, which would show a
    // stray minus sign that a numeric comparison treats as equal.
    EXPECT_EQ(analysis::fragment_geometry_key(report[0]).dump(),
              analysis::fragment_analysis_items(fresh, "new")[0]["geometry_key"].dump());
    const Json live = analysis::rebase_fragment_items(report, fresh, "new");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["locator"], "doc:new/view:1/text:31");
  }
}

}  // namespace
