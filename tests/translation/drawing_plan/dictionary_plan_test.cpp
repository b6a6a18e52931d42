// The dictionary plan: target rules, one write per item kind, refusals, stops, occurrences and addresses.
#include "translation/drawing_plan/dictionary_plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "analysis/text_rules/text_rules.hpp"
#include "corvane/errors.hpp"
#include "translation/drawing_plan/internal.hpp"
#include "translation/drawing_plan/plan_items.hpp"

namespace {

using translation::Dictionary;
using namespace translation::drawing_plan;
using namespace plan_items;

// Turns the expected stop into a string that can be compared with the exact message. The marker
// returned for a run that ends normally equals no expected message, so a missing failure shows as
// a plain mismatch. Other exception types pass through and fail the test by themselves.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const corvane::RuntimeError& error) {
    return error.what();
  }
  return "<no failure>";
}

TEST(DrawingPlanTargetRules, AcceptOnlyCompleteChangingCommandKeepingTranslations) {
  // The pairs are chosen to reach different outcomes: "Ответ" maps to itself, "@1~Сталь" loses its
  // command, "Сталь$|" keeps it, and "Длина" and "шт." exist only as separate keys, so a text made
  // of both has no key of its own.
  const Dictionary dictionary{{"Сталь", "Steel"},  {"@1~Сталь", "Steel"},         {"шт.", "pcs."},
                              {"Длина", "Length"}, {"Сталь 45", "Steel"},         {"Сталь$|", "Steel$|"},
                              {"Ответ", "Ответ"},  {"Сталь грунт", "Steel Грунт"}};
  // One string holds either outcome, so successes and refusals share a table and a single
  // comparison.
  struct Case {
    const char* name;
    std::string (*rule)(std::string_view, const Dictionary&);
    std::string source;
    std::string expected;  // target, or the failure's message
  };
  // The rules differ in what they accept as a key. The strict rule refuses "Длина шт." although
  // both words are keys, while the segmented rule builds "Length 5 pcs." from "Длина 5 шт." and
  // gives up on "Длина меди", where only one word is covered. The linked rule accepts the short
  // quantity "5 шт." and otherwise ends with the strict rule's message.
  const Case cases[] = {
      {"strict: translated", _validated_target, "Сталь", "Steel"},
      {"strict: keeps the invisible layout command", _validated_target, "Сталь$|", "Steel$|"},
      {"strict: no key", _validated_target, "Медь",
       "Для пробного объекта нет точного словарного ключа с теми же переносами."},
      {"strict: fragments do not count", _validated_target, "Длина шт.",
       "Для пробного объекта нет точного словарного ключа с теми же переносами."},
      {"strict: unchanged", _validated_target, "Ответ", "Словарь не дал полный изменяющий текст перевод."},
      {"strict: drops a command", _validated_target, "@1~Сталь",
       "Словарный перевод изменяет команды КОМПАС: '@1~Сталь' → 'Steel'."},
      {"segmented: fragments count", _validated_segmented_target, "Длина 5 шт.", "Length 5 pcs."},
      {"segmented: incomplete", _validated_segmented_target, "Длина меди",
       "Словарь не дал полный изменяющий перевод поля размера."},
      {"linked: short quantity label", _validated_linked_literal_target, "5 шт.", "5 pcs."},
      {"linked: no label, strict failure stands", _validated_linked_literal_target, "Длина шт.",
       "Для пробного объекта нет точного словарного ключа с теми же переносами."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    try {
      result = c.rule(c.source, dictionary);
    } catch (const corvane::RuntimeError& error) {
      // The message takes the place of the target, so a refusal where a translation was expected
      // prints its reason in the mismatch.
      result = error.what();
    }
    EXPECT_EQ(result, c.expected);
  }
  // A text counts as deliberately unchanged only when the dictionary has a pair for it with an
  // equal target. "Медь" has no pair, and a missing key must not pass for a decision to keep the
  // text.
  EXPECT_TRUE(_is_explicit_noop_translation("Ответ", dictionary));
  EXPECT_FALSE(_is_explicit_noop_translation("Сталь", dictionary));
  EXPECT_FALSE(_is_explicit_noop_translation("Медь", dictionary));
}

TEST(DrawingPlanHelpers, ReadSheetsDimensionFieldsAndCommands) {
  // An integer sheet field wins over the locator, giving 3 and not 2. A boolean is not taken as a
  // sheet number, so the next item falls back to its locator. A locator whose first part is not
  // exactly "/sheet:" and a number gives 0, not an error.
  EXPECT_EQ(_item_sheet_number(Plain{{"sheet", 3}, {"locator", "/sheet:2/view:1"}}), 3);
  EXPECT_EQ(_item_sheet_number(Plain{{"sheet", true}, {"locator", "/sheet:2/view:1"}}), 2);
  EXPECT_EQ(_item_sheet_number(Plain{{"locator", "/sheet:12"}}), 12);
  EXPECT_EQ(_item_sheet_number(Plain{{"locator", "/sheets:2/view:1"}}), 0);
  // A dimension locator without a field part means the text under the dimension line. A field name
  // outside the known ones throws and is not passed on to the write.
  EXPECT_EQ(_dimension_field("/sheet:1/view:1/dimension:linear:4"), "TextUnder");
  EXPECT_EQ(_dimension_field("/sheet:1/view:1/dimension:linear:4/field:Suffix"), "Suffix");
  EXPECT_EQ(failure_of([] { _dimension_field("/sheet:1/view:1/dimension:linear:4/field:Foo"); }),
            "Неизвестное поле размера: Foo");
  // Commands come back in text order with their original spelling, so two lists are equal only
  // when the same commands stand in the same sequence. Both letter cases of the DIT command are
  // recognised.
  EXPECT_EQ(_commands("@12~ а $(x)$ б $DIT 1$ в $| $dit$"),
            (std::vector<std::string>{"@12~", "$(x)$", "$DIT 1$", "$|", "$dit$"}));
  // A group broken by a line break and a plain "$a$" are ordinary text. Were they counted as
  // commands, a translation that touches them would be refused.
  EXPECT_EQ(_commands("$(\n)$ $a$"), std::vector<std::string>{});
}

// Several tests below share these pairs, so a changed target changes their expected values too.
// "Сталь 40" gains " mm" at its end, which puts a change into the second component of a split
// text. The last pair is a template whose target leaves {n} out. "Медь" has no pair of its own and
// serves as the untranslatable text.
const Dictionary DICTIONARY{{"Сталь", "Steel"},
                            {"Сталь 45", "Steel 45"},
                            {"Сталь 40", "Steel 40 mm"},
                            {"@1~Сталь@2~Медь", "@1~Steel@2~Copper"},
                            {"Разрез", "Section"},
                            {"Длина", "Length"},
                            {"Масса", "Weight"},
                            {"Покрыть грунтом.", "Apply primer."},
                            {"АБ-{n} СБ", "Assembly drawing"}};

// One write is described three times: the replacement handed to the writer, the change expected
// afterwards, and the address by which the plan recognises a second write to the same place.
struct WriteCase {
  const char* name;
  Plain item;
  Plain replacement;
  Plain change;
  Plain address;
  // Stamp cells go to a list of their own, so this flag says which list must hold the single write
  // and which must stay empty.
  bool stamp = false;
};

TEST(BuildTb2DictionaryPlan, PlansTheNarrowestWriteOfEachItemKind) {
  // The third argument is the item type. The two empty components of type 17 are missing from the
  // expected segments below, and the indexes count only what remains: "Сталь" is the second
  // component here but has segmentIndex 0, and "Медь", the fourth, has 1.
  const Plain tails =
      Plain::array({literal("", 0, 17, 1), literal("Сталь", 0, 18), literal("", 0, 17, 2), literal("Медь", 0, 18)});
  const Plain caption_segments = Plain::array({literal("Разрез"), literal(" "), view_link("А-А")});
  // Sheets count from one in items, changes and addresses but from zero in sheetIndex, so sheet 2
  // is written as index 1. The split texts show how the form of a write is chosen: "Сталь " and
  // "45" become one literal change, because only the first component differs. With "Сталь" and "
  // 40" the target "Steel 40 mm" would also alter the second component, so the whole text is
  // written.
  const WriteCase cases[] = {
      {"whole drawing text",
       drawing_text(1, 7, "Сталь"),
       {{"kind", "drawing_text"}, {"sheetIndex", 0}, {"viewNumber", 1}, {"objectRef", 7},
        {"expectedText", "Сталь"}, {"newText", "Steel"}},
       {{"probe_type", "drawing_text"}, {"sheet", 1}, {"view", 1}, {"reference", 7}, {"source", "Сталь"},
        {"target", "Steel"}, {"occurrence", 0}},
       Plain::array({"drawing_text", 1, 1, 7})},
      {"literal components, only the first changes",
       drawing_text(1, 7, "Сталь 45", Plain::array({literal("Сталь "), literal("45")}), 2),
       {{"kind", "drawing_text_literal"}, {"sheetIndex", 1}, {"viewNumber", 1}, {"objectRef", 7},
        {"recreateStructuredText", true},
        {"expectedSegments", Plain::array({{{"itemType", 0}, {"text", "Сталь "}}, {{"itemType", 0}, {"text", "45"}}})},
        {"literalChanges", Plain::array({{{"segmentIndex", 0}, {"expectedText", "Сталь "}, {"newText", "Steel "}}})}},
       {{"probe_type", "drawing_text"}, {"sheet", 2}, {"view", 1}, {"reference", 7}, {"source", "Сталь 45"},
        {"target", "Steel 45"}, {"occurrence", 0}},
       Plain::array({"drawing_text_literal", 2, 1, 7})},
      {"literal components where the second would change: whole text",
       drawing_text(1, 7, "Сталь 40", Plain::array({literal("Сталь"), literal(" 40")})),
       {{"kind", "drawing_text"}, {"sheetIndex", 0}, {"viewNumber", 1}, {"objectRef", 7},
        {"expectedText", "Сталь 40"}, {"newText", "Steel 40 mm"}},
       {{"probe_type", "drawing_text"}, {"sheet", 1}, {"view", 1}, {"reference", 7}, {"source", "Сталь 40"},
        {"target", "Steel 40 mm"}, {"occurrence", 0}},
       Plain::array({"drawing_text", 1, 1, 7})},
      {"special symbol tails",
       drawing_text(1, 7, "@1~Сталь@2~Медь", tails),
       {{"kind", "drawing_text_literal"}, {"sheetIndex", 0}, {"viewNumber", 1}, {"objectRef", 7},
        {"expectedRawText", "@1~Сталь@2~Медь"}, {"newRawText", "@1~Steel@2~Copper"},
        {"expectedSegments", Plain::array({{{"itemType", 18}, {"text", "Сталь"}}, {{"itemType", 18}, {"text", "Медь"}}})},
        {"literalChanges",
         Plain::array({{{"segmentIndex", 0}, {"expectedItemType", 18}, {"expectedText", "Сталь"}, {"newText", "Steel"}},
                       {{"segmentIndex", 1}, {"expectedItemType", 18}, {"expectedText", "Медь"}, {"newText", "Copper"}}})}},
       {{"probe_type", "drawing_text"}, {"sheet", 1}, {"view", 1}, {"reference", 7}, {"source", "@1~Сталь@2~Медь"},
        {"target", "@1~Steel@2~Copper"}, {"literal_only", true}, {"occurrence", 0}},
       Plain::array({"drawing_text_command_component", 1, 1, 7})},
      {"leader text",
       item("leader_text", "/sheet:1/view:2/leader:9/field:text_on_shelf", "Сталь"),
       {{"kind", "leader_text"}, {"viewNumber", 2}, {"objectRef", 9}, {"field", "text_on_shelf"},
        {"expectedText", "Сталь"}, {"newText", "Steel"}},
       {{"probe_type", "leader_text"}, {"view", 2}, {"reference", 9}, {"field", "text_on_shelf"}, {"source", "Сталь"},
        {"target", "Steel"}, {"occurrence", 0}},
       Plain::array({"leader_text", 2, 9, "text_on_shelf"})},
      {"position leader, text under the number",
       item("leader_text", "/sheet:1/view:2/leader:9/field:under_position_text", "Сталь"),
       {{"kind", "leader_text"}, {"viewNumber", 2}, {"objectRef", 9}, {"field", "under_position_text"},
        {"expectedText", "Сталь"}, {"newText", "Steel"}},
       {{"probe_type", "leader_text"}, {"view", 2}, {"reference", 9}, {"field", "under_position_text"},
        {"source", "Сталь"}, {"target", "Steel"}, {"occurrence", 0}},
       Plain::array({"leader_text", 2, 9, "under_position_text"})},
      {"position leader, its number",
       item("leader_text", "/sheet:1/view:2/leader:9/field:positions", "Масса"),
       {{"kind", "leader_text"}, {"viewNumber", 2}, {"objectRef", 9}, {"field", "positions"},
        {"expectedText", "Масса"}, {"newText", "Weight"}},
       {{"probe_type", "leader_text"}, {"view", 2}, {"reference", 9}, {"field", "positions"}, {"source", "Масса"},
        {"target", "Weight"}, {"occurrence", 0}},
       Plain::array({"leader_text", 2, 9, "positions"})},
      {"dimension text under",
       [] {
         // The displayed text and the editable part are different things. Only "Длина" is written
         // as "Length", while the expected change covers the whole display, from "Длина 25" to
         // "Length 25", with the measured value untouched.
         Plain dimension = item("dimension", "/sheet:1/view:3/dimension:linear:11", "Длина 25");
         dimension["editable_text"] = "Длина";
         return dimension;
       }(),
       {{"kind", "dimension_text"}, {"viewNumber", 3}, {"objectRef", 11}, {"dimensionKind", "linear"},
        {"field", "TextUnder"}, {"expectedText", "Длина"}, {"newText", "Length"}},
       {{"probe_type", "dimension"}, {"view", 3}, {"dimension_kind", "linear"}, {"reference", 11},
        {"source", "Длина 25"}, {"target", "Length 25"}, {"occurrence", 0}},
       Plain::array({"dimension", 3, "linear", 11, "TextUnder"})},
      {"dimension suffix field",
       [] {
         // The field part of the locator replaces the default TextUnder in the replacement and the
         // address. The editable part stands at the end of the display here, so "R5" must survive
         // in the expected change.
         Plain dimension = item("dimension", "/sheet:2/view:3/dimension:radial:11/field:Suffix", "R5 Длина");
         dimension["editable_text"] = "Длина";
         return dimension;
       }(),
       {{"kind", "dimension_text"}, {"viewNumber", 3}, {"objectRef", 11}, {"dimensionKind", "radial"},
        {"field", "Suffix"}, {"expectedText", "Длина"}, {"newText", "Length"}},
       {{"probe_type", "dimension"}, {"view", 3}, {"dimension_kind", "radial"}, {"reference", 11},
        {"source", "R5 Длина"}, {"target", "R5 Length"}, {"field", "Suffix"}, {"sheet", 2}, {"occurrence", 0}},
       Plain::array({"dimension", 3, "radial", 11, "Suffix"})},
      {"table cell",
       item("table_cell", "/sheet:2/view:4/table:5/cell:6", "Масса"),
       {{"kind", "table_cell"}, {"viewNumber", 4}, {"objectRef", 5}, {"cellId", 6}, {"sheetIndex", 1},
        {"expectedText", "Масса"}, {"newText", "Weight"}},
       {{"probe_type", "table_cell"}, {"view", 4}, {"cell_id", 6}, {"sheet", 2}, {"source", "Масса"},
        {"target", "Weight"}, {"occurrence", 0}},
       Plain::array({"table_cell", 4, 5, 6})},
      {"table title",
       item("table_title", "/sheet:1/view:4/table:5/title", "Масса"),
       {{"kind", "table_title"}, {"viewNumber", 4}, {"objectRef", 5}, {"expectedText", "Масса"}, {"newText", "Weight"}},
       {{"probe_type", "table_title"}, {"view", 4}, {"reference", 5}, {"source", "Масса"}, {"target", "Weight"},
        {"occurrence", 0}},
       Plain::array({"table_title", 4, 5})},
      {"stamp cell",
       item("stamp_cell", "/sheet:1/stamp:1", "Сталь"),
       {{"sheetIndex", 0}, {"cellId", 1}, {"expectedText", "Сталь"}, {"newText", "Steel"}},
       {{"probe_type", "stamp_cell"}, {"sheet", 1}, {"cell_id", 1}, {"source", "Сталь"}, {"target", "Steel"},
        {"occurrence", 0}},
       Plain::array({"stamp_cell", 1, 1}),
       true},
      {"designation cell by a template that leaves out a field",
       item("stamp", "/sheet:1/stamp:2", "АБ-12.3 СБ"),
       {{"sheetIndex", 0}, {"cellId", 2}, {"expectedText", "АБ-12.3 СБ"}, {"newText", "Assembly drawing"}},
       {{"probe_type", "stamp_cell"}, {"sheet", 1}, {"cell_id", 2}, {"source", "АБ-12.3 СБ"},
        {"target", "Assembly drawing"}, {"occurrence", 0}},
       Plain::array({"stamp_cell", 1, 2}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The addressed form is used because it returns the addresses next to the plan, in the order
    // of the writes. The last argument requires at least one replacement, so an item that was
    // skipped stops the case at once.
    const auto addressed = detail::addressed_dictionary_plan(Plain::array({c.item}), DICTIONARY, {}, {}, {}, true);
    const auto& plan = addressed.plan;
    EXPECT_EQ(addressed.addresses, std::vector<Plain>{c.address});
    // Picks the list the write belongs to. The opposite list is checked for emptiness further
    // down, so a write that lands in both is caught as well.
    const Plain& written = c.stamp ? plan.replacements.stamp_replacements : plan.replacements.text_replacements;
    // Has to be an ASSERT, since the next line reads the first element and an empty list has none.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], c.replacement);
    // The whole array is compared, so a surplus change fails as surely as a wrong one.
    EXPECT_EQ(plan.replacements.expected_changes, Plain::array({c.change}));
    EXPECT_EQ((c.stamp ? plan.replacements.text_replacements : plan.replacements.stamp_replacements).size(), 0u);
    EXPECT_EQ(plan.unapplied, Plain::array());
  }
}

// The literal, special-symbol and whole writes of one text are told apart by
// their address's kind, so three items of one locator make three writes; a
// second write of one form stops the plan.
TEST(BuildTb2DictionaryPlan, KeepsSeparateAddressSpacesForTheWritesOfOneText) {
  // The same four components as in the table above. They make the third item a special-symbol
  // write, which is needed to get all three address kinds from one object.
  const Plain tails =
      Plain::array({literal("", 0, 17, 1), literal("Сталь", 0, 18), literal("", 0, 17, 2), literal("Медь", 0, 18)});
  const Plain whole = drawing_text(1, 7, "Сталь");
  const Plain items =
      Plain::array({whole, drawing_text(1, 7, "Сталь 45", Plain::array({literal("Сталь "), literal("45")})),
                    drawing_text(1, 7, "@1~Сталь@2~Медь", tails)});
  // All three items name view 1 and object 7, and their addresses differ in the first element
  // alone. Dropping the kind from the address would turn this valid plan into a repeated address.
  const auto addressed = detail::addressed_dictionary_plan(items, DICTIONARY, {}, {}, {}, true);
  EXPECT_EQ(addressed.addresses, (std::vector<Plain>{Plain::array({"drawing_text", 1, 1, 7}),
                                                     Plain::array({"drawing_text_literal", 1, 1, 7}),
                                                     Plain::array({"drawing_text_command_component", 1, 1, 7})}));
  std::vector<std::string> kinds;
  // The literal and the special-symbol writes both carry the kind "drawing_text_literal", so the
  // kind alone cannot tell them apart. The presence of expectedRawText does, and such a write is
  // given a name of its own for the comparison.
  for (const auto& replacement : addressed.plan.replacements.text_replacements)
    kinds.push_back(replacement.value("expectedRawText", std::string()).empty() ? replacement["kind"].get<std::string>()
                                                                                : "command_component");
  EXPECT_EQ(kinds, (std::vector<std::string>{"drawing_text", "drawing_text_literal", "command_component"}));
  EXPECT_EQ(addressed.plan.replacements.expected_changes.size(), 3u);

  Plain twice = items;
  // The text differs from the first item's, "Масса" against "Сталь", yet the plan still stops: the
  // address is made of kind, sheet, view and object, and the text has no part in it.
  twice.push_back(drawing_text(1, 7, "Масса"));
  EXPECT_EQ(failure_of([&] { build_tb2_dictionary_plan(twice, DICTIONARY); }),
            "План содержит повторный адрес: ('drawing_text', 1, 1, 7)");
}

TEST(BuildTb2DictionaryPlan, WritesAViewCaptionComponentByComponent) {
  const Plain caption = [] {
    // Four components: a word, a blank, a quantity and the link. The blank is a component of its
    // own, which shifts the index of the quantity to 2 in the expected changes.
    Plain out = drawing_text(3, 8, "Разрез 5 шт. А-А",
                             Plain::array({literal("Разрез"), literal(" "), literal("5 шт."), view_link("А-А")}));
    out["linked_to_model"] = true;
    return out;
  }();
  const Dictionary dictionary{{"Разрез", "Section"}, {"шт.", "pcs."}};
  const auto plan = build_tb2_dictionary_plan(Plain::array({caption}), dictionary);
  // The writer is asked directly for the address, which the plain plan does not show. A caption
  // shares the literal address kind with ordinary split texts.
  EXPECT_EQ(_linked_view_literal_replacement(caption, dictionary).address,
            Plain::array({"drawing_text_literal", 1, 3, 8}));
  ASSERT_EQ(plan.replacements.text_replacements.size(), 1u);
  const Plain& replacement = plan.replacements.text_replacements[0];
  EXPECT_EQ(replacement["kind"], "drawing_text_literal");
  // The link stays in place while the literals around it are rewritten, and the replacement has to
  // say so to its writer.
  EXPECT_EQ(replacement["preserveHyperlinks"], true);
  // Components 1 and 3, the blank and the link, have no change of their own. Indexes count all the
  // components here, and all four are listed in expectedSegments.
  EXPECT_EQ(replacement["literalChanges"],
            Plain::array({{{"segmentIndex", 0}, {"expectedText", "Разрез"}, {"newText", "Section"}},
                          {{"segmentIndex", 2}, {"expectedText", "5 шт."}, {"newText", "5 pcs."}}}));
  EXPECT_EQ(replacement["expectedSegments"].size(), 4u);
  const Plain& change = plan.replacements.expected_changes[0];
  // The source comes from the same analysis function that the plan uses for an item's text, so the
  // test does not fix by hand how a caption with a link is read.
  EXPECT_EQ(change["source"], analysis::language_text_for_item(caption));
  // The target joins the literals only: "Section", " " and "5 pcs.". The link's "А-А" is left out,
  // and the two flags below mark the change as covering literals alone.
  EXPECT_EQ(change["target"], "Section 5 pcs.");
  EXPECT_EQ(change["literal_only"], true);
  EXPECT_EQ(change["linked_literals"], true);

  // "Разрез" maps to itself here and would merely stay as it is. The refusal comes from "5 шт.",
  // for which this dictionary has no pair, and it also shows that no partial write of the caption
  // is made.
  const auto refused =
      build_tb2_dictionary_plan(Plain::array({caption}), Dictionary{{"Разрез", "Разрез"}}, {}, {}, {}, false);
  // A component the dictionary cannot translate ends the whole caption.
  EXPECT_EQ(refused.replacements.replacement_count(), 0u);
  ASSERT_EQ(refused.unapplied.size(), 1u);
  EXPECT_EQ(refused.unapplied[0]["reason"], "Словарь не дал полный изменяющий перевод поля размера.");
}

// A component that the dictionary translates as a whole text keeps the blanks
// around it, which part it from its links.
TEST(BuildTb2DictionaryPlan, ACaptionComponentKeepsTheBlanksAroundIt) {
  // The dictionary key has no outer blanks, while the components carry a space or a tab. In the
  // third case the target brings its own trailing blank, and the result must still have one blank
  // there, not two.
  struct Case {
    const char* literal;
    const char* target;
    const char* written;
  } cases[] = {
      {"Схема строповки ", "Slinging diagram", "Slinging diagram "},
      {" Схема строповки\t", "Slinging diagram", " Slinging diagram\t"},
      {"Схема строповки ", "Slinging diagram ", "Slinging diagram "},
      {"Схема строповки", "Slinging diagram", "Slinging diagram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // The link text follows the literal directly, so the literal's last blank is all that
    // separates the two. Losing it would give "Slinging diagram1:2".
    Plain caption =
        drawing_text(3, 8, std::string(c.literal) + "1:2", Plain::array({literal(c.literal), view_link("1:2")}));
    caption["linked_to_model"] = true;
    const auto write = _linked_view_literal_replacement(caption, Dictionary{{"Схема строповки", c.target}});
    EXPECT_EQ(write.replacement["literalChanges"][0]["newText"], c.written);
    // The expected change carries the same blanks as the write, so a later comparison with the
    // drawing would not differ by a space.
    EXPECT_EQ(write.expected_change["target"], c.written);
  }
}

TEST(BuildTb2DictionaryPlan, RecordsRefusalsAndLeavesNoTraceOfSkippedItems) {
  // The editable "Длина" occurs twice in the display, so the plan cannot tell which occurrence is
  // the field. It refuses the item and does not guess.
  Plain twice = item("dimension", "/sheet:1/view:3/dimension:linear:11", "Длина Длина");
  twice["editable_text"] = "Длина";
  // Here the whole display is editable and occurs once, so the item passes the search for its
  // field and reaches the check of the numbers, which 5 turned into 6 fails.
  Plain renumbered = item("dimension", "/sheet:1/view:3/dimension:linear:12", "Длина 5");
  renumbered["editable_text"] = "Длина 5";
  struct Case {
    const char* name;
    Plain item;
    Dictionary dictionary;
    std::string reason;  // empty: no trace at all
  };
  // The first three items need no translation and are passed over in silence; the others are left
  // in Russian with a reason. The last one shows that the template without {n} is not accepted for
  // stamp cell 1, although the designation cell 2 takes it in the table of writes above.
  const Case cases[] = {
      {"no Cyrillic letter", drawing_text(1, 1, "M10x1"), DICTIONARY, ""},
      {"a stamp cell that is never translated", item("stamp_cell", "/sheet:1/stamp:4", "Сталь"), DICTIONARY, ""},
      {"the dictionary keeps it", drawing_text(1, 1, "Сталь"), {{"Сталь", "Сталь"}}, ""},
      {"unsupported kind", item("annotation_block", "/x", "Сталь"), DICTIONARY, "unsupported_kind"},
      {"no entry", drawing_text(1, 1, "Медь"), DICTIONARY,
       "Для пробного объекта нет точного словарного ключа с теми же переносами."},
      {"a command changes",
       drawing_text(1, 1, "Сталь$|"),
       {{"Сталь$|", "Steel"}},
       "Словарный перевод изменяет команды КОМПАС: 'Сталь$|' → 'Steel'."},
      {"editable text twice", twice, DICTIONARY, "Размер не содержит однозначного редактируемого поля TextUnder."},
      {"numbers change", renumbered, {{"Длина 5", "Length 6"}}, "Перевод поля размера изменяет числовые значения."},
      {"another cell may not leave out a field", item("stamp_cell", "/sheet:1/stamp:1", "АБ-12.3 СБ"), DICTIONARY,
       "Словарь не дал полный изменяющий текст перевод."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case holds one item that gives no write, so the plan has to be allowed to come back
    // empty.
    const auto plan = build_tb2_dictionary_plan(Plain::array({c.item}), c.dictionary, {}, {}, {}, false);
    EXPECT_EQ(plan.replacements.replacement_count(), 0u);
    EXPECT_EQ(plan.replacements.expected_changes, Plain::array());
    // A silent skip and a reported refusal must stay distinct. Reporting a text without Cyrillic
    // letters as unapplied would send someone to translate what needs no translation.
    if (c.reason.empty()) {
      EXPECT_EQ(plan.unapplied, Plain::array());
    } else {
      // The full record is compared, so an added or renamed key fails here too. The four keys let
      // a reader find the item and see both its text and the reason.
      EXPECT_EQ(plan.unapplied, Plain::array({{{"locator", c.item["locator"]},
                                               {"kind", c.item["kind"]},
                                               {"source", analysis::language_text_for_item(c.item)},
                                               {"reason", c.reason}}}));
    }
  }
}

TEST(BuildTb2DictionaryPlan, PlansTechnicalRequirementsWithTheirMissingPoints) {
  // Two physical lines form two numbered points. The first has a translation and the second has
  // none, so this single item gives a write and a refusal at once.
  Plain demand = item("technical_demand", "/sheet:1/technical_demand", "Покрыть грунтом.\nРазмеры для справок.");
  // The second entry of the line map has no text. The plan has to take it from the matching
  // physical line, which the sourceLines check below confirms.
  demand["technical_demand_lines"] = Plain::array(
      {{{"new_line", true}, {"numbering", 1}, {"text", "Покрыть грунтом."}}, {{"new_line", true}, {"numbering", 2}}});
  const auto addressed = detail::addressed_dictionary_plan(Plain::array({demand}), DICTIONARY, {}, {}, {}, true);
  const auto& plan = addressed.plan;
  // Technical requirements have no view or object number to go by, so the address holds their
  // whole source text.
  EXPECT_EQ(addressed.addresses, std::vector<Plain>{Plain::array({"technical_demand", demand["text"]})});
  ASSERT_EQ(plan.replacements.text_replacements.size(), 1u);
  const Plain& replacement = plan.replacements.text_replacements[0];
  EXPECT_EQ(replacement["kind"], "technical_demand");
  // The untranslated point remains in Russian inside the new text. Both lines keep their places,
  // and lineMappings still has two entries.
  EXPECT_EQ(replacement["newText"], "Apply primer.\nРазмеры для справок.");
  EXPECT_EQ(replacement["lineMappings"].size(), 2u);
  ASSERT_EQ(replacement["sourceLines"].size(), 2u);
  EXPECT_EQ(replacement["sourceLines"][1]["text"], "Размеры для справок.");
  EXPECT_EQ(plan.replacements.expected_changes[0], (Plain{{"probe_type", "technical_demand"},
                                                          {"source", demand["text"]},
                                                          {"target", replacement["newText"]},
                                                          {"occurrence", 0}}));
  // Only the missing point is reported, not the whole item, with that line as its source. The
  // locator is the item's own, so the source text is what identifies the point.
  EXPECT_EQ(plan.unapplied, Plain::array({{{"locator", "/sheet:1/technical_demand"},
                                           {"kind", "technical_demand"},
                                           {"source", "Размеры для справок."},
                                           {"reason", "technical_demand_translation_missing"}}}));

  // The map now says "Размеры" where the physical line reads "Размеры для справок.". This
  // disagreement refuses the whole item with a single reason, even though the first point could be
  // translated.
  demand["technical_demand_lines"][1]["text"] = "Размеры";
  const auto refused = build_tb2_dictionary_plan(Plain::array({demand}), DICTIONARY, {}, {}, {}, false);
  EXPECT_EQ(refused.replacements.replacement_count(), 0u);
  ASSERT_EQ(refused.unapplied.size(), 1u);
  EXPECT_EQ(refused.unapplied[0]["reason"], "Карта ТТ не совпадает с физическим текстом строки.");

  // Without a map the lines come from the text itself. Neither "Окрасить." nor the second line has
  // a pair, so nothing is written and each line gets a record of its own.
  demand.erase("technical_demand_lines");
  demand["text"] = "Окрасить.\nРазмеры для справок.";
  const auto untranslated = build_tb2_dictionary_plan(Plain::array({demand}), DICTIONARY, {}, {}, {}, false);
  EXPECT_EQ(untranslated.replacements.replacement_count(), 0u);
  EXPECT_EQ(untranslated.unapplied.size(), 2u);
}

// These are faults of the input or of the whole plan, so they throw and are not listed among the
// unapplied items. Each message carries the offending locator or address.
TEST(BuildTb2DictionaryPlan, StopsOnMalformedLocatorsRepeatedAddressesAndAnEmptyPlan) {
  struct Case {
    const char* name;
    Plain items;
    std::string message;
  };
  const Case cases[] = {
      {"drawing text", Plain::array({item("drawing_text", "/sheet:1/view:1/text:3", "Сталь")}),
       "Некорректный locator обычного текста: /sheet:1/view:1/text:3"},
      {"leader without a field", Plain::array({item("leader_text", "/view:1/leader:2", "Сталь")}),
       "Некорректный locator текста выноски: /view:1/leader:2"},
      {"dimension", Plain::array({[] {
         // The editable text must be present and translatable, because otherwise the item could be
         // refused for its text before its locator matters.
         Plain d = item("dimension", "/view:1/dimension:linear:2", "Длина");
         d["editable_text"] = "Длина";
         return d;
       }()}),
       "Некорректный locator размера: /view:1/dimension:linear:2"},
      {"table cell", Plain::array({item("table_cell", "/view:1/table:2", "Масса")}),
       "Некорректный locator ячейки таблицы: /view:1/table:2"},
      {"table title", Plain::array({item("table_title", "/view:1/table:x/title", "Масса")}),
       "Некорректный locator заголовка таблицы: /view:1/table:x/title"},
      {"stamp", Plain::array({item("stamp", "/sheet:1/stamp_cell:1", "Сталь")}),
       "Некорректный locator штампа: /sheet:1/stamp_cell:1"},
      {"one table cell listed twice",
       Plain::array({item("table_cell", "/sheet:1/view:4/table:5/cell:6", "Масса"),
                     item("table_cell", "/sheet:1/view:4/table:5/cell:6", "Масса")}),
       "План содержит повторный адрес: ('table_cell', 4, 5, 6)"},
      {"nothing to write", Plain::array({drawing_text(1, 1, "Медь")}), std::string(NO_REPLACEMENTS_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is left at its default, under which a plan without replacements throws.
    // The "nothing to write" case depends on that.
    EXPECT_EQ(failure_of([&] { build_tb2_dictionary_plan(c.items, DICTIONARY); }), c.message);
  }
}

// A leader field that no writer writes stays Russian with its reason, and the
// rest of the drawing is planned: its locator never stops the plan.
TEST(BuildTb2DictionaryPlan, LeavesALeaderFieldWithoutAWriterUnapplied) {
  // The second item belongs to the same leader and does get a write. It keeps the plan from being
  // empty, so the default call returns, and it proves that the refusal covers one field and not
  // the whole leader.
  const auto plan = build_tb2_dictionary_plan(
      Plain::array({item("leader_text", "/sheet:1/view:1/leader:2/field:shelf", "Сталь"),
                    item("leader_text", "/sheet:1/view:1/leader:2/field:text_on_shelf", "Масса")}),
      DICTIONARY);
  EXPECT_EQ(plan.unapplied, Plain::array({{{"locator", "/sheet:1/view:1/leader:2/field:shelf"},
                                           {"kind", "leader_text"},
                                           {"source", "Сталь"},
                                           {"reason", "Поле выноски 'shelf' не записывается."}}}));
  ASSERT_EQ(plan.replacements.text_replacements.size(), 1u);
  EXPECT_EQ(plan.replacements.text_replacements[0]["field"], "text_on_shelf");
}

TEST(BuildTb2DictionaryPlan, TellsEqualTextsApartByAddressAndCountsTheirOccurrences) {
  // Four objects of view 1 and one of view 2, with "Масса" placed between equal texts to show that
  // it does not disturb their count.
  const auto plan = build_tb2_dictionary_plan(
      Plain::array({drawing_text(1, 7, "Сталь"), drawing_text(1, 8, "Сталь"), drawing_text(2, 7, "Сталь"),
                    drawing_text(1, 9, "Масса"), drawing_text(1, 10, "Сталь")}),
      DICTIONARY);
  ASSERT_EQ(plan.replacements.text_replacements.size(), 5u);
  std::vector<int> occurrences;
  for (const auto& change : plan.replacements.expected_changes) occurrences.push_back(change["occurrence"]);
  // The count runs separately for each view and source text. "Сталь" is 0, 1 and 2 for objects 7,
  // 8 and 10 of view 1, but starts again at 0 in view 2, and "Масса" has its own 0.
  EXPECT_EQ(occurrences, (std::vector<int>{0, 1, 0, 0, 2}));
}

}  // namespace

namespace {

// Every text with commands, against dictionaries that keep, drop or move them.
TEST(BuildTb2DictionaryPlan, NoWriteChangesACommandSequenceAndEveryWriteHasOneChange) {
  // Seven texts with layout, symbol and dimension commands, a line break, and one with no command
  // at all. All contain Cyrillic letters, so none can be skipped as needing no translation.
  const std::vector<std::string> texts{
      "Сталь$|", "@1~Сталь", "Длина $dIT 1$ мм", "Сталь $(x)$ 45", "@2~Ø@1~Сталь", "Сталь\nлист$|", "Масса"};
  // Eight targets for seven texts. Some keep the commands of a given source, others drop, alter or
  // reorder them, as "@1~Ø@2~Steel" does with the order in "@2~Ø@1~Сталь".
  const std::vector<std::string> targets{"Steel$|",        "Steel",        "@1~Steel",       "Length $dIT 1$ mm",
                                         "Steel $(y)$ 45", "@1~Ø@2~Steel", "$|Steel\nsheet", "Weight"};
  Plain items = Plain::array();
  Dictionary dictionary;
  int reference = 0;
  for (const auto& text : texts) {
    // Each text appears as a drawing text, a table cell and a leader text, which gives 21 items.
    // The running number is part of every locator, so no two of them share an address.
    items.push_back(drawing_text(1, ++reference, text));
    items.push_back(item("table_cell", "/sheet:1/view:2/table:3/cell:" + std::to_string(reference), text));
    items.push_back(item("leader_text", "/view:1/leader:" + std::to_string(reference) + "/field:text_on_shelf", text));
  }
  for (std::size_t t = 0; t < targets.size(); ++t) {
    SCOPED_TRACE(targets[t]);
    dictionary.clear();
    // The dictionary's size is read before the pair is added, so it serves as the index of the
    // text. In round t, text i gets target (t + i) mod 8: in round 7 the first text gets "Weight"
    // and the second "Steel$|". Over the eight rounds each text meets each target once.
    for (const auto& text : texts) dictionary.emplace_back(text, targets[(t + dictionary.size()) % targets.size()]);
    // Refusals are expected in these rounds, so an empty plan must be accepted and not thrown.
    const auto addressed = detail::addressed_dictionary_plan(items, dictionary, {}, {}, {}, false);
    const auto& plan = addressed.plan;
    EXPECT_EQ(plan.replacements.expected_changes.size(), plan.replacements.replacement_count());
    // Each address is dumped to a string to make it a set member. A repeated address would shrink
    // the set below the number of writes.
    std::set<std::string> addresses;
    for (const auto& address : addressed.addresses) addresses.insert(address.dump());
    EXPECT_EQ(addresses.size(), plan.replacements.replacement_count()) << "one address of its own per write";
    for (const auto& replacement : plan.replacements.text_replacements) {
      // A replacement may hold its text under a raw key, under the ordinary key or under neither.
      // The nested defaults try them in that order and end with an empty string.
      const std::string before = replacement.value("expectedRawText", replacement.value("expectedText", std::string()));
      const std::string after = replacement.value("newRawText", replacement.value("newText", std::string()));
      // An empty string means that the replacement carries no whole text to compare. Its
      // components, if it has them, are compared in the loop that follows.
      if (!before.empty()) {
        EXPECT_EQ(_commands(before), _commands(after)) << before << " -> " << after;
      }
      for (const auto& change : replacement.value("literalChanges", Plain::array()))
        EXPECT_EQ(_commands(change["expectedText"].get<std::string>()),
                  _commands(change["newText"].get<std::string>()));
    }
    // The expected changes get the same check apart from the replacements, since for some kinds
    // the change shows a longer text than the one written.
    for (const auto& change : plan.replacements.expected_changes)
      EXPECT_EQ(_commands(change["source"].get<std::string>()), _commands(change["target"].get<std::string>()));
    // No target equals its source, so no item can drop out silently: each of the 21 is either one
    // write or one unapplied record.
    EXPECT_EQ(plan.replacements.replacement_count() + plan.unapplied.size(), items.size());
  }
}

}  // namespace

namespace {

// The plan's prepared matcher gives exactly the result of scanning every source.
TEST(PlanDictionaryMatching, AgreesWithTheFullScanOfTheSources) {
  // The pairs cover the ways a source can match: plain text, templates with one or two fields, a
  // stray brace that is not a field, a source of blanks only, "Ё" with a line break, and a pair
  // with an empty target.
  const Dictionary dictionary = {{"Острые кромки", "Sharp edges"},
                                 {"Масса {m} кг", "Mass {m} kg"},
                                 {"Лист {n} из {N}", "Sheet {n} of {N}"},
                                 {"Скобка } лишняя", "Stray brace"},
                                 {"  ", "blank"},
                                 {"Ёмкость\nбака", "Tank\ncapacity"},
                                 {"Паять ПОС-61", ""}};
  // The full scan takes a list of sources without targets, so the left side of each pair is copied
  // in dictionary order.
  std::vector<std::string> sources;
  for (const auto& entry : dictionary) sources.push_back(entry.first);
  const translation::drawing_plan::detail::PlanDictionary prepared(dictionary);
  // The texts vary the sources by letter case, blanks, "Е" for "Ё", a space for the line break, a
  // template with its field missing, and added commands. An empty text and an unrelated one
  // complete the set.
  for (const std::string text : {"Острые кромки", "  острые   КРОМКИ ", "Масса 2,5 кг", "Масса кг", "Лист 1 из 2",
                                 "Лист 1 из x", "Скобка } лишняя", "", "  ", "Емкость\nбака", "Ёмкость бака",
                                 "Паять ПОС-61", "@39~Острые кромки", "Острые кромки$|", "Другой текст"}) {
    SCOPED_TRACE(text);
    // Only agreement is required. The test does not say which texts should match, so a changed
    // matching rule has to change in both paths together.
    EXPECT_EQ(prepared.matches(text), translation::matches_dictionary_source(text, sources));
  }
}

}  // namespace

namespace {

// A batch prepares its dictionary once for all its drawings: each plan made
// with the shared prepared form is the plan made from the pairs alone, in
// whatever order the drawings come, with templates and omitted fields too.
TEST(PlanDictionaryShared, PlansEveryDrawingAsItsOwnPreparedDictionaryWould) {
  // Two of the pairs are templates, and "Лист {n} из {N}" leaves {N} out of its target. The shared
  // form must treat such omissions just as a fresh one does.
  const Dictionary dictionary = {{"Острые кромки", "Sharp edges"},    {"Масса {m} кг", "Mass {m} kg"},
                                 {"Лист {n} из {N}", "Sheet {n}"},    {"Покрыть грунтом.", "Prime."},
                                 {"Ёмкость\nбака", "Tank\ncapacity"}, {"Сталь", "Steel"}};
  Plain demand = item("technical_demand", "/sheet:1/technical_demand", "Покрыть грунтом.\nРазмеры для справок.");
  demand["technical_demand_lines"] = Plain::array(
      {{{"new_line", true}, {"numbering", 1}, {"text", "Покрыть грунтом."}}, {{"new_line", true}, {"numbering", 2}}});
  // The drawings differ in their item kinds and repeat some sources: "Острые кромки" and the sheet
  // template occur in the first and the third. The shared form therefore meets texts it has
  // already handled for another drawing.
  const std::vector<Plain> drawings = {
      Plain::array({drawing_text(1, 1, "Острые кромки"), drawing_text(1, 2, "Масса 2,5 кг"),
                    drawing_text(1, 3, "Лист 1 из 2"), drawing_text(1, 4, "Медь")}),
      Plain::array({demand, item("table_cell", "/sheet:1/view:2/table:3/cell:1", "Ёмкость\nбака"),
                    item("leader_text", "/view:1/leader:5/field:text_on_shelf", "Сталь")}),
      Plain::array({drawing_text(2, 7, "Лист 3 из 4"), drawing_text(2, 8, "Острые кромки")}),
  };
  // Made once, outside both loops. Moving it inside would give each drawing a fresh form, and the
  // test would no longer show anything about sharing.
  const auto shared = _plan_dictionary(dictionary);
  // In the second round the first drawing meets a form that has already served all three, so
  // anything left behind by an earlier plan would show as a difference.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t d = 0; d < drawings.size(); ++d) {
      SCOPED_TRACE("round " + std::to_string(round) + ", drawing " + std::to_string(d));
      const auto own = build_tb2_dictionary_plan(drawings[d], dictionary, {}, {}, {}, false);
      const auto with_shared = build_tb2_dictionary_plan(drawings[d], *shared, {}, {}, {}, false);
      // Replacements and unapplied items are compared separately, because a text could move from
      // one to the other or change its reason alone.
      EXPECT_EQ(with_shared.replacements.to_json(), own.replacements.to_json());
      EXPECT_EQ(with_shared.unapplied, own.unapplied);
      // Two empty plans would also be equal, so each drawing must yield at least one write for the
      // comparison to mean anything.
      EXPECT_NE(own.replacements.replacement_count(), 0u) << "a drawing the dictionary translates";
    }
  }
}

}  // namespace

namespace {

// A batch's snapshot holds its pairs' prepared form already; the plan made over
// that form is the plan made from the pairs alone, for whole texts, templates,
// a designation cell that leaves a template field out, technical requirements
// and texts the dictionary lacks, whichever form the drawings meet first.
TEST(PlanDictionaryOverASnapshot, PlansEveryDrawingAsItsOwnPreparationWould) {
  Plain demand = item("technical_demand", "/sheet:1/technical_demand", "Покрыть грунтом.\nРазмеры для справок.");
  demand["technical_demand_lines"] = Plain::array(
      {{{"new_line", true}, {"numbering", 1}, {"text", "Покрыть грунтом."}}, {{"new_line", true}, {"numbering", 2}}});
  // The first drawing has the designation cell, whose template leaves {n} out. The second has
  // technical requirements, whole texts and "Медь" without a pair, so the two need different
  // things from the prepared form.
  const std::vector<Plain> drawings = {
      Plain::array({item("stamp", "/sheet:1/stamp:2", "АБ-12.3 СБ"), drawing_text(1, 1, "Сталь 45")}),
      Plain::array({demand, drawing_text(1, 2, "Масса"), drawing_text(1, 3, "Медь"),
                    item("table_cell", "/sheet:1/view:2/table:3/cell:1", "Длина")}),
  };
  // Runs both orders, so that what the first drawing asks of the prepared form cannot change the
  // plan of the second.
  for (const bool designation_first : {true, false}) {
    // Created anew for each order, since a form already used by the first order would hide a
    // dependence on which drawing comes first. As a local declared before the shared plan
    // dictionary, it also outlives it.
    const translation::PreparedDictionary snapshot_prepared(DICTIONARY);
    const auto shared = _plan_dictionary(DICTIONARY, snapshot_prepared);
    for (std::size_t n = 0; n < drawings.size(); ++n) {
      // With two drawings the reversed index turns n = 0 into 1 and n = 1 into 0. The trace prints
      // the drawing itself, because n means a different one in each order.
      const auto& drawing = drawings[designation_first ? n : drawings.size() - 1 - n];
      SCOPED_TRACE(drawing.dump());
      // The reference plan starts from the pairs alone each time, so it owes nothing to the
      // snapshot or to the order of the drawings.
      const auto own = build_tb2_dictionary_plan(drawing, DICTIONARY, {}, {}, {}, false);
      const auto over_snapshot = build_tb2_dictionary_plan(drawing, *shared, {}, {}, {}, false);
      EXPECT_EQ(over_snapshot.replacements.to_json(), own.replacements.to_json());
      EXPECT_EQ(over_snapshot.unapplied, own.unapplied);
      EXPECT_NE(own.replacements.replacement_count(), 0u) << "a drawing the dictionary translates";
    }
  }
}

}  // namespace
