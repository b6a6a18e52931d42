// Technical requirements cut into points (text and structured mode) and sentences.
#include "analysis/technical_demand/technical_demand.hpp"

#include <gtest/gtest.h>

#include "corvane/text.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using analysis::PointGroup;

// Describes one line of a text; the structured mode needs one such object for each line. The
// numbering is a Json so that a case can pass null.
Json meta(bool new_line, Json numbering) { return Json{{"new_line", new_line}, {"numbering", std::move(numbering)}}; }

// Both functions trim, fold case and drop entries that end up empty, but only the abbreviations
// lose their stars: "*См.*" becomes "см.", while "Ё*Ж" keeps its star as "ё*ж". Folding leaves ё
// as it is and does not turn it into е.
TEST(TermSets, AreFoldedStrippedAndWithoutStars) {
  EXPECT_EQ(analysis::normalize_technical_abbreviations({" *См.* ", "*", "", "ГОСТ"}),
            (analysis::TermSet{"гост", "см."}));
  EXPECT_EQ(analysis::normalize_technical_acronyms({" Ё*Ж ", " "}), (analysis::TermSet{"ё*ж"}));
}

// Each expected group is a pair: first the raw lines with their breaks and indents, then the text
// with continued lines glued by one space. A line end closes a point after a mark such as ";" or a
// period, unless the period belongs to an abbreviation and the next line can continue it. That is
// why "Размеры см." runs on into "черт. 2." while "Покрыть грунтом." stands alone.
TEST(PointGroups, TextMode) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<PointGroup> groups;
  } cases[] = {
      {"numbered points",
       "1. Сталь 45 ГОСТ 1050-2013;\n2. Размеры для справок.",
       {{"1. Сталь 45 ГОСТ 1050-2013;", "1. Сталь 45 ГОСТ 1050-2013;"},
        {"2. Размеры для справок.", "2. Размеры для справок."}}},
      {"a visual break is glued",
       "Покрыть эмалью,\n  черной.",
       {{"Покрыть эмалью,\n  черной.", "Покрыть эмалью, черной."}}},
      {"abbreviation continues onto the next line",
       "Размеры см.\nчерт. 2.",
       {{"Размеры см.\nчерт. 2.", "Размеры см. черт. 2."}}},
      {"sentence end without abbreviation",
       "Покрыть грунтом.\nОкрасить.",
       {{"Покрыть грунтом.", "Покрыть грунтом."}, {"Окрасить.", "Окрасить."}}},
      {"acronym candidate keeps the point open",
       "Размеры см.\nАБВ 12.",
       {{"Размеры см.\nАБВ 12.", "Размеры см. АБВ 12."}}},
      {"accepted acronym continues",
       "Размеры см.\nГОСТ 2.316.",
       {{"Размеры см.\nГОСТ 2.316.", "Размеры см. ГОСТ 2.316."}}},
      {"closers and layout commands after the period",
       "Марка «Ст3».»$|\nДалее.",
       {{"Марка «Ст3».»$|", "Марка «Ст3».»$|"}, {"Далее.", "Далее."}}},
      {"empty lines join the group that follows", "Сталь.\n\nДалее", {{"Сталь.", "Сталь."}, {"\nДалее", "Далее"}}},
      {"CR LF unified", "А;\r\nБ", {{"А;", "А;"}, {"Б", "Б"}}},
      {"empty text", "", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analysis::split_technical_demand_point_groups(c.text), c.groups);
  }
}

TEST(PointGroups, StructuredMode) {
  const std::string text = "1. Покрыть\nэмалью\nчерной\n\n2. Маркировать\n  шрифтом";
  // Six entries for the six lines of the text. A false new_line glues the line to the one before
  // with a space, so "эмалью" follows "1. Покрыть". A true new_line with numbering 0 stays in the
  // same point but keeps its break, as "черной" does. A positive numbering on a new line opens a
  // point, and the empty fourth line becomes a group of its own.
  const Json lines =
      Json::array({meta(true, 1), meta(false, 1), meta(true, 0), meta(true, 0), meta(true, 2), meta(false, 2)});
  const std::vector<PointGroup> expected = {{"1. Покрыть\nэмалью\nчерной", "1. Покрыть эмалью\nчерной"},
                                            {"", ""},
                                            {"2. Маркировать\n  шрифтом", "2. Маркировать шрифтом"}};
  EXPECT_EQ(analysis::split_technical_demand_point_groups(text, std::nullopt, std::nullopt, {}, lines), expected);

  Json flagged = lines;
  flagged[1]["structural_empty"] = true;  // an explicit flag wins
  // The groups go from three to five: the flagged second line no longer joins its neighbours, so
  // the first group falls into three parts and the other two groups stay.
  EXPECT_EQ(analysis::split_technical_demand_point_groups(text, std::nullopt, std::nullopt, {}, flagged).size(), 5u);
}

TEST(PointGroups, OtherMetadataFallsBackToTextMode) {
  const std::string text = "Покрыть эмалью,\nчерной.";
  const std::vector<PointGroup> text_mode = {{text, "Покрыть эмалью, черной."}};
  // One unusable entry discards the metadata for the whole text, not just for its line. The
  // numeric 1 for new_line shows that a real boolean is required. The comma at the end of the
  // first line makes the fallback visible, because text mode glues the two lines with a space.
  const Json cases[] = {
      Json::array({meta(true, 1)}),                       // count differs
      Json::array({meta(true, 1), meta(true, nullptr)}),  // numbering null
      Json::array({meta(true, 1), Json{{"new_line", 1}, {"numbering", 2}}}),
      Json::array({meta(true, 1), "not a map"}),
      Json::object(),
  };
  for (const auto& metadata : cases) {
    SCOPED_TRACE(metadata.dump());
    EXPECT_EQ(analysis::split_technical_demand_point_groups(text, std::nullopt, std::nullopt, {}, metadata), text_mode);
  }
}

// The texts of the point-group tables above, and a few more.
const std::vector<std::string>& point_group_texts() {
  // These are copies, not references to the tables: a text added to a table above is covered by
  // the round-trip test only when it is added here too.
  static const std::vector<std::string> texts = {
      "1. Сталь 45 ГОСТ 1050-2013;\n2. Размеры для справок.",
      "Покрыть эмалью,\n  черной.",
      "Размеры см.\nчерт. 2.",
      "Покрыть грунтом.\nОкрасить.",
      "Размеры см.\nАБВ 12.",
      "Размеры см.\nГОСТ 2.316.",
      "Марка «Ст3».»$|\nДалее.",
      "Сталь.\n\nДалее",
      "А;\r\nБ",
      "",
      "1. Покрыть\nэмалью\nчерной\n\n2. Маркировать\n  шрифтом",
      "  \n\t\n",
      "\n",
      "А.\n»\n$|\n;",
  };
  return texts;
}

// A text with every LF written as CR LF, with "$|" before every line end, or
// with closers after every sentence mark.
std::vector<std::string> variants(const std::string& value) {
  std::string crlf, commands, closers;
  for (char c : value) {
    // A base that already holds CR LF becomes CR CR LF here, so uneven line endings are covered as
    // well.
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    commands += c == '\n' ? std::string("$|\n") : std::string(1, c);
    closers += c;
    if (c == '.' || c == ';') closers += "»)\"";
  }
  // The last line has no LF after it, so its "$|" has to be appended separately.
  return {value, crlf, commands + "$|", closers};
}

// No character may be lost or moved by grouping: the raw parts joined with LF must rebuild the
// text. The comparison is with the unified text because the splitter turns CR LF into LF.
TEST(PointGroups, RawGroupsJoinedGiveTheInputBack) {
  for (const auto& base : point_group_texts()) {
    for (const auto& value : variants(base)) {
      const std::string unified = corvane::text::unify_line_endings(value);
      // Lines are counted after unification, one more than the LFs. A count that differs from the
      // splitter's own would make it ignore the metadata, and the structured pass would silently
      // test text mode again.
      const auto count = std::count(unified.begin(), unified.end(), '\n') + 1;
      Json metadata = Json::array();
      // The two remainders run through six different pairs of new_line and numbering before they
      // repeat, so glued, kept and numbered lines follow each other in mixed order.
      for (int i = 0; i < count; ++i) metadata.push_back(meta(i % 2 == 0, i % 3));
      for (const std::optional<Json>& lines : {std::optional<Json>(), std::optional<Json>(metadata)}) {
        SCOPED_TRACE(value + (lines ? " (structured)" : " (text)"));
        std::string joined;
        // A flag is used because joined may still be empty after the first group: for the text
        // "\n" a test on emptiness could drop the separator.
        bool first = true;
        for (const auto& group :
             analysis::split_technical_demand_point_groups(value, std::nullopt, std::nullopt, {}, lines)) {
          if (!first) joined += '\n';
          first = false;
          joined += group.raw;
        }
        EXPECT_EQ(joined, unified);
      }
    }
  }
}

// The first spelling wins: the second point differs only in case and in ё against е, so it counts
// as a repeat. "Ra 3.2;" and "1;" are dropped because they have no Cyrillic letters.
TEST(Points, AreDistinctByPhraseKeyAndCyrillic) {
  EXPECT_EQ(analysis::split_technical_demand_points("Покрыть ёмкость;\nПОКРЫТЬ ЕМКОСТЬ;\nRa 3.2;\n1;\nДалее."),
            (Strings{"Покрыть ёмкость;", "Далее."}));
}

// A word in capitals after an abbreviation, if it is no accepted acronym, leaves the cut
// undecided. The splitter then returns the whole point, even where a later period would clearly
// cut, and reports the word as a candidate. "Размеры см. АБВ. Далее." is one part with candidate
// "АБВ"; once "абв" is rejected, it becomes three parts.
TEST(Sentences, SplitWithCandidates) {
  struct Case {
    const char* name;
    std::string point;
    Strings parts;
    Strings candidates;
    // Empty by default so that most rows can leave it out; the rejected word is given in lower
    // case, while the text has it in capitals.
    std::vector<std::string> rejected = {};
  } cases[] = {
      {"abbreviation before lower case and digit", "Размеры см. черт. 2.", {"Размеры см. черт. 2."}, {}},
      {"two sentences", "Покрыть грунтом. Окрасить эмалью.", {"Покрыть грунтом.", "Окрасить эмалью."}, {}},
      {"point between digits", "Допуск 0.5 мм.", {"Допуск 0.5 мм."}, {}},
      {"accepted acronym continues", "Размеры см. ГОСТ 2.316", {"Размеры см. ГОСТ 2.316"}, {}},
      {"candidate keeps the point whole", " Размеры см. АБВ. Далее. ", {"Размеры см. АБВ. Далее."}, {"АБВ"}},
      {"rejected candidate cuts", "Размеры см. АБВ. Далее.", {"Размеры см.", "АБВ.", "Далее."}, {}, {"абв"}},
      {"candidate with digits and openers", "См. п. «Б1» и см. (Б1", {"См. п. «Б1» и см. (Б1"}, {"Б1"}},
      {"closers and commands stay in the sentence", "Марка «Ст3».»$| Далее", {"Марка «Ст3».»$|", "Далее"}, {}},
      {"a letter right after the period", "Сталь.Ст3. Далее", {"Сталь.Ст3.", "Далее"}, {}},
      {"run of marks", "Что?! Да.", {"Что?!", "Да."}, {}},
      {"semicolon never cuts", "А; Б.", {"А; Б."}, {}},
      {"abbreviation needs a word start", "Кол.ест. Далее", {"Кол.ест.", "Далее"}, {}},
      {"abbreviation inside a word does not count", "Прост. Далее", {"Прост.", "Далее"}, {}},
      {"blank point", "  ", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        analysis::split_technical_demand_sentences_with_candidates(c.point, std::nullopt, std::nullopt, c.rejected);
    EXPECT_EQ(result.parts, c.parts);
    EXPECT_EQ(result.acronym_candidates, c.candidates);
    // The flag carries no information of its own: it is true exactly when there are candidates.
    EXPECT_EQ(result.ambiguous, !c.candidates.empty());
  }
}

TEST(Sentences, TermListsReplaceTheDefaults) {
  // With "черт." as the only abbreviation, "см." loses its protection and its period cuts, while
  // "черт. 2." still holds together.
  EXPECT_EQ(analysis::split_technical_demand_sentences("Размеры см. черт. 2.", Strings{"черт."}),
            (Strings{"Размеры см.", "черт. 2."}));
  EXPECT_EQ(analysis::split_technical_demand_sentences("Размеры см. ГОСТ 2.", std::nullopt, Strings{}),
            (Strings{"Размеры см. ГОСТ 2."}));  // ГОСТ now a candidate: the point stays whole
  EXPECT_EQ(analysis::split_technical_demand_sentences("Сверлить по п/п. Далее."),
            (Strings{"Сверлить по п/п.", "Далее."}));
}

// One TechnicalTerms serves every split of a batch: it must cut each point as
// the lists given to every call do, own lists and defaults alike.
TEST(Sentences, TermsNormalisedOnceSplitAsTheListsDo) {
  struct Lists {
    const char* name;
    // In both lists nullopt selects the defaults, while an empty list means that there are no
    // terms at all. The "no acronyms" row depends on this difference.
    analysis::TermList abbreviations;
    analysis::TermList acronyms;
    Strings rejected;
  } lists[] = {
      {"defaults", std::nullopt, std::nullopt, {}},
      {"own abbreviations with stars and case", Strings{" *Черт.* ", "П."}, std::nullopt, {}},
      {"no acronyms", std::nullopt, Strings{}, {}},
      {"rejected candidate", std::nullopt, std::nullopt, {" АБВ "}},
  };
  // The last point has line breaks so that the comparison of point groups below has lines to glue
  // and to cut.
  const Strings points = {"Размеры см. черт. 2.", "Размеры см. ГОСТ 2.316. Далее.", "Размеры см. АБВ. Далее.",
                          "См. п. 3. Покрыть.",   "Покрыть грунтом. Окрасить.",     "Размеры см.\nчерт. 2.\nДалее."};
  for (const auto& l : lists) {
    SCOPED_TRACE(l.name);
    // Built once for each set of lists and reused for every point, so a split that changed the
    // shared terms would show up as a difference on a later point.
    const analysis::TechnicalTerms terms(l.abbreviations, l.acronyms, l.rejected);
    for (const auto& point : points) {
      SCOPED_TRACE(point);
      const auto once = analysis::split_technical_demand_sentences_with_candidates(point, terms);
      const auto each =
          analysis::split_technical_demand_sentences_with_candidates(point, l.abbreviations, l.acronyms, l.rejected);
      EXPECT_EQ(once.parts, each.parts);
      EXPECT_EQ(once.acronym_candidates, each.acronym_candidates);
      EXPECT_EQ(once.ambiguous, each.ambiguous);
      EXPECT_EQ(analysis::split_technical_demand_point_groups(point, terms),
                analysis::split_technical_demand_point_groups(point, l.abbreviations, l.acronyms, l.rejected));
    }
  }
  // The own lists are the ones read, not the defaults.
  const analysis::TechnicalTerms own(Strings{"черт."}, std::nullopt);
  EXPECT_EQ(analysis::split_technical_demand_sentences_with_candidates("Размеры см. черт. 2.", own).parts,
            (Strings{"Размеры см.", "черт. 2."}));
  // Comparing the two ways of calling cannot show that the rejected words are read, since both
  // could ignore them alike; the fixed result here does.
  const analysis::TechnicalTerms rejected(std::nullopt, std::nullopt, {"абв"});
  EXPECT_EQ(analysis::split_technical_demand_sentences_with_candidates("Размеры см. АБВ. Далее.", rejected).parts,
            (Strings{"Размеры см.", "АБВ.", "Далее."}));
}

}  // namespace
