// The writer's refusals that only KOMPAS's answers or a file changed during the
// call can give: each fails with its message, leaves nothing behind, leaves
// the source alone and closes the document it held discarding its changes.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "translation/specification/writer_fixture.hpp"

namespace {

using namespace specification_test;

using Alteration = std::function<void(const std::string&, int, gateway::Plain&)>;

// Changes the answer of the `nth` call of `name`. The calls of a run, in order:
// "document_open" of the source copy, the working copy, the reopened copy;
// the paired reading of the source copy, the working copy, after the writes
// and after the reopening, whose parts "inspect_specification" and
// "capture_manual_specification" name.
Alteration answer(std::string name, int nth, std::function<void(Json&)> change) {
  return [name = std::move(name), nth, change = std::move(change)](const std::string& called, int n,
                                                                   gateway::Plain& result) {
    if (n != nth) return;
    if (called == name) {
      change(result);
    } else if (called == PAIRED_READING && name == "inspect_specification") {
      change(result["inspection"]);
    } else if (called == PAIRED_READING && name == "capture_manual_specification") {
      change(result["manualSpecification"]);
    }
  };
}

// The stamp cell `id` of the first sheet of a manual capture.
Json& stamp_cell(Json& capture, int id) {
  for (auto& cell : capture["stamp"][0]["cells"])
    if (cell["id"] == Json(id) || cell["id"] == Json(std::to_string(id))) return cell;
  throw std::logic_error("no stamp cell " + std::to_string(id));
}

class WriterMessages : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    use_fixture();
    use_dictionary(FIXTURE_DICTIONARY);
    original = bytes(source);
  }
  enum class Held { closed_discarding, none, unnamed };
  // The call fails with `message`, leaves nothing behind and closes the document it held discarding.
  void expect_failure(const std::string& message, Held held = Held::closed_discarding) {
    static const std::regex opening("doc:[0-9a-f-]{36}");  // a locator names the opening, drawn anew
    EXPECT_EQ(std::regex_replace(failure([&] { run(); }), opening, "doc:<id>"), message);
    EXPECT_EQ(output_folder(), std::set<std::string>{});
    EXPECT_EQ(bytes(source), original);
    if (held == Held::unnamed) return;
    EXPECT_TRUE(k->documents().empty());
    if (held == Held::none) {  // refused before any document was opened
      EXPECT_EQ(gw.counts["document_open"], 0);
      return;
    }
    const Json close = last_close();
    EXPECT_EQ(close["discard_changes"], true);
  }
  std::string original;
};

TEST_F(WriterMessages, AnswersThatBreakAProofFailWithTheirMessage) {
  const auto section = [](Json& capture) { capture["objects"][0]["section"] = 999; };
  const auto unaddressed_cell = [](Json& capture) { stamp_cell(capture, 110)["text"] = "Петров"; };
  const auto cell_layout = [](Json& capture) { stamp_cell(capture, 110)["line_layout"][0]["Align"] = 2; };
  const auto additional_column = [](Json& capture) {
    Json& row = capture["objects"][1];
    Json added = row["columns"][3];  // the designation
    added["display_text"] = "АБ-400.002-01";
    row["additional_columns"].push_back(added);
  };
  struct Case {
    std::string label;
    Alteration after;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the source copy reads otherwise than analysed",
       answer("inspect_specification", 1, [](Json& a) { a["rows"][0]["subsectionNumber"] = 7; }),
       "Исходная таблица SPW не совпадает с отчётом анализа: $.rows[0].subsection_number: ожидалось 0, прочитано 7"},
      {"the reopened working copy lost a row's value", answer("capture_manual_specification", 2, section),
       "Новая ручная SPW не сохранила строки после открытия: $[0].section: ожидалось 5, прочитано 999"},
      {"the reopened working copy lost a stamp cell", answer("capture_manual_specification", 2, unaddressed_cell),
       "Новая ручная SPW не сохранила штамп после открытия: $[0].110: ожидалось 'Иванов', прочитано 'Петров'"},
      {"the reopened working copy lost a cell's layout", answer("capture_manual_specification", 2, cell_layout),
       "Новая ручная SPW не сохранила оформление штампа после открытия: $[0].110[0].Align: ожидалось 0, прочитано 2"},
      {"another target style", answer("inspect_specification", 2, [](Json& a) { a["descriptions"][0]["styleId"] = 9; }),
       "Новая SPW не сохранила целевой стиль."},
      {"the writes changed an additional column", answer("capture_manual_specification", 3, additional_column),
       "Перевод изменил дополнительные графы или неадресованные ячейки штампа SPW."},
      {"the writes changed an unaddressed stamp cell", answer("capture_manual_specification", 3, unaddressed_cell),
       "Перевод изменил дополнительные графы или неадресованные ячейки штампа SPW."},
      {"the saved table differs", answer("capture_manual_specification", 4, section),
       "После сохранения изменился таблица: $[0].section: ожидалось 5, прочитано 999"},
      {"the saved stamp differs", answer("capture_manual_specification", 4, unaddressed_cell),
       "После сохранения изменился полный штамп: $[0].110: ожидалось 'Иванов', прочитано 'Петров'"},
      {"the saved stamp layout differs", answer("capture_manual_specification", 4, cell_layout),
       "После сохранения изменился оформление штампа: $[0].110[0].Align: ожидалось 0, прочитано 2"},
      {"a row without an object id",
       answer("inspect_specification", 2, [](Json& a) { a["rows"][1].erase("objectId"); }),
       "Строка SPW не имеет objectId: doc:<id>/specification/rows:1/column:name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    gw.forget();
    gw.after = c.after;
    expect_failure(c.message);
    gw.forget();
    fs::remove(output);  // a case that wrongly published must not fail the next
  }
}

TEST_F(WriterMessages, ADamagedSnapshotOrASourceChangedDuringTheCallFails) {
  file_analysis.pipeline_metadata["source_snapshot"]["rows"][0]["section_number"] = 99;
  expect_failure("Семантический снимок в отчёте анализа повреждён.", Held::none);
  analyse();

  // The source edited while its copy is written: the copy is never published.
  gw.before = [this](const std::string& name, int) {
    if (name == "document_save") std::ofstream(source, std::ios::binary | std::ios::app) << " ";
  };
  EXPECT_EQ(failure([&] { run(); }), "Исходный SPW изменился во время выпуска копии.");
  EXPECT_EQ(output_folder(), std::set<std::string>{});
  EXPECT_TRUE(k->documents().empty());
}

// The immediate readback of the writes and the direct-link listing, each
// answered otherwise than the writes or the format allow.
TEST_F(WriterMessages, ReadbacksOfColumnWritesAndMalformedLinkRecordsFail) {
  // The working copy's readings show the cover's name as two items, so its longer translation is written whole.
  const auto cover_written_whole = [](AlteringGateway& g) { show_name_as_two_items(g, 2); };
  const auto nothing = [](AlteringGateway&) {};
  // The reading after the writes with one member of a row's name changed; a
  // shown text changes in the API5 control reading too, as KOMPAS would show it.
  const auto after_writes = [](std::size_t row, const char* key, Json value) {
    return answer("inspect_specification", 3, [row, key, value](Json& a) {
      a["rows"][row]["columns"]["name"][key] = value;
      if (std::string(key) != "displayText") return;
      for (auto& api5 : a["api5Readback"]["rows"])
        if (api5["reference"] == a["rows"][row]["reference"]) api5["columns"]["name"] = value;
    });
  };
  const auto link_records = [](int nth, Json files) {
    return answer("list_external_files", nth, [files](Json& a) { a["files"] = files; });
  };
  struct Case {
    std::string label;
    std::function<void(AlteringGateway&)> arrange;
    Alteration after;
    std::string message;
  };
  const std::string whole = "Не подтверждено цельное значение или адрес ручной графы SPW.";
  const std::string malformed = "КОМПАС вернул некорректную запись прямого внешнего файла SPW.";
  const Json record = Json{{"file_name", "Чертёж.cdw"}, {"file_type", 1}};
  const std::vector<Case> cases = {
      {"a whole-column write reads back another text", cover_written_whole,
       after_writes(2, "displayText", "Cover (steel)"), whole},
      {"a whole-column write reads back at another column number", cover_written_whole,
       after_writes(2, "columnNumber", 99), whole},
      {"a whole-column write reads back in another block", cover_written_whole, after_writes(2, "blockNumber", 7),
       whole},
      {"a display column reads back part of its translation", nothing, after_writes(1, "displayText", "Housing"),
       "Немедленное чтение SPW не подтвердило цельный перевод графы 'name': ожидалось 'Housing (steel)', прочитано "
       "'Housing'."},
      {"a link record that is a text, before the save", nothing, link_records(1, Json::array({"Вал.m3d"})), malformed},
      {"a link record that is null after a valid one, after the reopening", nothing,
       link_records(2, Json::array({record, nullptr})), malformed},
      {"a link record that is a list, after the re-read", nothing, link_records(3, Json::array({Json::array()})),
       malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    gw.forget();
    c.arrange(gw);
    add_after(gw, c.after);
    expect_failure(c.message);
    gw.forget();
    fs::remove(output);  // a case that wrongly published must not fail the next
  }
}

// The source edited between its first hash and its copy: the copy read is not
// the analysed one, so nothing is opened and the edit is left as it is.
TEST_F(WriterMessages, ASourceEditedBeforeItsCopyIsReadFailsBeforeAnythingOpens) {
  int calls = 0;
  translation::set_source_hashed_hook([&calls](const fs::path& path) {
    ++calls;
    std::ofstream(path, std::ios::binary | std::ios::app) << " ";
  });
  struct Unhook {
    ~Unhook() { translation::set_source_hashed_hook(nullptr); }
  } unhook;
  EXPECT_EQ(failure([&] { run(); }), "Рабочая копия исходника SPW не совпала по SHA-256.");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bytes(source), original + " ");
  EXPECT_EQ(output_folder(), std::set<std::string>{});
  EXPECT_EQ(gw.counts["document_open"], 0);
  EXPECT_TRUE(k->documents().empty());
}

// A reopening whose answer names no document: the writer cannot close what it
// cannot name, but it leaves no file behind.
TEST_F(WriterMessages, AReopeningWithoutADocumentIdFails) {
  gw.after = answer("document_open", 3, [](Json& a) { a.erase("document_id"); });
  expect_failure("Повторное открытие SPW не вернуло document_id.", Held::unnamed);
}

}  // namespace
