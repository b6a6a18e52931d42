// Corpus pairing: item matching by locator, reference shift and unique text;
// document pairs in a folder tree; dictionary candidates from the matches.
#include "translation/corpus/corpus_pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/errors.hpp"
#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace translation::corpus;

// Checks how the texts of a Russian document and its English copy are matched, how document files
// in a folder tree are paired, and how matched texts become dictionary candidates. The matching
// tests feed small item lists to match_text_items and look at the method, the confidence and what
// stays unmatched. The discovery test builds a real tree of files and links and compares the
// pairs, the ignored files and the ambiguous groups. The candidate tests skip matching and hand
// ready matches to candidates_from_matches, so each step is checked apart from the one before it.
Plain item(const std::string& kind, const std::string& locator, const std::string& text, int sheet = 1) {
  return Plain{{"kind", kind}, {"sheet", sheet}, {"locator", locator}, {"text", text}};
}

// The document id is the only part that differs between two sides given the same view and
// reference: free_text("r", 1, 50) gives "doc:r/sheet:1/view:1/drawing_text:50".
std::string free_text(const std::string& doc, int view, int reference) {
  return "doc:" + doc + "/sheet:1/view:" + std::to_string(view) + "/drawing_text:" + std::to_string(reference);
}

TEST(ItemReference, IgnoresSheetViewAndCellNumbers) {
  struct Case {
    std::string locator;
    // Empty where the locator has no object reference that could shift, as with the stamps.
    std::optional<std::int64_t> number;
    std::string shape;
  };
  // The number belongs to the object and not to a part of it: in "table:17/cell:5" it is 17, and
  // the cell number stays in the shape. The shape drops the document id and keeps sheet and view,
  // so two references can be compared only where everything else about their place agrees.
  const std::vector<Case> cases = {
      {"doc:7/sheet:1/view:2/table:17/cell:5", 17, "sheet:1/view:2/table:{reference}/cell:5"},
      {"doc:7/sheet:1/view:2/drawing_text:40", 40, "sheet:1/view:2/drawing_text:{reference}"},
      {"doc:7/sheet:1/view:1/dimension:line:12/field:Prefix", 12,
       "sheet:1/view:1/dimension:line:{reference}/field:Prefix"},
      {"doc:7/sheet:2/stamp:110", std::nullopt, ""},
      {"doc:7/sheet:1/specification_stamp:3", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    const auto reference = item_reference(c.locator);
    // Stops the test if only one side has a value, so the dereferences below are valid; a case
    // where neither has one ends at the next line.
    ASSERT_EQ(reference.has_value(), c.number.has_value());
    if (!reference) continue;
    EXPECT_EQ(reference->number, *c.number);
    EXPECT_EQ(reference->shape, c.shape);
  }
  // Only the document id is removed, and a locator without one comes back unchanged, so applying
  // the function twice does no harm.
  EXPECT_EQ(stable_locator("doc:abc/sheet:1/stamp:2"), "sheet:1/stamp:2");
  EXPECT_EQ(stable_locator("sheet:1/stamp:2"), "sheet:1/stamp:2");
}

TEST(MatchTextItems, ExactLocatorsMatchAcrossDocumentIdsFirst) {
  const auto result = match_text_items(std::vector<Plain>{item("drawing_text", free_text("1", 1, 5), "Вал"),
                                                          item("stamp", "doc:1/sheet:1/stamp:2", "А")},
                                       std::vector<Plain>{item("stamp", "doc:2/sheet:1/stamp:2", "A"),
                                                          item("drawing_text", free_text("2", 1, 5), "Shaft")});
  // The two lists hold their items in opposite order and the texts differ, so only the locators
  // without their document ids can pair them. The matches follow the Russian order, which puts
  // "Shaft" first.
  ASSERT_EQ(result.matches.size(), 2u);
  for (const auto& match : result.matches) {
    EXPECT_EQ(match.method, "exact_locator");
    EXPECT_EQ(match.confidence, 1.0);
  }
  EXPECT_EQ(result.matches[0].english["text"], "Shaft");
  EXPECT_TRUE(result.russian_unmatched.empty());
  EXPECT_TRUE(result.english_unmatched.empty());
  // Exact locators have paired everything, so no shift is reported and no anchors are counted.
  EXPECT_EQ(result.reference_delta, std::nullopt);
  EXPECT_EQ(result.reference_anchors, 0);
}

// The English copy was saved after objects were added: every reference is 100 higher.
TEST(MatchTextItems, AReferenceShiftNeedsThreeAgreeingAnchors) {
  struct Case {
    std::string name;
    int anchors;
    std::optional<std::int64_t> delta;
    // Counts the anchors themselves too: with an accepted shift, three anchors and the one
    // translated text give 4.
    std::size_t shifted_matches;
  };
  for (const Case& c : std::vector<Case>{{"three anchors", 3, 100, 4}, {"two anchors", 2, std::nullopt, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<Plain> russian, english;
    // The Russian references run 10, 11, 12 and the English ones 110, 111, 112. No locator is
    // equal on both sides, so exact matching finds nothing, and each pair of equal texts votes for
    // the same distance of 100.
    for (int i = 0; i < c.anchors; ++i) {
      // Anchors: the same text both sides (a part number), the same shape.
      russian.push_back(item("drawing_text", free_text("r", 1, 10 + i), "Поз. " + std::to_string(i)));
      english.push_back(item("drawing_text", free_text("e", 1, 110 + i), "Поз. " + std::to_string(i)));
    }
    // A translated text: its reference moved with the others, its text changed.
    russian.push_back(item("drawing_text", free_text("r", 1, 50), "Острые кромки притупить"));
    // 150 - 50 is the same distance as between the anchors. The texts have nothing in common, so
    // only an accepted shift can pair these two.
    english.push_back(item("drawing_text", free_text("e", 1, 150), "Blunt sharp edges"));
    const auto result = match_text_items(russian, english);
    EXPECT_EQ(result.reference_delta, c.delta);
    // The number of anchors is reported even when it is too small for a shift: with two anchors
    // the delta is empty and the count is still 2.
    EXPECT_EQ(result.reference_anchors, c.anchors);
    std::size_t shifted = 0;
    for (const auto& match : result.matches) {
      if (match.method != "reference_delta") continue;
      ++shifted;
      // Lower than the 1.0 of an exact locator and higher than the 0.95 of a unique identical
      // text.
      EXPECT_EQ(match.confidence, 0.98);
    }
    EXPECT_EQ(shifted, c.shifted_matches);
    if (c.delta) {
      EXPECT_TRUE(result.russian_unmatched.empty());
      // The translated text was added last on the Russian side, so its match is the last one.
      EXPECT_EQ(result.matches.back().english["text"], "Blunt sharp edges");
    } else {
      // The anchors still pair by their unique texts; the translated text stays alone.
      EXPECT_EQ(result.matches.size(), static_cast<std::size_t>(c.anchors));
      for (const auto& match : result.matches) EXPECT_EQ(match.method, "unique_identical");
      ASSERT_EQ(result.russian_unmatched.size(), 1u);
      EXPECT_EQ(result.russian_unmatched[0]["text"], "Острые кромки притупить");
      ASSERT_EQ(result.english_unmatched.size(), 1u);
    }
  }
}

TEST(MatchTextItems, UniqueIdenticalTextNeedsOneItemOnEachSide) {
  struct Case {
    std::string name;
    std::vector<Plain> russian, english;
    std::size_t matches;
  };
  // The references differ in every case and a single equal text is too little for a shift, so only
  // the text rule can make a match. A text that occurs twice on either side is left alone, since
  // nothing tells which of the two is meant. Items on different sheets do not pair even when the
  // text is unique on both sides.
  const std::vector<Case> cases = {
      {"one on each side",
       {item("leader_text", "doc:1/sheet:1/view:1/leader:3", "Сварить")},
       {item("leader_text", "doc:2/sheet:1/view:1/leader:9", "Сварить")},
       1},
      {"two Russian items with the same text",
       {item("leader_text", "doc:1/sheet:1/view:1/leader:3", "Сварить"),
        item("leader_text", "doc:1/sheet:1/view:1/leader:4", "Сварить")},
       {item("leader_text", "doc:2/sheet:1/view:1/leader:9", "Сварить")},
       0},
      {"the English text twice",
       {item("leader_text", "doc:1/sheet:1/view:1/leader:3", "Сварить")},
       {item("leader_text", "doc:2/sheet:1/view:1/leader:9", "Сварить"),
        item("leader_text", "doc:2/sheet:1/view:1/leader:10", "Сварить")},
       0},
      {"another sheet",
       {item("leader_text", "doc:1/sheet:1/view:1/leader:3", "Сварить", 1)},
       {item("leader_text", "doc:2/sheet:2/view:1/leader:9", "Сварить", 2)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = match_text_items(c.russian, c.english);
    EXPECT_EQ(result.matches.size(), c.matches);
    for (const auto& match : result.matches) {
      EXPECT_EQ(match.method, "unique_identical");
      EXPECT_EQ(match.confidence, 0.95);
    }
    // Each item must end up either matched or unmatched and not be lost: with two Russian items
    // and no match, both have to be in the unmatched list.
    EXPECT_EQ(result.russian_unmatched.size() + result.matches.size(), c.russian.size());
    EXPECT_EQ(result.english_unmatched.size() + result.matches.size(), c.english.size());
  }
}

TEST(MatchTextItems, AnItemIsMatchedOnceAndUnmatchedKeepTheirOrder) {
  // Two Russian items under one locator: the first takes the only English one.
  const auto result =
      match_text_items(Plain::array({item("drawing_text", free_text("1", 1, 5), "Первый"),
                                     item("drawing_text", free_text("1", 1, 5), "Второй"),
                                     item("table_cell", "doc:1/sheet:1/view:1/table:3/cell:1", "Ячейка")}),
                       Plain::array({item("drawing_text", free_text("2", 1, 5), "First")}));
  // The input is given as JSON arrays here, where the other tests pass vectors. The second Russian
  // item has the same locator, but the English item is already used, so it stays unmatched instead
  // of taking part in a second match.
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0].russian["text"], "Первый");
  ASSERT_EQ(result.russian_unmatched.size(), 2u);
  EXPECT_EQ(result.russian_unmatched[0]["text"], "Второй");
  EXPECT_EQ(result.russian_unmatched[1]["text"], "Ячейка");
  EXPECT_TRUE(result.english_unmatched.empty());
}

// ---- document pairs ----------------------------------------------------------

void touch(const fs::path& path) {
  // The stream does not create folders, so they have to be made first. All files get the same
  // contents, which leaves only their paths to decide the pairing.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{}";
}

TEST(DiscoverDocumentPairs, PairsOnlyGroupsThatFitARule) {
  test_helpers::TempDir root("verlinde-corpus-");
  // Files are grouped by folder, designation and suffix, and the suffix ignores letter case, as
  // the group in "e" shows with .CDW and .cdw. In "b" and "c" the marks СБ and AD find the pair
  // even though a third file shares the designation. In "d" the titles alone cannot choose between
  // two English files, so the whole group is left unpaired.
  for (const char* name : {
           "a/АБ-1.2 Вал.cdw",  // Russian and English by title
           "a/АБ-1.2 Shaft.cdw",
           "a/аб-1.2 Вал.spw",    // another suffix: a group of one
           "a/notes.cdw",         // no designation
           "a/АБ-1.2 Вал.txt",    // no document
           "b/КР-3.10.1 СБ.cdw",  // an assembly pair with a third file
           "b/КР-3.10.1 AD_eng.cdw",
           "b/КР-3.10.1 Корпус.cdw",
           "c/ЖЖ-5.1 СБ.cdw",  // an assembly pair with a ТБ2 document
           "c/ЖЖ-5.1 ad.cdw",
           "c/ЖЖ-5.1 ТБ2.cdw",
           "d/ВГ-7.7 Крышка.cdw",  // Russian, English and a third file
           "d/ВГ-7.7 Cover.cdw",
           "d/ВГ-7.7 Cover 2.cdw",
           "e/ДД-2.2 Опора.CDW",  // two Russian titles
           "e/ДД-2.2 Опора старая.cdw",
       })
    touch(root / name);
  // A link back to the root and a link into another tree are never entered.
  fs::create_directory_symlink(root.path(), root / "a/loop");
  // These two files would form a valid pair of their own, so an extra pair in the result would
  // show that the link "f" had been followed.
  test_helpers::TempDir outside("verlinde-corpus-outside-");
  touch(outside / "ЗЗ-9.9 Вал.cdw");
  touch(outside / "ЗЗ-9.9 Shaft.cdw");
  fs::create_directory_symlink(outside.path(), root / "f");

  const PairingInventory inventory = discover_document_pairs(root.path());
  // Results are compared relative to the root, because the temporary folder has a different name
  // on every run.
  auto rel = [&](const fs::path& path) { return fs::relative(path, root.path()).string(); };

  struct Pair {
    std::string russian, english, rule, designation, type;
  };
  const std::vector<Pair> expected = {
      {"a/АБ-1.2 Вал.cdw", "a/АБ-1.2 Shaft.cdw", "designation_and_language", "АБ-1.2", "cdw"},
      {"b/КР-3.10.1 СБ.cdw", "b/КР-3.10.1 AD_eng.cdw", "assembly_sb_ad", "КР-3.10.1", "cdw"},
      {"c/ЖЖ-5.1 СБ.cdw", "c/ЖЖ-5.1 ad.cdw", "assembly_sb_ad", "ЖЖ-5.1", "cdw"},
  };
  // The indexing below relies on equal sizes, so the test stops here if they differ. The pairs are
  // compared in the order they are returned.
  ASSERT_EQ(inventory.pairs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].russian);
    EXPECT_EQ(rel(inventory.pairs[i].russian_path), expected[i].russian);
    EXPECT_EQ(rel(inventory.pairs[i].english_path), expected[i].english);
    EXPECT_EQ(inventory.pairs[i].pairing_rule, expected[i].rule);
    EXPECT_EQ(inventory.pairs[i].designation, expected[i].designation);
    EXPECT_EQ(inventory.pairs[i].document_type, expected[i].type);
  }
  std::vector<std::string> ignored;
  for (const auto& path : inventory.ignored) ignored.push_back(rel(path));
  // The order matters to this matcher. The .txt file is in none of the lists: it is not a
  // document, so it is not reported as ignored either.
  EXPECT_THAT(ignored, testing::ElementsAre("a/notes.cdw", "c/ЖЖ-5.1 ТБ2.cdw"));
  std::vector<std::vector<std::string>> ambiguous;
  for (const auto& group : inventory.ambiguous) {
    ambiguous.emplace_back();
    for (const auto& path : group) ambiguous.back().push_back(rel(path));
  }
  // A group appears here if it fits no rule, or if it is what an assembly pair left over, as with
  // "Корпус". Names within a group are sorted as text: "Cover 2.cdw" comes before "Cover.cdw"
  // because a space sorts before a dot, and "Опора старая.cdw" before "Опора.CDW" for the same
  // reason.
  EXPECT_THAT(ambiguous, testing::ElementsAre(
                             testing::ElementsAre("a/аб-1.2 Вал.spw"), testing::ElementsAre("b/КР-3.10.1 Корпус.cdw"),
                             testing::ElementsAre("d/ВГ-7.7 Cover 2.cdw", "d/ВГ-7.7 Cover.cdw", "d/ВГ-7.7 Крышка.cdw"),
                             testing::ElementsAre("e/ДД-2.2 Опора старая.cdw", "e/ДД-2.2 Опора.CDW")));
}

TEST(DiscoverDocumentPairs, AMissingFolderIsAFileError) {
  test_helpers::TempDir root("verlinde-corpus-");
  // A wrong path must not look like a folder without pairs, so an exception is expected and not an
  // empty inventory.
  EXPECT_THROW(discover_document_pairs(root / "нет"), corvane::FileError);
}

// ---- candidates --------------------------------------------------------------

ItemMatchResult matched(const std::vector<std::pair<Plain, Plain>>& pairs, const std::string& method = "exact_locator",
                        double confidence = 1.0) {
  // Builds a result as if matching had already run, with one method and one confidence for all
  // pairs. The unmatched lists stay empty, since these tests concern the matches only.
  ItemMatchResult result;
  for (const auto& [russian, english] : pairs) result.matches.push_back({russian, english, method, confidence});
  return result;
}

// Both paths include a folder, while the evidence checked further down holds only the file names.
const DocumentPair kPair{"АБ-1.2", "cdw", "/p/АБ-1.2 Вал.cdw", "/p/АБ-1.2 Shaft.cdw", "designation_and_language"};

TEST(CandidatesFromMatches, EachKindYieldsItsOwnPairs) {
  struct Case {
    std::string name;
    Plain russian, english;
    // An empty list means that the match is valid but must not reach the dictionary.
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Stamp lines are trimmed one by one and keep their line break, while the double space inside a
  // table cell stays as it is. Dimensions and free texts yield just their word run, "отв." from "2
  // отв. Ø10", and nothing if there are two runs, because the parts could not be assigned with
  // certainty. Technical requirements are paired point by point with their numbers, skipping blank
  // lines, and only when both sides have the same number of points. A pair whose English side has
  // no Latin letters holds no translation.
  const std::vector<Case> cases = {
      {"a translatable stamp cell, lines kept",
       item("stamp", "doc:1/sheet:1/stamp:1", " Вал \n приводной "),
       item("stamp", "doc:2/sheet:1/stamp:1", "Drive\n shaft"),
       {{"Вал\nприводной", "Drive\nshaft"}}},
      {"stamp cell 2, the designation",
       item("stamp", "doc:1/sheet:1/stamp:2", "АБ-1.2 Вал"),
       item("stamp", "doc:2/sheet:1/stamp:2", "AB-1.2 Shaft"),
       {}},
      {"a table cell of words",
       item("table_cell", "doc:1/sheet:1/view:1/table:4/cell:2", "Сталь  листовая"),
       item("table_cell", "doc:2/sheet:1/view:1/table:4/cell:2", "Sheet steel"),
       {{"Сталь  листовая", "Sheet steel"}}},
      {"a table cell that is one abbreviation",
       item("table_cell", "doc:1/sheet:1/view:1/table:4/cell:3", "ГОСТ"),
       item("table_cell", "doc:2/sheet:1/view:1/table:4/cell:3", "GOST"),
       {}},
      {"a dimension's word run",
       item("dimension", "doc:1/sheet:1/view:1/dimension:line:3", "2 отв. Ø10"),
       item("dimension", "doc:2/sheet:1/view:1/dimension:line:3", "2 holes Ø10"),
       {{"отв.", "holes"}}},
      {"a free text with two word runs",
       item("drawing_text", free_text("1", 1, 3), "Вал, покрыть"),
       item("drawing_text", free_text("2", 1, 3), "Shaft, coat"),
       {}},
      {"technical requirements point by point",
       item("technical_demand", "doc:1/sheet:1/technical_demand", "1. Острые кромки притупить.\n2. Покрыть эмалью."),
       item("technical_demand", "doc:2/sheet:1/technical_demand", "1. Blunt sharp edges.\n\n2. Enamel coat."),
       {{"1. Острые кромки притупить.", "1. Blunt sharp edges."}, {"2. Покрыть эмалью.", "2. Enamel coat."}}},
      {"technical requirements of other counts",
       item("technical_demand", "doc:1/sheet:1/technical_demand", "1. Острые кромки притупить.\n2. Покрыть эмалью."),
       item("technical_demand", "doc:2/sheet:1/technical_demand", "1. Blunt sharp edges, enamel coat."),
       {}},
      {"an English side without Latin letters",
       item("drawing_text", free_text("1", 1, 3), "Вал"),
       item("drawing_text", free_text("2", 1, 3), "Вал"),
       {}},
      {"another kind",
       item("rough", "doc:1/sheet:1/view:1/rough:3", "Шероховатость"),
       item("rough", "doc:2/sheet:1/view:1/rough:3", "Roughness"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidates = candidates_from_matches(kPair, matched({{c.russian, c.english}}));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& candidate : candidates) got.push_back({candidate.russian, candidate.english});
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CandidatesFromMatches, ServiceMarkupGivesAReviewReason) {
  struct Case {
    std::string name, russian, english;
    // Empty when the candidate needs no review; otherwise the exact code that it must carry.
    std::optional<std::string> reason;
  };
  // Complete commands such as $m12$ and @1~ pass, while an unclosed "$(" or a "^(#12" is flagged,
  // and one affected side is enough. The readable cases show that spacing, letter case and the
  // decimal sign do not matter: "IT14 / 2" and "IT14/2", "Ra 6,3" and "ra 6.3" are all recognised.
  const std::vector<Case> cases = {
      {"complete commands are fine", "Сталь $m12$ @1~", "Steel $m12$ @1~", std::nullopt},
      {"a broken dollar block", "Сталь $(", "Steel", "unresolved_kompas_markup"},
      {"a hypertext trace in English", "Сталь", "Steel ^(#12", "unresolved_kompas_markup"},
      {"a readable tolerance grade", "Квалитет IT14 / 2", "Grade IT14/2", "readable_kompas_substitute"},
      {"a readable roughness", "Шероховатость Ra 6,3", "Roughness ra 6.3", "readable_kompas_substitute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = matched({{item("table_cell", "doc:1/sheet:1/view:1/table:4/cell:2", c.russian),
                                  item("table_cell", "doc:2/sheet:1/view:1/table:4/cell:2", c.english)}});
    // By default a candidate with a review reason is left out. Passing true as the third argument
    // returns it together with its reason, so the two calls differ only for the flagged cases.
    const auto kept = candidates_from_matches(kPair, result);
    const auto all = candidates_from_matches(kPair, result, true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].review_reason, c.reason);
    EXPECT_EQ(kept.size(), c.reason ? 0u : 1u);
    EXPECT_EQ(all[0].to_dict()["review_reason"], c.reason ? Plain(*c.reason) : Plain());
  }
}

TEST(CandidatesFromMatches, EqualKeysMergeAndTheListIsSorted) {
  // The matches are given out of order on purpose: a table cell, a stamp, then another table cell.
  // The expected list starts with the stamp, so it is ordered by kind first and by the Russian
  // text within a kind.
  ItemMatchResult result = matched({
      {item("table_cell", "doc:1/sheet:1/view:1/table:4/cell:2", "Сталь листовая"),
       item("table_cell", "doc:2/sheet:1/view:1/table:4/cell:2", "Sheet steel")},
      {item("stamp", "doc:1/sheet:1/stamp:3", "Сталь 45"), item("stamp", "doc:2/sheet:1/stamp:3", "Steel 45")},
      {item("table_cell", "doc:1/sheet:1/view:1/table:4/cell:7", "Ёрш стальной"),
       item("table_cell", "doc:2/sheet:1/view:1/table:4/cell:7", "Steel brush")},
  });
  // The same pair again in other case, seen with less confidence.
  result.matches.push_back({item("table_cell", "doc:1/sheet:1/view:2/table:9/cell:1", "Сталь Листовая"),
                            item("table_cell", "doc:2/sheet:1/view:2/table:9/cell:1", "SHEET STEEL"), "reference_delta",
                            0.98});
  const auto candidates = candidates_from_matches(kPair, result);
  // Four matches give three candidates, because "Сталь Листовая" with "SHEET STEEL" equals the
  // first pair once letter case is ignored on both sides.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].kind, "stamp");
  // The spelling seen first is kept; the later one with the capital letter adds only to the count
  // and the evidence.
  EXPECT_EQ(candidates[1].russian, "Сталь листовая");
  EXPECT_EQ(candidates[2].russian, "Ёрш стальной");  // "ё" folds after "с" as itself
  const Plain merged = candidates[1].to_dict();
  EXPECT_EQ(merged["occurrences"], 2);
  // Merging keeps the lowest confidence, here the smaller of 1.0 and 0.98, so a doubtful sighting
  // is not hidden by a certain one.
  EXPECT_EQ(merged["confidence"], 0.98);
  // There is one entry for each merged match, in the order of the matches, each with its own
  // method. The locators have lost their document ids, so they do not change with the session in
  // which the files were opened.
  EXPECT_EQ(merged["evidence"], Plain::parse(R"([{"russian_file":"АБ-1.2 Вал.cdw","english_file":"АБ-1.2 Shaft.cdw",
                             "locator":"sheet:1/view:1/table:4/cell:2","match_method":"exact_locator"},
                            {"russian_file":"АБ-1.2 Вал.cdw","english_file":"АБ-1.2 Shaft.cdw",
                             "locator":"sheet:1/view:2/table:9/cell:1","match_method":"reference_delta"}])"));
  EXPECT_EQ(candidates[0].to_dict()["occurrences"], 1);
}

}  // namespace
