/*
 * Checks how a translated table-cell line is divided among the typed items of the original line,
 * using cases worked out by hand. The main function takes the source line, its translation and the
 * items, and returns one text per item or throws with a message that names the broken rule. Signs
 * and index markers must survive the translation unchanged, while the boundaries between
 * neighbouring literals are carried over through the text that both lines share. The two partition
 * functions are also tested directly.
 */
#include "gateway/direct_writer/line_projection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane/errors.hpp"

namespace {

using gateway::display_cache::_line_literal_target;
using gateway::display_cache::_unique_command_partition;
using gateway::display_cache::_unique_literal_partition;
using gateway::display_cache::ItemValue;
using Items = std::vector<ItemValue>;
using Texts = std::vector<std::string>;

// Turns the outcome into one string, so that a test compares messages directly. An action that
// does not throw gives "(no failure)", which equals none of the expected messages; exceptions of
// other types pass through and fail the test.
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const corvane::RuntimeError& error) {
    return error.what();
  }
  return "(no failure)";
}

ItemValue lit(std::string text) { return {0, 0, std::move(text)}; }
// A sign carries a number and no text, and needs a tail right after it. Together sign(12) and
// tail("20 мм") read as "@12~20 мм" in the line, where "@12~" is the atom that the translation
// must keep.
ItemValue sign(std::int32_t number) { return {17, number, ""}; }
ItemValue tail(std::string text) { return {18, 0, std::move(text)}; }
// Types 4, 5 and 6 open, separate and end an index, and appear in the line as "$m", ";" and "$".
ItemValue marker(std::int32_t type) { return {type, 0, ""}; }

// A special sign between literals, and an index, as KOMPAS keeps them in a cell line.
const Items kSignLine{lit("Диаметр "), sign(12), tail("20 мм"), lit(" отв.")};
// Reads as "Ø20$m+0,1;-0,2$ отв." in the source line. Seven items therefore need seven expected
// texts, with empty ones at the three markers.
const Items kIndexLine{lit("Ø20"), marker(4), lit("+0,1"), marker(5), lit("-0,2"), marker(6), lit(" отв.")};

// The source has to be the exact rendering of the items. The expected list runs parallel to them,
// with an empty text for an item that has none of its own.
struct ProjectionCase {
  const char* name;
  Items items;
  std::string source;
  std::string target;
  Texts expected;
};

TEST(LineLiteralTarget, ProjectsTheTranslatedLineOntoTheItemsAsWorkedByHand) {
  // Offsets in the case notes count characters, not bytes: "20 мм" ends at 5. In the case of the
  // shared blank the source boundary is at 4, just before the blank; the blank stands at 5 in
  // "Screw M10", so the items get "Screw" and " M10".
  const std::vector<ProjectionCase> cases{
      {"one literal item takes the whole line", {lit("Длина")}, "Длина", "Length", {"Length"}},
      // The tail and the literal after it share "20 mm holes.": the blocks "20 ", " " and "." carry
      // the boundary after "20 мм" (offset 5) to offset 5.
      {"a special sign splits the line at its atom",
       kSignLine,
       "Диаметр @12~20 мм отв.",
       "Diameter @12~20 mm holes.",
       {"Diameter ", "", "20 mm", " holes."}},
      {"an index keeps its upper and lower texts",
       kIndexLine,
       "Ø20$m+0,1;-0,2$ отв.",
       "Ø20$m+0,1;-0,2$ holes",
       {"Ø20", "", "+0,1", "", "-0,2", "", " holes"}},
      // "abab" against "ab": two longest blocks of size 2; the earliest in the source wins, so the
      // boundary (offset 2) maps to 2 and the second item gets nothing.
      {"a tie in the source takes the earliest block", {lit("ab"), lit("ab")}, "abab", "ab", {"ab", ""}},
      // "ab" against "abab": the earliest block in the target wins, so offset 1 maps to 1.
      {"a tie in the target takes the earliest block", {lit("a"), lit("b")}, "ab", "abab", {"a", "bab"}},
      {"a shared blank carries the boundary", {lit("Болт"), lit(" М10")}, "Болт М10", "Screw M10", {"Screw", " M10"}},
      {"empty literal items keep their text", {lit(""), lit("Вал"), lit("")}, "Вал", "Shaft", {"", "Shaft", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_line_literal_target(c.source, c.target, c.items), c.expected);
  }
}

// The message is compared in full, because a line refused for the wrong reason would otherwise
// pass.
struct RefusalCase {
  const char* name;
  Items items;
  std::string source;
  std::string target;
  std::string message;
};

TEST(LineLiteralTarget, RefusesWhatItCannotProjectUnambiguously) {
  const std::string ambiguous = "Перевод изменяет или неоднозначно размещает служебный гипертекст ячейки таблицы.";
  const std::string boundary = "Границу literal-компонентов нельзя однозначно перенести в перевод.";
  const std::string unsupported = "Ячейка таблицы содержит неподдерживаемый служебный гипертекст.";
  // The index cases with empty source and target still report a structural error, so the items are
  // checked before their rendering is compared with the source. "Валик" and "Shaft" share no
  // character, so nothing can carry the boundary at offset 3.
  const std::vector<RefusalCase> cases{
      {"the atom twice", kSignLine, "Диаметр @12~20 мм отв.", "Diameter @12~20 @12~20 mm", ambiguous},
      {"the atom dropped", kSignLine, "Диаметр @12~20 мм отв.", "Diameter 20 mm holes.", ambiguous},
      {"a changed number", kSignLine, "Диаметр @12~20 мм отв.", "Diameter @12~25 mm holes.",
       "Перевод изменяет числовой текст специального знака."},
      {"a changed index text", kIndexLine, "Ø20$m+0,1;-0,2$ отв.", "Ø20$m+0,2;-0,2$ holes", ambiguous},
      {"text before a leading atom",
       {sign(5), tail("мм")},
       "@5~мм",
       "x@5~mm",
       "Перевод добавляет текст в служебный диапазон."},
      {"a boundary inside changed text", {lit("Вал"), lit("ик")}, "Валик", "Shaft", boundary},
      // "ab|cd" against "abXcd": the blocks "ab" (0, 0) and "cd" (2, 3) meet at the boundary but lie
      // apart in the target, so offset 2 maps to 2 and 3.
      {"blocks that meet but lie apart", {lit("ab"), lit("cd")}, "abcd", "abXcd", boundary},
      {"a line break", {lit("a")}, "a", "a\nb", "Одна строка ячейки не может менять число строк."},
      {"another rendering", {lit("Вал")}, "Вал ", "Shaft", "Структура строки ячейки не совпала с expectedText."},
      {"an index closed before its separator",
       {marker(4), lit("a"), marker(6)},
       "",
       "",
       "Неподдержанная структура индекса ячейки таблицы."},
      {"an index with a second separator",
       {marker(4), marker(5), marker(5), marker(6)},
       "",
       "",
       "Неподдержанная структура индекса ячейки таблицы."},
      {"an index without its end", {marker(4), lit("a"), marker(5)}, "", "", "Незавершённый индекс ячейки таблицы."},
      {"a hyperlink", {{8192, 0, "1:2"}}, "1:2", "1:2", unsupported},
      {"a tail on its own", {tail("мм")}, "мм", "mm", unsupported},
      {"a sign without its tail", {sign(3)}, "@3~", "@3~", unsupported},
      {"a sign with text", {{17, 3, "x"}, tail("")}, "@3~", "@3~", unsupported},
      {"a separator outside an index", {marker(5)}, "", "", unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { _line_literal_target(c.source, c.target, c.items); }), c.message);
  }
}

TEST(UniqueCommandPartition, FindsTheOnePlacementOfTheAtomsInOrder) {
  // Returns the texts around the atoms, so two atoms give three texts, and no atoms give the whole
  // line as one.
  EXPECT_EQ(_unique_command_partition("a@1~b@2~c", {"@1~", "@2~"}), (Texts{"a", "b", "c"}));
  EXPECT_EQ(_unique_command_partition("whole", {}), (Texts{"whole"}));
  // Overlapping occurrences are tried too: "aaa" holds "aa" at 0 and at 1.
  EXPECT_NE(failure([] { _unique_command_partition("aaa", {"aa"}); }), "(no failure)");
  // Both atoms are present but in the wrong order, so no placement exists.
  EXPECT_NE(failure([] { _unique_command_partition("@2~@1~", {"@1~", "@2~"}); }), "(no failure)");
}

TEST(UniqueLiteralPartition, HandlesNoneAndOneSourceValue) {
  // No source values give an empty list, not a list with one empty text, and only an empty target
  // fits them.
  EXPECT_EQ(_unique_literal_partition({}, ""), Texts{});
  EXPECT_EQ(failure([] { _unique_literal_partition({}, "x"); }), "Перевод добавляет текст в служебный диапазон.");
  // A single value has no inner boundary to carry over, so it takes the whole target even though
  // the two words share no character.
  EXPECT_EQ(_unique_literal_partition({"Вал"}, "Shaft"), (Texts{"Shaft"}));
}

}  // namespace
