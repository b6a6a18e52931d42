// Typed text requests and deferred writes: object lookup, line patches, fallbacks, refusals and failures.
#include "translation/drawing_plan/typed_requests.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane/errors.hpp"

namespace {

using namespace translation::drawing_plan;

// The font key is added only when a font is given, so an item without one lacks the key instead of
// holding null. Item type 0 is a literal, the part that a translation may change.
Plain titem(int index, int type, const std::string& text, Plain font = Plain()) {
  Plain out{{"item_index", index}, {"item_type", type}, {"text", text}};
  if (!font.is_null()) out["font"] = std::move(font);
  return out;
}

// The style is the same for all lines built here; a test that needs differing styles overwrites it
// afterwards.
Plain tline(int index, Plain items) { return Plain{{"line_index", index}, {"style", 1}, {"items", std::move(items)}}; }

// Snapshot of a writable text object in view 2 with a fixed hash. The defaults let a test break
// one property at a time, while the text reference and the hash stay equal between objects unless
// the test changes them.
Plain object(const std::string& owner_kind, int reference, const std::string& rendered, Plain lines,
             const std::string& ref = "txt2d_1") {
  // Derived from the items so that the flag can't contradict them: one item of type 5 is enough to
  // set it. It has to be worked out before the lines are moved into the result below.
  bool special = false;
  for (const auto& line : lines)
    for (const auto& item : line["items"])
      if (item["item_type"] != 0) special = true;
  return Plain{{"owner_kind", owner_kind},
               {"view_number", 2},
               {"owner_reference", reference},
               {"field", "TextOnShelf"},
               {"writable", true},
               {"write_blockers", Plain::array()},
               {"text_ref", ref},
               {"snapshot_hash", std::string(64, 'a')},
               {"text",
                {{"rendered_text", rendered},
                 {"lines", std::move(lines)},
                 {"contains_hypertext", false},
                 {"contains_special_items", special},
                 {"contains_nested_data", false}}}};
}

// Replacement that matches leader_object: same view 2 and reference 9. The field is spelled
// "text_on_shelf" here and "TextOnShelf" in the snapshot, so a match also depends on both
// spellings being reduced to one form.
Plain leader(const std::string& source, const std::string& target) {
  return Plain{{"kind", "leader_text"},    {"viewNumber", 2},        {"objectRef", 9},
               {"field", "text_on_shelf"}, {"expectedText", source}, {"newText", target}};
}

// The rendered text is passed apart from the items, which lets a test make the two disagree.
Plain leader_object(Plain items, const std::string& rendered) {
  return object("leader_simple", 9, rendered, Plain::array({tline(0, std::move(items))}));
}

// Turns the thrown message into a value for a table of cases. An exception of another type isn't
// caught and fails the test by itself.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const corvane::RuntimeError& error) {
    return error.what();
  }
  // Differs from the messages the tests expect, so a run that doesn't throw shows up as a
  // mismatch.
  return "<no failure>";
}

TEST(TypedTextRequests, PatchesOnlyTheLiteralsOfALine) {
  const Plain font_a{{"name", "GOST"}};
  const Plain font_b{{"name", "Arial"}};
  // A case fills either the patches or the reason. An empty reason means that the line is written.
  struct Case {
    const char* name;
    Plain items;
    std::string source;
    std::string target;
    Plain patches;       // when written
    std::string reason;  // when skipped
  };
  // The target is matched around the items that may not change. In "Длина Ø мм" the sign splits
  // the line into two groups, so "Length Ø mm" gives "Length " to item 0 and " mm" to item 2. If
  // the sign is gone from the target there is no split point and the line is skipped. Within a
  // group of equal fonts the first literal takes the whole text, "Steel 40", and the next one is
  // emptied; with different fonts that would change the look, so it is refused.
  const Case cases[] = {
      {"a literal after a special item", Plain::array({titem(0, 5, "Ø"), titem(1, 0, "Сталь")}), "ØСталь", "ØSteel",
       Plain::array({{{"lineIndex", 0},
                      {"itemIndex", 1},
                      {"expectedItemType", 0},
                      {"expectedText", "Сталь"},
                      {"newText", "Steel"}}}),
       ""},
      {"the text before the literal changes", Plain::array({titem(0, 5, "Ø"), titem(1, 0, "Сталь")}), "ØСталь", "Steel",
       Plain(), "перевод изменяет неизменяемый спецзнак или гипертекст КОМПАС"},
      {"a kept trailing blank", Plain::array({titem(0, 0, "Сталь ")}), "Сталь", "Steel",
       Plain::array({{{"lineIndex", 0},
                      {"itemIndex", 0},
                      {"expectedItemType", 0},
                      {"expectedText", "Сталь "},
                      {"newText", "Steel "}}}),
       ""},
      {"a group over equal fonts", Plain::array({titem(0, 0, "Сталь", font_a), titem(1, 0, " 45", font_a)}), "Сталь 45",
       "Steel 40",
       Plain::array(
           {{{"lineIndex", 0},
             {"itemIndex", 0},
             {"expectedItemType", 0},
             {"expectedText", "Сталь"},
             {"newText", "Steel 40"}},
            {{"lineIndex", 0}, {"itemIndex", 1}, {"expectedItemType", 0}, {"expectedText", " 45"}, {"newText", ""}}}),
       ""},
      {"a group over different fonts", Plain::array({titem(0, 0, "Сталь", font_a), titem(1, 0, " 45", font_b)}),
       "Сталь 45", "Steel 40", Plain(),
       "структурная запись не распределяет перевод между literal-компонентами с разным оформлением"},
      {"a change outside the unchanged literals", Plain::array({titem(0, 0, "Сталь"), titem(1, 0, " 45")}), "Сталь 45",
       "Сталь 45 45", Plain(), "структурная запись не нашла изменяемый literal-компонент"},
      {"two groups around a special item", Plain::array({titem(0, 0, "Длина "), titem(1, 5, "Ø"), titem(2, 0, " мм")}),
       "Длина Ø мм", "Length Ø mm",
       Plain::array({{{"lineIndex", 0},
                      {"itemIndex", 0},
                      {"expectedItemType", 0},
                      {"expectedText", "Длина "},
                      {"newText", "Length "}},
                     {{"lineIndex", 0},
                      {"itemIndex", 2},
                      {"expectedItemType", 0},
                      {"expectedText", " мм"},
                      {"newText", " mm"}}}),
       ""},
      {"the special item lost between groups",
       Plain::array({titem(0, 0, "Длина "), titem(1, 5, "Ø"), titem(2, 0, " мм")}), "Длина Ø мм", "Length mm", Plain(),
       "перевод изменяет структуру спецзнаков КОМПАС"},
      {"the line count changes", Plain::array({titem(0, 0, "Сталь")}), "Сталь", "Steel\nplate", Plain(),
       std::string(LINE_COUNT_REASON)},
      {"a changed line without a literal", Plain::array({titem(0, 5, "Ø")}), "Ø", "D", Plain(),
       "структурная строка не содержит изменяемого literal-компонента"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is rendered exactly as the replacement expects, so the lookup succeeds and the
    // result depends on the items alone.
    const auto build = build_typed_text_requests(Plain::array({leader(c.source, c.target)}),
                                                 Plain::array({leader_object(c.items, c.source)}));
    if (c.reason.empty()) {
      EXPECT_TRUE(build.skipped.empty());
      // Guards the indexing below, as an empty list would otherwise be read out of range.
      ASSERT_EQ(build.requests.size(), 1u);
      EXPECT_EQ(build.requests[0]["textRef"], "txt2d_1");
      // The request carries the hash of the snapshot it was built from along with the reference.
      EXPECT_EQ(build.requests[0]["expectedSnapshotHash"], std::string(64, 'a'));
      EXPECT_EQ(build.requests[0]["patches"], c.patches);
    } else {
      // A refusal leaves no request at all, not one with the patches that would have worked.
      EXPECT_EQ(build.requests, Plain::array());
      ASSERT_EQ(build.skipped.size(), 1u);
      EXPECT_EQ(build.skipped[0].second, c.reason);
    }
  }
}

TEST(TypedTextRequests, SortsDrawingTextsStampsAndCaptionsIntoTheirForms) {
  const Plain drawing{{"kind", "drawing_text"}, {"sheetIndex", 0},         {"viewNumber", 2},
                      {"objectRef", 7},         {"expectedText", "Сталь"}, {"newText", "Steel"}};
  // One source line against two target lines, which patches to existing items can't express.
  Plain two_lines = drawing;
  two_lines["newText"] = "Steel\nplate";
  const Plain plain_text =
      object("drawing_text", 7, "Сталь", Plain::array({tline(0, Plain::array({titem(0, 0, "Сталь")}))}));
  // The extra item has no text, so the rendered text equals that of the plain object and only the
  // item type sets the two apart.
  const Plain with_symbol = object("drawing_text", 7, "Сталь",
                                   Plain::array({tline(0, Plain::array({titem(0, 0, "Сталь"), titem(1, 17, "")}))}));
  // Reference 99 exists in no snapshot below. The build must pass this caption on without a
  // lookup, as a lookup would throw.
  const Plain caption{{"kind", "drawing_text_literal"}, {"preserveHyperlinks", true}, {"objectRef", 99}};
  const Plain table_cell{{"kind", "table_cell"}, {"viewNumber", 2}, {"cellId", 4}};

  // The table cell has no matching object either, and it must neither throw nor be reported as
  // skipped.
  const auto written =
      build_typed_text_requests(Plain::array({table_cell, caption, drawing}), Plain::array({plain_text}));
  EXPECT_TRUE(written.skipped.empty());
  EXPECT_EQ(written.deferred_linked_replacements, Plain::array({caption}));
  // A drawing text whose line count stays the same is deferred as a literal write. The snapshot's
  // items become the expected segments, and the change names its segment by position: item 0 goes
  // from "Сталь" to "Steel".
  EXPECT_EQ(written.deferred_literal_replacements,
            Plain::array({{{"kind", "drawing_text_literal"},
                           {"sheetIndex", 0},
                           {"viewNumber", 2},
                           {"objectRef", 7},
                           {"expectedSegments", Plain::array({{{"itemType", 0}, {"text", "Сталь"}}})},
                           {"literalChanges",
                            Plain::array({{{"segmentIndex", 0}, {"expectedText", "Сталь"}, {"newText", "Steel"}}})}}}));

  // With a plain snapshot, the growth from one line to two is handled by recreating the text from
  // its full old and new wording.
  const auto recreated = build_typed_text_requests(Plain::array({two_lines}), Plain::array({plain_text}));
  EXPECT_EQ(recreated.deferred_recreations, Plain::array({{{"kind", "drawing_text_recreate"},
                                                           {"viewNumber", 2},
                                                           {"objectRef", 7},
                                                           {"expectedText", "Сталь"},
                                                           {"newText", "Steel\nplate"}}}));
  // The same change over an item of type 17 isn't recreated but skipped with the line count as its
  // reason.
  const auto refused = build_typed_text_requests(Plain::array({two_lines}), Plain::array({with_symbol}));
  EXPECT_EQ(refused.deferred_recreations, Plain::array());
  ASSERT_EQ(refused.skipped.size(), 1u);
  EXPECT_EQ(refused.skipped[0].second, LINE_COUNT_REASON);

  // Blockers end up in the reason, joined by a comma in the order of the snapshot. The candidates
  // further down use this to identify themselves.
  Plain blocked = plain_text;
  blocked["writable"] = false;
  blocked["write_blockers"] = Plain::array({"owner_auto_sorted", "no_literal_items"});
  const auto skipped = build_typed_text_requests(Plain::array({drawing}), Plain::array({blocked}));
  ASSERT_EQ(skipped.skipped.size(), 1u);
  EXPECT_EQ(skipped.skipped[0].second, "typed-объект нельзя безопасно изменить: owner_auto_sorted, no_literal_items");
}

// A blocked candidate names itself in the skip reason, so the reason tells which object the lookup found.
Plain candidate(const std::string& owner_kind, int reference, const std::string& rendered, const std::string& name,
                const std::function<void(Plain&)>& change = {}) {
  // The single literal equals the rendered text, so items and text agree whatever the test passes.
  Plain out = object(owner_kind, reference, rendered, Plain::array({tline(0, Plain::array({titem(0, 0, rendered)}))}));
  out["writable"] = false;
  out["write_blockers"] = Plain::array({name});
  // Runs last, so a test can overwrite or erase whatever was set before.
  if (change) change(out);
  return out;
}

// Gives the name of the object that the lookup settled on, or the message if it settled on none.
// Both kinds of outcome fit in one column of expected strings.
std::string found_object(const Plain& replacement, const Plain& objects) {
  try {
    const auto build = build_typed_text_requests(Plain::array({replacement}), objects);
    // A found candidate is blocked and therefore gives exactly one skip; another number means that
    // this way of reading the result doesn't apply.
    if (build.skipped.size() != 1) return "<no object>";
    const std::string& reason = build.skipped[0].second;
    // The name is what follows the last ": " of the reason; adding 2 steps over the colon and the
    // blank. A candidate's name must therefore not contain that pair itself.
    return reason.substr(reason.rfind(": ") + 2);
  } catch (const corvane::RuntimeError& error) {
    return error.what();
  }
}

TEST(TypedTextRequests, FindsTheOneObjectOfKindViewReferenceAndFieldNarrowedByRenderedText) {
  // No field is given, so the lookup has to fall back to the default one, which is TextUnder for a
  // dimension.
  const Plain dimension{{"kind", "dimension_text"},  {"viewNumber", 2},         {"objectRef", 9},
                        {"dimensionKind", "linear"}, {"expectedText", "Длина"}, {"newText", "Length"}};
  Plain suffix = dimension;
  suffix["field"] = "Suffix";
  // Each of the first three entries misses the default dimension by one property: the kind, the
  // field or the reference. All four render the same text, so narrowing by text can't make up for
  // a criterion that was ignored.
  const Plain dimensions = Plain::array(
      {candidate("dimension_radial", 9, "Длина", "radial", [](Plain& o) { o["field"] = "TextUnder"; }),
       candidate("dimension_linear", 9, "Длина", "suffix", [](Plain& o) { o["field"] = "Suffix"; }),
       candidate("dimension_linear", 8, "Длина", "other reference", [](Plain& o) { o["field"] = "TextUnder"; }),
       candidate("dimension_linear", 9, "Длина", "text under", [](Plain& o) { o["field"] = "TextUnder"; })});
  const Plain title{
      {"kind", "table_title"}, {"viewNumber", 2}, {"objectRef", 5}, {"expectedText", "Масса"}, {"newText", "Weight"}};
  // The first entry has the right kind in another view, the second the right view and reference
  // but the kind of a table cell.
  const Plain titles = Plain::array(
      {candidate("drawing_table_title", 5, "Масса", "other view", [](Plain& o) { o["view_number"] = 3; }),
       candidate("drawing_table_cell", 5, "Масса", "a cell"), candidate("drawing_table_title", 5, "Масса", "title")});
  const Plain stamp{
      {"kind", "stamp_cell_text"}, {"sheetIndex", 1}, {"cellId", 1}, {"expectedText", "Сталь"}, {"newText", "Steel"}};
  auto cell = [](int sheet, int id, const std::string& name) {
    // Capturing by reference is sound because candidate runs the callback before it returns, while
    // the parameters still exist.
    return candidate("stamp_cell", 0, "Сталь", name, [&](Plain& o) {
      o["sheet_index"] = sheet;
      o["cell_id"] = id;
    });
  };
  // Sheet and cell must match together: one decoy shares only the cell number, the other only the
  // sheet.
  const Plain stamps = Plain::array({cell(0, 1, "first sheet"), cell(1, 3, "cell 3"), cell(1, 1, "cell 1")});
  const Plain drawing{{"kind", "drawing_text"}, {"sheetIndex", 0},         {"viewNumber", 2},
                      {"objectRef", 7},         {"expectedText", "Сталь"}, {"newText", "Steel"}};
  Plain narrowed = leader("Сталь", "Steel");
  struct Case {
    const char* name;
    Plain replacement;
    Plain objects;
    std::string found;  // the object's name, or the failure
  };
  // Rendered text is consulted when kind, view, reference and field leave more than one object. If
  // it fits neither of two, the message still reports 2, the number before narrowing. A leader
  // with another field isn't counted at all and gives 0. For the last case, an object in view 3 is
  // rejected for a replacement in view 2, while one that has no view number is accepted.
  const Case cases[] = {
      {"rendered text picks one of two", narrowed,
       Plain::array({candidate("leader_simple", 9, "Медь", "copper"), candidate("leader_simple", 9, "Сталь", "steel")}),
       "steel"},
      {"rendered text picks none", narrowed,
       Plain::array({candidate("leader_simple", 9, "Медь", "copper"), candidate("leader_simple", 9, "Олово", "tin")}),
       "Typed-инспекция не смогла однозначно найти текстовый объект для ('leader_text', 2, 9, 'textonshelf'): "
       "найдено 2."},
      {"another leader field", narrowed,
       Plain::array({candidate("leader_simple", 9, "Сталь", "under", [](Plain& o) { o["field"] = "TextUnderShelf"; })}),
       "Typed-инспекция не смогла однозначно найти текстовый объект для ('leader_text', 2, 9, 'textonshelf'): "
       "найдено 0."},
      {"a dimension's kind, reference and default field", dimension, dimensions, "text under"},
      {"a dimension's named field", suffix, dimensions, "suffix"},
      {"a table title of its view", title, titles, "title"},
      {"a stamp cell of its sheet", stamp, stamps, "cell 1"},
      {"an object without a view number matches any view", drawing,
       Plain::array({candidate("drawing_text", 7, "Сталь", "view 3", [](Plain& o) { o["view_number"] = 3; }),
                     candidate("drawing_text", 7, "Сталь", "no view", [](Plain& o) { o.erase("view_number"); })}),
       "no view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found_object(c.replacement, c.objects), c.found);
  }
}

// Stamp cells that the gateway's stamp operation writes whole: the layout
// command cells and plain lines whose count changes; the rest keeps its refusal.
TEST(TypedTextRequests, AcceptsLayoutCommandAndPlainLineStampsAndRefusesTheRest) {
  // Stamp cells are addressed by sheet and cell, without a view or an object reference.
  auto stamp = [](int cell_id, const std::string& source, const std::string& target) {
    return Plain{{"kind", "stamp_cell_text"},
                 {"sheetIndex", 0},
                 {"cellId", cell_id},
                 {"expectedText", source},
                 {"newText", target}};
  };
  auto cell = [](int cell_id, const std::string& rendered, Plain lines,
                 const std::function<void(Plain&)>& change = {}) {
    // The owner reference is a filler here; the two keys set below identify the cell.
    Plain out = object("stamp_cell", 0, rendered, std::move(lines));
    out["sheet_index"] = 0;
    out["cell_id"] = cell_id;
    if (change) change(out);
    return out;
  };
  const Plain symbol_line = Plain::array({tline(0, Plain::array({titem(0, 5, "Ø"), titem(1, 0, "АБВ")}))});
  const Plain plain_line = Plain::array({tline(0, Plain::array({titem(0, 0, "Сталь")}))});
  // Both lines are plain literals, so the differing style set on the second one is the only
  // obstacle in the case that uses them.
  Plain two_styles =
      Plain::array({tline(0, Plain::array({titem(0, 0, "Сталь")})), tline(1, Plain::array({titem(0, 0, "лист")}))});
  two_styles[1]["style"] = 2;
  // Changes only the flag, not the items, to show that the flag alone is enough for a refusal.
  const auto hypertext = [](Plain& o) { o["text"]["contains_hypertext"] = true; };
  struct Case {
    const char* name;
    Plain replacement;
    Plain object;
    std::string reason;  // empty: accepted without a typed request
  };
  // Neighbouring cases differ in one point. Dropping "Ø" is accepted in cell 2 but refused in cell
  // 4 with the same text, and refused in cell 2 once the object has hypertext. In cell 1 a target
  // that keeps "$|" passes and one that drops it doesn't. Growing from one line to two is accepted
  // for plain literals, while a special item, or two lines of styles 1 and 2 growing to three,
  // brings the line count reason.
  const Case cases[] = {
      {"the designation cell", stamp(2, "ØАБВ", "ABV"), cell(2, "ØАБВ", symbol_line), ""},
      {"another cell of that text", stamp(4, "ØАБВ", "ABV"), cell(4, "ØАБВ", symbol_line),
       "перевод изменяет неизменяемый спецзнак или гипертекст КОМПАС"},
      {"the designation cell with hypertext", stamp(2, "ØАБВ", "ABV"), cell(2, "ØАБВ", symbol_line, hypertext),
       "перевод изменяет неизменяемый спецзнак или гипертекст КОМПАС"},
      {"a kept layout command", stamp(1, "Сталь$|", "Steel$|"), cell(1, "Сталь$|", plain_line), ""},
      {"a dropped layout command", stamp(1, "Сталь$|", "Steel"), cell(1, "Сталь$|", plain_line),
       "перевод изменяет неизменяемый спецзнак или гипертекст КОМПАС"},
      {"plain lines that grow by one", stamp(1, "Сталь", "Steel\nplate"), cell(1, "Сталь", plain_line), ""},
      {"a line count change with a special item", stamp(1, "ØАБВ", "ABV\nplate"), cell(1, "ØАБВ", symbol_line),
       std::string(LINE_COUNT_REASON)},
      {"a line count change over two line styles", stamp(1, "Сталь\nлист", "Steel\nsheet\nplate"),
       cell(1, "Сталь\nлист", two_styles), std::string(LINE_COUNT_REASON)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto build = build_typed_text_requests(Plain::array({c.replacement}), Plain::array({c.object}));
    // Holds for both outcomes. An accepted cell is recognised by the missing skip, as it creates
    // no typed request either.
    EXPECT_EQ(build.requests, Plain::array());
    if (c.reason.empty()) {
      EXPECT_TRUE(build.skipped.empty());
    } else {
      ASSERT_EQ(build.skipped.size(), 1u);
      EXPECT_EQ(build.skipped[0].second, c.reason);
    }
  }
}

TEST(TypedTextRequests, AcceptsAMaterialCellThatKeepsItsTwoLevelForm) {
  // The two levels stand between "$d" and the closing "$", separated by ";".
  const std::string source = "Лист $dБ-ПН-2;ГОСТ 19903$";
  auto material = [&](const std::string& target) {
    return Plain{
        {"kind", "stamp_cell_text"}, {"sheetIndex", 0}, {"cellId", 3}, {"expectedText", source}, {"newText", target}};
  };
  // The snapshot splits the same text into items: a literal, one item for each level with types 1
  // and 2, and an empty closing item of type 3. The marks themselves appear only in the rendered
  // text.
  Plain cell = object("stamp_cell", 0, source,
                      Plain::array({tline(0, Plain::array({titem(0, 0, "Лист "), titem(1, 1, "Б-ПН-2"),
                                                           titem(2, 2, "ГОСТ 19903"), titem(3, 3, "")}))}));
  cell["sheet_index"] = 0;
  cell["cell_id"] = 3;
  const auto accepted =
      build_typed_text_requests(Plain::array({material("Sheet $dB-PN-2;GOST 19903$")}), Plain::array({cell}));
  // The items of types 1 to 3 don't lead to a refusal, because the target has the same "$d", ";"
  // and "$" around its translated levels.
  EXPECT_TRUE(accepted.skipped.empty());
  EXPECT_EQ(accepted.requests, Plain::array());
  // Both levels are still there as words, but without the marks the two-level form would be lost,
  // so the cell is skipped.
  const auto lost =
      build_typed_text_requests(Plain::array({material("Sheet B-PN-2 GOST 19903")}), Plain::array({cell}));
  ASSERT_EQ(lost.skipped.size(), 1u);
  EXPECT_EQ(lost.skipped[0].second, "перевод изменяет неизменяемый спецзнак или гипертекст КОМПАС");
}

// These cases throw instead of skipping: the snapshot and the plan disagree, so the whole build
// stops, not just one replacement.
TEST(TypedTextRequests, StopsWhenTheSnapshotContradictsThePlan) {
  const Plain items = Plain::array({titem(0, 0, "Сталь")});
  // A different owner with the same text reference but another hash. The second replacement below
  // is what makes the build reach it.
  Plain other_hash = leader_object(items, "Сталь");
  other_hash["owner_reference"] = 10;
  other_hash["snapshot_hash"] = std::string(64, 'b');
  Plain second = leader("Сталь", "Steel");
  second["objectRef"] = 10;
  Plain bad_ref = leader_object(items, "Сталь");
  // Has a value, but not in the "txt2d_1" form of the other snapshots, so it is refused like a
  // missing one.
  bad_ref["text_ref"] = "ref_1";
  struct Case {
    const char* name;
    Plain replacements;
    Plain objects;
    std::string message;
  };
  const Case cases[] = {
      {"no object", Plain::array({leader("Сталь", "Steel")}), Plain::array(),
       "Typed-инспекция не смогла однозначно найти текстовый объект для ('leader_text', 2, 9, 'textonshelf'): найдено "
       "0."},
      {"two objects of one text", Plain::array({leader("Сталь", "Steel")}),
       Plain::array({leader_object(items, "Сталь"), leader_object(items, "Сталь")}),
       "Typed-инспекция не смогла однозначно найти текстовый объект для ('leader_text', 2, 9, 'textonshelf'): найдено "
       "2."},
      {"an item patched twice", Plain::array({leader("Сталь", "Steel"), leader("Сталь", "Steel plate")}),
       Plain::array({leader_object(items, "Сталь")}), "Typed-план повторно изменяет ITextItem (0, 0)."},
      {"one reference, two hashes", Plain::array({leader("Сталь", "Steel"), second}),
       Plain::array({leader_object(items, "Сталь"), other_hash}), "Один textRef получил разные snapshot hash."},
      {"no usable reference", Plain::array({leader("Сталь", "Steel")}), Plain::array({bad_ref}),
       "Typed-инспекция не выдала textRef/snapshot hash."},
      {"another line count", Plain::array({leader("Сталь\nлист", "Steel\nsheet")}),
       Plain::array({leader_object(items, "Сталь\nлист")}),
       "Typed-снимок содержит другое число ITextLine, чем активный отчёт."},
      {"literals not in the source", Plain::array({leader("Сталь", "Steel")}),
       Plain::array({leader_object(Plain::array({titem(0, 0, "Медь")}), "Сталь")}),
       "Literal-компоненты typed-снимка не совпадают с исходной строкой."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { build_typed_text_requests(c.replacements, c.objects); }), c.message);
  }
}

TEST(TypedTextRequests, RebuildsTechnicalRequirementsFromCheckedLineMappings) {
  // The list of lines is empty on purpose: the rebuild works from the rendered text with its two
  // lines and needs no items.
  const Plain demand = object("technical_demand", 31, "Покрыть.\nСталь.", Plain::array());
  auto replacement = [](Plain mappings) {
    Plain out{{"kind", "technical_demand"}, {"expectedText", "Покрыть.\nСталь."}, {"newText", "Paint.\nSteel."}};
    // Null leaves the key out, which stands for a plan without mappings.
    if (!mappings.is_null()) out["lineMappings"] = std::move(mappings);
    return out;
  };
  // Without mappings, source and target lines are paired one to one, which works because both
  // texts have two lines.
  const auto identity = build_typed_text_requests(Plain::array({replacement(Plain())}), Plain::array({demand}));
  ASSERT_EQ(identity.deferred_structural_patches.size(), 1u);
  EXPECT_EQ(identity.deferred_structural_patches[0]["kind"], "technical_demand_rebuild");
  // The replacement names no object, so this reference can only come from the snapshot.
  EXPECT_EQ(identity.deferred_structural_patches[0]["ownerReference"], 31);
  EXPECT_EQ(identity.deferred_structural_patches[0]["lineMappings"][1],
            (Plain{{"templateIndex", 1}, {"sourceLineIndexes", {1}}, {"continuation", false}}));
  struct Case {
    const char* name;
    Plain mappings;
    std::string message;
  };
  const Case cases[] = {
      {"no map", Plain::array({5, 6}), "План ТТ содержит некорректное соответствие строк."},
      {"a missing template line", Plain::array({{{"templateIndex", 0}}, {{"templateIndex", 2}}}),
       "План ТТ ссылается на отсутствующую исходную строку."},
      {"a bad range", Plain::array({{{"templateIndex", 0}}, {{"templateIndex", 1}, {"sourceLineIndexes", {1, 2}}}}),
       "План ТТ содержит неверный диапазон исходных строк."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        failure_of([&] { build_typed_text_requests(Plain::array({replacement(c.mappings)}), Plain::array({demand})); }),
        c.message);
  }

  // Mappings that do not number the target's lines, and source line maps that are no list or miss a line.
  Plain one_into_two = replacement(Plain::array({{{"templateIndex", 0}}}));
  // Three target lines with a single mapping: the other two would have no source line to take
  // their form from.
  one_into_two["newText"] = "Paint.\nSteel.\nGrade.";
  Plain no_list = replacement(Plain());
  // Text where a list is expected.
  no_list["sourceLines"] = "0,1";
  Plain incomplete = replacement(Plain());
  incomplete["sourceLines"] = Plain::array({{{"index", 0}, {"text", "Покрыть."}}});
  const std::pair<Plain, std::string> maps[] = {
      {one_into_two, "План ТТ не содержит соответствие для каждой английской строки."},
      {no_list, "План ТТ содержит некорректную карту исходных строк."},
      {incomplete, "План ТТ содержит неполную карту исходных строк."},
  };
  for (const auto& [bad, message] : maps) {
    SCOPED_TRACE(message);
    EXPECT_EQ(failure_of([&] { build_typed_text_requests(Plain::array({bad}), Plain::array({demand})); }), message);
  }
}

TEST(TypedTextRequests, StopsWhenALiteralWriteContradictsTheSnapshot) {
  const Plain text = object("drawing_text", 7, "Сталь", Plain::array({tline(0, Plain::array({titem(0, 0, "Сталь")}))}));
  // Starts from a replacement that fits the snapshot in full and lets the callback spoil one part,
  // so a message can be traced to that part.
  auto literal = [](const std::function<void(Plain&)>& change) {
    Plain out{{"kind", "drawing_text_literal"},
              {"sheetIndex", 0},
              {"viewNumber", 2},
              {"objectRef", 7},
              {"expectedText", "Сталь"},
              {"expectedSegments", Plain::array({{{"itemType", 0}, {"text", "Сталь"}}})},
              {"literalChanges",
               Plain::array(
                   {{{"segmentIndex", 0}, {"expectedItemType", 0}, {"expectedText", "Сталь"}, {"newText", "Steel"}}})}};
    change(out);
    return out;
  };
  const auto written = build_typed_text_requests(Plain::array({literal([](Plain&) {})}), Plain::array({text}));
  EXPECT_TRUE(written.skipped.empty());
  // A replacement that already is in literal form is passed on unchanged once its check succeeds.
  EXPECT_EQ(written.deferred_literal_replacements, Plain::array({literal([](Plain&) {})}));
  // Nothing to change is a skip with a reason, not a failure, unlike the contradictions below.
  const auto unchanged = build_typed_text_requests(
      Plain::array({literal([](Plain& r) { r["literalChanges"] = Plain::array(); })}), Plain::array({text}));
  EXPECT_EQ(unchanged.deferred_literal_replacements, Plain::array());
  ASSERT_EQ(unchanged.skipped.size(), 1u);
  EXPECT_EQ(unchanged.skipped[0].second, "literal-план не содержит изменяющихся компонентов");

  // Two kinds of malformed snapshot: the lines as one string, and a list whose entry is a number.
  Plain no_lines = text;
  no_lines["text"]["lines"] = "Сталь";
  Plain bad_line = text;
  bad_line["text"]["lines"] = Plain::array({5});
  struct Case {
    const char* name;
    Plain replacement;
    Plain object;
    std::string message;
  };
  // The checks cover the snapshot's lines, then its segments, then the change itself. Segment 1
  // lies just outside a list of one. Item type 5 is refused as such, while type 18 is a supported
  // command that fails only for want of its raw text. The last case is an ordinary drawing text,
  // which reads the lines on its way to a literal write and so meets the bad entry there.
  const Case cases[] = {
      {"no lines", literal([](Plain&) {}), no_lines, "Typed-снимок не содержит строки IText."},
      {"other segments", literal([](Plain& r) { r["expectedSegments"][0]["text"] = "Медь"; }), text,
       "Typed-снимок literal-текста не совпадает со структурой активного отчёта."},
      {"a segment outside", literal([](Plain& r) { r["literalChanges"][0]["segmentIndex"] = 1; }), text,
       "Typed literalChange указывает за пределы ITextItems."},
      {"an unsupported item type", literal([](Plain& r) { r["literalChanges"][0]["expectedItemType"] = 5; }), text,
       "Typed literalChange содержит неподдерживаемый тип ITextItem."},
      {"a command without its raw text", literal([](Plain& r) { r["literalChanges"][0]["expectedItemType"] = 18; }),
       text, "Typed literalChange служебной команды не содержит исходную raw-строку."},
      {"another literal", literal([](Plain& r) { r["literalChanges"][0]["expectedText"] = "Медь"; }), text,
       "Typed literalChange не совпадает с literal-компонентом IText."},
      {"a line that is no map",
       Plain{{"kind", "drawing_text"},
             {"viewNumber", 2},
             {"objectRef", 7},
             {"expectedText", "Сталь"},
             {"newText", "Steel"}},
       bad_line, "Typed-снимок содержит некорректную строку IText."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { build_typed_text_requests(Plain::array({c.replacement}), Plain::array({c.object})); }),
              c.message);
  }
}

TEST(DropSkippedTypedReplacements, RemovesASkippedStampAndReportsIt) {
  Tb2DictionaryPlan plan;
  // Stays in the plan throughout; it shows that dropping a stamp leaves other replacements alone.
  plan.replacements.text_replacements = Plain::array({{{"kind", "table_title"}, {"viewNumber", 2}, {"objectRef", 5}}});
  plan.replacements.stamp_replacements =
      Plain::array({{{"sheetIndex", 0}, {"cellId", 1}, {"expectedText", "Сталь"}, {"newText", "Steel"}}});
  // The stamp's expected change counts sheets from 1, while the replacement's sheetIndex counts
  // from 0. Sheet 1 here is therefore sheetIndex 0 above, and the removal has to convert between
  // them.
  plan.replacements.expected_changes =
      Plain::array({{{"probe_type", "table_title"}, {"view", 2}, {"reference", 5}, {"source", "Масса"}},
                    {{"probe_type", "stamp_cell"}, {"sheet", 1}, {"cell_id", 1}, {"source", "Сталь"}}});
  // Stamp replacements carry no kind in the plan. The typed form adds it, and the skip list below
  // refers to that form, so the drop must recognise the plan's own entry from it.
  const auto typed = _typed_stamp_replacements(plan.replacements.stamp_replacements);
  EXPECT_EQ(typed, Plain::array({{{"kind", "stamp_cell_text"},
                                  {"sheetIndex", 0},
                                  {"cellId", 1},
                                  {"expectedText", "Сталь"},
                                  {"newText", "Steel"}}}));
  const auto dropped = _drop_skipped_typed_replacements(plan, {{typed[0], "причина"}});
  EXPECT_EQ(dropped.replacements.stamp_replacements, Plain::array());
  EXPECT_EQ(dropped.replacements.text_replacements, plan.replacements.text_replacements);
  // The expected change goes together with its replacement. If it stayed, the plan would still
  // announce a change that isn't written.
  EXPECT_EQ(dropped.replacements.expected_changes, Plain::array({plan.replacements.expected_changes[0]}));
  EXPECT_EQ(dropped.unapplied,
            Plain::array({{{"locator", ""}, {"kind", "stamp_cell"}, {"source", "Сталь"}, {"reason", "причина"}}}));
  // An empty skip list leaves the expected changes as they were.
  EXPECT_EQ(_drop_skipped_typed_replacements(plan, {}).replacements.expected_changes,
            plan.replacements.expected_changes);
  EXPECT_EQ(_canonical_field("text_on_shelf"), _canonical_field("TextOnShelf"));
  // The signature is the font as text with its keys in sorted order: bold comes before name
  // although it was given second. Equal fonts therefore give equal strings, which is what allows
  // literals to be grouped.
  EXPECT_EQ(_literal_font_signature(titem(0, 0, "а", {{"name", "Шрифт"}, {"bold", false}})),
            "{\"bold\":false,\"name\":\"Шрифт\"}");
  // Items without a font share one signature, so they count as alike.
  EXPECT_EQ(_literal_font_signature(titem(0, 0, "а")), "{}");
}

}  // namespace

// The typed inspection reads only what the build can match: the category of
// each kind and the owner a replacement names, never a linked caption's or a
// table cell's (written elsewhere), in the inspection's order of categories.
TEST(TypedInspectionScope, NamesTheCategoriesAndOwnersTheBuildCanMatch) {
  // The categories are a list and are compared in order. The owners hold object references and,
  // apart from them, pairs of sheet and cell for the stamp.
  struct Case {
    const char* name;
    Plain replacements;
    std::vector<std::string> categories;
    Plain owners;
  };
  // Both lists are present even when empty, so an empty scope still has the full form.
  const Plain no_owners = Plain::parse(R"({"ownerReferences":[],"stampCells":[]})");
  // The third case lists the kinds backwards. The categories come out in their fixed order and the
  // references ascending, 10 to 40. A literal replacement that doesn't preserve hyperlinks counts
  // as a drawing text, so 11 is included, while the technical demand adds a category but no owner.
  // In the last case two fields of leader 30 lead to one reference, not two.
  const Case cases[] = {
      {"nothing to match", Plain::array(), {}, no_owners},
      {"linked caption and table cell",
       Plain::parse(R"([{"kind":"drawing_text_literal","objectRef":7,"preserveHyperlinks":true},
                        {"kind":"table_cell","objectRef":8,"cellId":3}])"),
       {},
       no_owners},
      {"every kind, out of order",
       Plain::parse(R"([{"kind":"stamp_cell_text","sheetIndex":0,"cellId":2},
                        {"kind":"technical_demand"},
                        {"kind":"table_title","objectRef":40},
                        {"kind":"leader_text","objectRef":30,"field":"TextOnShelf"},
                        {"kind":"dimension_text","objectRef":20,"dimensionKind":"line"},
                        {"kind":"drawing_text_literal","objectRef":11},
                        {"kind":"drawing_text","objectRef":10},
                        {"kind":"stamp_cell_text","sheetIndex":1,"cellId":1}])"),
       {"drawing_text", "dimensions", "leaders", "tables", "technical_demand", "stamp"},
       Plain::parse(R"({"ownerReferences":[10,11,20,30,40],"stampCells":[[0,2],[1,1]]})")},
      {"one owner named twice",
       Plain::parse(R"([{"kind":"leader_text","objectRef":30,"field":"TextOnShelf"},
                        {"kind":"leader_text","objectRef":30,"field":"TextUnderShelf"}])"),
       {"leaders"},
       Plain::parse(R"({"ownerReferences":[30],"stampCells":[]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scope = _typed_inspection_scope(c.replacements);
    EXPECT_EQ(scope.categories, c.categories);
    EXPECT_EQ(scope.owners, c.owners);
  }
}
