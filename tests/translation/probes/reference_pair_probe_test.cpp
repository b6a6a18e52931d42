// The reference pair probe: the replacement plan of matched pairs with its
// refusals, and runs on the simulated KOMPAS.
#include "translation/probes/reference_pair_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/os/path_rules.hpp"
#include "translation/probes/probe_fixture.hpp"
#include "translation/registry/registry_scan.hpp"

namespace {

using namespace probe_test;
using namespace translation::probes;
using translation::corpus::MatchedItem;

// Turns a refusal into a comparable string. A run that returns normally yields "(no failure)", so
// an absent refusal shows up as a text mismatch in the caller's EXPECT_EQ. An exception not
// derived from std::exception passes through.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// Extras are written after the four base keys, so an extra that repeats a base key replaces its
// value. The sheet field stays 1 even for a locator in sheet:2; the plan test still expects
// sheetIndex 1 there, so the index has to come from the locator.
Plain item(const std::string& kind, const std::string& locator, const std::string& text,
           Plain extra = Plain::object()) {
  Plain out{{"kind", kind}, {"sheet", 1}, {"locator", locator}, {"text", text}};
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Builds both sides with one kind and one locator, differing in the prefix: doc:1/ for the Russian
// side, doc:2/ for the English one. The refusals that quote a locator name the doc:1/ side.
MatchedItem pair(const std::string& kind, const std::string& locator, const std::string& russian,
                 const std::string& english, Plain russian_extra = Plain::object(),
                 Plain english_extra = Plain::object()) {
  return {item(kind, "doc:1/" + locator, russian, std::move(russian_extra)),
          item(kind, "doc:2/" + locator, english, std::move(english_extra)), "exact_locator", 1.0};
}

// Keeps the order of the parts, which matters: the plan addresses a changed literal by its
// position here (segmentIndex).
Plain segments(const std::vector<std::pair<std::string, std::string>>& parts) {
  Plain out = Plain::array();
  for (const auto& [type, text] : parts) out.push_back(Plain{{"type", type}, {"text", text}});
  return out;
}

// The numbers reappear in the plan: view:2 becomes viewNumber 2 and drawing_text:40 becomes
// objectRef 40.
const std::string kText = "sheet:1/view:2/drawing_text:40";

// Each plan is built from a single pair, so the message can come from that pair alone. The whole
// text is compared, with the locator where the message carries one.
TEST(ReferenceReplacementPlan, RefusesWhatIsNoSafeTranslation) {
  struct Case {
    std::string name;
    MatchedItem match;
    std::string message;
  };
  // The Russian side shared by three cases, a literal followed by a hypertext part. Against it the
  // English side breaks one thing at a time: the hypertext's content, the number of segments, or
  // the type of a segment.
  const Plain hyper_ru = Plain{{"segments", segments({{"literal", "Длина "}, {"hypertext", "^(#12~)"}})}};
  // For dimensions the editable text must account for the whole change: putting "holes" for "отв."
  // into "2 отв. 10" gives "2 holes 10", not "2 holes 12", so that pair is refused. In "Ø10" to
  // "Ø12" the change does stay inside the editable text, but no words are translated. The last
  // case is refused because a lone equal pair leaves the plan empty.
  const std::vector<Case> cases = {
      {"stamp cell 113", pair("stamp", "sheet:1/stamp:113", "Иванов", "Ivanov"),
       "Изменена запрещённая для перевода ячейка штампа 113."},
      {"stamp cell 130", pair("stamp_cell", "sheet:1/stamp:130", "Завод", "Plant"),
       "Изменена запрещённая для перевода ячейка штампа 130."},
      {"a stamp locator without a sheet", pair("stamp", "stamp:1", "Вал", "Shaft"),
       "Не удалось разобрать адрес ячейки штампа: doc:1/stamp:1"},
      {"a free text whose English holds no Latin letter", pair("drawing_text", kText, "Вал", "Вал 2"),
       "Изменение обычного текста не является переводом: doc:1/" + kText},
      {"a free text without a view", pair("drawing_text", "sheet:1/drawing_text:4", "Вал", "Shaft"),
       "Не удалось разобрать адрес обычного текста: doc:1/sheet:1/drawing_text:4"},
      {"a changed hypertext segment",
       pair("drawing_text", kText, "Длина ^(#12~)", "Length ^(#13~)", hyper_ru,
            {{"segments", segments({{"literal", "Length "}, {"hypertext", "^(#13~)"}})}}),
       "Перевод не должен изменять служебный гипертекст: doc:1/" + kText},
      {"hypertext segments of other counts",
       pair("drawing_text", kText, "Длина ^(#12~)", "Length ^(#12~)", hyper_ru,
            {{"segments", segments({{"literal", "Length "}})}}),
       "Структура сегментов гипертекста различается: doc:1/" + kText},
      {"hypertext segments of other types",
       pair("drawing_text", kText, "Длина ^(#12~)", "Length ^(#12~)", hyper_ru,
            {{"segments", segments({{"hypertext", "Length "}, {"hypertext", "^(#12~)"}})}}),
       "Типы сегментов гипертекста различаются: doc:1/" + kText},
      {"hypertext without segments", pair("drawing_text", kText, "Длина ^(#12~)", "Length ^(#12~)"),
       "Объект содержит гипертекст КОМПАС без безопасной структуры сегментов: doc:1/" + kText},
      {"a dimension changed outside its editable text",
       pair("dimension", "sheet:1/view:1/dimension:line:7", "2 отв. 10", "2 holes 12", {{"editable_text", "отв."}},
            {{"editable_text", "holes"}}),
       "Изменение размера выходит за поле TextUnder: doc:1/sheet:1/view:1/dimension:line:7"},
      {"a dimension without an editable text",
       pair("dimension", "sheet:1/view:1/dimension:line:7", "2 отв.", "2 holes"),
       "Изменение размера выходит за поле TextUnder: doc:1/sheet:1/view:1/dimension:line:7"},
      {"a dimension's number changed in its editable text",
       pair("dimension", "sheet:1/view:1/dimension:line:7", "Ø10", "Ø12", {{"editable_text", "10"}},
            {{"editable_text", "12"}}),
       "Изменение размера не подтверждено словесным переводом: doc:1/sheet:1/view:1/dimension:line:7"},
      {"a table cell without Latin", pair("table_cell", "sheet:1/view:1/table:5/cell:2", "Сталь", "Сталь 45"),
       "Изменение таблицы не является переводом: doc:1/sheet:1/view:1/table:5/cell:2"},
      {"another kind", pair("leader_text", "sheet:1/view:1/leader:3", "Сварить", "Weld"),
       "Эталон изменяет неподдерживаемый объект 'leader_text': doc:1/sheet:1/view:1/leader:3"},
      {"nothing changed", pair("drawing_text", kText, "Вал", "Вал"),
       "В эталонной паре нет изменений для пробной записи."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { build_reference_replacement_plan({c.match}); }), c.message);
  }
}

TEST(ReferenceReplacementPlan, GivesOneReplacementPerChangedPair) {
  // Nine pairs go in and eight replacements come out, spread over three lists by how they are
  // written: stamp cells, plain texts, and literals inside hypertext.
  const auto plan = build_reference_replacement_plan({
      pair("stamp", "sheet:1/stamp:2", "АБ-1.2 Вал", "AB-1.2 Shaft"),
      pair("stamp", "sheet:2/stamp:1", "Вал", "Shaft"),
      pair("stamp", "sheet:1/stamp:3", "Сталь 45", "Сталь 45"),  // equal: skipped
      pair("drawing_text", kText, "Покрыть эмалью", "Enamel coat"),
      pair("drawing_text", kText, "Длина ^(#12~)", "Length ^(#12~)",
           {{"segments", segments({{"literal", "Длина "}, {"hypertext", "^(#12~)"}})}},
           {{"segments", segments({{"literal", "Length "}, {"hypertext", "^(#12~)"}})}}),
      pair("dimension", "sheet:1/view:1/dimension:line:7/field:Prefix", "2 отв. 10", "2 holes 10",
           {{"editable_text", "отв."}}, {{"editable_text", "holes"}}),
      pair("dimension", "sheet:1/view:1/dimension:linear_x:8", "10 отв.", "10 holes", {{"editable_text", "отв."}},
           {{"editable_text", "holes"}}),
      pair("table_cell", "sheet:1/view:3/table:5/cell:2", "Сталь", "Steel"),
      pair("technical_demand", "sheet:1/technical_demand", "1. Покрыть.", "1. Coat."),
  });
  // The sheet number turns into a zero-based index, sheet:1 to 0 and sheet:2 to 1, while the stamp
  // number is taken over unchanged as cellId.
  EXPECT_EQ(plan.stamp_replacements, Plain::parse(R"([
    {"sheetIndex":0,"cellId":2,"expectedText":"АБ-1.2 Вал","newText":"AB-1.2 Shaft"},
    {"sheetIndex":1,"cellId":1,"expectedText":"Вал","newText":"Shaft"}])"));
  // A dimension carries its editable text, "отв." to "holes", and not the full "2 отв. 10". The
  // field comes from the locator's field part, and TextUnder stands in when there is none. A
  // technical demand has neither view nor object number. The entries keep the order of the pairs.
  EXPECT_EQ(plan.text_replacements, Plain::parse(R"([
    {"kind":"drawing_text","viewNumber":2,"objectRef":40,"expectedText":"Покрыть эмалью","newText":"Enamel coat"},
    {"kind":"dimension_text","viewNumber":1,"objectRef":7,"dimensionKind":"line","field":"Prefix",
     "expectedText":"отв.","newText":"holes"},
    {"kind":"dimension_text","viewNumber":1,"objectRef":8,"dimensionKind":"linear_x","field":"TextUnder",
     "expectedText":"отв.","newText":"holes"},
    {"kind":"table_cell","viewNumber":3,"objectRef":5,"cellId":2,"expectedText":"Сталь","newText":"Steel"},
    {"kind":"technical_demand","expectedText":"1. Покрыть.","newText":"1. Coat."}])"));
  // expectedSegments lists the whole Russian structure, hypertext included, but literalChanges
  // holds just the segment whose text differs. The raw string needs its json delimiter because the
  // text contains a closing parenthesis followed by a quote, which would end a plain raw string
  // early.
  EXPECT_EQ(plan.literal_replacements, Plain::parse(R"json([
    {"kind":"drawing_text_literal","viewNumber":2,"objectRef":40,
     "expectedSegments":[{"itemType":0,"text":"Длина "},{"itemType":0,"text":"^(#12~)"}],
     "literalChanges":[{"segmentIndex":0,"expectedText":"Длина ","newText":"Length "}]}])json"));
  // Two stamp cells, five texts and one literal entry make eight; the equal "Сталь 45" pair adds
  // nothing.
  EXPECT_EQ(plan.replacement_count(), 8u);
}

TEST(RequireCompleteMatch, NamesTheUnpairedCounts) {
  // Only object 40 exists on both sides. Of the two Russian rows one is paired, and English
  // objects 50 and 51 are left over, which gives the "1/2" and the 2 in the message.
  const Plain russian = Plain::array({item("drawing_text", "doc:1/" + kText, "Вал"),
                                      item("drawing_text", "doc:1/sheet:1/view:2/drawing_text:41", "Ось")});
  const Plain english = Plain::array({item("drawing_text", "doc:2/" + kText, "Shaft"),
                                      item("drawing_text", "doc:2/sheet:1/view:2/drawing_text:50", "Axle"),
                                      item("drawing_text", "doc:2/sheet:1/view:2/drawing_text:51", "Pin")});
  EXPECT_EQ(failure_of([&] { _require_complete_match(russian, english, "Исходная пара"); }),
            "Исходная пара: сопоставлены не все объекты (1/2; лишних в цели: 2).");
  // A list matched with itself is complete, so the call returns the match result instead of
  // throwing.
  EXPECT_EQ(_require_complete_match(russian, russian, "Копия").matches.size(), 2u);
}

class ReferenceProbeRun : public ProbeTest {
 protected:
  // The three paths are member initialisers and so exist before SetUp runs, which lets it save to
  // them. The output is left uncreated, as a run refuses one that exists.
  void SetUp() override {
    ProbeTest::SetUp();
    save_reference_drawing(source, false);
    save_reference_drawing(expected, true);
  }

  fs::path source = folder / "Вал.cdw";
  fs::path expected = folder / "Shaft.cdw";
  fs::path output = out_folder / "Вал_eng.cdw";
};

TEST_F(ReferenceProbeRun, WritesTheReferenceTextsAndPublishesOnlyTheVerifiedCopy) {
  std::vector<fs::path> refreshed;
  // The refresher passed in wraps the default one: it records what it was given and then does the
  // real work, so the run goes on as usual. The literal list is empty because this pair of
  // drawings has no hypertext change.
  const auto result = run_reference_pair_probe(source, expected, output, default_gateway_factory(),
                                               [&](const fs::path& path, const Plain& literals) {
                                                 refreshed.push_back(path);
                                                 EXPECT_TRUE(literals.empty());
                                                 default_display_cache_refresher()(path, literals);
                                               });
  // The total is the sum of the three kinds: 1 stamp cell, 2 texts and 0 literals.
  EXPECT_EQ(result.replacement_count, 3);
  EXPECT_EQ(result.stamp_replacement_count, 1);
  EXPECT_EQ(result.text_replacement_count, 2);
  EXPECT_EQ(result.literal_replacement_count, 0);
  EXPECT_EQ(result.source_item_count, result.expected_item_count);
  EXPECT_EQ(result.verification_match_count, result.expected_item_count);
  // Three texts were changed, so at least three matches must have been made by this method. The
  // default of 0 turns an absent key into a failed comparison instead of an exception.
  EXPECT_GE(result.verification_methods.value("reference_delta", 0), 3);
  EXPECT_TRUE(result.verification_reference_delta.has_value());
  EXPECT_EQ(result.source_hash_before, result.source_hash_after);
  // The hash is taken again from the published file, so the reported one must describe the bytes
  // that lie under the output name after the run.
  EXPECT_EQ(result.output_hash, translation::registry::_sha256(output));
  const Plain json = result.to_json();
  EXPECT_EQ(json["source_unchanged"], true);
  EXPECT_EQ(json["reopened_and_verified"], true);
  EXPECT_EQ(json["display_cache_refreshed"], true);
  // The refresher saw the hidden copy, never the output name.
  ASSERT_EQ(refreshed.size(), 1u);
  // The recorded path is compared with the resolved folder, since the run works with resolved
  // paths. Being in the output folder, the working copy must also be gone by the end, which the
  // exact listing below checks.
  EXPECT_EQ(refreshed[0].parent_path(), os::resolve_path(out_folder));
  EXPECT_THAT(refreshed[0].filename().string(), testing::EndsWith(".working.cdw"));
  EXPECT_THAT(names_in(out_folder), testing::ElementsAre("Вал_eng.cdw"));
  EXPECT_THAT(run_folders(), testing::IsEmpty());
}

TEST_F(ReferenceProbeRun, AHypertextLiteralIsWrittenByTheDisplayRefresher) {
  // SetUp has already saved both drawings without hypertext, so they are removed and saved anew
  // with the third argument set.
  fs::remove(source);
  fs::remove(expected);
  save_reference_drawing(source, false, true);
  save_reference_drawing(expected, true, true);
  Plain literals;
  const auto result = run_reference_pair_probe(source, expected, output, default_gateway_factory(),
                                               [&](const fs::path& path, const Plain& given) {
                                                 // The list is copied out so that it can be checked
                                                 // after the run. It still has to be handed on: the
                                                 // default refresher writes the literal text, and the
                                                 // final check compares the copy with the reference.
                                                 literals = given;
                                                 default_display_cache_refresher()(path, given);
                                               });
  EXPECT_EQ(result.literal_replacement_count, 1);
  ASSERT_EQ(literals.size(), 1u);
  EXPECT_EQ(literals[0]["kind"], "drawing_text_literal");
  EXPECT_EQ(literals[0]["literalChanges"][0]["newText"], "Length ");
  EXPECT_EQ(result.verification_match_count, result.expected_item_count);
  EXPECT_THAT(names_in(out_folder), testing::ElementsAre("Вал_eng.cdw"));
}

TEST_F(ReferenceProbeRun, RefusesBeforeAnyKompasCall) {
  struct Case {
    std::string name;
    fs::path source, expected, output;
    std::string message;
  };
  // The messages quote resolved paths, so the expected texts are built through the same
  // resolution.
  const auto text = [](const fs::path& path) { return os::path_text(os::resolve_path(path)); };
  const fs::path existing = folder / "есть.cdw";
  std::ofstream(existing) << "x";
  // The case with the reference as output also names a file that exists. Its message shows that
  // the comparison with the inputs is made before the check for an existing output.
  const std::vector<Case> cases = {
      {"a missing source", folder / "нет.cdw", expected, output, "Исходник не найден: " + text(folder / "нет.cdw")},
      {"a reference that is no drawing", source, folder / "verlinde.sqlite3", output, ""},
      {"an output without the drawing suffix", source, expected, out_folder / "Вал.spw",
       "Выходной файл должен иметь расширение CDW."},
      {"the reference as output", source, expected, expected,
       "Выходной файл должен отличаться от исходника и эталона."},
      {"an existing output", source, expected, existing, "Выходной файл уже существует: " + text(existing)},
  };
  // The file has to exist, so that its suffix is what gets refused and not its absence.
  std::ofstream(folder / "verlinde.sqlite3") << "x";
  // Taken by value because the empty message is filled in here from the case's own path.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) c.message = "Эталон должен быть файлом CDW: " + text(c.expected);
    // Resetting the counters leaves out the calls made while the drawings were prepared and those
    // of earlier cases, so the zero below speaks for this case alone.
    k->calls().reset();
    EXPECT_EQ(failure_of([&] { run_reference_pair_probe(c.source, c.expected, c.output); }), c.message);
    EXPECT_EQ(k->calls().object_total(), 0);
    // A refusal must also come before the output folder is created.
    EXPECT_FALSE(fs::exists(out_folder));
  }
}

TEST_F(ReferenceProbeRun, AnOutputThatAppearsDuringTheRunIsNeverReplaced) {
  // The output does not exist when the run starts, so the early check passes. The factory makes it
  // appear later, and the refusal must come again at publication instead of overwriting it.
  EXPECT_EQ(failure_of([&] { run_reference_pair_probe(source, expected, output, output_appearing(output)); }),
            "Выходной файл уже существует: " + os::path_text(os::resolve_path(output)));
  std::ifstream in(output);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "чужой файл");
  EXPECT_THAT(names_in(out_folder), testing::ElementsAre("Вал_eng.cdw"));
  EXPECT_THAT(run_folders(), testing::IsEmpty());
}

TEST_F(ReferenceProbeRun, AReferenceEqualToTheSourceHasNothingToWrite) {
  // copy_file without options fails on an existing target, so the reference saved by SetUp has to
  // go first.
  fs::remove(expected);
  fs::copy_file(source, expected);
  // The two drawings match completely, but equal texts give no replacements. The refusal therefore
  // comes from the empty plan, after both files were read, and must leave no output or run folder
  // behind.
  EXPECT_EQ(failure_of([&] { run_reference_pair_probe(source, expected, output); }),
            "В эталонной паре нет изменений для пробной записи.");
  EXPECT_TRUE(names_in(out_folder).empty());
  EXPECT_THAT(run_folders(), testing::IsEmpty());
}

TEST_F(ReferenceProbeRun, ACopyThatDoesNotReadLikeTheReferenceIsNotPublished) {
  // The refresher puts the Russian drawing back in place of the copy: the final check must catch it.
  const auto result_failure = failure_of([&] {
    // The working copy already exists when the refresher is called, so overwrite_existing is
    // needed; without it copy_file would throw and the test would see another failure.
    run_reference_pair_probe(
        source, expected, output, default_gateway_factory(),
        [&](const fs::path& path, const Plain&) { fs::copy_file(source, path, fs::copy_options::overwrite_existing); });
  });
  EXPECT_THAT(result_failure, testing::StartsWith("Повторное открытие выявило несовпадения текста: "));
  // The mismatch list must name the text that was expected, here an English one that the restored
  // Russian drawing cannot hold.
  EXPECT_THAT(result_failure, testing::HasSubstr("\"expected\": \"Enamel coat\""));
  EXPECT_TRUE(names_in(out_folder).empty());
  EXPECT_THAT(run_folders(), testing::IsEmpty());
}

}  // namespace
