// The analysis items find their live counterparts by a key that survives the
// renumbering of KOMPAS references, and only where the live copy agrees.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "helpers/scripted_gateway.hpp"
#include "translation/drawing/runner.hpp"

namespace {

using translation::Plain;

// Builds an analysis or live item with defaults that stay out of a case's way: the null editable
// text and the empty segment list leave the comparisons of those members nothing to refuse. What a
// case is about goes into `extra`.
Plain item(const std::string& kind, const std::string& locator, const std::string& text,
           Plain extra = Plain::object()) {
  Plain out{{"locator", locator},
            {"sheet", 1},
            {"kind", kind},
            {"text", text},
            {"writable", true},
            {"linked_to_model", false},
            {"editable_text", nullptr},
            {"link_source", nullptr},
            {"segments", Plain::array()}};
  // The merge is shallow: a member named in `extra` replaces the default whole, so {"segments",
  // ...} puts its list in place of the empty one, and {"sheet", 2} overrides sheet 1. A new member
  // such as formatting_note is simply added.
  out.update(extra);
  return out;
}

// The font name is here although the structure comparison ignores it, so a built segment carries
// more than the four members that are compared.
Plain segment(const std::string& text, int item_type = 0) {
  return Plain{
      {"type", "literal"}, {"text", text}, {"item_type", item_type}, {"new_line", true}, {"font_name", "GOST"}};
}

// The live text may hold the reported number between "@4~" and "@1~". Taking the markers out and
// comparing the rest would be too lax: "@4~2@1~5" also gives 25, yet it must not match, because
// the whole number has to stand inside the wrapper.
TEST(DimensionEditableText, ANumberMatchesOnlyItsOwnWrappedForm) {
  struct Case {
    std::string report, live;
    bool matches;
  };
  // Two ways to match are covered. Equal strings match whatever they hold, as "отв." does.
  // Otherwise the report must be a number with its digits wrapped, where a sign stays outside:
  // "+0,1" matches "+@4~0,1@1~". A trailing blank, a line break inside, another opening marker or
  // an empty number refuses the match.
  const std::vector<Case> cases = {
      {"25", "25", true},           {"25", "@4~25@1~", true},    {"25,5", "@4~25,5@1~", true},
      {"+0,1", "+@4~0,1@1~", true}, {"25", "@4~26@1~", false},   {"25", "@4~25@1~ ", false},
      {"25", "@4~2@1~5", false},    {"25", "@4~@1~25", false},   {"25", "@4~25\n@1~", false},
      {"25", "@5~25@1~", false},    {"Ø25", "Ø@4~25@1~", false},  // the report value must be a number
      {"отв.", "отв.", true},       {"", "@4~@1~", false},
  };
  for (const auto& c : cases) {
    // The quotes make a trailing blank visible in the failure output, which is all that separates
    // "@4~25@1~ " from the matching form.
    SCOPED_TRACE("'" + c.report + "' against '" + c.live + "'");
    EXPECT_EQ(translation::_dimension_editable_text_matches(c.report, c.live), c.matches);
  }
}

// Each pair is judged twice, by comparing the two keys and by mapping the first item onto the
// second. A change to the key that the mapping does not follow, or the reverse, therefore shows up
// here.
TEST(SemanticItemKey, ReferenceNumbersTakeNoPartButPlacesAndTextsDo) {
  struct Case {
    std::string name;
    Plain first, second;
    // Serves both checks: true means equal keys and one mapped item, false means different keys
    // and no mapped item.
    bool same;
  };
  // Not every place counts for every kind: a table cell keeps its key on another sheet, while a
  // free text loses it in another view. The kinds "stamp" and "stamp_cell" share a key, and sheet
  // 0 of the technical requirements counts as sheet 1.
  const std::vector<Case> cases = {
      {"a free text under another reference", item("drawing_text", "doc:a/sheet:1/view:1/drawing_text:101", "Ось"),
       item("drawing_text", "doc:b/sheet:1/view:1/drawing_text:977", "Ось"), true},
      {"a free text in another view", item("drawing_text", "doc:a/sheet:1/view:1/drawing_text:101", "Ось"),
       item("drawing_text", "doc:a/sheet:1/view:2/drawing_text:101", "Ось"), false},
      {"a free text with another text", item("drawing_text", "doc:a/sheet:1/view:1/drawing_text:101", "Ось"),
       item("drawing_text", "doc:a/sheet:1/view:1/drawing_text:101", "Вал"), false},
      {"a table cell of another table reference and sheet",
       item("table_cell", "doc:a/sheet:1/view:1/table:40/cell:3", "Параметр"),
       item("table_cell", "doc:b/sheet:2/view:1/table:88/cell:3", "Параметр", {{"sheet", 2}}), true},
      {"another cell of the table", item("table_cell", "doc:a/sheet:1/view:1/table:40/cell:3", "Параметр"),
       item("table_cell", "doc:a/sheet:1/view:1/table:40/cell:4", "Параметр"), false},
      {"a stamp cell of another document", item("stamp", "doc:a/sheet:1/stamp:1", "Вал"),
       item("stamp_cell", "doc:b/sheet:1/stamp:1", "Вал"), true},
      {"a dimension field under another reference",
       item("dimension", "doc:a/sheet:1/view:1/dimension:line:12/field:Prefix", "4 фаски"),
       item("dimension", "doc:b/sheet:1/view:1/dimension:line:93/field:Prefix", "4 фаски"), true},
      {"another field of the dimension",
       item("dimension", "doc:a/sheet:1/view:1/dimension:line:12/field:Prefix", "4 фаски"),
       item("dimension", "doc:a/sheet:1/view:1/dimension:line:12/field:Suffix", "4 фаски"), false},
      {"technical requirements without a sheet are on sheet 1",
       item("technical_demand", "doc:a/sheet:1/technical-demand", "1. Покрыть.", {{"sheet", 0}}),
       item("technical_demand", "doc:b/sheet:1/technical-demand", "1. Покрыть."), true},
      {"a leader under another reference",
       item("leader_text", "doc:a/sheet:1/view:1/leader:15/field:text_on_shelf", "Смазать"),
       item("leader_text", "doc:b/sheet:1/view:1/leader:77/field:text_on_shelf", "Смазать"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translation::_semantic_item_key(c.first) == translation::_semantic_item_key(c.second), c.same)
        << translation::_semantic_item_key(c.first).dump() << " / " << translation::_semantic_item_key(c.second).dump();
    // The matching of the live copy keys its items exactly so: an item finds a counterpart of an equal key only.
    std::size_t mapped = 0;
    // The texts here are Cyrillic, and such an item without a counterpart makes the mapping throw.
    // The catch leaves `mapped` at 0, which is the expected count for a pair with different keys.
    // An exception of another type is not caught and fails the test.
    try {
      mapped =
          translation::rebase_analysis_items_to_live_copy(Plain::array({c.first}), Plain::array({c.second})).size();
    } catch (const corvane::RuntimeError&) {
    }
    EXPECT_EQ(mapped == 1, c.same);
  }
  // A field name outside the known ones must throw rather than yield a key, since two unknown
  // fields could otherwise be matched by accident. ADD_FAILURE records the failure without
  // throwing under default settings, so the catch below does not hide it.
  try {
    translation::_semantic_item_key(item("dimension", "doc:a/sheet:1/view:1/dimension:line:12/field:Colour", "25"));
    ADD_FAILURE() << "an unknown dimension field gave a key";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Неизвестное поле размера: Colour");
  }
}

// A row of the structure is [type, text, item type, new line]. The string between the two maps
// gives no row, and the second map, which has neither item type nor new line, gets 0 and false:
// ["hypertext","1:2",0,false].
TEST(SegmentStructure, KeepsTypeTextItemTypeAndNewLineOfEachMapSegment) {
  const Plain with_segments =
      item("drawing_text", "doc:a/sheet:1/view:1/drawing_text:1", "Ось",
           {{"segments", Plain::array({segment("Ось"), "not a map", Plain{{"type", "hypertext"}, {"text", "1:2"}}})}});
  EXPECT_EQ(translation::_segment_structure(with_segments),
            Plain::parse(R"([["literal","Ось",0,true],["hypertext","1:2",0,false]])"));
  // A null segment list counts as an empty one and must not throw.
  EXPECT_EQ(translation::_segment_structure(item("drawing_text", "x", "y", {{"segments", nullptr}})), Plain::array());
}

// One call of the mapping with either outcome. An empty `failure` means that the mapping succeeds
// and `locators` is compared; otherwise `locators` stays empty and the message is compared.
struct RebaseCase {
  std::string name;
  Plain analysis, live;
  std::vector<std::string> locators;  // of the mapped items, in order
  std::string failure;                // the whole message when it fails
};

// Items of one key are paired by their position among the items of that key, not by their position
// in the whole list. The result follows the analysis order: live references 30, 10, 20 come out as
// 10, 20, 30, because the two equal texts stand first in the analysis.
TEST(RebaseAnalysisItems, TheNthItemOfAKeyTakesTheNthLiveItemOrFails) {
  // Varies the reference alone within one view, so two texts built here share a key exactly when
  // their values are equal.
  const auto text = [](const std::string& ref, const std::string& value) {
    return item("drawing_text", "doc:x/sheet:1/view:1/drawing_text:" + ref, value);
  };
  // The value takes part in the key, while the editable text is compared after the pairing. A case
  // can thus find its counterpart and still be refused over the editable text.
  const auto dimension = [](const std::string& ref, const std::string& editable, const std::string& value = "25") {
    return item("dimension", "doc:x/sheet:1/view:1/dimension:line:" + ref, value, {{"editable_text", editable}});
  };
  // Whether a missing counterpart is an error depends on the text. The third "Острые кромки" has
  // Cyrillic to translate and fails, while the third "Ra 1,6" is dropped. A whole dimension
  // reading just "25" is dropped even with a matching live item, unlike a free text "Ra 1,6",
  // which is kept when it has one.
  const std::vector<RebaseCase> cases = {
      {"two items of one key map in order",
       {text("1", "Острые кромки"), text("2", "Острые кромки"), text("3", "Покрыть эмалью")},
       {text("30", "Покрыть эмалью"), text("10", "Острые кромки"), text("20", "Острые кромки")},
       {"doc:x/sheet:1/view:1/drawing_text:10", "doc:x/sheet:1/view:1/drawing_text:20",
        "doc:x/sheet:1/view:1/drawing_text:30"},
       ""},
      {"a third item without a counterpart fails",
       {text("1", "Острые кромки"), text("2", "Острые кромки"), text("3", "Острые кромки")},
       {text("10", "Острые кромки"), text("20", "Острые кромки")},
       {},
       "Временная копия не содержит объект из активного отчёта анализа: doc:x/sheet:1/view:1/drawing_text:3."},
      {"a third item the plan leaves out is dropped",
       {text("1", "Ra 1,6"), text("2", "Ra 1,6"), text("3", "Ra 1,6")},
       {text("10", "Ra 1,6"), text("20", "Ra 1,6")},
       {"doc:x/sheet:1/view:1/drawing_text:10", "doc:x/sheet:1/view:1/drawing_text:20"},
       ""},
      {"a text without Cyrillic and without a counterpart is dropped",
       {text("1", "Ra 3,2"), text("2", "Ось")},
       {text("20", "Ось")},
       {"doc:x/sheet:1/view:1/drawing_text:20"},
       ""},
      {"a dimension left out by the plan is dropped at once", {dimension("1", "25")}, {dimension("7", "25")}, {}, ""},
      {"an analysed 25 maps onto a live wrapped 25",
       {dimension("1", "25", "25 отв."), "not a map"},
       {dimension("7", "@4~25@1~", "25 отв."), "not a map"},
       {"doc:x/sheet:1/view:1/dimension:line:7"},
       ""},
      {"a live wrapped 26 fails",
       {dimension("1", "25", "25 отв.")},
       {dimension("7", "@4~26@1~", "25 отв.")},
       {},
       "Редактируемая часть размера временной копии не совпадает с отчётом анализа: "
       "doc:x/sheet:1/view:1/dimension:line:1; ожидалось '25', получено '@4~26@1~'."},
      {"other text components fail",
       {item("drawing_text", "doc:x/sheet:1/view:1/drawing_text:1", "Ось",
             {{"segments", Plain::array({segment("Ось")})}})},
       {item("drawing_text", "doc:x/sheet:1/view:1/drawing_text:9", "Ось",
             {{"segments", Plain::array({segment("Ос"), segment("ь")})}})},
       {},
       "Структура текстовых компонентов временной копии не совпадает с отчётом анализа: "
       "doc:x/sheet:1/view:1/drawing_text:1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outcomes check `failure`: a mapping that succeeds where a message was expected fails at
    // the first check, and an unexpected exception fails in the handler, where its message is
    // compared with an empty string.
    try {
      const Plain mapped = translation::rebase_analysis_items_to_live_copy(c.analysis, c.live);
      EXPECT_EQ(c.failure, "") << "mapped";
      std::vector<std::string> locators;
      for (const auto& m : mapped) locators.push_back(m["locator"]);
      EXPECT_EQ(locators, c.locators);
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.failure);
    }
  }
}

// The live copy's text components are refused exactly when their structure,
// as `_segment_structure` lists it, differs from the analysed one while
// neither is empty: the members are read as that list holds them.
TEST(RebaseAnalysisItems, OtherTextComponentsFailExactlyWhereTheirStructuresDiffer) {
  const Plain literal = Plain{{"type", "literal"}, {"text", "Ось"}, {"item_type", 0}, {"new_line", true}};
  // Derives a segment from `literal` by a set of changes. A null value alone cannot mean "remove",
  // since a null text and a missing text are separate cases, so removal is spelled as a "drop:"
  // prefix on the member name.
  const auto with = [&literal](Plain changes) {
    // Works on a copy, so the shared `literal` is the same for every case.
    Plain segment = literal;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      // Both conditions are needed: {"text", null} stores a null, while {"drop:text", null} erases
      // "text". The 5 below is the length of "drop:".
      if (it->is_null() && it.key().rfind("drop:", 0) == 0)
        segment.erase(it.key().substr(5));
      else
        segment[it.key()] = *it;
    }
    return segment;
  };
  struct Case {
    const char* name;
    Plain analysed, live;  // the segment lists
    bool refused;
  };
  // Members are compared after they are normalised: a missing type equals the text "None", 7
  // equals "7", a missing item type equals false, and 5 equals 5.0. The cut of the text is not
  // normalised: "Ос" + "ь" and "О" + "сь" both join to "Ось" and are still refused.
  const std::vector<Case> cases = {
      {"the same components", Plain::array({literal}), Plain::array({literal}), false},
      {"no type and the type text None", Plain::array({with({{"drop:type", nullptr}})}),
       Plain::array({with({{"type", "None"}})}), false},
      {"a numeric type and its digits", Plain::array({with({{"type", 7}})}), Plain::array({with({{"type", "7"}})}),
       false},
      {"another type", Plain::array({literal}), Plain::array({with({{"type", "hypertext"}})}), true},
      {"no text and a null text", Plain::array({with({{"drop:text", nullptr}})}),
       Plain::array({with({{"text", nullptr}})}), false},
      {"the same text cut elsewhere", Plain::array({with({{"text", "Ос"}}), with({{"text", "ь"}})}),
       Plain::array({with({{"text", "О"}}), with({{"text", "сь"}})}), true},
      {"no item type, a false one and 0", Plain::array({with({{"drop:item_type", nullptr}})}),
       Plain::array({with({{"item_type", false}})}), false},
      {"another item type", Plain::array({literal}), Plain::array({with({{"item_type", 5}})}), true},
      {"an item type as an integer and as a real", Plain::array({with({{"item_type", 5}})}),
       Plain::array({with({{"item_type", 5.0}})}), false},
      {"a new line as 1 and as true", Plain::array({with({{"new_line", 1}})}), Plain::array({literal}), false},
      {"no new line", Plain::array({literal}), Plain::array({with({{"new_line", false}})}), true},
      {"members the list leaves out", Plain::array({with({{"font_name", "GOST"}})}),
       Plain::array({with({{"font_name", "Arial"}})}), false},
      {"segments that are no maps", Plain::array({literal, "not a map"}), Plain::array({7, literal}), false},
      {"one more component", Plain::array({literal, with({{"text", ""}})}),
       Plain::array({literal, with({{"text", ""}}), with({{"text", ""}})}), true},
      {"no live components", Plain::array({literal}), Plain::array({"not a map"}), false},
      {"no analysed components", Plain::array(), Plain::array({literal}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both items keep the text "Ось" whatever their segments say, so their keys are equal and a
    // refusal can come from the components alone.
    const Plain analysed =
        item("drawing_text", "doc:x/sheet:1/view:1/drawing_text:1", "Ось", {{"segments", c.analysed}});
    const Plain live = item("drawing_text", "doc:x/sheet:1/view:1/drawing_text:9", "Ось", {{"segments", c.live}});
    const Plain listed = translation::_segment_structure(analysed), live_listed = translation::_segment_structure(live);
    // First ties the expected flag to the listed structures, so that the table itself cannot drift
    // from the rule. The mapping is then held to the same flag. A list holding just "not a map"
    // gives an empty structure, hence no refusal.
    EXPECT_EQ(!listed.empty() && !live_listed.empty() && listed != live_listed, c.refused) << listed << live_listed;
    bool refused = false;
    try {
      // An accepted pair must also yield its item: a silent drop would give size 0 and fail here,
      // although nothing was thrown.
      EXPECT_EQ(translation::rebase_analysis_items_to_live_copy(Plain::array({analysed}), Plain::array({live})).size(),
                1u);
    } catch (const corvane::RuntimeError& error) {
      refused = true;
      EXPECT_STREQ(error.what(),
                   "Структура текстовых компонентов временной копии не совпадает с отчётом анализа: "
                   "doc:x/sheet:1/view:1/drawing_text:1.");
    }
    EXPECT_EQ(refused, c.refused);
  }
}

// The two items differ in more than the locator on purpose. The note exists in the analysis alone
// and must survive, and the live writable=false must not replace the analysed true.
TEST(RebaseAnalysisItems, AMappedItemIsTheAnalysisItemWithTheLiveLocator) {
  Plain analysed = item("drawing_text", "doc:a/sheet:1/view:1/drawing_text:1", "Ось",
                        {{"segments", Plain::array({segment("Ось")})}, {"formatting_note", "из анализа"}});
  Plain live = item("drawing_text", "doc:b/sheet:1/view:1/drawing_text:5", "Ось",
                    {{"segments", Plain::array({segment("Ось")})}, {"writable", false}});
  const Plain mapped = translation::rebase_analysis_items_to_live_copy(Plain::array({analysed}), Plain::array({live}));
  // Has to stop the test on a wrong size, because the element is indexed below.
  ASSERT_EQ(mapped.size(), 1u);
  Plain expected = analysed;
  expected["locator"] = "doc:b/sheet:1/view:1/drawing_text:5";
  EXPECT_EQ(mapped[0], expected);
}

// ---- the live read ----------------------------------------------------------------

struct LiveReadCase {
  std::string name;
  // The answers the scripted gateway gives to the text extraction and to the dimension inspection.
  // Each failing case spoils one of them and keeps the other usable.
  Plain extraction, dimensions;
  std::string failure;  // the whole message; empty: the read gives items
};

// The live read joins two answers: the items of the extraction and the texts under of the
// dimension inspection. The three items cover a whole dimension, which receives its text, a field
// of the same dimension, and a locator without a readable reference; the last two must come back
// unchanged.
TEST(ExtractOpenDocumentItems, ReadsWholeDimensionsTextsAndRefusesIncompleteAnswers) {
  const Plain dimension_item = item("dimension", "doc:d/sheet:1/view:2/dimension:line:40", "25 отв.");
  const Plain field_item = item("dimension", "doc:d/sheet:1/view:2/dimension:line:40/field:Prefix", "2 отв.");
  const Plain unmatched = item("dimension", "doc:d/sheet:1/dimension-odd", "3 отв.");
  const Plain extraction{{"document_id", "d"},
                         {"items", Plain::array({dimension_item, field_item, unmatched})},
                         {"errors", Plain::array()}};
  // Both maps name view 2, kind line and reference 40, the parts found in
  // "view:2/dimension:line:40". They disagree on the value so that the test can tell which one was
  // used, and the string at the end must be skipped.
  const Plain dimensions{
      {"dimensions", Plain::array({Plain{{"view_number", 2},
                                         {"dimension_kind", "line"},
                                         {"reference", 40},
                                         {"dimension_text", {{"text_under", {{"value", "старый"}}}}}},
                                   Plain{{"view_number", 2},
                                         {"dimension_kind", "line"},
                                         {"reference", 40},
                                         {"dimension_text", {{"text_under", {{"value", "@4~25@1~"}}}}}},
                                   "not a map"})}};
  // The messages name the drawing file, not the document id, and the extraction errors are
  // appended as compact JSON. An errors list that is not empty fails the read even though the item
  // list itself is valid.
  const std::vector<LiveReadCase> cases = {
      {"whole dimensions get their text under", extraction, dimensions, ""},
      {"no item list", Plain{{"document_id", "d"}, {"items", nullptr}}, dimensions,
       "КОМПАС не вернул текстовые объекты Вал_eng.cdw."},
      {"extraction errors",
       Plain{{"document_id", "d"},
             {"items", Plain::array()},
             {"errors", Plain::array({Plain{{"category", "tables"}, {"code", "x"}, {"message", "сбой"}}})}},
       dimensions, R"(Извлечение Вал_eng.cdw вернуло ошибки: [{"category":"tables","code":"x","message":"сбой"}])"},
      {"no dimension list", extraction, Plain{{"dimensions", "none"}}, "КОМПАС не вернул поля размеров Вал_eng.cdw."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<test_helpers::GatewayScript>();
    // The stamp answer has no sheets and so adds no items, which is why the successful read
    // returns exactly the three extracted ones.
    script->answer = [&](const std::string& name, const Plain&) -> Plain {
      if (name == "kompas_extract_text_items") return c.extraction;
      if (name == "inspect_drawing_stamp") return Plain{{"sheets", Plain::array()}};
      if (name == "inspect_drawing_dimensions") return c.dimensions;
      // A tool the read is not expected to call gets an empty object here; the comparison of the
      // called names then reports it.
      return Plain::object();
    };
    test_helpers::ScriptedGateway gateway(script);
    try {
      const Plain items = translation::_extract_open_document_items(gateway, "d", "Вал_eng.cdw");
      EXPECT_EQ(c.failure, "") << "read";
      ASSERT_EQ(items.size(), 3u);
      EXPECT_EQ(items[0]["editable_text"], "@4~25@1~") << "the later dimension of a key wins";
      EXPECT_EQ(items[1], field_item);
      EXPECT_EQ(items[2], unmatched);
      // The order is fixed as well as the set of tools, and the argument checks below rely on it,
      // since they address the calls by index.
      EXPECT_EQ(script->names(), (std::vector<std::string>{"kompas_extract_text_items", "inspect_drawing_stamp",
                                                           "inspect_drawing_dimensions"}));
      EXPECT_EQ(script->calls[0].arguments, (Plain{{"document_id", "d"}}));
      EXPECT_EQ(script->calls[1].arguments, Plain::parse(R"({"documentScope":"owned","cellIds":[2,3,5]})"));
      EXPECT_EQ(script->calls[2].arguments, Plain::parse(R"({"documentScope":"active_readonly","maxObjects":5000})"));
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.failure);
    }
  }
}

}  // namespace
