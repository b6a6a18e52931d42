// Validation of a document's text fields against a stored drawing-text snapshot.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/document_fixture.hpp"
#include "corvane/services/drawing_text/drawing_text.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"

using corvane::services::DrawingTextService;
using json = nlohmann::ordered_json;
using kompas_sim::TextBuilder;

namespace {

// Each test gets a fresh drawing, built and saved through the simulator, then opened as the owned
// document and writable, since several tests edit its texts. Both steps happen in SetUp, after the
// base class has prepared its own part.
class Validation : public corvane_test::DocumentFixture {
 protected:
  void SetUp() override {
    DocumentFixture::SetUp();
    kompas_sim::DrawingObjectsBuilder objects;
    // Two free texts allow one or two differences to be produced at will; the technical demand is
    // a text object of another kind, which an inspection limited to "drawing_text" leaves out.
    objects.view(1)
        .text(TextBuilder().lit("Острые кромки притупить"))
        .text(TextBuilder().lit("Покрытие"))
        .technical_demand(TextBuilder().lit("1. Сталь 45."), json{{"IsCreated", true}});
    path = out() / "validated.cdw";
    objects.save(path);
    documents.open(path, false);
  }
  // Returns a reference into the given inspection, so that inspection must outlive the result.
  // When no text matches, the test is marked as failed and a null value comes back; reading a key
  // from that constant null then throws in request.
  static const json& text_object(const json& inspection, const std::string& words) {
    for (const auto& object : inspection["objects"])
      if (object["text"]["rendered_text"] == words) return object;
    // Static because a reference to it leaves the function.
    static const json none;
    ADD_FAILURE() << "no text " << words;
    return none;
  }
  // Builds a replacement for the first item of the first line. The hash and the old text are
  // copied from the inspection, so the request describes the text as it was read then, not as it
  // stands now.
  static json request(const json& object, const std::string& new_text) {
    const auto& item = object["text"]["lines"][0]["items"][0];
    return json{{"textRef", object["text_ref"]},
                {"expectedSnapshotHash", object["snapshot_hash"]},
                {"patches", json::array({json{{"lineIndex", 0},
                                              {"itemIndex", 0},
                                              {"expectedItemType", 0},
                                              {"expectedText", item["text"]},
                                              {"newText", new_text}}})}};
  }
  // Replaces the words of the named texts through a plan; the apply's result.
  json apply(const json& inspection, const std::vector<std::pair<std::string, std::string>>& edits) {
    json requests = json::array();
    // All edits go into one list and thus one plan, so a single apply carries them out together.
    for (const auto& [from, to] : edits) requests.push_back(request(text_object(inspection, from), to));
    return texts.apply(texts.plan(requests)["plan_id"]);
  }

  // Constructed with the fixture, before SetUp opens the drawing; the service reaches the document
  // through the shared lease object at call time.
  DrawingTextService texts{session, worker, journal, documents};
  std::filesystem::path path;
};

TEST_F(Validation, ASnapshotValidatesUntilATextChanges) {
  auto inspection = texts.inspect("owned");
  const auto snapshot = inspection["snapshot_id"];
  auto clean = texts.validate(snapshot);
  EXPECT_EQ(clean["valid"], true);
  EXPECT_EQ(clean["difference_count"], 0);
  EXPECT_EQ(clean["expected_object_count"], clean["actual_object_count"]);
  EXPECT_EQ(clean["document_path_valid"], true);
  EXPECT_EQ(clean["mutation_performed"], false);
  EXPECT_EQ(clean["document_scope"], "owned");

  auto applied = apply(inspection, {{"Острые кромки притупить", "Sharp edges"}});
  // The apply's own snapshot validates at once; the earlier one no longer does.
  EXPECT_EQ(texts.validate(applied["validation_snapshot_id"])["valid"], true);
  // The same id is validated a second time: a validation does not use up its snapshot, and an
  // apply does not release the earlier one.
  auto changed = texts.validate(snapshot);
  EXPECT_EQ(changed["valid"], false);
  ASSERT_EQ(changed["difference_count"], 1);
  const auto& difference = changed["differences"][0];
  EXPECT_EQ(difference["code"], "text_snapshot_mismatch");
  // The replacement touched the words alone, so the difference must not be blamed on formatting.
  EXPECT_EQ(difference["format_unchanged"], true);
  EXPECT_EQ(difference["expected_text"], "Острые кромки притупить");
  EXPECT_EQ(difference["actual_text"], "Sharp edges");
  bool item_text = false;
  // Searched rather than read at index 0, because other fields may differ beside the item's text.
  for (const auto& field : difference["field_differences"])
    item_text = item_text || field["path"] == "$.lines[0].items[0].text";
  EXPECT_TRUE(item_text) << difference["field_differences"].dump();
}

TEST_F(Validation, TheMaximumCutsTheDifferencesAndSaysSo) {
  auto inspection = texts.inspect("owned");
  apply(inspection, {{"Острые кромки притупить", "Sharp edges"}, {"Покрытие", "Coating"}});
  auto all = texts.validate(inspection["snapshot_id"]);
  EXPECT_EQ(all["difference_count"], 2);
  EXPECT_EQ(all["differences_truncated"], false);
  // The last argument is the maximum. With two changed texts and a limit of 1, difference_count is
  // 1, the number returned and not the number found, so differences_truncated is what tells the
  // caller that more exist.
  auto one = texts.validate(inspection["snapshot_id"], "owned", nullptr, false, 1);
  EXPECT_EQ(one["difference_count"], 1);
  EXPECT_EQ(one["differences"].size(), 1u);
  EXPECT_EQ(one["differences_truncated"], true);
}

TEST_F(Validation, TheFileHashIsComparedInLowerCase) {
  // Saving comes before the inspection, so the hash it records belongs to the file that validate
  // reads later.
  documents.save();
  auto inspection = texts.inspect("owned");
  const auto sha = inspection["document_sha256"].get<std::string>();
  std::string upper = sha;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto same = texts.validate(inspection["snapshot_id"], "owned", upper);
  EXPECT_EQ(same["valid"], true);
  // The result gives the hash back in lower case although it was passed in upper case.
  EXPECT_EQ(same["expected_file_sha256"], sha);
  // Sixty-four letters "a" are well-formed hex, so this value gets past the argument check and
  // fails in the comparison itself.
  auto other = texts.validate(inspection["snapshot_id"], "owned", std::string(64, 'a'));
  EXPECT_EQ(other["valid"], false);
  EXPECT_EQ(other["differences"].back()["code"], "file_sha256_mismatch");
  EXPECT_EQ(other["differences"].back()["actual"], sha);
}

TEST_F(Validation, CallerSideChecksAndUnknownSnapshots) {
  struct Case {
    const char* name;
    // Kept as json so that a case can pass a value of the wrong type, such as 5 for the id or true
    // for the maximum.
    json snapshot, sha, maximum;
    std::string message;
  };
  // Each row breaks one argument. "abc" is hex but too short, while 64 times "g" has the right
  // length but is no hex; 0 and 2001 lie just outside 1..2000, and true must not count as 1. No
  // inspection has run here, so the argument message has to come before any lookup of dts_1.
  const std::vector<Case> cases{
      {"an id of another kind", "dtp_1", nullptr, 200, "snapshotId должен быть opaque dts_* идентификатором."},
      {"no text", 5, nullptr, 200, "snapshotId должен быть opaque dts_* идентификатором."},
      {"a short hash", "dts_1", "abc", 200, "expectedFileSha256 должен быть SHA-256 hex."},
      {"a hash that is no hex", "dts_1", std::string(64, 'g'), 200, "expectedFileSha256 должен быть SHA-256 hex."},
      {"no differences allowed", "dts_1", nullptr, 0, "maxDifferences должен быть в диапазоне 1..2000."},
      {"too many", "dts_1", nullptr, 2001, "maxDifferences должен быть в диапазоне 1..2000."},
      {"a truth value", "dts_1", nullptr, true, "maxDifferences должен быть в диапазоне 1..2000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      texts.validate(c.snapshot, "owned", c.sha, false, c.maximum);
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  try {
    // The prefix is right, so the id passes the form check and fails at the lookup, with a
    // CorvaneError instead of an ArgumentError.
    texts.validate("dts_unknown");
    ADD_FAILURE() << "an unknown snapshot validated";
  } catch (const corvane::CorvaneError& error) {
    EXPECT_EQ(error.code(), "drawing_text_snapshot_unknown");
    EXPECT_EQ(error.message(), "Неизвестный или освобождённый snapshotId: dts_unknown.");
  }
}

// A failure injected into each automation call of a validation in turn: a
// document that differs from its snapshot is never reported valid.
TEST_F(Validation, AFailureAtEveryCallNeverHidesADifference) {
  // The free texts only, so that the loop stays short.
  auto inspection = texts.inspect("owned", json::array({"drawing_text"}));
  apply(inspection, {{"Покрытие", "Coating"}});
  const auto snapshot = inspection["snapshot_id"];
  // The call counter keeps running, so the length of one validation is taken as the difference
  // between two readings.
  auto start = k->calls().object_total();
  ASSERT_EQ(texts.validate(snapshot)["valid"], false);
  const auto total = k->calls().object_total() - start;
  // Guards against a loop that would run too few rounds to prove anything.
  ASSERT_GT(total, 10);
  int failures = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    // The fault takes an absolute call number: with 500 calls made so far and n = 3, call 503
    // fails.
    k->faults().fail_call_number(k->calls().object_total() + n);
    try {
      // A validation may absorb the failure and still return; its answer must then be invalid with
      // at least one difference.
      auto result = texts.validate(snapshot);
      EXPECT_EQ(result["valid"], false);
      EXPECT_GT(result["difference_count"], 0);
    } catch (const corvane::CorvaneError& error) {
      ++failures;
      EXPECT_FALSE(error.code().empty());
    }
    // A fault that was not reached must not carry over into the next round.
    k->faults().clear();
  }
  EXPECT_GT(failures, 0);
}

TEST(ValidationHelpers, WhitespaceKeysAndScalarDifferences) {
  using namespace corvane::services::drawing_text;
  // A CR LF pair and a lone CR each become one space, and the blanks at both ends go.
  EXPECT_EQ(whitespace_key("  1. Сталь\r\n45,\rзакалить  "), "1. Сталь 45, закалить");
  // Numbers compare by value, so 1 and 1.0 are equal. Arrays of different size give one length
  // entry, and a key found on one side alone is reported with "<missing>" for the other.
  auto differences = scalar_differences(json::parse(R"({"a":1,"b":[1,2],"c":"x"})"),
                                        json::parse(R"({"a":1.0,"b":[1],"d":"y"})"), "$", 40);
  EXPECT_EQ(differences, json::parse(R"([{"path":"$.b.length","expected":2,"actual":1},)"
                                     R"({"path":"$.c","expected":"x","actual":"<missing>"},)"
                                     R"({"path":"$.d","expected":"<missing>","actual":"y"}])"));
  // All three elements differ, but the limit of 2 stops the list.
  EXPECT_EQ(scalar_differences(json::parse("[1,2,3]"), json::parse("[4,5,6]"), "$", 2).size(), 2u);
}

}  // namespace
