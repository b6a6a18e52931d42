// The specification writer on the simulated KOMPAS: what it publishes, what it
// refuses before anything exists, and that every failure leaves nothing behind
// and closes the document it held discarding its changes.
#include "translation/specification/writer.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "translation/sessions/owned_path.hpp"
#include "translation/specification/writer_fixture.hpp"

namespace {

using namespace specification_test;

// Holds copies of what the callback was given, so that a test can still compare them after the
// run, when the rename has taken the working file away.
struct Recorded {
  // Counted rather than flagged, so that a second call shows up as well as a missing one.
  int calls = 0;
  fs::path working;
  std::string hash;
  Json payload;
};

// The returned callback keeps a reference to `recorded`, so the struct must outlive the run it is
// passed to. The file check has to sit inside the callback: once the run returns, the working path
// has been renamed to the output.
translation::VerifiedWorkingCallback recorder(Recorded& recorded) {
  return [&recorded](const fs::path& working, const std::string& hash, const Json& payload) {
    ++recorded.calls;
    recorded.working = working;
    recorded.hash = hash;
    recorded.payload = payload;
    EXPECT_TRUE(fs::is_regular_file(working));  // called before the rename
  };
}

// The last part of a locator: what it addresses in the document.
std::string address(const std::string& locator) { return locator.substr(locator.find('/') + 1); }

// The successful path from end to end. Two altered readings steer the writer into branches the
// plain fixture does not reach, `before` looks into the output's folder in mid-run, and the
// callback's record is compared with the result and the published file.
TEST_F(WriterTest, PublishesTheFixtureAfterEveryProof) {
  use_fixture();
  use_dictionary(FIXTURE_DICTIONARY);
  const std::string original = bytes(source);
  // Row 2 is the cover. Shown as two items, its longer translation is written as a whole column,
  // which is why its change is expected after the structural object's and not between rows 1 and
  // 3.
  show_name_as_two_items(gw, 2);
  // Cell 9 has to become untranslatable by its layout alone. Without this alteration three stamp
  // cells of the fixture are translated, as the switch cases further down count; with it two are,
  // and cell 9 is reported as unapplied.
  show_stamp_cell_as_two_items(gw, 9);
  // While the source copy is read: the output's folder holds its hidden folder and nothing else.
  std::set<std::string> while_reading;
  // Filled during the run, because the hidden folder is gone by the time the run returns.
  std::set<std::string> in_folder;
  // The hook runs ahead of the call, so the first paired reading is caught just before the source
  // copy is read. A folder that does not hold exactly one entry ends the hook early: begin() of an
  // empty set must not be dereferenced, and the size assertion after the run reports the mismatch.
  gw.before = [&](const std::string& name, int nth) {
    if (name != PAIRED_READING || nth != 1) return;
    while_reading = output_folder();
    if (while_reading.size() != 1) return;
    for (const auto& entry : fs::directory_iterator(output.parent_path() / *while_reading.begin()))
      in_folder.insert(entry.path().filename());
  };
  // Declared before the run and read after it, as the callback writes through a reference.
  Recorded recorded;
  const auto result = run(std::nullopt, recorder(recorded));

  // One expected record of `changed_objects`. The address leaves out the locator's first part,
  // which names the opening and differs from run to run.
  struct Change {
    std::string address;
    std::string kind;
    std::string before;
    std::string after;
  };
  // Object updates first, then whole-column writes, then stamp cells.
  const std::vector<Change> changes = {
      {"specification/rows:0/column:name", "specification_row", "Сборочный чертеж", "Assembly drawing"},
      {"specification/rows:1/column:name", "specification_row", "Корпус (сталь)", "Housing (steel)"},
      {"specification/rows:3/column:note", "specification_row", "@100~)А2, А3", "@100~)A2, A3"},
      {"specification/structural_objects:0/column:name", "specification_structural", "Допускается замена материала",
       "Material substitution permitted"},
      {"specification/rows:2/column:name", "specification_row", "Крышка (сталь)", "Cover (stainless steel)"},
      {"sheet:1/specification_stamp:1", "specification_stamp", "Редуктор", "Gearbox"},
      {"sheet:1/specification_stamp:2", "specification_stamp", "АБ-400.000 СБ", "AB ASM"},
  };
  // An assertion and not an expectation: the loop indexes the result by the expected list, so a
  // shorter result would be read past its end.
  ASSERT_EQ(result.changed_objects.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].address);
    const Json& record = result.changed_objects[i];
    EXPECT_EQ(address(record["locator"]), changes[i].address);
    EXPECT_EQ(record["kind"], changes[i].kind);
    EXPECT_EQ(record["before"], changes[i].before);
    EXPECT_EQ(record["after"], changes[i].after);
    EXPECT_EQ(record["readback"], changes[i].after);
  }
  // Seven here: four object updates, one whole column and two stamp cells. The count covers all
  // three write batches, not just the rows.
  EXPECT_EQ(result.replacement_count, static_cast<std::int64_t>(changes.size()));

  struct Unapplied {
    std::string address;
    std::string reason;
  };
  // Three of these lack a dictionary entry, and the reason quotes the text that was looked up.
  // Cell 9 is refused for its components instead, so the two kinds of reason must stay distinct.
  const std::vector<Unapplied> unapplied = {
      {"specification/rows:0/column:format", "словарь не содержит полный перевод: А4"},
      {"specification/rows:3/column:name", "словарь не содержит полный перевод: Вал-шестерня"},
      {"sheet:1/specification_stamp:9", "графа штампа содержит неподдержанные компоненты"},
      {"sheet:1/specification_stamp:110", "словарь не содержит полный перевод: Иванов"},
  };
  // Must stop the test on a mismatch, for the same indexing reason as above.
  ASSERT_EQ(result.unapplied.size(), unapplied.size());
  for (std::size_t i = 0; i < unapplied.size(); ++i) {
    SCOPED_TRACE(unapplied[i].address);
    EXPECT_EQ(address(result.unapplied[i]["locator"]), unapplied[i].address);
    EXPECT_EQ(result.unapplied[i]["reason"], unapplied[i].reason);
  }

  EXPECT_TRUE(result.source_unchanged && result.all_text_readback_verified && result.formatting_verified &&
              result.reopened_and_verified);
  // Both hashes are compared with the analysed one and not merely with each other; a source that
  // had already differed at the start would otherwise pass.
  EXPECT_EQ(result.source_hash_before, file_analysis.source_sha256);
  EXPECT_EQ(result.source_hash_after, file_analysis.source_sha256);
  // The digest is taken afresh from the published file. Together with the callback's hash below,
  // it shows that the bytes verified before the rename are the bytes published.
  EXPECT_EQ(result.output_hash, corvane::file_sha256(output));
  EXPECT_EQ(result.layout_name, "graphic.lyt");
  EXPECT_EQ(result.style_id, 2);
  EXPECT_EQ(bytes(source), original);

  // The callback saw the verified working copy, which the rename then published.
  EXPECT_EQ(recorded.calls, 1);
  EXPECT_EQ(recorded.hash, result.output_hash);
  // The working path's name varies, so it is checked by its form: it has to be one that belongs to
  // this output and this kind of document.
  EXPECT_TRUE(translation::is_owned_working_path(recorded.working, recorded.working, output, "specification"));
  EXPECT_EQ(recorded.payload["replacement_count"], result.replacement_count);
  EXPECT_EQ(recorded.payload["unapplied"].size(), unapplied.size());
  // The size is pinned because the loop below would pass on an empty object. A new verification
  // flag in the payload means changing this number.
  EXPECT_EQ(recorded.payload["verification"].size(), 10u);
  for (const auto& [flag, value] : recorded.payload["verification"].items()) EXPECT_EQ(value, true) << flag;
  EXPECT_EQ(recorded.payload["style_id"], 2);
  // One name is left: neither the hidden source folder nor the working file may outlive a
  // successful run.
  EXPECT_EQ(output_folder(), std::set<std::string>{output.filename().string()});
  EXPECT_TRUE(k->documents().empty());
  // Guards the dereference of begin() in the next check.
  ASSERT_EQ(while_reading.size(), 1u);
  // The 32 hexadecimal digits differ between runs, so the name is matched by pattern.
  EXPECT_TRUE(std::regex_match(*while_reading.begin(), std::regex("\\.spw-source-[0-9a-f]{32}")))
      << *while_reading.begin();
  // The source is copied under its own name, and nothing else lies beside it at that moment.
  EXPECT_EQ(in_folder, std::set<std::string>{source.filename().string()});

  // What the output shows, read independently.
  const Json copy = read_snapshot(output);
  // The gateway's alterations are still set, but they do not disturb these checks: the one for row
  // 2 answers to the paired reading, which read_snapshot does not use, and the one for the stamp
  // touches cell 9, which is not looked at here.
  EXPECT_EQ(copy["style_id"], 2);
  EXPECT_EQ(copy["rows"][1]["columns"]["name"]["display_text"], "Housing (steel)");
  EXPECT_EQ(copy["rows"][2]["columns"]["name"]["display_text"], "Cover (stainless steel)");
  // This name has no dictionary entry while the note of the same row has one, so a row may end up
  // translated in part.
  EXPECT_EQ(copy["rows"][3]["columns"]["name"]["display_text"], "Вал-шестерня");
  EXPECT_EQ(copy["rows"][3]["columns"]["note"]["display_text"], "@100~)A2, A3");
  // The dictionary entry is the pattern "АБ-{n} СБ". "АБ-400.000 СБ" matches it with {n} standing
  // for 400.000, and the target has no {n}, so the number is dropped.
  EXPECT_EQ(copy["stamp"]["sheets"][0]["cells"][1]["value"], "AB ASM");
}

// A fuller document than the fixture, with a dictionary that covers just part of it.
TEST_F(WriterTest, TranslatesTheSampleSpecification) {
  use_source(fs::path(VERLINDE_SOURCE_DIR) / "examples/sample-project/Редуктор цилиндрический.spw",
             "Редуктор цилиндрический.spw");
  use_dictionary({{"Сборочный чертеж", "Assembly drawing"},
                  {"Вал выходной", "Output shaft"},
                  {"Корпус", "Housing"},
                  {"Крышка подшипника", "Bearing cap"},
                  {"Редуктор цилиндрический", "Spur gear reducer"}});
  const auto result = run();
  // A set, so neither the order of the writes nor a text that occurs in several rows affects the
  // comparison. Each of the five entries must have been used at least once, and nothing else may
  // have been written.
  std::set<std::string> after;
  for (const auto& record : result.changed_objects) after.insert(record["after"]);
  EXPECT_EQ(after,
            (std::set<std::string>{"Assembly drawing", "Output shaft", "Housing", "Bearing cap", "Spur gear reducer"}));
  EXPECT_FALSE(result.unapplied.empty());  // the rest stays Russian, reported
  EXPECT_EQ(result.output_hash, corvane::file_sha256(output));
  EXPECT_EQ(output_folder(), std::set<std::string>{output.filename().string()});
  EXPECT_TRUE(k->documents().empty());
}

// An empty dictionary is not a failure: the copy is still made, verified and published with its
// texts as they were.
TEST_F(WriterTest, PublishesACopyWithNothingToTranslate) {
  use_fixture();
  use_dictionary({});
  const auto result = run();
  EXPECT_EQ(result.replacement_count, 0);
  EXPECT_TRUE(result.changed_objects.empty());
  EXPECT_TRUE(fs::is_regular_file(output));
  EXPECT_EQ(read_snapshot(output)["rows"][1]["columns"]["name"]["display_text"], "Корпус (сталь)");
  EXPECT_EQ(output_folder(), std::set<std::string>{output.filename().string()});

  // Each switch decides its own kinds: what it leaves off is neither translated nor reported.
  use_dictionary(FIXTURE_DICTIONARY);
  // One setting of the two switches with the number of changes expected from each side;
  // `row_changes` counts structural objects too.
  struct Case {
    bool stamp;
    bool texts;
    std::size_t stamp_changes;
    std::size_t row_changes;
  };
  // The stamp gives three changes here, cells 1, 2 and 9, as no reading is altered. The texts give
  // five: three row names, one note and one structural object.
  for (const auto& c : std::vector<Case>{{false, false, 0, 0}, {true, false, 3, 0}, {false, true, 0, 5}}) {
    SCOPED_TRACE(std::string("stamp ") + (c.stamp ? "on" : "off") + ", texts " + (c.texts ? "on" : "off"));
    // The writer refuses an output that exists, so the copy of the previous case has to go first.
    fs::remove(output);
    const auto result = run(std::nullopt, nullptr, c.stamp, c.texts);
    std::size_t stamps = 0;
    for (const auto& record : result.changed_objects) stamps += record["kind"] == "specification_stamp" ? 1 : 0;
    EXPECT_EQ(stamps, c.stamp_changes);
    EXPECT_EQ(result.changed_objects.size() - stamps, c.row_changes);
    for (const auto& text : result.unapplied) {
      // With both switches off, a record of either kind breaks one of these two expectations, so
      // the list has to be empty. With one switch on, just its own kind passes. The pair does not
      // suit a case with both on: there every record would break one of them.
      EXPECT_EQ(text["kind"] == "specification_stamp", c.stamp) << text.dump();
      EXPECT_EQ(text["kind"] != "specification_stamp", c.texts) << text.dump();
    }
  }
}

// A batch shares one dictionary with every document: what is prepared of it serves that dictionary alone,
// while another is alive beside it, or after it is gone.
TEST_F(WriterTest, EachDictionaryTranslatesWithItsOwnEntriesWhenDocumentsShareOne) {
  use_fixture();
  // The stored dictionary is left empty, so a translation seen below can come from nowhere but the
  // shared one.
  use_dictionary({});
  using Dictionary = std::vector<std::pair<std::string, std::string>>;
  // Each call makes a separate object with the same source text and another target, so entries
  // taken from the wrong dictionary show up as the wrong word.
  auto housing = [](const char* target) {
    return std::make_shared<const Dictionary>(Dictionary{{"Корпус (сталь)", target}});
  };
  auto first = housing("Housing (steel)");
  const auto second = housing("Body (steel)");
  struct Case {
    const char* name;
    std::shared_ptr<const Dictionary> dictionary;
    const char* expected;
  };
  // The order matters: the first dictionary is used twice running, then the second while the first
  // is still held, then the first again, which must not have picked up the second's target.
  const std::vector<Case> cases{{"the first dictionary", first, "Housing (steel)"},
                                {"the same dictionary again", first, "Housing (steel)"},
                                {"another one beside it", second, "Body (steel)"},
                                {"the first once more", first, "Housing (steel)"}};
  // Calls the writer directly because run() has no parameter for a shared dictionary. It therefore
  // clears the call log itself, as run() does, and removes the previous output, which would be
  // refused.
  const auto translated = [&](const std::shared_ptr<const Dictionary>& shared) {
    fs::remove(output);
    gw.calls.clear();
    gw.counts.clear();
    const auto result =
        translation::translate_specification_spw(source, output, dictionary, file_analysis, file_analysis.source_sha256,
                                                 gw, true, true, true, std::nullopt, nullptr, shared);
    std::set<std::string> after;
    for (const auto& record : result.changed_objects) after.insert(record["after"]);
    return after;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translated(c.dictionary), std::set<std::string>{c.expected});
  }
  // A dictionary made after the first is gone, perhaps where it stood.
  first.reset();
  EXPECT_EQ(translated(housing("Case (steel)")), std::set<std::string>{"Case (steel)"});
}

class WriterFailures : public WriterTest {
 protected:
  // The base set-up comes first: it starts KOMPAS and opens the gateway, which use_fixture needs
  // for its analysis. The source's bytes are read once the source is in place.
  void SetUp() override {
    WriterTest::SetUp();
    use_fixture();
    use_dictionary(FIXTURE_DICTIONARY);
    original = bytes(source);
  }
  // The call fails with `message`, leaves nothing behind and closes the document discarding.
  void expect_failure(const std::string& message) {
    EXPECT_EQ(failure([&] { run(); }), message);
    EXPECT_EQ(output_folder(), std::set<std::string>{});
    EXPECT_TRUE(k->documents().empty());
    EXPECT_EQ(bytes(source), original);
    // run() empties the call log when it starts, so the close found here belongs to the failed run
    // and not to the analysis before it.
    const Json close = last_close();
    EXPECT_EQ(close["discard_changes"], true);
    EXPECT_EQ(close["keepConnected"], true);
  }
  // The source's bytes as expect_failure compares them. A test that puts in another source must
  // read them again.
  std::string original;
};

TEST_F(WriterFailures, ADroppedKompasCommandFailsTheDocument) {
  // The comment holds a special symbol that the dictionary's translation loses.
  const fs::path stored = root / "commands.spw";
  {
    // The stored fixture is JSON, so one value can be replaced and the rest of the document kept
    // as it is.
    Json document = Json::parse(bytes(test_helpers::sim_fixture_path("specification_writer.spw")));
    document["content"]["descriptions"][0]["objects"][3]["columns"][0]["items"][0]["Value"] = "Зазор @27~0,5 мм";
    std::ofstream(stored, std::ios::binary) << document.dump();
  }
  // Copies the changed document over the source and analyses it again; the earlier analysis record
  // holds the hash of the plain fixture and would be refused.
  use_source(stored, "Редуктор.spw");
  original = bytes(source);
  // The source text has the command "@27~" and the target has none. That difference, and not a
  // missing entry, is what makes the run fail.
  use_dictionary({{"Зазор @27~0,5 мм", "Gap 0.5 mm"}});
  expect_failure("Словарный перевод изменяет команды КОМПАС в SPW: 'Зазор @27~0,5 мм' → 'Gap 0.5 mm'.");
}

// Each case changes an answer after the real call has run, so the simulated document itself is
// sound and the refusal comes from the writer's own checks. The document is open by then, hence
// the discarding close that expect_failure asks for.
TEST_F(WriterFailures, InjectedFaultsFailWithTheirMessageAndLeaveNothing) {
  struct Case {
    std::string label;
    std::function<void(const std::string&, int, gateway::Plain&)> after;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"populate not confirmed",
       [](const std::string& name, int, gateway::Plain& answer) {
         // The rows have been created at this point; only the confirmation is withdrawn.
         if (name == "populate_manual_specification") answer["manual_specification"] = false;
       },
       "Создание независимых строк SPW не подтверждено."},
      {"a direct 3D model",
       [](const std::string& name, int nth, gateway::Plain& answer) {
         // The type is 0, so the model is recognised by its extension, here in capitals. Counting
         // to the second listing lets the first one pass. The message quotes the path with its
         // backslashes doubled.
         if (name == "list_external_files" && nth == 2)
           answer["files"] = Json::array({Json{{"file_name", "C:\\Модели\\Вал.M3D"}, {"file_type", 0}}});
       },
       "Проверка новой SPW обнаружила прямую связь с 3D-моделью: 'C:\\\\Модели\\\\Вал.M3D', тип=0."},
      {"an assembly by type",
       [](const std::string& name, int, gateway::Plain& answer) {
         // The counterpart of the case above: the name has no extension, so type 16 alone has to
         // give the link away.
         if (name == "list_external_files")
           answer["files"] = Json::array({Json{{"file_name", "Узел"}, {"file_type", 16}}});
       },
       "Проверка новой SPW обнаружила прямую связь с 3D-моделью: 'Узел', тип=16."},
      {"no file list",
       [](const std::string& name, int, gateway::Plain& answer) {
         // A missing list must not be taken for an empty one, which would mean that there are no
         // links.
         if (name == "list_external_files") answer.erase("files");
       },
       "КОМПАС не вернул список прямых внешних файлов новой SPW."},
      {"a row left linked",
       [](const std::string& name, int nth, gateway::Plain& answer) {
         // The first reading is the source copy's; the second the new working copy's.
         if (name == PAIRED_READING && nth == 2) answer["inspection"]["rows"][1]["linkState"] = Json{{"linked", true}};
       },
       "Проверка новой SPW обнаружила оставшиеся связи с документами или моделью."},
      {"a reread that differs",
       [](const std::string& name, int nth, gateway::Plain& answer) {
         // The fourth paired reading follows the reopening. The third is left intact, so the
         // failure is reported by the later comparison.
         if (name == PAIRED_READING && nth == 4) answer["inspection"]["rows"][0]["subsectionNumber"] = 7;
       },
       "Повторное чтение SPW не подтвердило структуру и переведённые значения: "
       "$.rows[0].subsection_number: ожидалось 0, прочитано 7"},
      {"an immediate readback that differs",
       [](const std::string& name, int nth, gateway::Plain& answer) {
         // The third reading follows the writes directly. The section number was not addressed by
         // any write, so the comparison has to cover the structure as well as the translated
         // texts.
         if (name == PAIRED_READING && nth == 3) answer["inspection"]["rows"][1]["sectionNumber"] = 25;
       },
       "Немедленное чтение SPW не подтвердило адресованные изменения: "
       "$.rows[1].section_number: ожидалось 20, прочитано 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resets the hooks and the per-name counts, so the hook of one case does not act in the next.
    gw.forget();
    gw.after = c.after;
    expect_failure(c.message);
    gw.forget();
  }
}

// The callback can veto the publication: its exception reaches the caller with its own message,
// after the working file is removed and the document closed.
TEST_F(WriterFailures, ARefusingCallbackPublishesNothing) {
  int calls = 0;
  EXPECT_EQ(failure([&] {
              run(std::nullopt, [&](const fs::path&, const std::string&, const Json&) {
                ++calls;
                throw corvane::RuntimeError("журнал отказал");
              });
            }),
            "журнал отказал");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output_folder(), std::set<std::string>{});
  EXPECT_TRUE(k->documents().empty());
}

// The callback runs after the writer's first look at the output path and before the rename, so a
// file created in it can be caught only by a later check. The foreign file stays and the writer's
// own working file goes.
TEST_F(WriterFailures, AnOutputThatAppearsBeforeTheRenameIsNeverReplaced) {
  EXPECT_EQ(failure([&] {
              run(std::nullopt,
                  [&](const fs::path&, const std::string&, const Json&) { std::ofstream(output) << "чужой"; });
            }),
            "Выходная SPW уже существует: " + output.string());
  EXPECT_EQ(bytes(output), "чужой");
  EXPECT_EQ(output_folder(), std::set<std::string>{output.filename().string()});
  EXPECT_TRUE(k->documents().empty());
}

// These refusals come before the first gateway call, so an empty call log is part of what each
// case checks.
TEST_F(WriterFailures, RefusesBeforeAnythingIsMade) {
  struct Case {
    std::string label;
    std::function<void(WriterFailures&)> arrange;
    std::string message;
  };
  // Makes an arrangement that overwrites one entry of the analysis metadata and leaves the source
  // and its hash alone, so the hash check passes and the entry itself is refused.
  const auto metadata = [](const char* key, Json value) {
    return [key, value](WriterFailures& t) { t.file_analysis.pipeline_metadata[key] = value; };
  };
  const std::vector<Case> cases = {
      {"output exists", [](WriterFailures& t) { std::ofstream(t.output) << "x"; },
       "Выходная SPW уже существует: " + output.string()},
      {"source edited", [](WriterFailures& t) { std::ofstream(t.source, std::ios::app) << " "; },
       "Исходный SPW не совпадает с активным отчётом анализа; выполните повторный анализ."},
      {"layout switch changed", metadata("layout_enabled", false),
       "Настройка оформления спецификации изменена после анализа; выполните повторный анализ."},
      {"no snapshot", metadata("source_snapshot", nullptr),
       "Отчёт анализа не содержит семантический снимок SPW; выполните повторный анализ."},
      {"no snapshot hash", metadata("source_snapshot_sha256", ""),
       "Отчёт анализа не содержит семантический снимок SPW; выполните повторный анализ."},
      {"no target library", metadata("target_layout_name", ""), "Отчёт анализа не содержит целевой стиль SPW."},
      {"no target style", metadata("target_style_id", 0), "Отчёт анализа не содержит целевой стиль SPW."},
  };
  // The first case writes a file at the output path before any run has made the folder.
  fs::create_directories(output.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case spoils the source, the metadata or the output, so every round starts from a fresh
    // copy and a fresh analysis. The name stays the same, which keeps the output path equal to the
    // one already built into the expected messages.
    use_source(test_helpers::sim_fixture_path("specification_writer.spw"), "Редуктор.spw");
    fs::remove(output);
    c.arrange(*this);
    // Has to follow use_source, whose analysis goes through the same gateway and would leave calls
    // in the log.
    gw.forget();
    // Taken after the arrangement, so a file that the case itself put there counts as present, and
    // the comparison shows that the run neither added nor removed anything.
    const auto before = output_folder();
    EXPECT_EQ(failure([&] { run(); }), c.message);
    EXPECT_TRUE(gw.calls.empty());
    EXPECT_EQ(output_folder(), before);
  }
  fs::remove(output);

  // A registered working file that exists is refused; one of another form is never touched.
  use_source(test_helpers::sim_fixture_path("specification_writer.spw"), "Редуктор.spw");
  // Built by the writer's own naming function, so the path passes the check of its form and is
  // refused because the file exists.
  const fs::path working = translation::owned_working_path(output, "specification");
  std::ofstream(working) << "чужой";
  gw.forget();
  EXPECT_EQ(failure([&] { run(working); }), "Рабочая SPW уже существует: " + working.string());
  EXPECT_EQ(bytes(working), "чужой");
  // Lies in the right folder but has the wrong form. The file is not created, so the refusal rests
  // on the path alone.
  const fs::path foreign = output.parent_path() / "чужой.spw";
  EXPECT_EQ(failure([&] { run(foreign); }), "Рабочий путь SPW не является служебным путём выхода: " + foreign.string());
  EXPECT_TRUE(gw.calls.empty());

  // Wrong suffixes.
  const fs::path drawing = root / "src" / "Чертёж.cdw";
  // Called directly, since run() takes its paths from the fixture. The drawing does not exist on
  // disk: the suffix is judged before the file is needed.
  EXPECT_EQ(
      failure([&] { translation::translate_specification_spw(drawing, output, dictionary, file_analysis, "", gw); }),
      "Ожидается спецификация .spw: " + drawing.string());
  const fs::path bad_output = root / "out" / "Редуктор_eng.cdw";
  EXPECT_EQ(
      failure([&] { translation::translate_specification_spw(source, bad_output, dictionary, file_analysis, "", gw); }),
      "Выход спецификации должен иметь расширение .spw: " + bad_output.string());
}

// Three arrangements of files that the writer finds and did not make: one before its own check,
// one after that check, and one left from earlier. The clean-up may remove only what this run
// created.
TEST_F(WriterFailures, TheCleanUpKeepsWhatItDidNotMake) {
  // A working file that appears before the save-as is someone else's: the call fails and leaves it.
  const fs::path working = translation::owned_working_path(output, "specification");
  // The suffix is appended to the whole name, giving "….spw.bak"; replacing the extension would
  // name another file.
  const fs::path bak = fs::path(working.string() + ".bak");
  // Populating comes after the checks at the start and before the save-as, so this file is caught
  // by the writer's second look at the working path, with the same message.
  gw.before = [&](const std::string& name, int) {
    if (name == "populate_manual_specification") std::ofstream(working) << "чужой";
  };
  EXPECT_EQ(failure([&] { run(working); }), "Рабочая SPW уже существует: " + working.string());
  EXPECT_EQ(bytes(working), "чужой");
  EXPECT_EQ(output_folder(), std::set<std::string>{working.filename().string()});
  EXPECT_TRUE(k->documents().empty());
  fs::remove(working);

  // One that appears after that check, right before the save-as: the back-end refuses to
  // write over it, and the file stays.
  gw.forget();
  // Too late for the writer's own checks, so the refusal is the back-end's, recognisable by its
  // [file_exists] code. A failed save-as must not be taken as proof that the file is the writer's.
  gw.before = [&](const std::string& name, int) {
    if (name == "document_save_as") std::ofstream(working) << "чужой";
  };
  EXPECT_EQ(failure([&] { run(working); }),
            "[file_exists] Файл уже существует: " + working.string() + ". Укажите overwrite=true.");
  EXPECT_EQ(bytes(working), "чужой");
  EXPECT_EQ(output_folder(), std::set<std::string>{working.filename().string()});
  EXPECT_TRUE(k->documents().empty());
  fs::remove(working);

  // A ".bak" of the working path that was there before the call stays (KOMPAS's save renews it).
  gw.forget();
  // Its content is not compared afterwards, because the save may renew it; what counts is that the
  // name is still there.
  std::ofstream(bak) << "старый";
  run(working);
  EXPECT_TRUE(fs::is_regular_file(bak));
  // The working path itself is absent, as the rename has turned it into the output.
  EXPECT_EQ(output_folder(), (std::set<std::string>{output.filename().string(), bak.filename().string()}));
}

}  // namespace
