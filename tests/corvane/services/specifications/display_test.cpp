/*
 * Checks how a catalogue of document codes is decoded and parsed into code and title pairs, and
 * how those pairs shorten a row name such as "Вал. Сборочный чертеж" to "Сборочный чертеж". The
 * catalogue tests write raw bytes into a temporary directory and read them through
 * read_document_codes, which covers encodings, refusals and repeated readings. The rule tests use
 * no file: context() builds the catalogue in memory and hands it to the naming rule and to the two
 * projections that apply the rule to row JSON. Freezing comes last, because it works on what the
 * manual projection has added to a snapshot.
 */
#include "corvane/services/specifications/display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "platform/sim_test_support.hpp"

namespace display = corvane::services::specification_display;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary that is destroyed at the end of its statement, so the file is closed
// before the path is returned and a caller may read it or set its time at once. Binary mode keeps
// CR LF as given. An existing file is truncated, which the tests that rewrite one path rely on.
fs::path write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// "СБ=Сборочный чертеж" in the encodings a catalogue may come in.
const std::string CP1251_SB = "\xD1\xC1=\xD1\xE1\xEE\xF0\xEE\xF7\xED\xFB\xE9 \xF7\xE5\xF0\xF2\xE5\xE6";
// Puts the byte order mark first, then splits each code unit into two bytes in the chosen order.
// For example "С" is U+0421, which gives 21 04 in little-endian order and 04 21 in big-endian
// order.
std::string utf16(const std::u16string& text, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : text) {
    char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    out += little ? lo : hi;
    out += little ? hi : lo;
  }
  return out;
}

// The product's name and marking are what a row is compared with, and the pairs give the title for
// each code. The path and digest come back unchanged in the resolution as catalog_path and
// catalog_sha256.
display::DisplayContext context() {
  display::DisplayContext c;
  c.name = "Вал";
  c.marking = "АБВГ.123456.001";
  c.catalog.path = "/sys/Graphic.kds";
  c.catalog.sha256 = "ab";
  c.catalog.pairs = {{"ВО", "Чертеж общего вида"}, {"СБ", "Сборочный чертеж"}};
  return c;
}

}  // namespace

// Every case spells the same two pairs in the same order, СБ and then ВО, so one set of checks
// serves them all. Between them the inputs end lines with CR LF, LF, a lone CR and U+2028. The
// first case also has brace lines, blank lines and spaces around a code and its title, none of
// which may reach the pairs.
TEST(DocumentCodes, ReadsEveryEncodingAndSkipsComments) {
  sim_test::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cp1251 with CR LF and comments",
       "; \xEA\xEE\xE4\xFB\r\n{\r\n" + CP1251_SB + "\r\n}\r\n// x\r\n\r\n  \xC2\xCE = \xC2\xE8\xE4  \r\n"},
      {"utf-8 with mark",
       "\xEF\xBB\xBF; c\n"
       "СБ=Сборочный чертеж\rВО=Вид"},
      {"utf-16 le", utf16(u"СБ=Сборочный чертеж\u2028ВО=Вид\r\n", true)},
      {"utf-16 be", utf16(u";x\nСБ=Сборочный чертеж\nВО=Вид", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_file(dir.path() / "Graphic.kds", c.bytes);
    auto catalog = display::read_document_codes(path);
    ASSERT_EQ(catalog.pairs.size(), 2u);
    EXPECT_EQ(catalog.pairs[0], std::make_pair(std::string("СБ"), std::string("Сборочный чертеж")));
    EXPECT_EQ(catalog.pairs[1], std::make_pair(std::string("ВО"), std::string("Вид")));
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal characters.
    EXPECT_EQ(catalog.sha256.size(), 64u);
    EXPECT_EQ(catalog.path, path.string());
  }
}

// Two kinds of refusal are kept apart: bytes that cannot be decoded give DecodingError, while text
// that decodes but does not parse gives an ArgumentError with an exact message.
TEST(DocumentCodes, RefusesBadFiles) {
  sim_test::TempDir dir;
  auto path = dir.path() / "Graphic.kds";
  // Byte 0x98 has no character in Windows-1251. The line before it is well formed, so this also
  // shows that one undecodable byte refuses the whole file.
  write_file(path, CP1251_SB + "\r\n\x98\r\n");
  EXPECT_THROW(display::read_document_codes(path), display::DecodingError);
  // The mark and four code units take 10 bytes, and the added zero makes 11, which leaves half a
  // code unit at the end. The byte is built with a count because appending the literal "\0" would
  // add nothing.
  write_file(path, utf16(u"СБ=x", true) + std::string(1, '\0'));
  EXPECT_THROW(display::read_document_codes(path), display::DecodingError);

  // The first three inputs lack the equals sign, the code and the title in turn. The message
  // quotes the line after trimming: " =Вид" is reported as '=Вид' and "СБ= " as 'СБ='. The last
  // two hold no pair at all and share a message about the file as a whole.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"\xD1\xC1\r\n", "Некорректная строка Graphic.kds: 'СБ'"},
      {"\xEF\xBB\xBF =Вид", "Некорректная строка Graphic.kds: '=Вид'"},
      {"\xEF\xBB\xBFСБ= ", "Некорректная строка Graphic.kds: 'СБ='"},
      {"; only\r\n// comments\r\n", "Graphic.kds не содержит кодов документов."},
      {"", "Graphic.kds не содержит кодов документов."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_file(path, c.bytes);
    try {
      display::read_document_codes(path);
      // ADD_FAILURE records the failure without throwing, so the catch below does not take it for
      // a refusal and the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const corvane::ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A missing file is reported as a FileError, not as a catalogue without codes.
  EXPECT_THROW(display::read_document_codes(dir.path() / "missing.kds"), corvane::FileError);
}

// The catalogue of a settled file is kept between readings: a rewrite of the same size, settled or
// not, must still be read as it now stands.
TEST(DocumentCodes, ARewrittenCatalogueIsReadAsItNowStands) {
  sim_test::TempDir dir;
  const auto path = dir.path() / "Graphic.kds";
  const auto now = fs::file_time_type::clock::now();
  // The codes are all two bytes long, so with "=x\r\n" every version of the file has 6 bytes and
  // its size cannot tell one from another. The order of the cases matters: settled and recent
  // times follow each other on the same path.
  struct Case {
    const char* name;
    std::string code;
    std::optional<fs::file_time_type> written;  // none: as the write left it
  } cases[] = {
      {"settled an hour ago", "\xC0\xC0", now - std::chrono::hours(1)},
      {"settled half an hour ago", "\xC1\xC1", now - std::chrono::minutes(30)},
      {"just written", "\xC2\xC2", std::nullopt},
      {"just written again", "\xC3\xC3", std::nullopt},
      {"settled again", "\xC4\xC4", now - std::chrono::hours(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.code + "=x\r\n");
    // The time is set after the write because writing would replace it. Cases without a time keep
    // the fresh one.
    if (c.written) fs::last_write_time(path, *c.written);
    // The first reading meets a file that has just changed, the second meets it unchanged, when a
    // kept result may be given. Both must match the bytes on disk.
    for (int reading = 0; reading < 2; ++reading) {
      auto catalog = display::read_document_codes(path);
      ASSERT_EQ(catalog.pairs.size(), 1u);
      EXPECT_EQ(catalog.pairs[0].first, display::decode_catalog_bytes(c.code));
      EXPECT_EQ(catalog.sha256, corvane::bytes_sha256(c.code + "=x\r\n"));
    }
  }
}

// A catalogue whose bytes were parsed before is given again under the path it is now read from, and
// bytes that do not parse are refused at every reading, whatever was parsed between.
TEST(DocumentCodes, SameBytesAtAnotherPathOrAfterARefusalAreReadAsTheyStand) {
  sim_test::TempDir dir;
  const std::string good = CP1251_SB + "\r\n";
  const std::string bad = "\xD1\xC1\r\n";
  // The order is the point here: the good bytes are read before and after a refusal, and the bad
  // bytes before and after a success. Each case has its own file name, so a result remembered by
  // path alone could not answer for it.
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    bool parses;
  } cases[] = {
      {"first reading", "a.kds", good, true},           {"same bytes in another file", "b.kds", good, true},
      {"bytes that do not parse", "c.kds", bad, false}, {"the good bytes again", "d.kds", good, true},
      {"the bad bytes again", "e.kds", bad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_file(dir.path() / c.file, c.bytes);
    if (!c.parses) {
      EXPECT_THROW(display::read_document_codes(path), corvane::ArgumentError);
      continue;
    }
    const auto catalog = display::read_document_codes(path);
    // A result kept for equal bytes would still carry the path of the first file, "a.kds", unless
    // it is filled in for each reading.
    EXPECT_EQ(catalog.path, path.string());
    EXPECT_EQ(catalog.sha256, corvane::bytes_sha256(c.bytes));
    ASSERT_EQ(catalog.pairs.size(), 1u);
    EXPECT_EQ(catalog.pairs[0], std::make_pair(std::string("СБ"), std::string("Сборочный чертеж")));
  }
}

// The accepted marking is the product marking, at most one space, and a catalogue code. The
// accepted name is the product name, then ". " or a single space, then the title of that code.
// Here "АБВГ.123456.001СБ" leaves СБ after the product marking, whose title is "Сборочный чертеж".
TEST(DisplayRule, ResolvesOnlyTheExactForms) {
  auto c = context();
  auto resolved = display::document_name_display("АБВГ.123456.001СБ", "Вал. Сборочный чертеж", c);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (json{{"rule", "same_product_standard_document"},
                             {"stored_text", "Вал. Сборочный чертеж"},
                             {"display_text", "Сборочный чертеж"},
                             {"document_code", "СБ"},
                             {"product_marking", "АБВГ.123456.001"},
                             {"product_name", "Вал"},
                             {"catalog_path", "/sys/Graphic.kds"},
                             {"catalog_sha256", "ab"}}));
  EXPECT_TRUE(display::document_name_display("АБВГ.123456.001 СБ", "Вал Сборочный чертеж", c));
  // Each pair departs from an accepted form in one place, such as a comma, a hyphen, other letter
  // case, a doubled space or a missing part, so a failing trace shows which check became too
  // loose.
  for (auto [marking, name] :
       {std::pair{"АБВГ.123456.001СБ", "Вал, Сборочный чертеж"},
        std::pair{"АБВГ.123456.001-СБ", "Вал. Сборочный чертеж"},
        std::pair{"АБВГ.123456.001СБ", "ВАЛ. Сборочный чертеж"},
        // The marking, the separator and the code each in full, nothing more or less.
        std::pair{"АБВГ.123456.001  СБ", "Вал. Сборочный чертеж"},
        std::pair{"АБВГ.123456.001СБСБ", "Вал. Сборочный чертеж"},
        std::pair{"АБВГ.123456.001", "Вал. Сборочный чертеж"}, std::pair{"АБВГ.123456.00СБ", "Вал. Сборочный чертеж"},
        std::pair{"АБВГ.123456.001СБ", "Вал.Сборочный чертеж"},
        std::pair{"АБВГ.123456.001СБ", "Вал.  Сборочный чертеж"},
        std::pair{"АБВГ.123456.001СБ", "Вал Сборочный чертеж1"}, std::pair{"АБВГ.123456.001СБ", "Сборочный чертеж"},
        std::pair{"СБ", "Вал. Сборочный чертеж"}}) {
    SCOPED_TRACE(std::string(marking) + " / " + name);
    EXPECT_FALSE(display::document_name_display(marking, name, c));
  }
  // A line break inside the product name counts as one space when it is compared with the row's
  // name.
  c.name = "Вал\r\nприводной";
  EXPECT_TRUE(display::document_name_display("АБВГ.123456.001СБ", "Вал приводной. Сборочный чертеж", c));
  // Without a product name nothing resolves, even though the marking and code still match.
  c.name.clear();
  EXPECT_FALSE(display::document_name_display("АБВГ.123456.001СБ", "Вал. Сборочный чертеж", c));
}

// Both rows show the same texts, but the second has another objectType and no "value" entries, and
// it must be left without a resolution.
TEST(DisplayRule, ProjectsIntoInspectionRowsOnce) {
  json rows =
      json::array({json{{"objectType", 1},
                        {"columns",
                         {{"marking", {{"value", "АБВГ.123456.001СБ"}, {"displayText", "АБВГ.123456.001СБ"}}},
                          {"name", {{"value", "Вал. Сборочный чертеж"}, {"displayText", "Вал. Сборочный чертеж"}}}}}},
                   json{{"objectType", 2},
                        {"columns",
                         {{"marking", {{"displayText", "АБВГ.123456.001СБ"}}},
                          {"name", {{"displayText", "Вал. Сборочный чертеж"}}}}}}});
  display::project_payload_names(rows, context());
  const auto& name = rows[0]["columns"]["name"];
  EXPECT_EQ(name["displayText"], "Сборочный чертеж");
  EXPECT_EQ(name["storedText"], "Вал. Сборочный чертеж");
  EXPECT_EQ(name["value"], "Вал. Сборочный чертеж");
  EXPECT_EQ(name["displayResolution"]["document_code"], "СБ");
  EXPECT_FALSE(rows[1]["columns"]["name"].contains("displayResolution"));
  // After the first pass displayText is only "Сборочный чертеж", which the rule would not accept
  // as a full name. Equality therefore shows that a second pass keeps the earlier result and
  // neither drops it nor nests another.
  json again = rows;
  display::project_payload_names(again, context());
  EXPECT_EQ(again, rows);
}

TEST(DisplayRule, ProjectsAndFreezesManualSnapshots) {
  json snapshot = {
      {"objects", json::array({json{{"kind", 1},
                                    {"id", 1},
                                    {"columns", json::array({json{{"type", 4}, {"text", "АБВГ.123456.001СБ"}},
                                                             json{{"type", 5}, {"text", "Вал. Сборочный чертеж"}}})}},
                               json{{"kind", 2},
                                    {"parent_id", 1},
                                    {"comment_block", 0},
                                    {"columns", json::array({json{{"type", 5}, {"text", "Примечание"}}})}}})}};
  // The projection changes the array in place. In this layout a cell is identified by its type
  // number: 4 holds the marking and 5 the name.
  display::project_manual_names(snapshot["objects"], context());
  const auto& name = snapshot["objects"][0]["columns"][1];
  EXPECT_EQ(name["display_text"], "Сборочный чертеж");
  EXPECT_EQ(name["display_resolution"]["stored_text"], "Вал. Сборочный чертеж");

  // Freezing returns a new document, so the copy is there to prove that its argument stays
  // untouched.
  json original = snapshot;
  json frozen = display::freeze_manual_display(snapshot);
  EXPECT_EQ(snapshot, original);
  const auto& cell = frozen["objects"][0]["columns"][1];
  // Freezing moves the displayed text into "text" and keeps the replaced one in "stored_text".
  // Freezing the result again, below, must change nothing.
  EXPECT_EQ(cell["text"], "Сборочный чертеж");
  EXPECT_EQ(cell["display_text"], "Сборочный чертеж");
  EXPECT_EQ(cell["stored_text"], "Вал. Сборочный чертеж");
  EXPECT_EQ(frozen["objects"][1]["kind"], 2);
  EXPECT_TRUE(frozen["objects"][1].contains("parent_id"));
  EXPECT_EQ(display::freeze_manual_display(frozen), frozen);

  // A quantity of a second performance turns every row into a comment row.
  json performances = snapshot;
  performances["objects"][0]["columns"].push_back(json{{"type", 6}, {"type_number", 2}, {"text", "1"}});
  json comments = display::freeze_manual_display(performances);
  // Each pair is a row index and the kind the row had before. Both rows end as kind 2, with the
  // former kind kept in source_kind and the links to a parent row removed.
  for (const auto& [i, kind] : {std::pair{0, 1}, std::pair{1, 2}}) {
    EXPECT_EQ(comments["objects"][i]["kind"], 2);
    EXPECT_EQ(comments["objects"][i]["source_kind"], kind);
    EXPECT_FALSE(comments["objects"][i].contains("parent_id"));
    EXPECT_FALSE(comments["objects"][i].contains("comment_block"));
  }

  json changed = snapshot;
  // The display text no longer agrees with the resolution stored beside it, so freezing must
  // refuse and leave its input as it was.
  changed["objects"][0]["columns"][1]["display_text"] = "Чертеж";
  json before = changed;
  try {
    display::freeze_manual_display(changed);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Изменилось исходное значение отображаемой графы SPW.");
  }
  EXPECT_EQ(changed, before);
}
