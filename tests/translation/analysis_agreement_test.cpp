// Analysis and translation agree: what analysis offers as phrases of a fixture
// drawing translates completely once the dictionary has those phrases.
#include <gtest/gtest.h>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "analysis/text_rules/translation_items.hpp"
#include "helpers/fixture_gateway.hpp"
#include "translation/translation_core.hpp"

namespace {

using gateway::Plain;

struct Offered {
  Plain item;
  std::string text;
  std::vector<std::string> phrases;
};

// The translatable items of a fixture drawing with their phrases, as the analysis batch finds them.
std::vector<Offered> offered_items(const std::string& fixture_name) {
  test_helpers::FixtureGateway fixture(fixture_name);
  Plain extraction, stamp;
  fixture.with_open_drawing([&](const std::string& id) {
    extraction = fixture.gateway().call("kompas_extract_text_items", Plain{{"document_id", id}});
    stamp = fixture.gateway().call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}});
    return Plain();
  });
  const Plain merged = analysis::merge_explicit_drawing_stamp_cells(extraction, extraction["document_id"], stamp);
  std::vector<Offered> out;
  for (const auto& item : analysis::translation_items_for_payload(merged["items"])) {
    const std::string kind = item["kind"];
    const std::string text = analysis::language_text_for_item(item);
    if (analysis::should_skip_text_item(kind, text, item.value("linked_to_model", false),
                                        item["locator"].get<std::string>()))
      continue;
    std::optional<Plain> lines;
    if (item.contains("technical_demand_lines")) lines = item["technical_demand_lines"];
    auto phrases = analysis::extract_russian_phrases(text, kind, std::nullopt, std::nullopt, {}, lines);
    if (!phrases.empty()) out.push_back({item, text, std::move(phrases)});
  }
  return out;
}

class AnalysisAgreement : public ::testing::TestWithParam<std::string> {};

TEST_P(AnalysisAgreement, FoundPhrasesTranslateCompletelyOnceTheyHaveEntries) {
  const auto offered = offered_items(GetParam());
  ASSERT_GE(offered.size(), 3u);
  translation::Dictionary dictionary;
  for (const auto& entry : offered)
    for (const auto& phrase : entry.phrases) dictionary.emplace_back(phrase, "EN" + std::to_string(dictionary.size()));
  const translation::PreparedDictionary prepared(dictionary);
  for (const auto& entry : offered) {
    const std::string kind = entry.item["kind"];
    SCOPED_TRACE(entry.item["locator"].get<std::string>() + " " + entry.text);
    if (kind == "technical_demand") {
      // Technical requirements are translated point by point.
      for (const auto& point : entry.phrases) EXPECT_TRUE(translate_text(point, prepared).complete()) << point;
      continue;
    }
    const auto result = translate_text(entry.text, prepared, analysis::is_stamp_kind(kind));
    EXPECT_TRUE(result.complete()) << result.missing_phrases.front();
    EXPECT_FALSE(analysis::has_cyrillic_letter(result.translated_text)) << result.translated_text;
  }
}

INSTANTIATE_TEST_SUITE_P(FixtureDrawings, AnalysisAgreement,
                         ::testing::Values("drawing_texts.cdw", "annotations.cdw", "two_sheets.cdw"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
