// The before-and-after comparison: registry pairs of one fixture that differ
// in one thing each, with the message each difference gives.
#include "translation/verification/verification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "corvane/errors.hpp"
#include "translation/registry/registry_fixture.hpp"
#include "translation/registry/registry_scan.hpp"

namespace {

using namespace registry_test;
using translation::verification::_registry_index;
using translation::verification::_scan_complete_report;
using translation::verification::_verify_reports;
using translation::verification::Tb2PointPlan;
using testing::HasSubstr;
using testing::StartsWith;

// One complete scan of the fixture, shared by every case (the cases edit copies).
class Verification : public RegistryTest {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    RegistryTest::SetUp();
    gateway::KompasGateway gateway(settings());
    gateway.open();
    report = _scan_complete_report(drawing, dictionary, &gateway, "до записи", 1);
    gateway.close();
  }

  Plain& row(Plain& file, const std::string& kind, const std::string& text) {
    for (auto& r : file["registry"])
      if (r["kind"] == kind && r["text"] == text) return r;
    ADD_FAILURE() << "no row " << kind << " " << text;
    static Plain none;
    return none;
  }
  Plain& nth_row(Plain& file, const std::string& kind, const std::string& text, int n) {
    for (auto& r : file["registry"])
      if (r["kind"] == kind && r["text"] == text && n-- == 0) return r;
    ADD_FAILURE() << "no row " << kind << " " << text;
    static Plain none;
    return none;
  }
  // The row written as the dictionary plans it: language and raw text both.
  void write_text(Plain& file, const std::string& kind, const std::string& from, const std::string& to, int n = 0) {
    Plain& r = nth_row(file, kind, from, n);
    r["text"] = to;
    r["kompas_raw_text"] = to;
  }
  static Plain change(const std::string& type, const std::string& source, const std::string& target,
                      Plain extra = Plain::object()) {
    Plain c = {{"probe_type", type}, {"source", source}, {"target", target}};
    c.update(extra);
    return c;
  }
  std::string failure(const Plain& before, const Plain& after, const Plain& changes,
                      const Plain& audits = Plain::array()) {
    Tb2PointPlan plan;
    plan.expected_changes = changes;
    try {
      _verify_reports(before, after, plan, audits);
    } catch (const corvane::RuntimeError& error) {
      return error.what();
    }
    return "";
  }

  Plain report;
};

TEST_F(Verification, PassesExactlyThePlannedTextsAndReportsTheTableAudit) {
  Plain after = report;
  write_text(after, "drawing_text", "Покрыть эмалью", "Enamel coat");
  Tb2PointPlan plan;
  plan.expected_changes = Plain::array({change("drawing_text", "Покрыть эмалью", "Enamel coat")});
  const Plain result = _verify_reports(report, after, plan);
  EXPECT_EQ(result["all_text_readback_verified"], true);
  EXPECT_EQ(result["stamp_verified"], false);
  EXPECT_EQ(result["table_audit"]["table_count"], 1);
  EXPECT_EQ(result["table_audit"]["cell_count"], 3);  // the merged cell once
  EXPECT_EQ(result["table_audit"]["translated_cells"], 0);
  EXPECT_EQ(_verify_reports(report, report, Tb2PointPlan{})["table_audit"]["static_cells"], 3);
}

TEST_F(Verification, EachUnplannedDifferenceFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Plain& before, Plain& after, Plain& changes, Plain& audits)> edit;
    std::string message_start;
  };
  const Plain coat = change("drawing_text", "Покрыть эмалью", "Enamel coat");
  const Case cases[] = {
      {"a planned text not written",
       [&](Plain&, Plain&, Plain& changes, Plain&) { changes.push_back(coat); },
       "Повторное открытие выявило несовпадения текста: [{\"key\": \"('drawing_text', 1, "},
      {"an added object",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         Plain extra = row(after, "drawing_text", "Покрыть эмалью");
         extra["kompas_raw"]["position"]["x"] = 99.0;
         after["registry"].push_back(extra);
       },
       "После записи изменился набор текстовых объектов: {\"missing\": [], \"added\": [\"('drawing_text', 1, "},
      {"a font",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         row(after, "drawing_text", "Покрыть эмалью")["direct_com"]["api5_text"]["lines"][0]["items"][0]["height"] = 7.0;
       },
       "Оформление текстовых объектов изменилось: [{\"key\": \"('drawing_text', 1, "},
      {"a stamp font",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         row(after, "stamp_cell", "Вал приводной")["direct_com"]["stamp_text"]["lines"][0]["items"][0]["font"]
            ["Height"] = 7.0;
       },
       "Оформление текстовых объектов изменилось: [{\"key\": \"('stamp_cell', 1, 1)\""},
      {"a grid",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         for (auto& [address, table] : after["direct_com_inspection"]["tables"].items())
           table["column_widths"][0] = 123.0;
       },
       "После записи изменились сетка или форматы таблицы."},
      {"a text style",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         for (auto& [number, style] : after["direct_com_inspection"]["text_styles"].items()) style["height"] = 9.0;
       },
       "После записи изменились параметры текстовых стилей: {\"before\": {"},
      {"a table cell outside the registry's rows",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         for (auto& [address, table] : after["direct_com_inspection"]["tables"].items())
           table["cells"]["4"]["value"] = "Value";
       },
       "Полный контроль таблиц: ('table_cell', 1, 2, 2, (30.0, 50.0, 0.0), 4); ожидалось 'Значение', получено "
       "'Value'."},
      {"a literal found twice in the raw text",
       [&](Plain& before, Plain& after, Plain& changes, Plain&) {
         for (Plain* file : {&before, &after})
           row(*file, "drawing_text", "Покрыть эмалью")["kompas_raw_text"] = "Покрыть эмалью Покрыть эмалью";
         changes.push_back(change("drawing_text", "Покрыть эмалью", "Enamel coat", {{"literal_only", true}}));
       },
       "Literal-компонент не найден однозначно в сыром тексте КОМПАС."},
      {"a linked caption audit not proved after reopening",
       [&](Plain&, Plain&, Plain& changes, Plain& audits) {
         changes.push_back(coat);
         audits.push_back(Plain{{"reopened_verified", false}, {"viewNumber", 1}});
       },
       "Нет подтверждения шрифта и ссылок после повторного открытия."},
      {"a second occurrence that does not exist",
       [&](Plain&, Plain&, Plain& changes, Plain&) {
         changes.push_back(change("drawing_text", "Острые кромки", "Sharp edges", {{"occurrence", 2}}));
       },
       "Для объекта drawing_text не найдено вхождение № 3; найдено: 2. Исходный текст: 'Острые кромки'."},
      {"a change whose object is missing",
       [&](Plain&, Plain&, Plain& changes, Plain&) {
         changes.push_back(change("stamp_cell", "Медь", "Copper", {{"sheet", 1}, {"cell_id", 3}}));
       },
       "Проверяемый объект stamp_cell не найден (лист 1, ячейка 3). Исходный текст: 'Медь'."},
      {"an incomplete snapshot", [&](Plain& before, Plain&, Plain&, Plain&) { before["coverage_complete"] = false; },
       "Неполный контрольный снимок до записи: {\"coverage_complete\": false}"},
      {"two rows of one key",
       [&](Plain& before, Plain&, Plain&, Plain&) { before["registry"].push_back(before["registry"][0]); },
       "Составные адреса текстов неоднозначны."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plain before = report, after = report, changes = Plain::array(), audits = Plain::array();
    c.edit(before, after, changes, audits);
    EXPECT_THAT(failure(before, after, changes, audits), StartsWith(c.message_start));
  }
}

TEST_F(Verification, TellsEqualTextsApartByOccurrenceInRegistryOrder) {
  Plain after = report;
  write_text(after, "drawing_text", "Острые кромки", "Sharp edges", 1);
  const Plain second = change("drawing_text", "Острые кромки", "Sharp edges", {{"occurrence", 1}});
  EXPECT_EQ(failure(report, after, Plain::array({second})), "");
  const Plain first = change("drawing_text", "Острые кромки", "Sharp edges");
  EXPECT_THAT(failure(report, after, Plain::array({first})), StartsWith("Повторное открытие выявило"));
}

TEST_F(Verification, FindsALineCommandTextByItsLanguageText) {
  Plain before = report;
  Plain& source = row(before, "drawing_text", "Покрыть эмалью");
  source["text"] = "Покрыть $|эмалью";
  Plain after = before;
  Plain& written = row(after, "drawing_text", "Покрыть $|эмалью");
  written["text"] = "Enamel $|coat";
  written["kompas_raw_text"] = "Enamel coat";
  const Plain changes = Plain::array({change("drawing_text", "Покрыть $|эмалью", "Enamel $|coat")});
  EXPECT_EQ(failure(before, after, changes), "");
  written["text"] = "Enamel coat";
  EXPECT_THAT(failure(before, after, changes), StartsWith("Повторное открытие выявило несовпадения текста"));
}

TEST_F(Verification, StampChangeIsReportedAsVerified) {
  Plain after = report;
  write_text(after, "stamp_cell", "Сталь 45", "Steel 45");
  Tb2PointPlan plan;
  plan.expected_changes = Plain::array({change("stamp_cell", "Сталь 45", "Steel 45", {{"cell_id", 3}})});
  // The stamp cell's own text changes with it.
  Plain& cell = row(after, "stamp_cell", "Steel 45");
  if (cell["direct_com"]["stamp_text"].is_object()) cell["direct_com"]["stamp_text"]["value"] = "Steel 45";
  EXPECT_EQ(_verify_reports(report, after, plan)["stamp_verified"], true);
}

TEST_F(Verification, CompleteScanRefusesNoAttemptsAndListsEveryFailedAttempt) {
  try {
    _scan_complete_report(drawing, dictionary, nullptr, "после записи", 0);
    ADD_FAILURE() << "scanned";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Число попыток контрольного чтения должно быть положительным.");
  }
  // The direct inspection fails on every attempt while the user has the file open.
  kompas_sim::Server::instance().running()->user().open(drawing, {.visible = true});
  gateway::KompasGateway gateway(settings());
  gateway.open();
  try {
    _scan_complete_report(drawing, dictionary, &gateway, "после записи", 2);
    ADD_FAILURE() << "scanned";
  } catch (const gateway::KompasGatewayError& error) {
    // The gateway refuses to open a file the user has open: no retry for a gateway failure.
    EXPECT_THAT(error.what(), HasSubstr("document_already_open"));
  }
}

}  // namespace
