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
// "inspect_specification" and "capture_manual_specification" of the source
// copy, the working copy, after the writes and after the reopening.
Alteration answer(std::string name, int nth, std::function<void(Json&)> change) {
  return [name = std::move(name), nth, change = std::move(change)](const std::string& called, int n,
                                                                    gateway::Plain& result) {
    if (called == name && n == nth) change(result);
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

// A reopening whose answer names no document: the writer cannot close what it
// cannot name, but it leaves no file behind.
TEST_F(WriterMessages, AReopeningWithoutADocumentIdFails) {
  gw.after = answer("document_open", 3, [](Json& a) { a.erase("document_id"); });
  expect_failure("Повторное открытие SPW не вернуло document_id.", Held::unnamed);
}

}  // namespace
