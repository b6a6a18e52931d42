/*
 * Checks the journal of operations by writing it to a real file in a temporary folder and reading
 * the lines back as JSON. A plain record writes one line, while an operation runs a body and
 * reports on it: a mutation writes a start line before the body and a success or error line after
 * it, a read only the latter. What a failed write does depends on its moment: before a mutation's
 * body it stops the operation, after the body the body's own result or exception still reaches the
 * caller. The table tests compare the raw text with the JSON library's own dump.
 */
#include "corvane/audit.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/log.hpp"
#include "platform/com/com_error.hpp"
#include "platform/os/process.hpp"

using corvane::CorvaneError;
using corvane::OperationJournal;
using nlohmann::ordered_json;

namespace {

// Each test gets its own folder, removed with the fixture. The "logs" folder inside it is not made
// here, so the journal has to create it with its first line.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  std::filesystem::path root() const { return std::filesystem::path(dir_.path().toStdString()); }
  std::filesystem::path journal_path() const { return root() / "logs" / "operations.jsonl"; }

  std::vector<std::string> raw_lines() const {
    // Opened as binary so that the bytes come back unchanged; a carriage return before the line
    // feed would stay in the line. A missing file gives an empty list.
    std::ifstream file(journal_path(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  std::vector<ordered_json> lines() const {
    std::vector<ordered_json> parsed;
    // Parsing throws on a damaged line, so every test that calls this also checks that each line
    // is complete JSON.
    for (const auto& line : raw_lines()) parsed.push_back(ordered_json::parse(line));
    return parsed;
  }
  // Makes every later line fail: the journal file becomes a folder.
  void sabotage() const {
    // The file has to go first, since a folder cannot be made where a file stands. With a folder
    // at that path, opening the journal for writing fails.
    std::filesystem::remove(journal_path());
    std::filesystem::create_directories(journal_path());
  }

  QTemporaryDir dir_;
};

// The ordered JSON type keeps keys as they stand in the line, so the result can be compared by
// order and not just by content.
std::vector<std::string> keys_of(const ordered_json& line) {
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace

TEST(JournalTimestamp, UtcWithMicrosecondsAndNoZeroFraction) {
  using namespace std::chrono;
  const sys_time<microseconds> time = sys_days{2025y / 3 / 1} + 9h + 15min + 2s + 123456us;
  EXPECT_EQ(OperationJournal::format_timestamp(time), "2025-03-01T09:15:02.123456+00:00");
  // With no microseconds the fraction is left out altogether, not written as .000000. A single
  // microsecond, in the next check, brings back all six digits.
  EXPECT_EQ(OperationJournal::format_timestamp(sys_days{2025y / 3 / 1} + 9h), "2025-03-01T09:00:00+00:00");
  EXPECT_EQ(OperationJournal::format_timestamp(sys_days{2025y / 3 / 1} + 1us), "2025-03-01T00:00:00.000001+00:00");
}

TEST(JournalTimestamp, EveryFieldKeepsItsWidth) {
  using namespace std::chrono;
  struct Case {
    sys_time<microseconds> time;
    const char* text;
  };
  // The values show the padding: 60 microseconds become .000060 and 100000 become .100000, with
  // their trailing zeros kept. The epoch itself checks that a time of zero is written as an
  // ordinary date.
  const Case cases[] = {
      {sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999us, "2026-12-31T23:59:59.999999+00:00"},
      {sys_days{1999y / 1 / 2} + 3h + 4min + 5s + 60us, "1999-01-02T03:04:05.000060+00:00"},
      {sys_days{2000y / 2 / 29} + 10h + 100000us, "2000-02-29T10:00:00.100000+00:00"},
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OperationJournal::format_timestamp(c.time), c.text);
  }
}

TEST_F(JournalTest, RecordWritesOneCompactLineWithBaseKeysInOrder) {
  OperationJournal journal(journal_path());
  journal.record("start", "document_open", ordered_json{{"path", "C:\\Чертёж.cdw"}, {"read_only", true}});
  const auto raw = raw_lines();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw[0].find(R"("path":"C:\\Чертёж.cdw","read_only":true)"), std::string::npos) << raw[0];
  // Colons also occur in the time and in the path, but none there is followed by a space, so a
  // match could only come from padding after a key.
  EXPECT_EQ(raw[0].find(": "), std::string::npos);
  const auto line = ordered_json::parse(raw[0]);
  EXPECT_EQ(keys_of(line),
            (std::vector<std::string>{"timestamp", "event", "operation", "session_id", "pid", "path", "read_only"}));
  // The fraction is optional because the clock may happen to stand at a whole second.
  EXPECT_TRUE(std::regex_match(line["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  EXPECT_EQ(line["pid"], os::process_id());
  EXPECT_TRUE(std::regex_match(journal.session_id(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(line["session_id"], journal.session_id());
  // The id belongs to the journal object, not to the file: a second journal on the same path gets
  // its own.
  EXPECT_NE(OperationJournal(journal_path()).session_id(), journal.session_id());
}

// A read leaves no start line; its single line carries the outcome and the duration, with the
// caller's fields after the journal's own keys.
TEST_F(JournalTest, ReadOnlySuccessWritesOneLine) {
  OperationJournal journal(journal_path());
  const int result =
      journal.operation("inspect_drawing_texts", false, ordered_json{{"document_scope", "owned"}}, [] { return 42; });
  EXPECT_EQ(result, 42);
  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["event"], "success");
  EXPECT_EQ(keys_of(all[0]), (std::vector<std::string>{"timestamp", "event", "operation", "session_id", "pid",
                                                       "mutation", "duration_ms", "document_scope"}));
  EXPECT_EQ(all[0]["mutation"], false);
  EXPECT_TRUE(all[0]["duration_ms"].is_number());
}

TEST_F(JournalTest, FailingMutationWritesStartAndError) {
  OperationJournal journal(journal_path());
  // Only the operation name and the HRESULT are filled in. The HRESULT must come back in the error
  // line.
  auto details =
      corvane::ErrorDetails{"document_save", com::E_FAIL_, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  try {
    journal.operation("document_save", true, ordered_json{{"path", "/x"}},
                      [&] { throw CorvaneError("write_path_denied", "нельзя", false, details); });
    FAIL();
  } catch (const CorvaneError& error) {
    EXPECT_EQ(error.code(), "write_path_denied");
    // Both lines could be written, so the journal adds nothing to the exception. Diagnostics
    // appear only when the error line itself is lost, as a later test shows.
    EXPECT_FALSE(error.diagnostics());
  }
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["event"], "start");
  // The start line has no duration, since the body has not run yet.
  EXPECT_EQ(keys_of(all[0]),
            (std::vector<std::string>{"timestamp", "event", "operation", "session_id", "pid", "mutation", "path"}));
  EXPECT_EQ(all[1]["event"], "error");
  EXPECT_EQ(keys_of(all[1]),
            (std::vector<std::string>{"timestamp", "event", "operation", "session_id", "pid", "mutation", "duration_ms",
                                      "error_type", "error_code", "hresult", "path"}));
  EXPECT_EQ(all[1]["error_type"], "CorvaneError");
  EXPECT_EQ(all[1]["error_code"], "write_path_denied");
  EXPECT_EQ(all[1]["hresult"], com::E_FAIL_);
}

// These are reads, so each call leaves one line, at the index of its call. Each exception must
// come out with its own type, even a thrown int.
TEST_F(JournalTest, OtherFailuresAndCancellationReachTheCallerWithNullCode) {
  OperationJournal journal(journal_path());
  EXPECT_THROW(journal.operation("a", false, [] { throw com::ComError(com::E_FAIL_, "", ""); }), com::ComError);
  EXPECT_THROW(journal.operation("b", false, [] { throw corvane::Cancelled(); }), corvane::Cancelled);
  EXPECT_THROW(journal.operation("c", false, [] { throw 5; }), int);
  const auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["error_type"], "ComError");
  EXPECT_TRUE(all[0]["error_code"].is_null());
  // The COM error does carry E_FAIL, yet the line has null: error_code and hresult are filled from
  // a CorvaneError and its details.
  EXPECT_TRUE(all[0]["hresult"].is_null());
  EXPECT_EQ(all[1]["error_type"], "Cancelled");
  EXPECT_TRUE(all[1]["error_code"].is_null());
  // An int has no class to name, so it is recorded under a general name and thrown on unchanged.
  EXPECT_EQ(all[2]["error_type"], "UnknownError");
}

// A body without a return value needs its own handling, because there is no result to hold while
// the success line is written. The two lines are the start and the success.
TEST_F(JournalTest, VoidBodies) {
  OperationJournal journal(journal_path());
  int runs = 0;
  journal.operation("v", true, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(JournalTest, StartLineThatCannotBeWrittenFailsBeforeTheBody) {
  std::filesystem::create_directories(root() / "blocked");
  // The temporary stream closes at the end of this statement, so the file already blocks the
  // folder's name when the journal is made. Creating the journal does not fail; writing its first
  // line does.
  std::ofstream(root() / "blocked" / "logs") << "a file where the folder should be";
  OperationJournal journal(root() / "blocked" / "logs" / "operations.jsonl");
  bool ran = false;
  // A change that cannot be recorded must not happen, so the failed start line is thrown to the
  // caller and the body is skipped.
  EXPECT_THROW(journal.operation("document_save", true, [&] { ran = true; }), corvane::FileError);
  EXPECT_FALSE(ran);
}

TEST_F(JournalTest, ErrorLineThatCannotBeWrittenKeepsTheBodysError) {
  OperationJournal journal(journal_path());
  corvane::LogCapture capture;
  try {
    // The return type is spelled out because a body that only throws would count as void; this way
    // the form that returns a value is tested. The start line is already written when the file is
    // replaced, so only the error line fails.
    journal.operation("document_save", true, [&]() -> int {
      sabotage();
      throw CorvaneError("file_exists", "Файл уже существует");
    });
    FAIL();
  } catch (const CorvaneError& error) {
    EXPECT_EQ(error.code(), "file_exists");
    // The caller still gets the body's error; the journal's failure is attached under
    // "journal_error" and also logged as a warning.
    ASSERT_TRUE(error.diagnostics());
    EXPECT_TRUE((*error.diagnostics()).contains("journal_error"));
  }
  EXPECT_TRUE(capture.contains(corvane::LogLevel::warning, "document_save"));

  // The journal path is still a folder, so this error line fails too. A standard exception has no
  // diagnostics to attach to and must arrive with its own type.
  EXPECT_THROW(journal.operation("x", false, [] { throw std::out_of_range("нет"); }), std::out_of_range);
}

// The change is already made when the success line fails, so throwing would report a finished
// operation as failed. The result is returned and the lost line becomes a warning.
TEST_F(JournalTest, SuccessLineThatCannotBeWrittenKeepsTheResult) {
  OperationJournal journal(journal_path());
  corvane::LogCapture capture;
  const std::string result = journal.operation("document_save", true, [&] {
    sabotage();
    return std::string("готово");
  });
  EXPECT_EQ(result, "готово");
  EXPECT_TRUE(capture.contains(corvane::LogLevel::warning, "document_save"));
}

TEST_F(JournalTest, LinesFromManyThreadsNeverInterleave) {
  OperationJournal journal(journal_path());
  std::vector<std::thread> threads;
  // Long texts make a line take many bytes, so that unguarded writes from several threads would be
  // likely to mix.
  const std::string long_text(2000, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The thread number is captured by value, since the loop changes it while the threads run.
      for (int i = 0; i < 50; ++i) journal.record("success", "op", ordered_json{{"t", t}, {"text", long_text}});
    });
  }
  for (auto& thread : threads) thread.join();
  const auto all = lines();
  // Eight threads write 50 lines each. A mixed line would fail to parse in lines(), and a lost one
  // would lower the count.
  EXPECT_EQ(all.size(), 400u);
  for (const auto& line : all) EXPECT_EQ(line["text"], long_text);
}

TEST_F(JournalTest, FieldsThatRepeatAnEarlierKeyTakeItsPlaceAndLinesStayCompact) {
  // `keys` is the full key order expected in the first line, and `key` and `value` name the one
  // entry whose content is compared.
  struct Case {
    const char* name;
    std::function<void(OperationJournal&)> write;
    std::vector<std::string> keys;
    const char* key;
    ordered_json value;
  };
  const std::vector<Case> cases = {
      {"a plain record keeps the base keys first",
       [](OperationJournal& j) {
         j.record("start", "op", ordered_json{{"path", "a\"b\\c\n\x01"}});
       },
       {"timestamp", "event", "operation", "session_id", "pid", "path"},
       "path",
       "a\"b\\c\n\x01"},
      {"a record's field named like a base key replaces it in place",
       [](OperationJournal& j) {
         // The field named "event" takes the second place, where the base key stood, and "extra"
         // goes to the end. Adding the fields without this check would write "event" twice.
         j.record("start", "op", ordered_json{{"extra", 1}, {"event", "переписано"}});
       },
       {"timestamp", "event", "operation", "session_id", "pid", "extra"},
       "event",
       "переписано"},
      {"a success line's field named like an event key replaces it in place",
       [](OperationJournal& j) {
         // A read, so the first line is the success line, the only one here with a duration to
         // replace.
         j.operation("op", false, ordered_json{{"duration_ms", "свой"}}, [] {});
       },
       {"timestamp", "event", "operation", "session_id", "pid", "mutation", "duration_ms"},
       "duration_ms",
       "свой"},
      {"a start line's field named mutation replaces it in place",
       [](OperationJournal& j) {
         // The first line of a mutation is its start line, and that is the one compared. The body
         // throws, so an error line follows it.
         j.operation("op", true, ordered_json{{"mutation", "свой"}, {"n", 2}}, [] { throw std::runtime_error("x"); });
       },
       {"timestamp", "event", "operation", "session_id", "pid", "mutation", "n"},
       "mutation",
       "свой"},
      {"a key that is not plain ASCII is escaped as JSON asks",
       [](OperationJournal& j) {
         j.record("start", "op", ordered_json{{"ключ\"\t", 1}});
       },
       {"timestamp", "event", "operation", "session_id", "pid", "ключ\"\t"},
       "ключ\"\t",
       1},
      {"text that is not UTF-8 is written with replacement characters",
       [](OperationJournal& j) {
         // The literal is split after \xff because the hex escape would otherwise take in the
         // letter b as another digit. The byte 0xFF can never occur in UTF-8 and is written as
         // U+FFFD, the bytes EF BF BD.
         j.record("start", "op",
                  ordered_json{{"path", std::string("a\xff"
                                                    "b")}});
       },
       {"timestamp", "event", "operation", "session_id", "pid", "path"},
       "path",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so raw[0] is its own first line.
    std::filesystem::remove(journal_path());
    OperationJournal journal(journal_path());
    try {
      c.write(journal);
    } catch (const std::runtime_error&) {  // the start-line case fails its body on purpose
    }
    const auto raw = raw_lines();
    ASSERT_FALSE(raw.empty());
    const auto line = ordered_json::parse(raw[0]);
    EXPECT_EQ(keys_of(line), c.keys);
    EXPECT_EQ(line[c.key], c.value);
    // Compact, each key once: the line is exactly the dump of what it parses to.
    EXPECT_EQ(raw[0], line.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
}

// Every kind of field value is written as the library's compact dump of the
// whole line writes it: the reals in its shortest form, reals that are not
// finite as null, texts escaped or replaced, containers nested.
TEST_F(JournalTest, EveryKindOfFieldIsWrittenAsTheDumpOfTheWholeLine) {
  struct Case {
    const char* name;
    ordered_json value;
  };
  const std::vector<Case> cases = {
      {"null", nullptr},
      {"flags", ordered_json::array({true, false})},
      {"integers at both ends", ordered_json::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max()})},
      {"the largest unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"a plain real", 0.1},
      {"a whole real", 25.0},
      {"a small real", 1e-05},
      {"a large real", 1e+16},
      {"a real beyond any integer", 1.7976931348623157e308},
      {"negative zero", -0.0},
      {"not a number", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", -std::numeric_limits<double>::infinity()},
      {"plain text", "document_open"},
      {"text to escape", "кавычка \" \\ \u0001 \t конец"},
      {"text that is not UTF-8", std::string("a\xc3(b")},
      {"a nested object", ordered_json{{"z", 1}, {"a", ordered_json::array({1.5, "б", nullptr})}}},
      {"empty containers", ordered_json::array({ordered_json::object(), ordered_json::array()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both kinds are run so that the fields are checked in the start line as well as in the
    // success line.
    for (const bool mutation : {false, true}) {
      SCOPED_TRACE(mutation ? "a mutation" : "a read");
      std::filesystem::remove(journal_path());
      OperationJournal journal(journal_path());
      // The same value stands under a plain key and a Cyrillic one, so each kind is also checked
      // after another field and at the end of the line.
      const ordered_json fields{{"value", c.value}, {"ключ", c.value}};
      journal.operation("op", mutation, fields, [] {});
      journal.record("note", "op", fields);
      const auto raw = raw_lines();
      // A mutation gives start, success and note; a read gives success and note.
      ASSERT_EQ(raw.size(), mutation ? 3u : 2u);
      for (const auto& text : raw) {
        // The base and event keys as the line has them, then the fields as given.
        const auto parsed = ordered_json::parse(text);
        // The expected line is rebuilt from the original fields, not from the parsed ones, because
        // parsing loses what is tested: a NaN comes back as null. Only the time, ids and other
        // keys before "value" are taken from the line itself.
        ordered_json whole = ordered_json::object();
        for (const auto& [key, value] : parsed.items()) {
          if (key == "value") break;
          whole[key] = value;
        }
        for (const auto& [key, value] : fields.items()) whole[key] = value;
        // Compared as text, so a different form of the same number, such as 25 for 25.0, also
        // fails.
        EXPECT_EQ(text, whole.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
      }
    }
  }
}

TEST_F(JournalTest, FolderRemovedBetweenLinesIsMadeAgain) {
  OperationJournal journal(journal_path());
  journal.record("start", "first");
  // The first line goes with the folder. The journal object stays in use, so it has to make the
  // folder again when it writes, not just once at the start, and only the second line is left.
  std::filesystem::remove_all(journal_path().parent_path());
  journal.record("start", "second");
  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["operation"], "second");
}
