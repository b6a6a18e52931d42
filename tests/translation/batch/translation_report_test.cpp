// The translation report: its keys in order, its summary, and the one replace
// through the ".tmp" sibling that leaves the old report on a failed write.
#include "translation/batch/translation_report.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include "translation/batch/batch_fixture.hpp"

namespace batch_test {
namespace {

// Checks the JSON report of a translation batch and the reading back of stored per-document
// results. The report tests save a small result to a temporary folder, then parse the written
// bytes and compare key order, summary, defaults and raw formatting. The failure test blocks the
// temporary sibling to show that the target is replaced only after a complete write. The last test
// converts JSON to a file result directly, with no file involved, and expects each wrongly typed
// field to be named in the error.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The first file has every kind of content, with a Cyrillic letter in its path to show how
// non-ASCII text is written. The second sets only its paths, status and error, so its remaining
// fields show what the defaults look like in the report.
translation::DrawingTranslationResult two_files() {
  translation::DrawingTranslationResult result;
  translation::DrawingTranslationFileResult verified;
  verified.source_path = "/p/а.cdw";
  verified.output_path = "/p/а_eng.cdw";
  verified.status = "verified";
  verified.replacement_count = 4;
  verified.unapplied = {Json{{"locator", "l"}, {"kind", "drawing_text"}, {"source", "Вал"}, {"reason", "r"}}};
  verified.verification = Json{{"source_unchanged", true}, {"reopened", true}};
  translation::DrawingTranslationFileResult failed;
  failed.source_path = "/p/b.spw";
  failed.output_path = "/p/b_eng.spw";
  failed.status = "failed";
  failed.error = "Сбой.";
  result.files = {verified, failed};
  return result;
}

TEST(TranslationReport, KeysInOrderWithTheSummaryAndEveryFileInFull) {
  sqlite_test::TempFolder folder;
  // None of these nested folders exists yet in the temporary folder, so saving has to create them.
  const fs::path target = folder / "data" / "translation_reports" / "7" / "translation_1.json";
  const fs::path written = translation::save_translation_report(two_files(), target, folder / "analysis.json",
                                                                folder / "dictionary.sqlite3", "abc", "d1");
  EXPECT_EQ(written, target);
  const std::string text = sqlite_test::read_bytes(target);
  const Json report = Json::parse(text);
  // Comparing vectors checks the order as well as the names: a key that is added, dropped or moved
  // fails here.
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"format", "version", "created_at", "analysis_report", "dictionary_path",
                                      "dictionary_sha256", "session_id", "source_files_modified", "summary", "files"}));
  EXPECT_EQ(report["format"], "verlinde-document-translation");
  EXPECT_EQ(report["version"], 3);
  // The time must have whole seconds and a numeric offset, such as T12:30:00+03:00. A trailing "Z"
  // or fractions of a second would not match.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$")
                  .match(QString::fromStdString(report["created_at"].get<std::string>()))
                  .hasMatch());
  EXPECT_EQ(report["analysis_report"], (folder / "analysis.json").string());
  EXPECT_EQ(report["dictionary_sha256"], "d1");
  EXPECT_EQ(report["session_id"], "abc");
  EXPECT_EQ(report["source_files_modified"], false);
  // The dumped text fixes the key order inside the summary too. The replacement count is the sum
  // over both files, 4 + 0.
  EXPECT_EQ(report["summary"].dump(), R"({"file_count":2,"verified_count":1,"failed_count":1,"replacement_count":4})");
  ASSERT_EQ(report["files"].size(), 2u);
  for (const auto& file : report["files"])
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"source_path", "output_path", "status", "replacement_count",
                                                       "unapplied", "error", "verification", "link_recoveries"}));
  // Fields that were left unset are written as an empty array or object, not as null, so a reader
  // of the report can iterate over them without a check.
  EXPECT_EQ(report["files"][1]["unapplied"], Json::array());
  EXPECT_EQ(report["files"][1]["verification"], Json::object());
  EXPECT_EQ(report["files"][1]["link_recoveries"], Json::array());
  // Two-space indentation, non-ASCII as it is.
  EXPECT_NE(text.find("\n  \"version\": 3"), std::string::npos);
  EXPECT_NE(text.find("/p/а.cdw"), std::string::npos);
  EXPECT_FALSE(on_disk(target.string() + ".tmp"));
}

TEST(TranslationReport, AnEmptyResultHasNoFiles) {
  sqlite_test::TempFolder folder;
  const fs::path target = folder / "r.json";
  // The two trailing arguments are left at their defaults, which must show up as empty strings and
  // not as missing keys.
  translation::save_translation_report({}, target, folder / "a.json", folder / "d.sqlite3");
  const Json report = Json::parse(sqlite_test::read_bytes(target));
  EXPECT_EQ(report["summary"]["file_count"], 0);
  EXPECT_EQ(report["files"], Json::array());
  EXPECT_EQ(report["session_id"], "");
  EXPECT_EQ(report["dictionary_sha256"], "");
}

// The report is written whole to "<name>.tmp" and only then replaces the target:
// a write that cannot finish leaves the old report as it was.
TEST(TranslationReport, AFailedWriteLeavesTheOldReport) {
  sqlite_test::TempFolder folder;
  const fs::path target = folder / "r.json";
  sqlite_test::write_bytes(target, "old report");
  // A folder under the temporary name cannot be opened as a file, so the save fails before the
  // target is touched.
  fs::create_directories(target.string() + ".tmp");  // the sibling cannot be written
  EXPECT_ANY_THROW(translation::save_translation_report(two_files(), target, folder / "a.json", folder / "d.sqlite3"));
  EXPECT_EQ(sqlite_test::read_bytes(target), "old report");
  fs::remove(target.string() + ".tmp");
  // The same call succeeds once the folder is gone, which shows that the blocked sibling alone
  // caused the failure.
  translation::save_translation_report(two_files(), target, folder / "a.json", folder / "d.sqlite3");
  EXPECT_EQ(Json::parse(sqlite_test::read_bytes(target))["summary"]["file_count"], 2);
  EXPECT_FALSE(on_disk(target.string() + ".tmp"));
}

// A journal row's stored result of the wrong shape is refused by its field, never read as a default.
TEST(DocumentRecords, ADamagedStoredResultIsRefusedByItsField) {
  // Each object holds a single field of the wrong JSON type. Absent fields are accepted, as the
  // end of this test shows, so the refusal can come only from the field given.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "не объект."},
      {Json{{"source_path", 5}}, "поле source_path."},
      {Json{{"status", false}}, "поле status."},
      {Json{{"replacement_count", "2"}}, "поле replacement_count."},
      {Json{{"unapplied", Json::object()}}, "поле unapplied."},
      {Json{{"error", Json::array()}}, "поле error."},
      {Json{{"verification", Json::array()}}, "поле verification."},
      {Json{{"link_recoveries", "x"}}, "поле link_recoveries."},
  };
  for (const auto& [stored, reason] : cases) {
    SCOPED_TRACE(stored.dump());
    try {
      (void)stored.get<translation::DrawingTranslationFileResult>();
      ADD_FAILURE() << "read";
    } catch (const corvane::RuntimeError& error) {
      // The reason from the table completes the fixed beginning of the message, so a wrong type
      // reported under another field's name fails as well.
      EXPECT_EQ(error.what(), "Сохранённый результат документа повреждён: " + reason);
    }
  }
  // Absent and null fields are the defaults.
  const auto record =
      Json{{"status", "verified"}, {"unapplied", nullptr}}.get<translation::DrawingTranslationFileResult>();
  // Only status was given a value here. The null "unapplied" reads as an empty list and the absent
  // count as 0.
  EXPECT_EQ(record.status, "verified");
  EXPECT_TRUE(record.unapplied.empty());
  EXPECT_EQ(record.replacement_count, 0);
}

}  // namespace
}  // namespace batch_test
