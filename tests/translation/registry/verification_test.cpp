// The before-and-after comparison: registry pairs of one fixture that differ
// in one thing each, with the message each difference gives.
#include "translation/verification/verification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "translation/registry/registry_fixture.hpp"
#include "translation/registry/registry_scan.hpp"

namespace {

using namespace registry_test;
using testing::HasSubstr;
using testing::StartsWith;
using translation::verification::_registry_index;
using translation::verification::_scan_complete_report;
using translation::verification::_verify_reports;
using translation::verification::Tb2PointPlan;

// Each test scans the fixture completely once; its cases edit copies of that report.
class Verification : public RegistryTest {
 protected:
  // The report stays usable after the gateway closes, so the tests compare stored data without
  // KOMPAS. Those that need a second scan open a gateway of their own.
  void SetUp() override {
    RegistryTest::SetUp();
    gateway::KompasGateway gateway(settings());
    gateway.open();
    // The last argument is the number of attempts. With 1, a scan that fails stops the test in
    // SetUp instead of being covered by a second try.
    report = _scan_complete_report(drawing, dictionary, &gateway, "до записи", 1);
    gateway.close();
  }

  // Returns the first match as a reference into the given report, so an edit through it changes
  // that report. The match is on the language text, not on kompas_raw_text. Adding rows to the
  // registry afterwards can move its elements, so take the reference again after an insertion.
  Plain& row(Plain& file, const std::string& kind, const std::string& text) {
    for (auto& r : file["registry"])
      if (r["kind"] == kind && r["text"] == text) return r;
    ADD_FAILURE() << "no row " << kind << " " << text;
    // ADD_FAILURE records the failure and carries on, so the function still has to return a
    // reference. A static object outlives the call, where a local one would leave the reference
    // dangling.
    static Plain none;
    return none;
  }
  Plain& nth_row(Plain& file, const std::string& kind, const std::string& text, int n) {
    // The && chain reaches n-- just for rows whose kind and text match, so n counts matches and
    // not registry rows. With n = 1 the first match makes the test false and lowers n to 0, and
    // the second match is returned.
    for (auto& r : file["registry"])
      if (r["kind"] == kind && r["text"] == text && n-- == 0) return r;
    ADD_FAILURE() << "no row " << kind << " " << text;
    static Plain none;
    return none;
  }
  // The row written as the dictionary plans it: language and raw text both.
  void write_text(Plain& file, const std::string& kind, const std::string& from, const std::string& to, int n = 0) {
    // The row is found by its old text before that text is replaced. Later lookups of the same row
    // must therefore use the new text, as the tests below do with "Enamel coat".
    Plain& r = nth_row(file, kind, from, n);
    r["text"] = to;
    r["kompas_raw_text"] = to;
  }
  // Builds one entry of expected_changes. The extra keys narrow down the object: passing
  // {"cell_id", 3} for a stamp cell gives an entry of four keys, with type, source and target
  // first.
  static Plain change(const std::string& type, const std::string& source, const std::string& target,
                      Plain extra = Plain::object()) {
    Plain c = {{"probe_type", type}, {"source", source}, {"target", target}};
    // A key in extra that repeats one of the three above replaces its value.
    c.update(extra);
    return c;
  }
  // Turns the verdict into a string: the message of the refusal, or an empty string when the
  // comparison passes. An exception of another type isn't caught and fails the test by itself.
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

// The baseline for the refusals below: one drawing text changes, the plan names exactly that
// change, and the comparison returns its result instead of throwing.
TEST_F(Verification, PassesExactlyThePlannedTextsAndReportsTheTableAudit) {
  Plain after = report;
  write_text(after, "drawing_text", "Покрыть эмалью", "Enamel coat");
  Tb2PointPlan plan;
  plan.expected_changes = Plain::array({change("drawing_text", "Покрыть эмалью", "Enamel coat")});
  const Plain result = _verify_reports(report, after, plan);
  EXPECT_EQ(result["all_text_readback_verified"], true);
  // No stamp_cell is planned here, so the stamp isn't reported as verified.
  // StampChangeIsReportedAsVerified covers the other value.
  EXPECT_EQ(result["stamp_verified"], false);
  EXPECT_EQ(result["table_audit"]["table_count"], 1);
  EXPECT_EQ(result["table_audit"]["cell_count"], 3);  // the merged cell once
  // The one planned change is a drawing text and not a table cell, so none of the three cells
  // counts as translated.
  EXPECT_EQ(result["table_audit"]["translated_cells"], 0);
  // A report compared with itself under an empty plan also passes, and all three cells count as
  // static.
  EXPECT_EQ(_verify_reports(report, report, Tb2PointPlan{})["table_audit"]["static_cells"], 3);
}

TEST_F(Verification, EachUnplannedDifferenceFailsWithItsMessage) {
  struct Case {
    const char* name;
    // Each edit gets its own four copies and spoils what its case needs. Whatever it leaves alone
    // is equal on both sides, so the expected message can be traced to that one edit.
    std::function<void(Plain& before, Plain& after, Plain& changes, Plain& audits)> edit;
    // Just the start is compared, because several messages go on with JSON details of the objects,
    // such as the rest of the printed key.
    std::string message_start;
  };
  const Plain coat = change("drawing_text", "Покрыть эмалью", "Enamel coat");
  const Case cases[] = {
      {"a planned text not written", [&](Plain&, Plain&, Plain& changes, Plain&) { changes.push_back(coat); },
       "Повторное открытие выявило несовпадения текста: [{\"key\": \"('drawing_text', 1, "},
      {"an added object",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         // A copy, not a reference: push_back below may reallocate the registry while the row is
         // being added to it.
         Plain extra = row(after, "drawing_text", "Покрыть эмалью");
         // The position is part of a free text's key. Without the new x the extra row would have
         // the key of the row it was copied from, and the case would end in the ambiguous-address
         // message instead of "added".
         extra["kompas_raw"]["position"]["x"] = 99.0;
         after["registry"].push_back(extra);
       },
       "После записи изменился набор текстовых объектов: {\"missing\": [], \"added\": [\"('drawing_text', 1, "},
      {"a font",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         // The text itself stays as it was, so the formatting comparison is what has to notice the
         // new height.
         row(after, "drawing_text", "Покрыть эмалью")["direct_com"]["api5_text"]["lines"][0]["items"][0]["height"] =
             7.0;
       },
       "Оформление текстовых объектов изменилось: [{\"key\": \"('drawing_text', 1, "},
      {"a stamp font",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         // The printed key of a stamp cell is kind, sheet and cell id, so ('stamp_cell', 1, 1) is
         // cell 1 of sheet 1.
         row(after, "stamp_cell",
             "Вал приводной")["direct_com"]["stamp_text"]["lines"][0]["items"][0]["font"]["Height"] = 7.0;
       },
       "Оформление текстовых объектов изменилось: [{\"key\": \"('stamp_cell', 1, 1)\""},
      {"a grid",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         // The loop spares the test from spelling out the address the scan gave the table. The
         // audit above counts one table, so one grid changes.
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
         // Cell 4 has no registry row, so the comparison of rows can't see this edit; the pass
         // over the full table snapshots does. The last number of the printed key is the cell's
         // number.
         for (auto& [address, table] : after["direct_com_inspection"]["tables"].items())
           table["cells"]["4"]["value"] = "Value";
       },
       "Полный контроль таблиц: ('table_cell', 1, 2, 2, (30.0, 50.0, 0.0), 4); ожидалось 'Значение', получено "
       "'Value'."},
      {"a literal found twice in the raw text",
       [&](Plain& before, Plain& after, Plain& changes, Plain&) {
         // Both sides get the same doubled raw text, so they don't differ from each other. What
         // remains is that the literal "Покрыть эмалью" can't be placed: it fits at two positions.
         // The target isn't written either, yet the literal message comes first.
         for (Plain* file : {&before, &after})
           row(*file, "drawing_text", "Покрыть эмалью")["kompas_raw_text"] = "Покрыть эмалью Покрыть эмалью";
         changes.push_back(change("drawing_text", "Покрыть эмалью", "Enamel coat", {{"literal_only", true}}));
       },
       "Literal-компонент не найден однозначно в сыром тексте КОМПАС."},
      {"a linked caption audit not proved after reopening",
       [&](Plain&, Plain&, Plain& changes, Plain& audits) {
         // The planned text isn't written in the after report, but the unproved audit is reported,
         // so audits are checked before the texts are read back.
         changes.push_back(coat);
         audits.push_back(Plain{{"reopened_verified", false}, {"viewNumber", 1}});
       },
       "Нет подтверждения шрифта и ссылок после повторного открытия."},
      {"a second occurrence that does not exist",
       [&](Plain&, Plain&, Plain& changes, Plain&) {
         // Occurrences count from 0 in the plan and from 1 in the message. The fixture holds this
         // text twice, at 0 and 1, so occurrence 2 is reported as № 3 with 2 found.
         changes.push_back(change("drawing_text", "Острые кромки", "Sharp edges", {{"occurrence", 2}}));
       },
       "Для объекта drawing_text не найдено вхождение № 3; найдено: 2. Исходный текст: 'Острые кромки'."},
      {"a change whose object is missing",
       [&](Plain&, Plain&, Plain& changes, Plain&) {
         // Cell 3 exists and holds "Сталь 45", as the stamp test below relies on. The address
         // alone isn't enough: the source text must match too, or the object counts as missing.
         changes.push_back(change("stamp_cell", "Медь", "Copper", {{"sheet", 1}, {"cell_id", 3}}));
       },
       "Проверяемый объект stamp_cell не найден (лист 1, ячейка 3). Исходный текст: 'Медь'."},
      {"an incomplete snapshot", [&](Plain& before, Plain&, Plain&, Plain&) { before["coverage_complete"] = false; },
       "Неполный контрольный снимок до записи: {\"coverage_complete\": false}"},
      {"two rows of one key",
       [&](Plain& before, Plain&, Plain&, Plain&) { before["registry"].push_back(before["registry"][0]); },
       "Составные адреса текстов неоднозначны."},
      {"a table snapshot missing after writing",
       [&](Plain&, Plain& after, Plain&, Plain&) { after["direct_com_inspection"].erase("tables"); },
       "Прямая инспекция не вернула снимок таблицы."},
      {"the text styles missing after writing",
       [&](Plain&, Plain& after, Plain&, Plain&) { after["direct_com_inspection"].erase("text_styles"); },
       "Прямая инспекция не вернула стили текста."},
      {"one table read twice under two addresses",
       [&](Plain& before, Plain& after, Plain&, Plain&) {
         // The duplicate goes into both reports; otherwise the sets of tables would differ and the
         // case wouldn't isolate the ambiguity.
         for (Plain* file : {&before, &after}) {
           Plain& tables = (*file)["direct_com_inspection"]["tables"];
           // The copied snapshot keeps its contents, so its cells produce the same composite
           // addresses as the first table although the map key is new.
           tables["view:1/table:999"] = tables.begin().value();
         }
       },
       "Неоднозначный адрес при полном контроле таблиц."},
      {"a table cell lost after writing",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         // Losing the cell is reported as a changed set of cells, a different message from the one
         // for a changed value in the case above.
         for (auto& [address, table] : after["direct_com_inspection"]["tables"].items()) table["cells"].erase("4");
       },
       "Изменился состав ячеек при полном контроле таблиц."},
      {"the font of a table cell outside the registry's rows",
       [&](Plain&, Plain& after, Plain&, Plain&) {
         // at() throws when the key is absent, so this edit can't silently add a field the scan
         // never produced, as operator[] would.
         for (auto& [address, table] : after["direct_com_inspection"]["tables"].items())
           table["cells"]["4"]["lines"][0]["items"][0]["font"].at("Height") = 7.0;
       },
       "Полный контроль таблиц: изменилось оформление ячейки ('table_cell', 1, 2, 2, (30.0, 50.0, 0.0), 4)."},
      {"a linked caption audit that matches two texts",
       [&](Plain&, Plain&, Plain&, Plain& audits) {
         // An audit names its caption by view and raw text, without a position. "Острые кромки"
         // stands twice in the fixture, so it can't be tied to one row. The case plans no change,
         // so audits are resolved independently of the plan.
         audits.push_back(Plain{{"reopened_verified", true},
                                {"viewNumber", 1},
                                {"sourceRawText", "Острые кромки"},
                                {"resultRawText", "Sharp edges"}});
       },
       "Неоднозначный адрес проверенной связанной подписи."},
      {"a linked caption audit that the after registry contradicts",
       [&](Plain&, Plain&, Plain&, Plain& audits) {
         // The audit claims "Enamel coat" as the result while the after registry still holds the
         // Russian text. A positive audit isn't taken on its word; the registry has to agree.
         audits.push_back(Plain{{"reopened_verified", true},
                                {"viewNumber", 1},
                                {"sourceRawText", "Покрыть эмалью"},
                                {"resultRawText", "Enamel coat"}});
       },
       "Контрольный реестр не совпал с проверкой связанной подписи."},
      {"a linked caption change without an audit of its view",
       [&](Plain&, Plain&, Plain& changes, Plain&) {
         // The entry asks for linked_literals in view 1 and no audit is supplied, so there is
         // nothing to prove the caption's result.
         changes.push_back(
             change("drawing_text", "Покрыть эмалью", "Enamel coat", {{"view", 1}, {"linked_literals", true}}));
       },
       "Для связанной подписи отсутствует строгая проверка результата."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These are deep copies, made anew for each case, so an edit can't reach report or the next
    // case.
    Plain before = report, after = report, changes = Plain::array(), audits = Plain::array();
    c.edit(before, after, changes, audits);
    // A comparison that wrongly passes gives an empty string, which doesn't start with the
    // expected text, so that is caught here as well.
    EXPECT_THAT(failure(before, after, changes, audits), StartsWith(c.message_start));
  }
}

TEST_F(Verification, TellsEqualTextsApartByOccurrenceInRegistryOrder) {
  Plain after = report;
  // The final 1 selects the second of the two equal texts; the first keeps its Russian text.
  write_text(after, "drawing_text", "Острые кромки", "Sharp edges", 1);
  const Plain second = change("drawing_text", "Острые кромки", "Sharp edges", {{"occurrence", 1}});
  EXPECT_EQ(failure(report, after, Plain::array({second})), "");
  // Without an occurrence the change means the first match, number 0. That row wasn't written, so
  // the same after report is now refused.
  const Plain first = change("drawing_text", "Острые кромки", "Sharp edges");
  EXPECT_THAT(failure(report, after, Plain::array({first})), StartsWith("Повторное открытие выявило"));
}

TEST_F(Verification, FindsALineCommandTextByItsLanguageText) {
  Plain before = report;
  Plain& source = row(before, "drawing_text", "Покрыть эмалью");
  // Just the language text gets the line command "$|"; kompas_raw_text keeps the plain words. The
  // copy into after is made below this edit, so both reports start from the same row.
  source["text"] = "Покрыть $|эмалью";
  Plain after = before;
  Plain& written = row(after, "drawing_text", "Покрыть $|эмалью");
  written["text"] = "Enamel $|coat";
  written["kompas_raw_text"] = "Enamel coat";
  const Plain changes = Plain::array({change("drawing_text", "Покрыть $|эмалью", "Enamel $|coat")});
  EXPECT_EQ(failure(before, after, changes), "");
  // written still refers to the row inside after. The raw text is already right and stays so,
  // which shows that the language text is compared too: losing "$|" alone is a mismatch.
  written["text"] = "Enamel coat";
  EXPECT_THAT(failure(before, after, changes), StartsWith("Повторное открытие выявило несовпадения текста"));
}

TEST_F(Verification, ALinkedCaptionProvedByItsAuditPasses) {
  Plain after = report;
  write_text(after, "drawing_text", "Покрыть эмалью", "Enamel coat");
  // The caption's write changes its runs; the audit, not the signature, proves them.
  row(after, "drawing_text", "Enamel coat")["direct_com"]["api5_text"]["lines"][0]["items"][0]["height"] = 7.0;
  // The audit's view and both raw texts have to agree with the planned change, the before row and
  // the after row. Changing one of them here would lead to the refusals tested above.
  const Plain audit{{"reopened_verified", true},
                    {"viewNumber", 1},
                    {"sourceRawText", "Покрыть эмалью"},
                    {"resultRawText", "Enamel coat"}};
  const Plain changes =
      Plain::array({change("drawing_text", "Покрыть эмалью", "Enamel coat", {{"view", 1}, {"linked_literals", true}})});
  EXPECT_EQ(failure(report, after, changes, Plain::array({audit})), "");
  // Without the audit the same write is refused.
  EXPECT_THAT(failure(report, after, changes), StartsWith("Для связанной подписи отсутствует строгая проверка"));
}

// A free text whose API5 signature one side lacks (equal texts in a view, a
// refused object) compares the runs of its formatting entries on both sides.
TEST_F(Verification, AFreeTextWithAnApi5SignatureOnOneSideComparesItsFormattingEntries) {
  struct Case {
    const char* name;
    // False replaces the row's direct_com with an error entry, so that side has no API5 signature
    // to compare.
    bool api5_before, api5_after;
    const char* font_after;  // the formatting entry's font after writing
    bool passes;
  };
  const Case cases[] = {
      {"API5 before only, same formatting", true, false, "GOST type A", true},
      {"API5 before only, another font", true, false, "Arial", false},
      {"API5 after only, another font", false, true, "Arial", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plain before = report, after = report;
    write_text(after, "drawing_text", "Покрыть эмалью", "Enamel coat");
    const Plain unmatched{{"error", "drawing_text_matches=2"}};
    if (!c.api5_before) row(before, "drawing_text", "Покрыть эмалью")["direct_com"] = unmatched;
    // The after row is looked up by its English text, since write_text has already replaced the
    // Russian one.
    Plain& written = row(after, "drawing_text", "Enamel coat");
    if (!c.api5_after) written["direct_com"] = unmatched;
    // The first case passes with "GOST type A", so that is the font the scan reports for this row;
    // "Arial" is a real change of formatting.
    written["formatting"][0]["font_name"] = c.font_after;
    const std::string message =
        failure(before, after, Plain::array({change("drawing_text", "Покрыть эмалью", "Enamel coat")}));
    if (c.passes)
      EXPECT_EQ(message, "");
    else
      EXPECT_THAT(message, StartsWith("Оформление текстовых объектов изменилось: [{\"key\": \"('drawing_text', 1, "));
  }
}

TEST_F(Verification, StampChangeIsReportedAsVerified) {
  Plain after = report;
  write_text(after, "stamp_cell", "Сталь 45", "Steel 45");
  Tb2PointPlan plan;
  plan.expected_changes = Plain::array({change("stamp_cell", "Сталь 45", "Steel 45", {{"cell_id", 3}})});
  // The stamp cell's own text changes with it.
  Plain& cell = row(after, "stamp_cell", "Steel 45");
  // The value is set just where the scan delivered a stamp_text object, so that it agrees with the
  // row's new text.
  if (cell["direct_com"]["stamp_text"].is_object()) cell["direct_com"]["stamp_text"]["value"] = "Steel 45";
  EXPECT_EQ(_verify_reports(report, after, plan)["stamp_verified"], true);
}

TEST_F(Verification, CompleteScanRefusesNoAttemptsAndListsEveryFailedAttempt) {
  try {
    // The gateway is null here: a count of 0 has to be refused before anything is read through it.
    _scan_complete_report(drawing, dictionary, nullptr, "после записи", 0);
    ADD_FAILURE() << "scanned";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Число попыток контрольного чтения должно быть положительным.");
  }
  // The direct inspection fails on every attempt: each attempt is listed.
  gateway::KompasGateway gateway(settings());
  gateway.open();
  // The fault hits every call, so all three attempts fail. A fault on a single call could let a
  // later attempt succeed, and no list of attempts would be raised.
  k->faults().fail("ksDocument2D.ksGetStyleParam", kompas_sim::Access::call, kompas_sim::Nth::every());
  try {
    _scan_complete_report(drawing, dictionary, &gateway, "после записи", 3);
    ADD_FAILURE() << "scanned";
  } catch (const corvane::RuntimeError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message,
                StartsWith("Не удалось получить полный контрольный снимок после записи за 3 попытки: [{\"attempt\": 1, "
                           "\"direct_com_inspection\": {\"available\": false, \"error\": \"ComError: "));
    EXPECT_THAT(message, HasSubstr("{\"attempt\": 3, "));
  }
  // Cleared so that the next refusal comes from the open document and not from the injected fault.
  k->faults().clear();
  // A gateway failure is not retried.
  kompas_sim::Server::instance().running()->user().open(drawing, {.visible = true});
  try {
    // Two attempts are allowed, but the gateway's own error type arrives here instead of the
    // RuntimeError that lists attempts.
    _scan_complete_report(drawing, dictionary, &gateway, "после записи", 2);
    ADD_FAILURE() << "scanned";
  } catch (const gateway::KompasGatewayError& error) {
    // The gateway refuses to open a file the user has open: no retry for a gateway failure.
    EXPECT_THAT(error.what(), HasSubstr("document_already_open"));
  }
}

}  // namespace

namespace {

using translation::verification::_registry_key;
using translation::verification::printed_key;

TEST_F(Verification, AnUnchangedDrawingScannedAgainVerifiesThoughKompasRenumberedIt) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  const Plain again = _scan_complete_report(drawing, dictionary, &gateway, "после записи", 1);
  gateway.close();
  // The dimension's reference in its locator changed; its group and occurrence did not.
  const Plain* first = row_of(report["registry"], "dimension", "2 отв.");
  const Plain* second = row_of(again["registry"], "dimension", "2 отв.");
  ASSERT_TRUE(first && second);
  // Guards the premise of the test: if both scans gave the same locator, the comparison below
  // would pass without showing that renumbering is tolerated.
  EXPECT_NE((*first)["locator"], (*second)["locator"]);
  const Plain result = _verify_reports(report, again, Tb2PointPlan{});
  EXPECT_EQ(result["table_audit"]["translated_cells"], 0);
}

TEST(LocatorPatterns, CaptureTheNumbersOfTheirEnding) {
  using namespace translation::verification;
  struct Case {
    std::string_view pattern;
    const char* locator;
    std::vector<std::string> captured;  // empty: no match
  };
  const Case cases[] = {
      {DRAWING_TEXT_LOCATOR, "doc:a/sheet:1/view:2/drawing_text:31", {"2", "31"}},
      {DRAWING_TEXT_LOCATOR, "doc:a/sheet:1/view:2/drawing_text:31/field:x", {}},
      {DRAWING_TEXT_LOCATOR, "doc:a/sheet:1/view:2/table:31/cell:1", {}},
      {TABLE_CELL_LOCATOR, "doc:a/sheet:1/view:0/table:7/cell:12", {"0", "7", "12"}},
      {TABLE_CELL_LOCATOR, "doc:a/sheet:1/view:0/table:7/title", {}},
      {TABLE_TITLE_LOCATOR, "doc:a/sheet:1/view:3/table:7/title", {"3", "7"}},
      {TABLE_TITLE_LOCATOR, "doc:a/sheet:1/view:3/table:x/title", {}},
      {STAMP_LOCATOR, "doc:a/sheet:2/stamp:110", {"2", "110"}},
      {STAMP_LOCATOR, "doc:a/sheet:2/stamp:110/extra", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    const auto match = corvane::text::unicode_regex(c.pattern).match(QString::fromUtf8(c.locator));
    std::vector<std::string> captured;
    if (match.hasMatch())
      for (int i = 1; i <= match.lastCapturedIndex(); ++i) captured.push_back(match.captured(i).toStdString());
    EXPECT_EQ(captured, c.captured);
  }
}

// The number KOMPAS may reassign is replaced by * in the key, so dimension:line:14 and
// dimension:line:15 fall into one group and are told apart by occurrences 0 and 1. Tolerance texts
// also carry their raw text in the group, so "0,05" and "0,1" each start at 0.
TEST(RegistryIndex, KeysRowsByKindAndGroupsRenumberedOnes) {
  auto row = [](const char* kind, const char* locator, const char* raw_text = "") {
    return Plain{{"kind", kind}, {"locator", locator}, {"kompas_raw_text", raw_text}, {"view", 1}};
  };
  struct Case {
    const char* name;
    Plain rows;
    std::vector<std::string> printed;  // empty: ambiguous
  };
  const Case cases[] = {
      {"renumbered dimensions get occurrences in registry order",
       Plain::array({row("dimension", "doc:a/sheet:1/view:1/dimension:line:14/field:Prefix"),
                     row("dimension", "doc:a/sheet:1/view:1/dimension:line:15/field:Prefix")}),
       {"(('dimension', '/sheet:1/view:1/dimension:line:*/field:Prefix'), 0)",
        "(('dimension', '/sheet:1/view:1/dimension:line:*/field:Prefix'), 1)"}},
      {"tolerance texts of one path but other texts fall into other groups",
       Plain::array({row("tolerance_text", "doc:a/sheet:1/view:1/tolerance:5/field:Value", "0,05"),
                     row("tolerance_text", "doc:a/sheet:1/view:1/tolerance:6/field:Value", "0,1")}),
       {"(('tolerance_text', '/sheet:1/view:1/tolerance:*/field:Value', '0,05'), 0)",
        "(('tolerance_text', '/sheet:1/view:1/tolerance:*/field:Value', '0,1'), 0)"}},
      {"a kind without renumbered references keys by its locator",
       Plain::array({row("technical_demand", "doc:a/sheet:1/technical_demand")}),
       {"('technical_demand', 'sheet:1/technical_demand')"}},
      {"two free texts of one type at one position are ambiguous",
       Plain::array(
           {Plain{{"kind", "drawing_text"},
                  {"view", 1},
                  {"kompas_raw", {{"drawing_object_type", 4}, {"position", {{"x", 1.000000001}, {"y", 2.0}}}}}},
            Plain{{"kind", "drawing_text"},
                  {"view", 1},
                  {"kompas_raw", {{"drawing_object_type", 4}, {"position", {{"x", 1.0}, {"y", 2.0}}}}}}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two free texts of this case differ in x by 0.000000001 and still collide, so positions
    // are compared with a tolerance and not bit by bit.
    if (c.printed.empty()) {
      try {
        _registry_index(c.rows);
        ADD_FAILURE() << "indexed";
      } catch (const corvane::RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Составные адреса текстов неоднозначны.");
      }
      continue;
    }
    std::vector<std::string> printed;
    // The order of the entries matters, not just their content: the list is compared element by
    // element with keys in registry order.
    for (const auto& [key, row] : _registry_index(c.rows).entries) printed.push_back(printed_key(key));
    EXPECT_EQ(printed, c.printed);
  }
  // A stamp cell needs no locator: the row here has none, and the key is built from sheet and
  // cell_id.
  EXPECT_EQ(printed_key(_registry_key(Plain{{"kind", "stamp_cell"}, {"sheet", 1}, {"cell_id", 2}})),
            "('stamp_cell', 1, 2)");
}

}  // namespace
