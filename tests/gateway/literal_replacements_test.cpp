/*
 * Checks that literal words in drawing texts are replaced in a saved .cdw file without losing
 * fonts, alignment or special signs, and that a plan that does not fit leaves the file's bytes
 * alone. The fixture builds a two-sheet drawing, edits its JSON and starts the simulator; a test
 * then builds plan elements, runs the write through refresh() and reads the outcome by opening the
 * file again with reopen(). Comparing bytes before and after shows whether anything was written.
 * The LiteralForms tests at the end call helper functions directly and need no drawing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/literal_forms.hpp"
#include "gateway/display_cache_support.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/sim_test_support.hpp"

namespace {

namespace dc = gateway::display_cache;
namespace fs = std::filesystem;
using com::Dispatch;
using com::Variant;
using kompas_sim::Server;
using kompas_sim::TextBuilder;
using Plain = nlohmann::ordered_json;
using display_cache_test::failure;
using display_cache_test::file_bytes;

// Two sheets (work areas side by side); view 1 holds a two-item text with an
// italic second item (alignment 3), a special-sign text, two texts "Сталь" on
// different sheets, and a text whose alignment is -1.
class LiteralReplacements : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::instance().reset();
    kompas_sim::DrawingBuilder sheets;
    sheets.sheet("graphic.lyt", 1).sheet("graphic.lyt", 3);
    kompas_sim::DrawingObjectsBuilder drawing(sheets.to_json());
    // Work area 1 spans x 20 to 205 and area 2 x 270 to 455. The gabarits below start at x 30,
    // inside the first, except that of the second "Сталь", whose 300 to 330 lies in the second;
    // sheetIndex relies on this.
    drawing.work_area(1, 20.0, 292.0, 205.0, 5.0).work_area(2, 270.0, 292.0, 455.0, 5.0);
    drawing.view(1);
    drawing.text(TextBuilder().lit("Длина ").lit("20 мм").font({{"Italic", true}}),
                 {{"gabarit", {30.0, 30.0, 60.0, 40.0}}});
    drawing.text(TextBuilder().lit("").special(12, "20 мм").lit(""), {{"gabarit", {30.0, 50.0, 60.0, 60.0}}});
    drawing.text(TextBuilder().lit("Сталь"), {{"X", 1.0}, {"gabarit", {30.0, 70.0, 60.0, 80.0}}});
    drawing.text(TextBuilder().lit("Сталь"), {{"X", 2.0}, {"gabarit", {300.0, 70.0, 330.0, 80.0}}});
    drawing.text(TextBuilder().lit("Ось"), {{"gabarit", {30.0, 90.0, 60.0, 100.0}}});
    // The alignments are set in the finished JSON: 3 on "Длина 20 мм" has to survive a write, and
    // -1 on "Ось" makes the write refuse that text.
    auto value = drawing.to_json();
    auto& texts = value["content"]["views"][1]["drawing_texts"];
    texts[0]["text"]["align"] = 3;
    texts[4]["text"]["align"] = -1;
    std::ofstream(path, std::ios::binary) << kompas_sim::canonical_text(value);
    Server::instance().start_running({});
  }
  void TearDown() override { Server::instance().reset(); }

  static Plain element(Plain segments, Plain changes, Plain extra = Plain::object()) {
    Plain e{{"kind", "drawing_text_literal"},
            {"viewNumber", 1},
            {"expectedSegments", segments},
            {"literalChanges", changes}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
  }
  static Plain segment(int type, const std::string& text) { return {{"itemType", type}, {"text", text}}; }
  // index counts within expectedSegments, not within the items of the text: the tail of the
  // special sign is segment 0 although it is item 2.
  static Plain change(int index, const std::string& expected, const std::string& text, int type = 0) {
    return {{"segmentIndex", index}, {"expectedItemType", type}, {"expectedText", expected}, {"newText", text}};
  }
  static Plain length_element(Plain extra = Plain::object()) {
    return element(Plain::array({segment(0, "Длина "), segment(0, "20 мм")}),
                   Plain::array({change(0, "Длина ", "Length "), change(1, "20 мм", "20 mm")}), extra);
  }
  void refresh(const Plain& literals) {
    display_cache_test::on_second_thread([&] {
      dc::refresh_cdw_display_cache(path, literals, Plain::array(), Plain::array(), Plain::array(),
                                    kompas_sim::sim_runtime());
    });
  }

  // Per text of view 1 (in collection order): its API5 alignment and item states.
  struct Read {
    std::int64_t alignment;
    double x;
    std::vector<Plain> states;
  };
  // Reads through both APIs: API7 supplies the texts, their X and their items, and each text's
  // Reference is handed to API5 for the alignment. ActiveDocument2D is asked for after Open, so
  // that it refers to the file just opened.
  std::vector<Read> reopen() {
    auto& runtime = kompas_sim::sim_runtime();
    com::ApartmentScope apartment(runtime);
    auto api5 = runtime.attach("KOMPAS.Application.5");
    auto document = dc::_application7(api5)
                        .get("Documents")
                        .as_dispatch()
                        .call("Open", {Variant(os::path_text(path)), Variant(false), Variant(true)})
                        .as_dispatch();
    std::vector<Read> out;
    {
      // The inner block ends the life of the view and text objects before the document they belong
      // to is closed.
      auto doc2d = api5.call("ActiveDocument2D").as_dispatch();
      auto view = document.get("ViewsAndLayersManager")
                      .as_dispatch()
                      .get("Views")
                      .as_dispatch()
                      .call("View", {Variant::i4(1)})
                      .as_dispatch();
      for (const auto& value : dc::_collection_items(view.get("DrawingTexts").as_dispatch(), "DrawingText")) {
        auto text = value.as_dispatch();
        Read read{doc2d.call("ksGetTextAlign", {text.get("Reference")}).to_i8(), text.get("X").to_r8(), {}};
        for (const auto& item : dc::_text_items(text)) read.states.push_back(dc::_api7_text_item_state(item));
        out.push_back(read);
      }
    }
    document.call("Close", {Variant::i4(0)});
    return out;
  }

  sim_test::TempDir dir;
  fs::path path = dir / "Надписи.cdw";
};

TEST_F(LiteralReplacements, WritesLiteralItemsInEachModeKeepingFontsAndAlignment) {
  struct Case {
    const char* name;
    Plain extra;
    std::size_t texts_after;
    std::size_t written_at;
  };
  const auto source = file_bytes(path);
  // The first two modes leave the written text at index 0. With the structured copy the count
  // stays 5 but the result is the last text, index 4, so the copy takes the source's place in
  // number and not in order.
  const std::vector<Case> cases{{"API5 line writes", Plain::object(), 5, 0},
                                {"item updates", {{"useItemUpdates", true}}, 5, 0},
                                {"a structured copy", {{"recreateStructuredText", true}}, 5, 4}};
  display_cache_test::AttachedGateway attached(dir / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each mode starts from the same bytes, not from the previous mode's result.
    std::ofstream(path, std::ios::binary) << source;
    refresh(Plain::array({length_element(c.extra)}));
    auto texts = reopen();
    ASSERT_EQ(texts.size(), c.texts_after);
    const auto& written = texts[c.written_at];
    EXPECT_EQ(written.alignment, 3);
    ASSERT_EQ(written.states.size(), 2u);
    EXPECT_EQ(written.states[0]["Str"], "Length ");
    EXPECT_EQ(written.states[1]["Str"], "20 mm");
    // The source has italic on its second item alone; the two checks show that the style neither
    // spread nor got lost.
    EXPECT_EQ(written.states[0]["font"]["Italic"], false);
    EXPECT_EQ(written.states[1]["font"]["Italic"], true);
  }
}

TEST_F(LiteralReplacements, WritesTheTailOfASpecialSignWithItsCommandForm) {
  // The plan names one segment, the type 18 tail, and the raw form puts the sign's number 12 in
  // front of it as @12~. After reopening, the text has four items: an empty literal, the type 17
  // sign, the tail and another empty literal.
  refresh(Plain::array({element(Plain::array({segment(18, "20 мм")}), Plain::array({change(0, "20 мм", "20 mm", 18)}),
                                {{"expectedRawText", "@12~20 мм"}, {"newRawText", "@12~20 mm"}})}));
  auto states = reopen()[1].states;
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[1]["ItemType"], 17);
  EXPECT_EQ(states[1]["Number"], 12);
  EXPECT_EQ(states[2]["ItemType"], 18);
  EXPECT_EQ(states[2]["Str"], "20 mm");
}

TEST_F(LiteralReplacements, SheetIndexPicksOneOfTwoEqualTexts) {
  // Both texts match the segments; index 1 is the second sheet, counted from 0, so the text at x
  // 300 to 330 is written and its twin keeps "Сталь".
  refresh(Plain::array({element(Plain::array({segment(0, "Сталь")}), Plain::array({change(0, "Сталь", "Steel")}),
                                {{"sheetIndex", 1}})}));
  auto texts = reopen();
  EXPECT_EQ(texts[2].states[0]["Str"], "Сталь");
  EXPECT_EQ(texts[3].states[0]["Str"], "Steel");
  EXPECT_EQ(texts[3].x, 2.0);
}

TEST_F(LiteralReplacements, RefusesBeforeWritingWhatDoesNotMatchTheCheckedPlan) {
  const auto before = file_bytes(path);
  const Plain steel = Plain::array({segment(0, "Сталь")});
  struct Case {
    const char* name;
    Plain element;
    std::string message;
  };
  // The refusals come from different checks. "Сталь" fits two texts; "Ось" lies on the first
  // sheet, so sheetIndex 1 leaves none, and without an index it is found but stopped by alignment
  // -1. The stale literal passes the search, as expectedSegments match, and fails on its own
  // expectedText, 30 against 20. The last case matches by segments but not by raw form: @12~20
  // against @12~20 мм. The available texts in a message are not narrowed by sheet, so all five
  // appear.
  const std::vector<Case> cases{
      {"two equal texts and no sheet", element(steel, Plain::array({change(0, "Сталь", "Steel")})),
       "Не удалось однозначно найти текст по листу, виду и неизменённой структуре сегментов в виде № 1: найдено 2; "
       "ожидалось [(0, 'Сталь')]; доступно [[(0, 'Длина '), (0, '20 мм')], [(18, '20 мм')], [(0, 'Сталь')], "
       "[(0, 'Сталь')], [(0, 'Ось')]]."},
      {"a sheet that drops the only candidate",
       element(Plain::array({segment(0, "Ось")}), Plain::array({change(0, "Ось", "Axis")}), {{"sheetIndex", 1}}),
       "Не удалось однозначно найти текст по листу, виду и неизменённой структуре сегментов в виде № 1: найдено 0; "
       "ожидалось [(0, 'Ось')]; доступно [[(0, 'Длина '), (0, '20 мм')], [(18, '20 мм')], [(0, 'Сталь')], "
       "[(0, 'Сталь')], [(0, 'Ось')]]."},
      {"an alignment KOMPAS does not know",
       element(Plain::array({segment(0, "Ось")}), Plain::array({change(0, "Ось", "Axis")})),
       "API5 вернул неизвестный тип привязки связанного текста: -1."},
      {"both write modes", length_element({{"useItemUpdates", true}, {"recreateStructuredText", true}}),
       "Для literal-замены выбраны несовместимые режимы записи."},
      {"a stale literal",
       element(Plain::array({segment(0, "Длина "), segment(0, "20 мм")}), Plain::array({change(1, "30 мм", "30 mm")})),
       "Адресуемый компонент изменился перед записью: ожидался тип 0 и '30 мм', получены тип 0 и '20 мм'."},
      {"a recreated special sign",
       element(Plain::array({segment(18, "20 мм")}), Plain::array({change(0, "20 мм", "20 mm", 18)}),
               {{"recreateStructuredText", true}}),
       "Пересоздание служебных компонентов текста запрещено."},
      {"a special sign spread differently",
       element(Plain::array({segment(18, "20 мм")}), Plain::array({change(0, "20 мм", "20 mm", 18)}),
               {{"expectedRawText", "@12~20"}}),
       "Не удалось однозначно найти текст по листу, виду и неизменённой структуре сегментов в виде № 1: найдено 0; "
       "ожидалось [(18, '20 мм')]; доступно [[(0, 'Длина '), (0, '20 мм')], [(18, '20 мм')], [(0, 'Сталь')], "
       "[(0, 'Сталь')], [(0, 'Ось')]]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { refresh(Plain::array({c.element})); }), c.message);
    EXPECT_EQ(file_bytes(path), before);
  }
}

// length_element() gives no sheetIndex, and its two segments fit just the first text, so the
// search has one result even when a text's sheet cannot be worked out.
TEST_F(LiteralReplacements, AFailureInAnyCallLeavesTheFileAsItWasOrWritesItWhole) {
  // Without sheet areas or a gabarit the sheet stays unresolved, which this single text does not need.
  display_cache_test::expect_whole_or_nothing(
      path, [&] { refresh(Plain::array({length_element()})); },
      {"IDrawingDocument.LayoutSheets", "ILayoutSheet", "ksRectParam", "ksDocument2D.ksGetObjGabaritRect",
       "KompasObject.GetParamStruct", "ksPoint"});
}

TEST_F(LiteralReplacements, ATableCellThatFailsAfterTheLiteralsWereWrittenLeavesTheFileUnchanged) {
  // View 1 also holds a table whose one cell no longer shows what the plan expects.
  kompas_sim::DrawingObjectsBuilder drawing(nlohmann::json::parse(file_bytes(path)));
  drawing.view(1).table(1, 1).cell(0, 0, TextBuilder().lit("Болт"));
  drawing.save(path);
  const auto before = file_bytes(path);
  // The control run on a copy shows that this literal element does change the bytes; without it,
  // an unchanged file at the end could just mean that no literal was written.
  const auto literals_only = dir / "Только надписи.cdw";
  fs::copy_file(path, literals_only);
  display_cache_test::on_second_thread([&] {
    dc::refresh_cdw_display_cache(literals_only, Plain::array({length_element()}), Plain::array(), Plain::array(),
                                  Plain::array(), kompas_sim::sim_runtime());
  });
  ASSERT_NE(file_bytes(literals_only), before);  // the literal family alone writes the file

  // The cell holds "Болт", so a plan expecting "Гайка" finds 0 matches and fails the whole call.
  const Plain stale_cell{
      {"kind", "table_cell"}, {"viewNumber", 1}, {"cellId", 1}, {"expectedText", "Гайка"}, {"newText", "Nut"}};
  EXPECT_EQ(failure([&] {
              display_cache_test::on_second_thread([&] {
                dc::refresh_cdw_display_cache(path, Plain::array({length_element()}), Plain::array({stale_cell}),
                                              Plain::array(), Plain::array(), kompas_sim::sim_runtime());
              });
            }),
            "Ячейка CellID=1 с expectedText найдена неоднозначно: 0.");
  // The literal change must not reach the file by itself, and the document must be closed after a
  // failure too.
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_TRUE(Server::instance().running()->documents().empty());
}

TEST(LiteralForms, CommandFormsAndEffectiveTypes) {
  using dc::ItemTriple;
  // Triples hold type, number and text. Type 17 with number 12 gives @12~ and the type 18 text
  // "20" follows it, while the empty literals around them add nothing.
  EXPECT_EQ(dc::_command_text_from_values({{0, 0, ""}, {17, 12, ""}, {18, 0, "20"}, {0, 0, ""}}), "@12~20");
  EXPECT_EQ(dc::_command_text_from_values({}), "");
  // There is no command form when a literal with text stands beside the sign, or when the type 17
  // item has no type 18 tail.
  EXPECT_EQ(dc::_command_text_from_values({{0, 0, "x"}, {17, 12, ""}, {18, 0, "20"}}), std::nullopt);
  EXPECT_EQ(dc::_command_text_from_values({{17, 12, ""}}), std::nullopt);
  // A type of 0 gives way to 18 when the second value carries it, here 18 | 64 = 82; 17 does not
  // count, and the non-zero type 4 is kept.
  EXPECT_EQ(dc::_api5_effective_item_type(0, 18 | 64), 18);
  EXPECT_EQ(dc::_api5_effective_item_type(0, 17), 0);
  EXPECT_EQ(dc::_api5_effective_item_type(4, 18), 4);
}

TEST(LiteralForms, FormattingEquivalenceCarriesTogglesAcrossItemsAndLines) {
  auto item = [](const std::string& text, std::int64_t bits) {
    dc::Api5Formatting f;
    f.font_name = "GOST type A";
    f.height = 3.5;
    f.bit_vector = bits;
    return std::pair{text, f};
  };
  // Italic switched on by the first item lasts into the next line.
  const dc::FormattedLines before{{item("a", 64), item("b", 0)}, {item("c", 0)}};
  EXPECT_TRUE(dc::_equivalent_text_formatting(before, {{item("a", 64), item("b", 0)}, {item("c", 0)}}));
  // Item boundaries do not matter: "a" and "b" are both italic, so "ab" with 64 is the same text.
  EXPECT_TRUE(dc::_equivalent_text_formatting(before, {{item("ab", 64)}, {item("c", 0)}}));
  // 128 on the empty item switches italic off, but no character is affected before 64 on "b"
  // switches it on again.
  EXPECT_TRUE(dc::_equivalent_text_formatting(before, {{item("a", 64), item("", 128), item("b", 64)}, {item("c", 0)}}));
  // Moving where italic starts changes the runs; a clearing bit wins over a setting bit.
  EXPECT_FALSE(dc::_equivalent_text_formatting(before, {{item("a", 0), item("b", 64)}, {item("c", 0)}}));
  // With 64 | 128 = 192 italic ends up off for "a" and, as 0 changes nothing, for "b" and "c" too,
  // whereas all three are italic in before.
  EXPECT_FALSE(dc::_equivalent_text_formatting(before, {{item("a", 64 | 128), item("b", 0)}, {item("c", 0)}}));
  // Bit 4096 does not enter the comparison: 4160 and 64 count as equal.
  EXPECT_TRUE(dc::_equivalent_text_formatting({{item("a", 64 | 4096)}}, {{item("a", 64)}}));
}

}  // namespace
