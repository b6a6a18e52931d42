// Value-free copies, rounding, table text signatures and the line-change tests.
#include "translation/verification/format_signatures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using translation::verification::_drawing_line_change_format_compatible;
using translation::verification::_equal_without_values;
using translation::verification::_format_signature;
using translation::verification::_format_signatures_equal;
using translation::verification::_round_float;
using translation::verification::_stamp_line_change_format_compatible;
using translation::verification::_table_line_change_format_compatible;
using translation::verification::_table_text_signature;
using translation::verification::_table_text_signatures_equal;
using translation::verification::_uniform_table_text_format;
using translation::verification::_without_values;
using translation::verification::_without_values_except;
using Plain = nlohmann::ordered_json;

TEST(RoundFloat, RoundsTheExactBinaryValueHalfToEven) {
  struct Case {
    double value, expected;
  };
  // Rounding is to eight decimals, and a tie exists only if the stored binary value is one. 2^-9
  // times 10^8 is exactly 195312.5 and goes down to the even 195312; 3 * 2^-9 gives 585937.5 and
  // goes up to the even 585938. Values that look like ties in decimal, such as 0.123456785, are
  // decided by the side on which their stored value lies.
  const Case cases[] = {
      {0.123456785, 0.12345678},  // binary value lies below the tie
      {0.123456775, 0.12345678},  // binary value lies above the tie
      {2.5e-9, 0.0},
      {0.000000005, 0.00000001},  // stored just above the tie
      {1.000000015, 1.00000001},  // written as a tie, stored below it
      {0.001953125, 0.00195312},  // 2^-9: an exact tie goes to the even digit
      {0.005859375, 0.00585938},  // 3 * 2^-9: to the even digit upward
      {-3.141592653589793, -3.14159265},
      {-1e-12, 0.0},  // no negative zero
      {12345678.123456789, 12345678.12345679},
      {0.00390625, 0.00390625},  // 2^-8: eight decimals, kept as it is
      {-3.5, -3.5},
      {-0.0, 0.0},
      {1e300, 1e300},
      {-4503599627370497.0, -4503599627370497.0},  // beyond 2^52: every double is whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(_round_float(c.value), c.expected);
    // The comparison above takes -0.0 and 0.0 for equal, so the sign bit is checked separately. A
    // negative zero would print differently in a signature.
    EXPECT_FALSE(std::signbit(_round_float(c.value)) && c.expected == 0.0);
  }
  // Not a number differs even from itself, so it cannot stand in the table.
  EXPECT_TRUE(std::isnan(_round_float(std::nan(""))));
}

TEST(WithoutValues, LeavesOutValuesReferencesAndCountsAtAnyDepth) {
  // Keys are left out both at the top and inside the array's object, also where the name merely
  // ends in value, reference or count, as plain_value and scan_reference do. Style, height and the
  // boolean survive, and 3.5000000001 becomes 3.5.
  const Plain value = {
      {"value", "x"},
      {"style", 3},
      {"lines",
       Plain::array({Plain{{"reference", 12}, {"height", 3.5000000001}, {"plain_value", "y"}, {"keep", true}}})},
      {"reopened_table_reference", 5},
      {"scan_reference", 4},
      {"returned_item_count", 2}};
  const Plain expected = {{"style", 3}, {"lines", Plain::array({Plain{{"height", 3.5}, {"keep", true}}})}};
  EXPECT_EQ(_without_values(value), expected);
}

TEST(WithoutValues, EqualityWithoutCopiesAgreesWithComparingTheCopies) {
  struct Case {
    const char* name;
    Plain a, b;
    bool equal;
  };
  // The floats lie on either side of the eighth decimal: 3.5000000001 rounds to 3.5, while
  // 3.50000001 keeps its last digit. Key order counts because ordered_json compares its members as
  // a sequence. An integer equals its float because JSON numbers are compared by value.
  const Case cases[] = {
      {"values and references differ only",
       {{"value", "x"}, {"style", 1}, {"reference", 2}},
       {{"style", 1}, {"value", "y"}},
       true},
      {"floats equal once rounded", {{"h", 3.5000000001}}, {{"h", 3.5}}, true},
      {"floats apart after rounding", {{"h", 3.50000001}}, {{"h", 3.5}}, false},
      {"an integer equals its float", Plain::array({1, 2}), Plain::array({1.0, 2.0000000001}), true},
      {"the order of kept keys counts", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"a", 1}}, false},
      {"a kept key missing", {{"a", 1}, {"b", 2}}, {{"a", 1}}, false},
      {"a value key at depth",
       {{"lines", Plain::array({{{"item_count", 3}, {"s", 1}}})}},
       {{"lines", Plain::array({{{"s", 1}}})}},
       true},
      {"arrays of other lengths", Plain::array({1}), Plain::array({1, 1}), false},
      {"an object is no array", Plain::object(), Plain::array(), false},
      {"a string is no number", "1", 1, false},
      {"null equals null only", nullptr, Plain::object(), false},
      {"not a number is never equal", std::nan(""), std::nan(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the stripped copies defines the right answer. The comparison that makes no copies
    // must agree with it, and in both directions, since it walks two sides that may differ in
    // length and keys.
    EXPECT_EQ(_without_values(c.a) == _without_values(c.b), c.equal);
    EXPECT_EQ(_equal_without_values(c.a, c.b), c.equal);
    EXPECT_EQ(_equal_without_values(c.b, c.a), c.equal);
  }
  // Leaving out further keys as well.
  EXPECT_EQ(_without_values_except(Plain{{"cells", 1}, {"value", 2}, {"rows", 3.000000001}}, {"cells"}),
            (Plain{{"rows", 3.0}}));
  // An element stripped of all its keys stays as an empty object, so the length of an array is
  // preserved.
  EXPECT_EQ(_without_values_except(Plain::array({Plain{{"value", 1}}}), {"cells"}), Plain::array({Plain::object()}));
}

// One line of style 1 holding the given items. The parentheses in Plain(items) turn the vector
// into the array itself; braces could wrap it in a further array.
Plain cell_text(std::vector<Plain> items) {
  return Plain{{"style", 1}, {"lines", Plain::array({Plain{{"index", 0}, {"items", Plain(items)}}})}};
}
// The item index is 0 for all items, though several may share a line. The signature leaves it out,
// so splitting or joining runs does not show through it.
Plain item(const char* value, int type = 0, double height = 3.5) {
  return Plain{
      {"item_index", 0}, {"value", value}, {"item_type", type}, {"new_line", false}, {"font", {{"Height", height}}}};
}

TEST(TableTextSignature, MergesAdjacentPlainRunsOfOneFormatOnly) {
  struct Case {
    const char* name;
    Plain before, after;
    bool equal;
  };
  // Type 0 is a plain run and 17 a special one. "Шаг " and "10" join into "Шаг 10" when their
  // fonts agree. With the special item between them they must stay apart, since joining would lose
  // where it stands in the line.
  const Case cases[] = {
      {"two plain runs of one format merge", cell_text({item("Шаг "), item("10")}), cell_text({item("Шаг 10")}), true},
      {"a run of another font does not", cell_text({item("Шаг "), item("10", 0, 5.0)}), cell_text({item("Шаг 10")}),
       false},
      {"a special item never merges", cell_text({item("Шаг "), item("", 17), item("10")}),
       cell_text({item("Шаг 10"), item("", 17)}), false},
      {"empty plain items are dropped", cell_text({item("Шаг"), item("")}), cell_text({item("Шаг")}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_table_text_signature(c.before) == _table_text_signature(c.after), c.equal);
    EXPECT_EQ(_table_text_signatures_equal(c.before, c.after), c.equal);
    // With visible text kept, equality depends on the wording too, so no fixed answer is listed;
    // the direct comparison is held to the built signatures instead.
    EXPECT_EQ(_table_text_signatures_equal(c.before, c.after, true),
              _table_text_signature(c.before, true) == _table_text_signature(c.after, true));
  }
  // The signature itself, as failure messages print it: kept keys in their order, the visible text last.
  const Plain shape = _table_text_signature(cell_text({item("Шаг "), item("10"), item("", 17)}), true);
  // The two plain items appear as one run with the joined text and without new_line, while the
  // special item keeps its new_line and an empty visible text.
  EXPECT_EQ(shape.dump(), R"({"style":1,"lines":[{"index":0,"items":[)"
                          R"({"item_type":0,"font":{"Height":3.5},"visible_text":"Шаг 10"},)"
                          R"({"item_type":17,"new_line":false,"font":{"Height":3.5},"visible_text":""}]}]})");
  // With ranges kept a visible text that moved from one run to another shows.
  EXPECT_NE(_table_text_signature(cell_text({item("Шаг "), item("10", 0, 5.0)}), true),
            _table_text_signature(cell_text({item("Шаг 1"), item("0", 0, 5.0)}), true));
}

// As the cases below use them, bit 64 switches italic on, 128 switches it off and 4096 marks a new
// line. They are toggles: an item with 0 goes on in the state left by the one before.
Plain api5_item(const char* value, int bits, double height = 3.5) {
  return Plain{{"item_index", 0},  {"value", value},   {"type", 0},  {"number", 0},       {"font_name", "GOST"},
               {"height", height}, {"narrowing", 1.0}, {"color", 0}, {"bit_vector", bits}};
}

// A complete drawing text as the signature reads it. Besides the lines, only the alignment and the
// x position vary, so a test can change the surrounding layout without touching the runs.
Plain free_text(std::vector<Plain> lines, int alignment = 0, double x = 1.0) {
  return Plain{
      {"kind", "drawing_text"},
      {"kompas_raw",
       {{"drawing_object_type", 4},
        {"layer_number", 0},
        {"valid", true},
        {"height", 5.0},
        {"allocation", 0},
        {"horizontal_format", 0},
        {"vertical_format", 0},
        {"mirror_symmetry", false},
        {"is_text_mark", false},
        {"position", {{"x", x}, {"y", 2.0}, {"angle", 0.0}}}}},
      {"formatting", Plain::array()},
      {"direct_com",
       {{"reopened_reference", 7},
        {"api5_text", {{"reference", 7}, {"available", true}, {"alignment", alignment}, {"lines", Plain(lines)}}}}}};
}
// The line index stays 0 even when a text has several lines; the lines are told apart by their
// place in the array.
Plain line(int style, std::vector<Plain> items) {
  return Plain{{"line_index", 0}, {"style", style}, {"items", Plain(items)}};
}

TEST(FormatSignature, DrawingTextRunsFollowTheStyleStateNotTheToggleBits) {
  struct Case {
    const char* name;
    Plain before, after;
    bool equal;
  };
  // In the italic case the left side runs: an empty item sets the state on, "А" with 0 stays
  // italic, an empty item sets it off, "Б" is upright. The right side carries 64 on "А" and 128 on
  // "Б" and reaches the same states, so the signatures agree although the bits and the item counts
  // differ.
  const Case cases[] = {
      {"renumbered reference, floats equal to 8 decimals", free_text({line(1, {api5_item("Текст", 0, 3.5)})}),
       free_text({line(1, {api5_item("Текст", 0, 3.500000001)})}), true},
      {"italic switched on by an empty item, then off: the state, not the runs",
       free_text({line(1, {api5_item("", 64), api5_item("А", 0), api5_item("", 128), api5_item("Б", 0)})}),
       free_text({line(1, {api5_item("А", 64), api5_item("Б", 128)})}), true},
      {"both italic bits leave italic off", free_text({line(1, {api5_item("А", 64 | 128)})}),
       free_text({line(1, {api5_item("А", 0)})}), true},
      {"the new-line bit does not count", free_text({line(1, {api5_item("А", 4096)})}),
       free_text({line(1, {api5_item("А", 0)})}), true},
      {"italic on changes the run", free_text({line(1, {api5_item("А", 64)})}),
       free_text({line(1, {api5_item("А", 0)})}), false},
      {"another line style", free_text({line(1, {api5_item("А", 0)})}), free_text({line(2, {api5_item("А", 0)})}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_format_signature(c.before) == _format_signature(c.after), c.equal);
    EXPECT_EQ(_format_signatures_equal(c.before, c.after), c.equal);
  }
}

TEST(FormatSignature, FreeTextWithoutApi5ComparesItsFormattingEntries) {
  Plain before = free_text({line(1, {api5_item("А", 0)})});
  // With an error in place of the API5 text there are no API5 lines to compare, which leaves the
  // formatting entries as the source of the runs.
  before["direct_com"] = Plain{{"error", "drawing_text_matches=2"}};
  before["formatting"] = Plain::array({Plain{{"line_index", 0},
                                             {"item_index", 0},
                                             {"line_style", 1},
                                             {"value", "А"},
                                             {"item_type", 0},
                                             {"font_name", "GOST"},
                                             {"height", 3.5}}});
  Plain after = before;
  EXPECT_EQ(_format_signature(before, false), _format_signature(after, false));
  // A change made in the formatting alone must show, which proves that these entries are what is
  // compared.
  after["formatting"][0]["height"] = 5.0;
  EXPECT_NE(_format_signature(before, false), _format_signature(after, false));

  // Entries of one line index make one line; the style state runs on across lines; entries without an item are
  // no runs. The shape is what failure messages print.
  Plain entries = before;
  entries["formatting"] = Plain::array({
      Plain{{"line_index", 0},
            {"item_index", 0},
            {"line_style", 1},
            {"value", "А"},
            {"item_type", 0},
            {"font_name", "GOST"},
            {"height", 3.5000000001},
            {"bit_vector", 64},
            {"italic", false}},
      Plain{{"line_index", 0}, {"item_index", 1}, {"line_style", 1}, {"value", ""}, {"bit_vector", 128}},
      Plain{{"line_index", 1},
            {"item_index", 0},
            {"line_style", 2},
            {"value", "Б"},
            {"item_type", 0},
            {"font_name", "GOST"},
            {"height", 3.5},
            {"bit_vector", 0},
            {"italic", nullptr}},
      Plain{{"line_index", 2}, {"line_style", 3}, {"value", "x"}},
  });
  // The printed flags come from the carried state, not from the entries' italic keys, and the bits
  // left over after the style toggles go into other_bit_vector. The height 3.5000000001 is printed
  // as 3.5.
  EXPECT_EQ(_format_signature(entries, false).at("text").dump(),
            R"({"lines":[{"line_index":0,"style":1,"items":[{"item_type":0,"font_name":"GOST","height":3.5,)"
            R"("italic":true,"bold":false,"underline":false,"other_bit_vector":0}]},)"
            R"({"line_index":1,"style":2,"items":[{"item_type":0,"font_name":"GOST","height":3.5,)"
            R"("italic":false,"bold":false,"underline":false,"other_bit_vector":0}]}]})");
}

TEST(FormatSignature, ComparingWithoutBuildingAgreesWithComparingTheSignatures) {
  Plain entry_text = free_text({line(1, {api5_item("А", 0)})});
  // The entry says bold while its bits only switch italic on, so the key and the state contradict
  // each other; the dump at the end shows that the state wins.
  entry_text["formatting"] = Plain::array({Plain{{"line_index", 0},
                                                 {"item_index", 0},
                                                 {"line_style", 1},
                                                 {"value", "А"},
                                                 {"height", 3.5},
                                                 {"bit_vector", 64},
                                                 {"bold", true}}});
  Plain entry_moved = entry_text;
  // Without bit 64 the run is no longer italic, so this copy differs from the first in its state
  // alone.
  entry_moved["formatting"][0]["bit_vector"] = 0;
  // The cell record and the effective text are given separately, because a cell can have a text of
  // its own, a nested one, or an effective text on one side only.
  auto table_cell = [](Plain cell, Plain effective) {
    return Plain{{"kind", "table_cell"},
                 {"kompas_raw", {{"table", {{"rows", 2}}}, {"cell", std::move(cell)}}},
                 {"direct_com", {{"cell_reference", 4}, {"effective_text", std::move(effective)}}}};
  };
  // The two texts differ in more than wording: the first has two runs of height 3.5, the second a
  // single run of height 5.0. Taking the wrong one for a cell therefore changes the signature.
  const Plain own = cell_text({item("Шаг "), item("10")});
  const Plain nested = cell_text({item("Шаг", 0, 5.0)});
  auto stamp = [](Plain raw, Plain stamp_text) {
    return Plain{{"kind", "stamp"}, {"kompas_raw", std::move(raw)}, {"direct_com", {{"stamp_text", stamp_text}}}};
  };
  auto other = [](Plain formatting) { return Plain{{"kind", "dimension"}, {"formatting", std::move(formatting)}}; };
  struct Case {
    const char* name;
    Plain before, after;
    bool use_api5;
  };
  // No expected result is listed: these are shapes where the two ways of comparing could drift
  // apart, such as null against empty, or a key that is replaced instead of added.
  const Case cases[] = {
      {"formatting entries with the style state set in place and after", entry_text, entry_moved, false},
      {"formatting entries compared with themselves", entry_text, entry_text, false},
      {"a cell's own text against its merged runs", table_cell({{"row", 0}, {"text", own}}, nullptr),
       table_cell({{"row", 0}, {"text", cell_text({item("Шаг 10")})}}, nullptr), true},
      {"a nested text wins over the cell's own",
       table_cell({{"row", 0}, {"text", own}, {"nested_text", nested}}, nested),
       table_cell({{"row", 0}, {"text", nested}, {"nested_text", nested}}, nested), true},
      {"an effective text only on one side", table_cell({{"row", 1}, {"text", own}}, own),
       table_cell({{"row", 1}, {"text", own}}, nullptr), true},
      {"a row kept as it is, not rounded", table_cell({{"row", 1.000000001}, {"text", own}}, nullptr),
       table_cell({{"row", 1.0}, {"text", own}}, nullptr), true},
      {"a stamp whose raw record names its stamp text",
       stamp({{"cell_id", 1}, {"stamp_text", "x"}, {"height", 2.5}}, own),
       stamp({{"cell_id", 1}, {"stamp_text", "y"}, {"height", 2.5000000001}}, own), true},
      {"a stamp without a raw record or stamp text", stamp(nullptr, nullptr), stamp(Plain::object(), nullptr), true},
      {"a stamp whose stamp text lost its font", stamp({{"cell_id", 1}}, own), stamp({{"cell_id", 1}}, nested), true},
      {"another kind by its formatting without values", other(Plain::array({Plain{{"value", "a"}, {"h", 1.0}}})),
       other(Plain::array({Plain{{"value", "b"}, {"h", 1.000000001}}})), true},
      {"another kind without formatting against an empty one", other(nullptr), other(Plain::array()), true},
      {"another kind with an integer against its float", other(Plain::array({1})), other(Plain::array({1.0})), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The built signatures decide, and the comparison without building must give the same answer
    // in either order of its arguments.
    const bool built = _format_signature(c.before, c.use_api5) == _format_signature(c.after, c.use_api5);
    EXPECT_EQ(_format_signatures_equal(c.before, c.after, c.use_api5), built);
    EXPECT_EQ(_format_signatures_equal(c.after, c.before, c.use_api5), built);
  }
  // The signatures themselves keep the shape failure messages print: a stamp text in the raw record's place.
  EXPECT_EQ(_format_signature(stamp({{"cell_id", 1}, {"stamp_text", "x"}, {"value", "v"}}, nullptr)).dump(),
            R"({"cell_id":1,"stamp_text":null})");
  // The bold key keeps its place after height but turns false, as the bits never switched bold on.
  // The flags the entry did not have are appended behind it, and bit_vector itself is gone.
  EXPECT_EQ(_format_signature(entry_text, false).at("text").dump(),
            R"({"lines":[{"line_index":0,"style":1,"items":[{"height":3.5,"bold":false,"italic":true,)"
            R"("underline":false,"other_bit_vector":0}]}]})");
}

TEST(DrawingLineChange, AcceptsANewLineOnlyInTheFirstItemsFormat) {
  const Plain one_line = free_text({line(1, {api5_item("Острые кромки притупить", 0)})});
  struct Case {
    const char* name;
    Plain after;
    bool compatible;
  };
  // The second line carries the new-line bit 4096, which is no part of the format, so it still
  // counts as the format of the first item.
  Plain two_lines = free_text({line(1, {api5_item("Sharp edges", 0)}), line(1, {api5_item("to blunt", 4096)})});
  Plain other_height = free_text({line(1, {api5_item("Sharp edges", 0)}), line(1, {api5_item("to blunt", 0, 5.0)})});
  Plain other_alignment = free_text({line(1, {api5_item("Sharp", 0)}), line(1, {api5_item("edges", 0)})}, 1);
  // The text is moved from x 1.0 to 1.1, far more than rounding to eight decimals hides.
  Plain moved = free_text({line(1, {api5_item("Sharp", 0)}), line(1, {api5_item("edges", 0)})}, 0, 1.1);
  Plain no_api5 = two_lines;
  // The lines are still there and would fit, but the text is marked unavailable; a format that
  // could not be read must not pass as compatible.
  no_api5["direct_com"]["api5_text"]["available"] = false;
  const Case cases[] = {
      {"same format on the new line", two_lines, true},    {"another height on the new line", other_height, false},
      {"another alignment", other_alignment, false},       {"another position", moved, false},
      {"no API5 signature after writing", no_api5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_drawing_line_change_format_compatible(one_line, c.after), c.compatible);
  }
  // An all-italic text gains a line: each toggle bit differs, the carried state does not.
  const Plain italic = free_text({line(1, {api5_item("Острые кромки", 64)})});
  // The first line switches italic on with 64, and the second has just 4096, so it inherits
  // italic. Both lines end up in the state of the single line before, though no item here repeats
  // the other's bits.
  const Plain italic_two = free_text({line(1, {api5_item("Sharp", 64)}), line(1, {api5_item("edges", 4096)})});
  EXPECT_TRUE(_drawing_line_change_format_compatible(italic, italic_two));
}

// The raw record describes the layout of the lines, the stamp text their runs and fonts. The check
// needs both, so each can be spoiled separately.
Plain stamp_row(std::vector<Plain> lines, std::vector<Plain> stamp_items) {
  return Plain{{"kind", "stamp_cell"},
               {"kompas_raw", {{"cell_id", 1}, {"style", 7}, {"lines", Plain(lines)}}},
               {"direct_com", {{"stamp_text", cell_text(stamp_items)}}}};
}
Plain stamp_line(int index, int align) { return Plain{{"index", index}, {"value", "x"}, {"Align", align}}; }

TEST(StampLineChange, NeedsOneLineLayoutAndOneUniformCellText) {
  const Plain before = stamp_row({stamp_line(0, 0)}, {item("Вал")});
  struct Case {
    const char* name;
    Plain after;
    bool compatible;
  };
  Plain two_text_lines =
      Plain{{"style", 1},
            {"lines", Plain::array({Plain{{"index", 0}, {"items", Plain::array({item("Drive")})}},
                                    Plain{{"index", 1}, {"items", Plain::array({item("shaft")})}}})}};
  // The empty item list is a placeholder; the next statement puts the two-line text in its place.
  Plain good = stamp_row({stamp_line(0, 0), stamp_line(1, 0)}, {});
  good["direct_com"]["stamp_text"] = two_text_lines;
  Plain other_align = good;
  // Only the layout of the second raw line changes; the fonts in the stamp text stay uniform, so
  // the layout check alone has to refuse.
  other_align["kompas_raw"]["lines"][1]["Align"] = 1;
  Plain lost_font = good;
  // The reverse case: the layout is uniform, but the second line's font is 5.0 high against 3.5 in
  // the first.
  lost_font["direct_com"]["stamp_text"]["lines"][1]["items"][0]["font"]["Height"] = 5.0;
  Plain no_text = good;
  // Without the stamp text the fonts cannot be compared, and the raw layout on its own is not
  // enough.
  no_text["direct_com"]["stamp_text"] = nullptr;
  const Case cases[] = {
      {"two lines of one layout and font", good, true},
      {"second line aligned otherwise", other_align, false},
      {"second line lost its font", lost_font, false},
      {"cell text unread", no_text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_stamp_line_change_format_compatible(before, c.after), c.compatible);
  }
}

// The same text stands in the cell record and as the effective text, so the answer does not depend
// on which of them is read.
Plain table_row(const Plain& text) {
  return Plain{{"kind", "table_cell"},
               {"kompas_raw", {{"cell", {{"row", 0}, {"column", 1}, {"text", text}}}}},
               {"direct_com", {{"effective_text", text}}}};
}

TEST(TableLineChange, NeedsOneUniformLineFormat) {
  Plain one = Plain{{"style", 1},
                    {"line_count", 1},
                    {"lines", Plain::array({Plain{{"index", 0}, {"items", Plain::array({item("Значение")})}}})}};
  // line_count grows from 1 to 2 together with the lines; the pair must still be compatible, so
  // the count may not enter the comparison.
  Plain two = Plain{{"style", 1},
                    {"line_count", 2},
                    {"lines", Plain::array({Plain{{"index", 0}, {"items", Plain::array({item("Value")})}},
                                            Plain{{"index", 1}, {"items", Plain::array({item("line")})}}})}};
  Plain other_style = two;
  // This adds a style to the second line that the first does not have, so the lines are no longer
  // of one format.
  other_style["lines"][1]["style"] = 4;
  // There is a line, but it has no items, so there is no run whose format the new lines could be
  // held against.
  Plain empty = Plain{{"style", 1}, {"lines", Plain::array({Plain{{"index", 0}, {"items", Plain::array()}}})}};
  struct Case {
    const char* name;
    Plain before, after;
    bool compatible;
  };
  const Case cases[] = {
      {"one line grows to two in one format", one, two, true},
      {"the new line takes another text style", one, other_style, false},
      {"no line with items", empty, two, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_table_line_change_format_compatible(table_row(c.before), table_row(c.after)), c.compatible);
  }
  // The helper gives the same refusal when called directly on the signatures, so the result above
  // does not rest on the row around the text.
  EXPECT_FALSE(_uniform_table_text_format(_table_text_signature(empty), _table_text_signature(two)));
}

}  // namespace
