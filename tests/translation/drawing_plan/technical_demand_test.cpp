// Technical requirements translated point by point: targets, missing units, line mappings, line maps, term lists.
#include "translation/drawing_plan/technical_demand.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "corvane/errors.hpp"
#include "helpers/temp_dir.hpp"

namespace {

using translation::Dictionary;
using namespace translation::drawing_plan;

// Metadata entry for one source line. In the cases below a first line numbered 1 followed by a
// line numbered 0 makes one point of two lines, and an empty line may also carry 0.
Plain line(bool new_line, int numbering) { return Plain{{"new_line", new_line}, {"numbering", numbering}}; }

// Expected origin of one target line: the source line it is modelled on, the source lines it was
// made from, and whether it continues the point of the target line before it.
Plain mapping(int template_index, std::vector<int> indexes, bool continuation) {
  return Plain{{"templateIndex", template_index}, {"sourceLineIndexes", indexes}, {"continuation", continuation}};
}

// One call and its outcome. Without metadata the function has to find the points from the text
// alone. The mappings hold one entry per line of the target, so a target of three lines needs
// three.
struct TranslationCase {
  const char* name;
  std::string source;
  Dictionary dictionary;
  std::optional<Plain> metadata;
  std::string target;
  std::vector<std::string> missing;
  // Order matters: entry n describes line n of the target.
  Plain mappings;
};

TEST(TranslateTechnicalDemand, TranslatesPointsAndSentencesAndMapsTheLines) {
  const TranslationCase cases[] = {
      {"a translated and a missing point",
       "Покрыть грунтом.\nРазмеры для справок.",
       {{"Покрыть грунтом.", "Apply primer."}},
       std::nullopt,
       "Apply primer.\nРазмеры для справок.",
       {"Размеры для справок."},
       Plain::array({mapping(0, {0}, false), mapping(1, {1}, false)})},
      {"sentences joined over a line break",
       "Покрыть грунтом.\nОкрасить эмалью.",
       {{"Покрыть грунтом.", "Apply primer."}, {"Окрасить эмалью.", "Paint."}},
       Plain::array({line(true, 1), line(true, 0)}),
       "Apply primer.\nPaint.",
       {},
       Plain::array({mapping(0, {0}, false), mapping(1, {1}, true)})},
      {"sentences joined over a blank",
       "Покрыть грунтом.  Окрасить эмалью.",
       {{"Покрыть грунтом.", "Apply primer."}, {"Окрасить эмалью.", "Paint."}},
       std::nullopt,
       "Apply primer. Paint.",
       {},
       Plain::array({mapping(0, {0}, false)})},
      {"one sentence of two translated",
       "Покрыть грунтом. Окрасить эмалью.",
       {{"Покрыть грунтом.", "Apply primer."}},
       std::nullopt,
       "Apply primer. Окрасить эмалью.",
       {"Окрасить эмалью."},
       Plain::array({mapping(0, {0}, false)})},
      {"three lines into one",
       "Покрыть эмалью\nчерной\nв два слоя.",
       {{"Покрыть эмалью черной в два слоя.", "Paint black in two coats."}},
       std::nullopt,
       "Paint black in two coats.",
       {},
       Plain::array({mapping(0, {0, 1, 2}, false)})},
      {"one line into two",
       "Сталь 45.\nПокрыть эмалью.",
       {{"Покрыть эмалью.", "Paint\nwith enamel."}},
       std::nullopt,
       "Сталь 45.\nPaint\nwith enamel.",
       {"Сталь 45."},
       Plain::array({mapping(0, {0}, false), mapping(1, {1}, false), mapping(1, {1}, true)})},
      {"a structural empty line keeps its own line",
       "Покрыть грунтом.\n\nРазмеры для справок.",
       {{"Покрыть грунтом.", "Apply primer."}, {"Размеры для справок.", "Reference dimensions."}},
       Plain::array({line(true, 1), line(true, 0), line(true, 2)}),
       "Apply primer.\n\nReference dimensions.",
       {},
       Plain::array({mapping(0, {0}, false), mapping(1, {1}, false), mapping(2, {2}, false)})},
      {"a missing point listed once",
       "Размеры для справок.\nРазмеры для справок.",
       {},
       std::nullopt,
       "Размеры для справок.\nРазмеры для справок.",
       {"Размеры для справок."},
       Plain::array({mapping(0, {0}, false), mapping(1, {1}, false)})},
      {"point numbers stay as they are and are not missing",
       "1. Покрыть грунтом.\n2. Окрасить эмалью. Сушить 2 ч.",
       {{"Покрыть грунтом.", "Apply primer."}, {"Окрасить эмалью.", "Paint."}},
       std::nullopt,
       "1. Apply primer.\n2. Paint. Сушить 2 ч.",
       {"Сушить 2 ч."},
       Plain::array({mapping(0, {0}, false), mapping(1, {1}, false)})},
      {"a numbered point without any translation is missing whole",
       "1. Покрыть грунтом.\n2. Окрасить эмалью.",
       {{"Покрыть грунтом.", "Apply primer."}},
       std::nullopt,
       "1. Apply primer.\n2. Окрасить эмалью.",
       {"2. Окрасить эмалью."},
       Plain::array({mapping(0, {0}, false), mapping(1, {1}, false)})},
      {"an empty text is one empty line", "", {}, std::nullopt, "", {}, Plain::array({mapping(0, {0}, false)})},
  };
  for (const auto& c : cases) {
    // The checks below don't stop the loop, so the trace is what tells which case failed.
    SCOPED_TRACE(c.name);
    // The third to fifth arguments keep the same empty values throughout, which leaves source,
    // dictionary and metadata as the only causes of a difference between cases.
    const auto result = _translate_technical_demand(c.source, c.dictionary, std::nullopt, std::nullopt, {}, c.metadata);
    EXPECT_EQ(result.target, c.target);
    EXPECT_EQ(result.missing, c.missing);
    EXPECT_EQ(result.line_mappings, c.mappings);
  }
}

TEST(JoinTechnicalSentenceTargets, KeepsLineBreaksBetweenPartsAndBlanksOtherwise) {
  struct Case {
    const char* name;
    std::string point;
    std::vector<std::string> parts;
    std::string expected;
  };
  // The separator comes from the text found between the parts in the point: two line breaks there
  // stay two. When a part can't be found, or the number of parts differs from the number of
  // targets, the positions are unknown and one blank is used. This is why "А.\nБ." with a single
  // part gives "a b" although the point has a line break.
  const Case cases[] = {
      {"blank between", "А. Б.", {"А.", "Б."}, "a b"},
      {"two line breaks between", "А.\n\nБ.", {"А.", "Б."}, "a\n\nb"},
      {"outer text dropped", "  А.;  Б. ", {"А.", "Б."}, "a b"},
      {"a part not found", "А. Б.", {"А.", "В."}, "a b"},
      {"counts differ", "А.\nБ.", {"А."}, "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two targets are the same for all cases, so the expected strings differ only in what
    // joins them.
    EXPECT_EQ(_join_technical_sentence_targets(c.point, c.parts, {"a", "b"}), c.expected);
  }
}

TEST(TechnicalDemandSourceLineMap, DescribesEveryLineOrNone) {
  // Mixed line endings: "\r\n" counts as one break and the following "\n" as another, which gives
  // three lines with an empty one in the middle.
  const std::string source = "Покрыть\r\n\nгрунтом.";
  Plain metadata = Plain::array({line(true, 1), line(true, 0), line(false, 0)});
  metadata[1]["text"] = nullptr;  // a blank line may carry no text
  const auto map = _technical_demand_source_line_map(source, metadata);
  // Stops the test before the entries are indexed if the map came back shorter.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0], (Plain{{"source_line_index", 0},
                           {"text", "Покрыть"},
                           {"new_line", true},
                           {"numbering", 1},
                           {"structural_empty", false}}));
  EXPECT_EQ(map[1]["structural_empty"], true);
  // The line text is taken from the source, as this metadata entry has none.
  EXPECT_EQ(map[2]["text"], "грунтом.");

  struct Case {
    const char* name;
    Plain metadata;
  };
  // Metadata that can't describe all three lines is dropped as a whole: two entries for three
  // lines, a null number or a single entry of the wrong type give an empty list instead of a
  // partial map.
  const Case empty_cases[] = {
      {"no metadata", Plain()},
      {"another length", Plain::array({line(true, 1), line(true, 0)})},
      {"numbering null",
       Plain::array({line(true, 1), Plain{{"new_line", true}, {"numbering", nullptr}}, line(true, 0)})},
      {"an entry that is no map", Plain::array({line(true, 1), 5, line(true, 0)})},
  };
  for (const auto& c : empty_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_technical_demand_source_line_map(source, c.metadata), Plain::array());
  }

  // Metadata of the right shape that contradicts the source is an error, not a fallback. Here the
  // third entry claims index 1 instead of 2, and below its text lacks the final full stop of
  // "грунтом.".
  Plain wrong_index = metadata;
  wrong_index[2]["source_line_index"] = 1;
  Plain wrong_text = metadata;
  wrong_text[2]["text"] = "грунтом";
  const std::pair<Plain, std::string_view> failing[] = {{wrong_index, TT_LINE_INDEX_MESSAGE},
                                                        {wrong_text, TT_LINE_TEXT_MESSAGE}};
  for (const auto& [bad, message] : failing) {
    SCOPED_TRACE(std::string(message));
    // Caught by hand because the message has to be compared as well as the type.
    try {
      _technical_demand_source_line_map(source, bad);
      // Without this line a call that returns normally would pass unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const corvane::RuntimeError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(NormalizedLines, UnifiesLineEndingsAndReadsNullAsEmpty) {
  // "\r\n" becomes one "\n", not two, a lone "\r" also becomes "\n", and the final line break is
  // kept.
  EXPECT_EQ(_normalized_lines(Plain("а\r\nб\rв\n")), "а\nб\nв\n");
  EXPECT_EQ(_normalized_lines(Plain()), "");
}

TEST(TechnicalSentenceBoundaries, ReadsTheThreeListsOrderedFromAReadOnlyDatabase) {
  test_helpers::TempDir dir;
  // '#', '?' and '%' have a meaning in an SQLite URI, and the name also holds a blank and Cyrillic
  // letters. The function must still open this very file.
  const auto path = dir / "сло#варь %1?.db";
  {
    // The inner block closes the writing connection before the function under test opens the file.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Rows go in against their sorted order, and one candidate is pending, so both the sorting and
    // the filter on the status show in the results.
    db.exec(
        "CREATE TABLE technical_abbreviations (value TEXT);"
        "CREATE TABLE technical_acronyms (value TEXT);"
        "CREATE TABLE technical_acronym_candidates (value TEXT, status TEXT);"
        "INSERT INTO technical_abbreviations VALUES ('черт.'), ('см.');"
        "INSERT INTO technical_acronyms VALUES ('ОСТ'), ('ГОСТ');"
        "INSERT INTO technical_acronym_candidates VALUES ('ЯЯ', 'rejected'), ('АБВ', 'pending'), ('ББ', 'rejected');");
  }
  const auto lists = _technical_sentence_boundaries(path);
  EXPECT_EQ(lists.abbreviations, (std::vector<std::string>{"см.", "черт."}));
  EXPECT_EQ(lists.acronyms, (std::vector<std::string>{"ГОСТ", "ОСТ"}));
  // 'АБВ' is left out because its status is pending; the other two come back in the reverse of
  // their insertion order.
  EXPECT_EQ(lists.rejected_acronyms, (std::vector<std::string>{"ББ", "ЯЯ"}));
  // Reading must leave no journal file beside the database.
  EXPECT_FALSE(std::filesystem::exists(dir / "сло#варь %1?.db-journal"));

  // Only one of the three tables exists here, and a missing table has to fail rather than give an
  // empty list.
  const auto incomplete = dir / "incomplete.db";
  {
    SQLite::Database db(incomplete.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE technical_abbreviations (value TEXT);");
  }
  EXPECT_THROW(_technical_sentence_boundaries(incomplete), corvane::RuntimeError);
  EXPECT_THROW(_technical_sentence_boundaries(dir / "absent.db"), corvane::RuntimeError);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));  // read-only: nothing created
}

}  // namespace
