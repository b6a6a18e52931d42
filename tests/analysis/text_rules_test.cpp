// The text rules: cleaning, sentence parts, skip rules, phrases, dictionary texts.
#include "analysis/text_rules/text_rules.hpp"

#include <gtest/gtest.h>

#include <set>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_cleaning.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

TEST(TermLists, HoldTheListedDefaults) {
  // The set counts distinct terms, so the expected size has to change whenever a new term is added
  // or one is removed, but a repeated entry would not be noticed.
  const std::set<std::string_view> abbreviations(analysis::DEFAULT_TECHNICAL_ABBREVIATIONS.begin(),
                                                 analysis::DEFAULT_TECHNICAL_ABBREVIATIONS.end());
  EXPECT_EQ(abbreviations.size(), 138u);
  EXPECT_FALSE(abbreviations.count(""));
  EXPECT_TRUE(abbreviations.count("п/п"));
  EXPECT_TRUE(abbreviations.count("перв. примен."));
  const std::set<std::string_view> acronyms(analysis::DEFAULT_TECHNICAL_ACRONYMS.begin(),
                                            analysis::DEFAULT_TECHNICAL_ACRONYMS.end());
  EXPECT_EQ(acronyms.size(), 15u);
  EXPECT_FALSE(acronyms.count(""));
}

// Some literals are cut in two after a hex escape, as in "\x0b" followed by "d": the escape takes
// in every hex digit that follows, so written together they would form a different character.
TEST(CleanKompasText, CollapsesOrKeepsLines) {
  struct Case {
    const char* name;
    std::string text;
    // The default form turns every run of white space, line breaks included, into one space and
    // trims the ends.
    std::string one_line;
    // With the flag set, line boundaries of every kind become LF and each line is trimmed, but
    // blanks inside a line stay untouched: "  a \t b\n c " gives "a \t b" and "c".
    std::string lines_kept;
  } cases[] = {
      {"mixed blanks and breaks", "  a \t b\n c ", "a b c", "a \t b\nc"},
      {"every line boundary",
       "a\r\nb\rc\x0b"
       "d\u2028e\x1c"
       "f",
       "a b c d e f", "a\nb\nc\nd\ne\nf"},
      {"empty inner lines stay", " a\n\n b ", "a b", "a\n\nb"},
      {"no-break space is white space", "\u00a0a\u00a0\u00a0b\u00a0", "a b", "a\u00a0\u00a0b"},
      {"commands stay", " $|Ra@1~ ", "$|Ra@1~", "$|Ra@1~"},
      {"blank", " \n\t", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis::clean_kompas_text(c.text), c.one_line);
    EXPECT_EQ(analysis::clean_kompas_text(c.text, true), c.lines_kept);
  }
}

// Each mark cuts by itself, so "?!" gives "Что?" and "!" as separate parts, unlike the sentence
// split of technical requirements. Blanks before a part stay with it, and blanks at the end are
// dropped. A period holds only with a digit on both sides: "3.5" stays whole, while the one that
// opens ".5" cuts.
TEST(SplitSentenceParts, CutsAfterSentenceMarks) {
  struct Case {
    std::string text;
    Strings parts;
  } cases[] = {
      {"Ra 3.2. Сталь", {"Ra 3.2.", " Сталь"}},
      {"Что?! Да", {"Что?", "!", " Да"}},
      {"Первое. Второе.  ", {"Первое.", " Второе."}},
      {"3.5", {"3.5"}},
      {".5 и 5.", {".", "5 и 5."}},
      {"Сталь\u0665.\u0663", {"Сталь\u0665.\u0663"}},  // any decimal digit holds a "." between digits
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(analysis::split_sentence_parts(c.text), c.parts);
  }
}

TEST(WithoutInvisibleLayoutCommands, RemovesEveryCommand) {
  EXPECT_EQ(analysis::without_invisible_layout_commands("$|Сталь$| 45$|"), "Сталь 45");
  // One pass only: taking out the inner "$|" of "$$||" brings the outer two characters together,
  // and the new "$|" is left in place.
  EXPECT_EQ(analysis::without_invisible_layout_commands("$$||"), "$|");
}

// The text alone does not decide. "АБ-12.34" is skipped in cell 1 of a drawing stamp but kept in
// cell 1 of a specification stamp and in a leader, and the hypertext mark in "Вид ^(#12~" leads to
// a skip only when the item is linked. Cyrillic letters do not always keep a dimension: "2 от" is
// skipped, "4 фаски 1х45°" is not.
TEST(ShouldSkipTextItem, DecidesByKindCellAndText) {
  struct Case {
    const char* name;
    std::string kind;
    std::string text;
    bool linked;
    // For stamp kinds the number after the last colon is the cell; the other kinds here pass an
    // empty locator.
    std::string locator;
    bool skip;
  } cases[] = {
      {"designation with suffix in cell 2", "stamp_cell", "АБ-12.34.56 СБ", false, "doc:x/sheet:1/stamp:2", false},
      {"bare designation in cell 2", "stamp_cell", "АБ-12.34.56", false, "doc:x/sheet:1/stamp:2", true},
      {"words in cell 2", "stamp_cell", "Корпус", false, "doc:x/sheet:1/stamp:2", true},
      {"invisible commands ignored in cell 2", "stamp_cell", "$|аб-12.34-01  сб2 ", false, "doc:x/sheet:1/stamp:2",
       false},
      {"specification cell 2", "specification_stamp", "АБ-12.34 СБ", false, "doc:x/sheet:1/specification_stamp:2",
       false},
      {"cell 4 always skipped", "stamp_cell", "Лит. О", false, "doc:x/sheet:1/stamp:4", true},
      {"drawing cell 1 bare designation", "stamp_cell", "АБ-12.34", false, "doc:x/sheet:1/stamp:1", true},
      {"specification cell 1 bare designation", "specification_stamp", "АБ-12.34", false,
       "doc:x/sheet:1/specification_stamp:1", false},
      {"translatable cell", "stamp_cell", "Вал", false, "doc:x/sheet:1/stamp:110", false},
      {"linked text with service hypertext", "drawing_text", "Вид ^(#12~", true, "", true},
      {"unlinked text with service hypertext", "drawing_text", "Вид ^(#12~", false, "", false},
      {"linked annotation with property link", "annotation_text", "Масса ;1234567890.5;3~", true, "", true},
      {"bare designation as a table cell", "table_cell", " АБ-12.34.56-01 ", false, "", true},
      {"designation with suffix as a table cell", "table_cell", "АБ-12.34.56 СБ", false, "", false},
      {"dimension without a Cyrillic word", "dimension", "2 от", false, "", true},
      {"dimension with a word", "dimension", "4 фаски 1х45°", false, "", false},
      {"annotation Ra 6,3", "annotation_text", "Ra 6,3", false, "", true},
      {"leader keeps a designation", "leader_text", "АБ-12.34", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis::should_skip_text_item(c.kind, c.text, c.linked, c.locator), c.skip);
  }
}

// The kind selects the way of cutting. Table and stamp cells are returned whole, even with a
// repeated sentence inside. Free text on one line is cut into sentences, and those without
// Cyrillic are dropped, as "Ra 3.2." is. Dimensions give only their word groups: the single "х" in
// "1х45°" is left out, and "отв." may appear twice, whereas a table title drops repeats.
TEST(ExtractRussianPhrases, ByKind) {
  struct Case {
    const char* name;
    std::string kind;
    std::string text;
    Strings phrases;
  } cases[] = {
      {"multi-line free text is one phrase", "drawing_text", "Сталь 45\r\nГОСТ 1050", {"Сталь 45\nГОСТ 1050"}},
      {"one-line free text without a period", "drawing_text", "Сталь 45 ГОСТ 1050", {"Сталь 45 ГОСТ 1050"}},
      {"sentences of a one-line text", "drawing_text", "Сталь 45. Ra 3.2. Закалить!", {"Сталь 45.", "Закалить!"}},
      {"repeat by phrase key", "table_title", "Покрыть эмалью. ПОКРЫТЬ ЭМАЛЬЮ.", {"Покрыть эмалью."}},
      {"atomic table cell is whole",
       "table_cell",
       " Покрыть эмалью. Покрыть эмалью. ",
       {"Покрыть эмалью. Покрыть эмалью."}},
      {"atomic keeps lines", "stamp_cell", " Вал \n приводной ", {"Вал\nприводной"}},
      {"atomic without Cyrillic", "table_cell", "M8x1", {}},
      {"dimension words", "dimension", "4 фаски 1х45°", {"фаски"}},
      {"dimension abbreviation", "dimension", "2 отв.", {"отв."}},
      {"dimension groups, repeats kept", "dimension", "3 отв. сквозн - ое, 2 отв.", {"отв.", "сквозн - ое", "отв."}},
      {"single letters are no phrase", "annotation_text", "5 х 5", {}},
      {"technical requirement points",
       "technical_demand",
       "1. Сталь 45;\n2. Размеры для справок.",
       {"1. Сталь 45;", "2. Размеры для справок."}},
      {"empty kind", "", "Сталь.", {"Сталь."}},
      {"no Cyrillic", "drawing_text", "Ra 3.2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis::extract_russian_phrases(c.text, c.kind), c.phrases);
  }
}

TEST(ExtractRussianPhrases, TechnicalDemandUsesTheTermListsAndLineMetadata) {
  // Text mode keeps both lines together, because "см." ends an abbreviation and not a sentence,
  // and "АБВ" is an undecided acronym. The line metadata overrides that: two different numberings
  // make two points.
  const std::string text = "Покрыть см. АБВ\nгрунтом.";
  EXPECT_EQ(analysis::extract_russian_phrases(text, "technical_demand"), Strings{"Покрыть см. АБВ грунтом."});
  // Json::array is needed for the outer level only; each inner list of key and value pairs is read
  // as an object.
  const Json lines = Json::array({{{"new_line", true}, {"numbering", 1}}, {{"new_line", true}, {"numbering", 2}}});
  EXPECT_EQ(analysis::extract_russian_phrases(text, "technical_demand", std::nullopt, std::nullopt, {}, lines),
            (Strings{"Покрыть см. АБВ", "грунтом."}));
}

// The default item_type of 0 is for ordinary text; the special symbol case passes its own number
// with an empty text.
Json literal(const std::string& text, int item_type = 0) {
  return Json{{"type", "literal"}, {"text", text}, {"item_type", item_type}};
}
Json hypertext(const std::string& text) { return Json{{"type", "hypertext"}, {"text", text}, {"item_type", 8192}}; }

// Joined segments replace the raw text only where nothing else gets lost. "Сталь$|" and " 45"
// without commands equal the raw "Сталь 45", so the joined form is used; with "Сталь 40" as raw
// text it is not. An empty special symbol or a missing line break also keeps the raw text, because
// joining would lose the "Ø" or the break. Hypertext is dropped for certain kinds, and only if
// some literal text remains.
TEST(LanguageTextForItem, KeepsLayoutCommandsAndDropsHypertext) {
  struct Case {
    const char* name;
    Json item;
    std::string text;
  } cases[] = {
      {"no segments", {{"kind", "drawing_text"}, {"text", "Сталь"}}, "Сталь"},
      {"no text", {{"kind", "drawing_text"}}, ""},
      {"not a map", Json::array(), ""},
      {"layout commands kept",
       {{"kind", "table_cell"}, {"text", "Сталь 45"}, {"segments", {literal("Сталь$|"), literal(" 45")}}},
       "Сталь$| 45"},
      {"layout commands need equal text",
       {{"kind", "table_cell"}, {"text", "Сталь 40"}, {"segments", {literal("Сталь$| 45")}}},
       "Сталь 40"},
      {"special symbol keeps raw",
       {{"kind", "drawing_text"},
        {"text", "Ø20 отв."},
        {"segments", {literal("", 17), literal("20 отв."), hypertext("x")}}},
       "Ø20 отв."},
      {"line break keeps raw",
       {{"kind", "drawing_text"}, {"text", "Сталь\r\n45"}, {"segments", {literal("Сталь"), literal("45")}}},
       "Сталь\r\n45"},
      {"hypertext dropped",
       {{"kind", "leader_text"}, {"text", "Вид А ^(#1~"}, {"segments", {literal("Вид "), hypertext("А")}}},
       "Вид "},
      {"only hypertext keeps raw",
       {{"kind", "annotation_text"}, {"text", "^(#1~"}, {"segments", {hypertext("А")}}},
       "^(#1~"},
      {"other kinds keep raw",
       {{"kind", "table_title"}, {"text", "Т ^(#1~"}, {"segments", {literal("Т "), hypertext("А")}}},
       "Т ^(#1~"},
      {"non-map segments passed over",
       {{"kind", "drawing_text"}, {"text", "raw"}, {"segments", {1, "x", literal("Лит"), hypertext("h")}}},
       "Лит"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis::language_text_for_item(c.item), c.text);
  }
}

}  // namespace

namespace {

TEST(TextRules, InvalidUtf8NeverBreaksARule) {
  // Two kinds of damage: bytes that never occur in UTF-8, and a lead byte followed by a space
  // instead of its trail byte.
  const std::string bad = "Сталь \xff\xfe. \xd0 Ra";
  // The kinds cover the different ways of cutting, the empty kind included. The kind is traced and
  // not the text, which is not valid UTF-8.
  for (const char* kind : {"drawing_text", "table_cell", "dimension", "technical_demand", "table_title", ""}) {
    SCOPED_TRACE(kind);
    EXPECT_NO_THROW(analysis::extract_russian_phrases(bad, kind));
    EXPECT_NO_THROW(analysis::should_skip_text_item(kind, bad, true, "doc:x/sheet:1/stamp:2"));
  }
  // Each bad byte becomes its own U+FFFD, so two of them stand before the period. The sentence is
  // still found, which shows that the damage does not stop the cutting.
  EXPECT_EQ(analysis::extract_russian_phrases(bad, "drawing_text").front(), "Сталь \xef\xbf\xbd\xef\xbf\xbd.");
  EXPECT_NO_THROW(analysis::language_text_for_item(
      Json{{"kind", "drawing_text"}, {"text", bad}, {"segments", {literal(bad), hypertext("x")}}}));
}

}  // namespace

namespace {

// The letter test reads bytes: every Cyrillic letter counts, its neighbours in
// the code chart and a broken sequence do not.
TEST(HasCyrillicLetter, CountsTheRussianLettersOnly) {
  // А to я is one unbroken range from U+0410 to U+044F, while Ё and ё lie outside it and have to
  // be accepted separately. The refused letters U+0400, U+0402, U+0450 and U+0452 are their direct
  // neighbours, so a range drawn too wide fails here. After a broken sequence the test must pick
  // up at the next byte: in E0 D0 90 the pair D0 90 is still А.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"Ra 3.2", false},
      {"А", true},             // U+0410, the first capital
      {"я", true},             // U+044F, the last small letter
      {"Ё", true},             // U+0401
      {"ё", true},             // U+0451
      {"Ѐ", false},            // U+0400, no Russian letter
      {"Ђ", false},            // U+0402
      {"ѐ", false},            // U+0450
      {"ђ", false},            // U+0452
      {"Ω ∅ €", false},        // other scripts
      {"\xd0", false},         // a lead byte at the end
      {"\xd0 \x90", false},    // a lead byte and a trail byte apart
      {"\xe0\xd0\x90", true},  // a broken sequence before a whole letter
      {"\xff\xd1\x8f", true},  // U+044F after a byte that is no UTF-8
      {"x\xd1\x90", false},    // U+0450
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(analysis::has_cyrillic_letter(text), expected);
  }
}

}  // namespace
