// Malformed requests: every row of the gateway's operation table and every
// family of the direct writer refuses a bad argument with a coded argument
// error before anything is asked of KOMPAS, leaving every file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/kompas_gateway.hpp"
#include "helpers/failures.hpp"
#include "helpers/fixture_gateway.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = gateway::display_cache;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;

// What a key holds. Texts keep the gateway's conversion of a number into its
// decimal text, so numbers are not wrong kinds for them.
enum class Kind { text, integer, integer32, real, flag, list, map };

// The two fields besides the name steer the tests: `kind` picks the wrong values in variants(),
// and `required` decides both whether a request must carry the key to be well-formed and whether
// leaving it out or sending null counts as malformed.
struct Key {
  const char* name;
  Kind kind;
  bool required;
};

// One operation with the keys to break. An empty `keys` list is allowed: such a row adds its name
// to the comparison with the gateway's table but yields no malformed call.
struct Row {
  const char* operation;
  std::vector<Key> keys;
};

// Names for the third field of Key, so that a table line reads without looking up what true and
// false mean there.
constexpr bool REQUIRED = true;
constexpr bool OPTIONAL = false;

// Every row of the operation table with the keys that the gateway converts
// itself (keys passed on unconverted are the services' to check).
const std::vector<Row>& rows() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid for
  // the callers that loop over it. An optional key marked as required here would make the tests
  // demand a refusal when it is merely left out.
  static const std::vector<Row> table{
      {"document_open",
       {{"path", Kind::text, REQUIRED}, {"mode", Kind::text, OPTIONAL}, {"visible", Kind::flag, OPTIONAL}}},
      {"document_create",
       {{"documentType", Kind::text, REQUIRED},
        {"visible", Kind::flag, OPTIONAL},
        {"keepActive", Kind::flag, OPTIONAL}}},
      {"document_save", {{"documentScope", Kind::text, OPTIONAL}}},
      {"document_save_as", {{"path", Kind::text, REQUIRED}, {"overwrite", Kind::flag, OPTIONAL}}},
      {"document_close",
       {{"document_id", Kind::text, REQUIRED},
        {"save", Kind::flag, OPTIONAL},
        {"discard_changes", Kind::flag, OPTIONAL},
        {"keepConnected", Kind::flag, OPTIONAL}}},
      {"document_clone_owned",
       {{"sourcePath", Kind::text, REQUIRED},
        {"outputPath", Kind::text, REQUIRED},
        {"overwrite", Kind::flag, OPTIONAL}}},
      {"document_clone_specification_data_owned",
       {{"sourcePath", Kind::text, REQUIRED}, {"outputPath", Kind::text, REQUIRED}, {"visible", Kind::flag, OPTIONAL}}},
      {"inspect_drawing_texts",
       {{"maxObjects", Kind::integer, OPTIONAL},
        {"maxLines", Kind::integer, OPTIONAL},
        {"maxChars", Kind::integer, OPTIONAL}}},
      {"inspect_drawing_tables", {{"maxTables", Kind::integer, OPTIONAL}, {"maxCells", Kind::integer, OPTIONAL}}},
      {"inspect_drawing_dimensions",
       {{"maxObjects", Kind::integer, OPTIONAL}, {"documentScope", Kind::text, OPTIONAL}}},
      {"inspect_drawing_views",
       {{"maxViews", Kind::integer, OPTIONAL},
        {"includeBackground", Kind::flag, OPTIONAL},
        {"includeVariables", Kind::flag, OPTIONAL}}},
      {"apply_drawing_text_replacements", {{"replacements", Kind::list, REQUIRED}}},
      {"inspect_drawing_stamp", {{"documentScope", Kind::text, OPTIONAL}}},
      {"apply_drawing_stamp_replacements", {{"replacements", Kind::list, REQUIRED}}},
      {"apply_drawing_stamp_style_replacements", {{"replacements", Kind::list, REQUIRED}}},
      {"kompas_extract_text_items",
       {{"document_id", Kind::text, REQUIRED},
        {"maxLines", Kind::integer, OPTIONAL},
        {"maxChars", Kind::integer, OPTIONAL}}},
      {"inspect_specification", {{"documentScope", Kind::text, OPTIONAL}}},
      {"apply_specification_stamp_style_replacements", {{"replacements", Kind::list, REQUIRED}}},
      {"inspect_specification_stamp", {{"documentScope", Kind::text, OPTIONAL}}},
      {"apply_manual_specification_stamp_replacements", {{"replacements", Kind::list, OPTIONAL}}},
      {"apply_specification_stamp_replacements", {{"replacements", Kind::list, REQUIRED}}},
      {"update_specification_object",
       {{"documentId", Kind::text, REQUIRED},
        {"objectId", Kind::text, REQUIRED},
        {"changes", Kind::map, REQUIRED},
        {"expectedState", Kind::map, REQUIRED}}},
      {"update_specification_objects", {{"documentId", Kind::text, REQUIRED}, {"operations", Kind::list, REQUIRED}}},
      {"list_external_files", {{"documentScope", Kind::text, OPTIONAL}, {"allFiles", Kind::flag, OPTIONAL}}},
      {"capture_manual_specification", {}},
      {"inspect_and_capture_specification", {}},
      {"populate_manual_specification", {{"snapshot", Kind::map, REQUIRED}}},
      {"apply_manual_specification_column_replacements", {{"replacements", Kind::list, REQUIRED}}},
      {"inspect_drawing_text_objects",
       {{"maxObjects", Kind::integer, OPTIONAL}, {"documentScope", Kind::text, OPTIONAL}}},
      {"plan_drawing_text_replacements", {{"replacements", Kind::list, REQUIRED}}},
      {"apply_drawing_text_replacement_plan", {{"planId", Kind::text, REQUIRED}}},
      {"apply_linked_caption_replacements", {{"replacements", Kind::list, OPTIONAL}}},
      {"verify_linked_caption_replacements", {{"replacements", Kind::list, OPTIONAL}}},
      {"inspect_fragment_texts", {{"maxObjects", Kind::integer, OPTIONAL}, {"documentScope", Kind::text, OPTIONAL}}},
      {"replace_fragment_text",
       {{"viewNumber", Kind::integer, REQUIRED},
        {"textRef", Kind::integer, REQUIRED},
        {"expectedText", Kind::text, REQUIRED},
        {"newText", Kind::text, REQUIRED}}},
      {"decompose_specification_to_fragment",
       {{"outputPath", Kind::text, REQUIRED},
        {"sheetSpacing", Kind::real, OPTIONAL},
        {"approximation", Kind::real, OPTIONAL},
        {"overwrite", Kind::flag, OPTIONAL}}},
      {"detach_specification_links", {{"documentId", Kind::text, REQUIRED}}},
      {"stabilize_specification_manual_rows", {{"documentId", Kind::text, REQUIRED}, {"rows", Kind::list, REQUIRED}}},
  };
  return table;
}

// A value each kind accepts, for the keys a case leaves well-formed.
Plain valid_value(Kind kind, const fs::path& file) {
  // The value only has the right kind, not a meaning that fits its key: a required `documentType`
  // gets the drawing's path just as `path` does. That is enough, because each request built from
  // these values also holds one malformed key and is expected to be refused for that key.
  switch (kind) {
    case Kind::text: return file.string();
    case Kind::integer:
    case Kind::integer32: return 1;
    case Kind::real: return 0.5;
    case Kind::flag: return false;
    // The list holds one map with an entry in it, as a list holding {} is itself one of the
    // malformed forms of a required list.
    case Kind::list: return Plain::array({Plain{{"sheetNumber", 1}}});
    case Kind::map: return Plain{{"version", 1}};
  }
  // Reached only by a value outside the enumeration, since the switch returns for each listed
  // kind.
  return nullptr;
}

// `name` is used for the failure trace only. `value` tells three states apart: nullopt removes the
// key from the request, a Plain null sends it as null, and anything else is sent as it stands.
struct Variant {
  std::string name;
  std::optional<Plain> value;  // nullopt: the key left out
};

// The malformed forms of a key of `kind`: left out and null for a required
// key, then every wrong kind, the integers beyond 32 and 64 bits, a fraction,
// a list holding {} and a text.
std::vector<Variant> variants(const Key& key) {
  // The number of variants depends on both fields of the key. A required text gives five (missing,
  // null, a flag, a list, a map), while an optional text gives the last three, since being absent
  // is legal for it and null is not claimed to be malformed.
  std::vector<Variant> out;
  if (key.required) {
    out.push_back({"missing", std::nullopt});
    out.push_back({"null", Plain()});
  }
  // This is 2 to the power 32, so its low 32 bits are all zero. Code that cut it to 32 bits would
  // see 0, a plausible number or a false flag, instead of noticing that the value does not fit.
  const Plain beyond_32 = 4294967296LL;
  // This is 2 to the power 64, one more than the largest unsigned 64-bit integer. It cannot be
  // written as an ordinary integer literal, so it is parsed from its decimal text.
  const Plain beyond_64 = Plain::parse("18446744073709551616");
  // The outer value is a list and its single element is an empty map. It is a wrong kind for
  // anything but a list; for a list the container is right and only the element lacks its content.
  const Plain list_of_empty_map = Plain::array({Plain::object()});
  const Plain text = "абв";
  switch (key.kind) {
    case Kind::text:
      // Numbers are left out on purpose here, because the gateway turns them into text. The direct
      // writer is stricter, and writer_variants() adds the number for it.
      out.push_back({"a flag", true});
      out.push_back({"a list holding {}", list_of_empty_map});
      out.push_back({"a map", Plain{{"a", 1}}});
      break;
    case Kind::integer:
    case Kind::integer32:
      // A flag has to be tried because a lenient reader could take true for the integer 1.
      out.push_back({"a flag", true});
      // 1.5 and the text "1.9" further down guard against cutting: either would become 1, a
      // valid-looking index or reference, if the fraction were dropped. A text holding a whole
      // number is not listed as malformed.
      out.push_back({"a fraction", 1.5});
      out.push_back({"beyond 64 bits", beyond_64});
      out.push_back({"a list holding {}", list_of_empty_map});
      out.push_back({"a map", Plain{{"a", 1}}});
      out.push_back({"a text", text});
      out.push_back({"a fractional text", "1.9"});
      // A plain integer key may hold a number above 32 bits, so 4294967296 is malformed only for
      // the narrower kind. No row of rows() uses that kind; the writer's `cellId` does.
      if (key.kind == Kind::integer32) out.push_back({"beyond 32 bits", beyond_32});
      break;
    case Kind::real:
      // Whole numbers and flags are not listed for a real, so these tests make no claim about how
      // they are read.
      out.push_back({"a list holding {}", list_of_empty_map});
      out.push_back({"a map", Plain{{"a", 1}}});
      out.push_back({"a text", text});
      break;
    case Kind::flag:
      // Numbers that are clearly no flag are tried, but 0 and 1 are not, so nothing is claimed
      // here about them.
      out.push_back({"beyond 32 bits", beyond_32});
      out.push_back({"a fraction", 1.5});
      out.push_back({"a list holding {}", list_of_empty_map});
      out.push_back({"a text", text});
      break;
    case Kind::list:
      out.push_back({"a map", Plain{{"a", 1}}});
      out.push_back({"a text", text});
      out.push_back({"beyond 32 bits", beyond_32});
      out.push_back({"a fraction", 1.5});
      // Only a required list is tried with an empty map inside. For an optional list, such as
      // `literalChanges` of the writer or `replacements` of the linked captions, this loop makes
      // no claim about that form.
      if (key.required) out.push_back({"a list holding {}", list_of_empty_map});
      break;
    case Kind::map:
      // For a map the list is wrong as a container, whatever it holds, so this form applies
      // without regard to `required`.
      out.push_back({"a list holding {}", list_of_empty_map});
      out.push_back({"a text", text});
      out.push_back({"beyond 64 bits", beyond_64});
      out.push_back({"a fraction", 1.5});
      break;
  }
  return out;
}

// Each test gets its own folder, its own copy of the drawing, the bytes of that copy and a freshly
// started simulated KOMPAS. The tests then compare the file with `before` and read the instance's
// call counters, so that a refusal that came too late shows up as a changed file, a counted call
// or an open document.
class MalformedRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy must exist before bytes() is called on the next line; otherwise `before` would be
    // empty and the later comparisons would prove nothing.
    fs::copy_file(test_helpers::sim_fixture_path("drawing_texts.cdw"), file);
    before = bytes();
    // The server is one shared object for the whole process, so whatever an earlier test left in
    // it is dropped before a new instance is started.
    Server::instance().reset();
    Server::instance().start_running({});
  }
  // The instance is dropped after the test too, so that tests of other fixtures in the same
  // process do not find it running.
  void TearDown() override { Server::instance().reset(); }

  // Reads the drawing anew on each call, so the result reflects the disk at that moment. An
  // unreadable file gives an empty string, which then differs from `before`.
  std::string bytes() const {
    // Binary mode keeps line ends and other bytes untranslated, so the comparison is byte for
    // byte.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Dereferences without a check, so it may be used only while an instance is running, that is
  // between SetUp() and TearDown().
  kompas_sim::Instance& kompas() { return *Server::instance().running(); }

  // Must stay declared above `file`: members are initialised in the order of declaration, and the
  // path of `file` is built from this folder.
  test_helpers::TempDir folder{"verlinde-malformed-"};
  // The Cyrillic name makes the requests that carry this path use a non-ASCII one.
  fs::path file = folder / "Чертёж.cdw";
  std::string before;
};

}  // namespace

// A new row of the table must come with its keys here.
TEST_F(MalformedRequests, EveryOperationOfTheTableHasItsRows) {
  std::set<std::string> listed;
  // insert() reports false in `second` when the name was already there, so an operation listed
  // twice in rows() fails here. The set comparison below could not see it, because both copies
  // would fall together.
  for (const auto& row : rows()) EXPECT_TRUE(listed.insert(row.operation).second) << row.operation;
  std::set<std::string> table;
  for (const auto& [name, operation] : gateway::gateway_operations()) table.insert(name);
  // Comparing whole sets catches both directions: an operation of the gateway without a row here,
  // and a row here for an operation that the gateway does not have.
  EXPECT_EQ(listed, table);
  // The fixed count catches what the comparison cannot: an operation taken out of the gateway and
  // out of rows() at the same time. Adding or removing an operation means changing this number as
  // well.
  EXPECT_EQ(table.size(), 38u);
}

// Breaks one key at a time in an otherwise well-formed request, so a refusal can be traced to that
// key. For `document_open` this makes twelve calls: five forms of the required `path`, three of
// the optional `mode` and four of the optional `visible`.
TEST_F(MalformedRequests, EveryOperationRefusesEachMalformedKeyBeforeAnyCall) {
  gateway::KompasGateway gw({{"KOMPAS_API_ARTIFACTS_DIR", folder.path().string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  // One gateway serves all cases. It is opened before the loop, so calls made while opening are
  // cleared by the counter reset of the first case.
  gw.open();
  for (const auto& row : rows()) {
    // The base request holds the required keys only. An optional key enters a request just when it
    // is the one being broken, so no other optional key can be the cause of a refusal.
    Plain base = Plain::object();
    for (const auto& key : row.keys) {
      if (key.required) base[key.name] = valid_value(key.kind, file);
    }
    for (const auto& key : row.keys) {
      for (const auto& variant : variants(key)) {
        SCOPED_TRACE(std::string(row.operation) + "." + key.name + ": " + variant.name);
        // A fresh copy per case keeps one malformed key from leaking into the next case.
        Plain arguments = base;
        // For an optional key this adds the malformed value; for a required one it overwrites the
        // valid value. The removal in the other branch happens for required keys only, as only
        // they have the "missing" variant.
        if (variant.value)
          arguments[key.name] = *variant.value;
        else
          arguments.erase(key.name);
        // Reset right before the call, so the total checked below belongs to this request alone.
        kompas().calls().reset();
        try {
          // The call is expected to throw. If it returns, the failure is recorded with the request
          // and the loop goes on, so one run shows all accepted forms. An exception of another
          // type is not caught here and ends the test as failed.
          gw.call(row.operation, arguments);
          ADD_FAILURE() << "accepted " << arguments.dump();
        } catch (const KompasGatewayError& error) {
          EXPECT_EQ(error.code(), "invalid_argument") << error.what();
          // The empty default makes an absent entry compare unequal to the operation's name, so a
          // missing diagnostic is reported as an ordinary mismatch.
          EXPECT_EQ(error.diagnostics().value("operation", Plain()), row.operation);
          // The message must contain the key's name, which shows that the refusal concerns the
          // broken key and not another part of the request.
          EXPECT_NE(std::string(error.what()).find(key.name), std::string::npos) << error.what();
        }
        EXPECT_EQ(kompas().calls().object_total(), 0);
        // A refusal after a document had been opened would leave it in this list, even if the code
        // and the message were right.
        EXPECT_TRUE(kompas().documents().empty());
        EXPECT_EQ(bytes(), before);
      }
    }
  }
  // Arguments that are no map at all are refused the same way.
  for (const auto& arguments : {Plain::array({Plain::object()}), Plain("path"), Plain(7)}) {
    // One operation stands for all here. There is no key to name, so only the code and the absence
    // of calls are checked. The text "path" equals the name of a required key, yet it is still no
    // map.
    SCOPED_TRACE(arguments.dump());
    kompas().calls().reset();
    try {
      gw.call("document_open", arguments);
      ADD_FAILURE() << "accepted";
    } catch (const KompasGatewayError& error) {
      EXPECT_EQ(error.code(), "invalid_argument");
    }
    EXPECT_EQ(kompas().calls().object_total(), 0);
  }
  gw.close();
}

namespace {

// A well-formed element of each family of the direct writer, and its keys.
struct Family {
  // `name` is used in three ways: as the trace, as the entry that refresh_with() replaces, and as
  // the word that the message must contain when the family as a whole is malformed.
  const char* name;
  // Copied before a key is broken, so it has to stay acceptable by itself; a second fault in it
  // could cause the refusal instead of the key under test.
  Plain element;
  std::vector<Key> keys;
};

// The order matters: NestedWriterKeysAreReadExactly takes elements by position, 0 for the literal
// replacements, 1 for the table cells and 3 for the structured patches. Add a new family at the
// end, or adjust those positions.
const std::vector<Family>& families() {
  static const std::vector<Family> table{
      {"literal_replacements",
       {{"viewNumber", 1},
        {"objectRef", 5},
        {"expectedSegments", Plain::array({Plain{{"itemType", 0}, {"text", "Вал"}}})},
        {"literalChanges",
         Plain::array(
             {Plain{{"segmentIndex", 0}, {"expectedItemType", 0}, {"expectedText", "Вал"}, {"newText", "Shaft"}}})}},
       {{"viewNumber", Kind::integer, REQUIRED},
        {"objectRef", Kind::integer, OPTIONAL},
        {"sheetIndex", Kind::integer, OPTIONAL},
        {"expectedSegments", Kind::list, REQUIRED},
        {"literalChanges", Kind::list, OPTIONAL},
        {"useItemUpdates", Kind::flag, OPTIONAL}}},
      {"table_cell_replacements",
       {{"viewNumber", 1}, {"cellId", 2}, {"expectedText", "Вал"}, {"newText", "Shaft"}},
       {{"viewNumber", Kind::integer, REQUIRED},
        {"cellId", Kind::integer32, REQUIRED},
        {"expectedText", Kind::text, REQUIRED},
        {"newText", Kind::text, REQUIRED},
        {"tableGeometry", Kind::map, OPTIONAL}}},
      {"drawing_text_recreations",
       {{"viewNumber", 1}, {"objectRef", 5}, {"expectedText", "Вал"}, {"newText", "Shaft\nline"}},
       {{"viewNumber", Kind::integer, REQUIRED},
        {"objectRef", Kind::integer, REQUIRED},
        {"expectedText", Kind::text, REQUIRED},
        {"newText", Kind::text, REQUIRED}}},
      {"structured_text_patches",
       {{"kind", "technical_demand"},
        {"expectedText", "1. Текст"},
        {"newText", "1. Text"},
        {"patches", Plain::array({Plain{{"lineIndex", 0},
                                        {"itemIndex", 0},
                                        {"expectedItemType", 0},
                                        {"expectedText", "1. Текст"},
                                        {"newText", "1. Text"}}})}},
       {{"kind", Kind::text, REQUIRED},
        {"expectedText", Kind::text, REQUIRED},
        {"newText", Kind::text, REQUIRED},
        {"patches", Kind::list, REQUIRED}}},
  };
  return table;
}

// The writer's texts are texts: a number is a wrong kind there too.
std::vector<Variant> writer_variants(const Key& key) {
  // Builds on the gateway's forms and adds one. A required text such as `newText` thus has six
  // malformed forms instead of five, the sixth being the number 12, which the gateway would have
  // turned into "12".
  auto out = variants(key);
  if (key.kind == Kind::text) out.push_back({"a number", 12});
  return out;
}

// The text of the failure of `action`, "(no failure)" when none.
std::string display_failure(const std::function<void()>& action) {
  // The marker for success does not begin with a bracketed code, so a caller that checks for the
  // code at the start of the text fails by itself when nothing was thrown.
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// Calls the writer with a single family filled and the other three as empty lists. All four have
// to be given as lists, because a family that is no list is refused too and would hide the one
// under test. `value` is taken as it stands, so it can also be something other than a list.
void refresh_with(const fs::path& file, const char* family, const Plain& value) {
  Plain lists{{"literal_replacements", Plain::array()},
              {"table_cell_replacements", Plain::array()},
              {"drawing_text_recreations", Plain::array()},
              {"structured_text_patches", Plain::array()}};
  lists[family] = value;
  // The families are passed by position, in the same order as the families() table. Swapping two
  // of them would send an element to the wrong reader.
  dc::refresh_cdw_display_cache(file, lists["literal_replacements"], lists["table_cell_replacements"],
                                lists["drawing_text_recreations"], lists["structured_text_patches"]);
}

}  // namespace

// Works on three levels: the family as a whole, the elements of its list, and each key of an
// otherwise well-formed element. The writer is called directly, without a gateway, so the code is
// read from the bracketed text of the failure.
TEST_F(MalformedRequests, EveryWriterFamilyRefusesEachMalformedKeyBeforeKompasIsAttached) {
  // The whole check for one malformed value: the code, the name in the message, no calls, no open
  // document and an unchanged file. `key` is the family's name when the list or its element is
  // wrong, and the key's name when a single key is.
  auto expect_refused = [&](const char* family, const Plain& value, const std::string& key) {
    kompas().calls().reset();
    // Filled inside the callable because bracketed_code_of() hands back just the code, while the
    // check of the key needs the message too.
    std::string text;
    EXPECT_EQ(test_helpers::bracketed_code_of([&] {
                try {
                  refresh_with(file, family, value);
                } catch (const std::exception& error) {
                  text = error.what();
                  // Rethrows the same exception, so the helper around it still sees the failure.
                  // Without this line it would look as if the writer had accepted the value.
                  throw;
                }
              }),
              "invalid_argument");
    EXPECT_NE(text.find(key), std::string::npos) << text;
    // total() is used here, where the gateway tests look at object_total().
    EXPECT_EQ(kompas().calls().total(), 0);
    EXPECT_TRUE(kompas().documents().empty());
    EXPECT_EQ(bytes(), before);
  };
  for (const auto& family : families()) {
    // The family itself must be a list: anything else would be skipped while the file is still saved.
    for (const auto& value : {Plain(), Plain::object(), Plain{{"viewNumber", 1}}, Plain("abc"), Plain(3)}) {
      SCOPED_TRACE(std::string(family.name) + " as " + value.dump());
      expect_refused(family.name, value, family.name);
    }
    // The list itself is right in these cases and its only element is wrong: a map without its
    // required keys, a text and a number. The message has to name the family.
    for (const auto& value : {Plain::array({Plain::object()}), Plain::array({"text"}), Plain::array({1})}) {
      SCOPED_TRACE(std::string(family.name) + " holding " + value.dump());
      expect_refused(family.name, value, family.name);
    }
    for (const auto& key : family.keys) {
      for (const auto& variant : writer_variants(key)) {
        SCOPED_TRACE(std::string(family.name) + "." + key.name + ": " + variant.name);
        // Starts from the complete element, including optional keys that the family's sample
        // happens to hold, and changes a single key of it.
        Plain element = family.element;
        if (variant.value)
          element[key.name] = *variant.value;
        else
          element.erase(key.name);
        // The element is wrapped into a list of one, so the fault lies inside the element and not
        // in the shape of the family.
        expect_refused(family.name, Plain::array({element}), key.name);
      }
    }
  }
}

// Keys inside the elements of a family are read as strictly: each nested
// element must be a map with its keys of their kinds.
TEST_F(MalformedRequests, NestedWriterKeysAreReadExactly) {
  // `key` is the word expected in the message: the innermost key that is wrong, without the path
  // that leads to it.
  struct Case {
    const char* name;
    const char* family;
    Plain element;
    std::string key;
  };
  // Taken by position from families(): entry 3 is the structured patches, and below entry 0 is the
  // literal replacements and entry 1 the table cells.
  Plain patch = families()[3].element;
  Plain without_line = patch;
  without_line["patches"][0].erase("lineIndex");
  Plain fractional_line = patch;
  fractional_line["patches"][0]["lineIndex"] = "1.9";
  Plain literal = families()[0].element;
  Plain text_view = literal;
  text_view["viewNumber"] = "abc";
  Plain fractional_view = literal;
  fractional_view["viewNumber"] = "1.9";
  Plain text_segment = literal;
  text_segment["expectedSegments"][0]["itemType"] = "abc";
  Plain cell = families()[1].element;
  Plain text_rows = cell;
  // Both counts are texts, but the expected key is `columns`: "x" holds no number at all, whereas
  // "2" does. The position is complete, so it gives no reason for a refusal.
  text_rows["tableGeometry"] = Plain{{"rows", "2"}, {"columns", "x"}, {"position", {{"x", 0}, {"y", 0}, {"angle", 0}}}};
  Plain fractional_rows = cell;
  // Here the count is a real number, not a text: 2.5 rows must not be taken for 2.
  fractional_rows["tableGeometry"] =
      Plain{{"rows", 2.5}, {"columns", 2}, {"position", {{"x", 0}, {"y", 0}, {"angle", 0}}}};
  Plain rebuild{
      {"kind", "technical_demand_rebuild"},
      {"expectedText", "a"},
      {"newText", "b"},
      {"lineMappings", Plain::array({Plain{{"templateIndex", 0}, {"sourceLineIndexes", Plain::array({0.5})}}})}};
  const std::vector<Case> cases{
      {"a patch without its line index", "structured_text_patches", without_line, "lineIndex"},
      {"a fractional text line index", "structured_text_patches", fractional_line, "lineIndex"},
      {"a view number that is no number", "literal_replacements", text_view, "viewNumber"},
      {"a fractional text view number", "literal_replacements", fractional_view, "viewNumber"},
      {"a segment item type that is no number", "literal_replacements", text_segment, "itemType"},
      {"table geometry counts given as texts", "table_cell_replacements", text_rows, "columns"},
      {"a fractional table geometry count", "table_cell_replacements", fractional_rows, "rows"},
      {"a fractional source line of a rebuild", "structured_text_patches", rebuild, "sourceLineIndexes"},
      {"an unknown patch kind", "structured_text_patches", Plain{{"kind", "stamp"}}, "kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kompas().calls().reset();
    std::string text = display_failure([&] { refresh_with(file, c.family, Plain::array({c.element})); });
    // rfind() with start position 0 can match only at the very beginning, so this tests for a
    // prefix. The text "(no failure)" gives npos and fails the check, which is how an accepted
    // element is noticed.
    EXPECT_EQ(text.rfind("[invalid_argument] ", 0), 0u) << text;
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
    EXPECT_EQ(kompas().calls().total(), 0);
    EXPECT_EQ(bytes(), before);
  }
}

// With an owned drawing open, replacements that are a map or a text once
// answered "no audits, nothing skipped": success for work never done.
TEST_F(MalformedRequests, LinkedCaptionsRefuseReplacementsThatAreNoList) {
  // This test needs an open document, unlike the others of this file, because without one a
  // refusal could have its cause in the missing document and not in the replacements.
  gateway::KompasGateway gw({{"KOMPAS_API_ARTIFACTS_DIR", folder.path().string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  gw.open();
  // The id is kept for the closing call at the end. Since this document stays open throughout, the
  // loop does not check for an empty document list as the other gateway tests do.
  const std::string id = gw.call("document_open", Plain{{"path", file.string()}, {"mode", "write"}})["document_id"];
  for (const char* operation : {"apply_linked_caption_replacements", "verify_linked_caption_replacements"}) {
    // Four forms of growing subtlety: a map that looks like a single replacement, a text holding a
    // JSON list, a list with a text in it, and a list with a proper map whose view number is a
    // word. The last two have the right container, so checking for a list alone would not refuse
    // them.
    for (const auto& replacements :
         {Plain{{"viewNumber", 1}, {"objectRef", 5}}, Plain("[{\"viewNumber\": 1}]"), Plain::array({"caption"}),
          Plain::array({Plain{{"viewNumber", "первый"}, {"objectRef", 5}, {"expected", Plain::object()}}})}) {
      SCOPED_TRACE(std::string(operation) + " " + replacements.dump());
      // Opening the document may have been counted, and so may the previous case; the reset leaves
      // only the calls of this one.
      kompas().calls().reset();
      try {
        const auto answer = gw.call(operation, Plain{{"replacements", replacements}});
        ADD_FAILURE() << "answered " << answer.dump();
      } catch (const KompasGatewayError& error) {
        EXPECT_EQ(error.code(), "invalid_argument") << error.what();
        EXPECT_NE(std::string(error.what()).find("replacements"), std::string::npos) << error.what();
      }
      EXPECT_EQ(kompas().calls().object_total(), 0);
    }
  }
  // The file is compared after the document is closed, not inside the loop, so a change that
  // reached the disk at closing time would be seen too. The changes are to be discarded, so
  // closing must not alter the file by itself.
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}, {"discard_changes", true}});
  EXPECT_EQ(bytes(), before);
}

// The items of the lists and maps that the services read themselves are
// refused as the gateway's own keys are: with the code, the operation and the
// item's key path, before anything is asked of KOMPAS.
TEST_F(MalformedRequests, ServiceItemsAreRefusedWithTheCode) {
  // `key` is the full path expected in the diagnostics, with list positions counted from zero,
  // such as `replacements[0].cellId`. It is compared exactly, so a refusal for another item fails
  // the case.
  struct Case {
    const char* name;
    const char* operation;
    Plain arguments;
    std::string key;
  };
  const Plain column{{"sheetNumber", 1}, {"cellId", 1}, {"expectedText", "Вал"}, {"newText", "Shaft"}};
  // Returns a whole request with one replacement in which a single key differs from the
  // well-formed `column`, so the named key is the only fault.
  auto column_with = [&](const char* key, const Plain& value) {
    Plain element = column;
    element[key] = value;
    return Plain{{"replacements", Plain::array({element})}};
  };
  // Well-formed by itself. The cases use it unchanged twice in one list, with one key replaced, or
  // with a required key taken out.
  const Plain operation{
      {"objectId", "unique:1"}, {"changes", {{"draw", true}}}, {"expectedState", {{"sectionNumber", 20}}}};
  auto operations_of = [](const Plain& element) {
    return Plain{{"documentId", "spw_1"}, {"operations", Plain::array({element})}};
  };
  // Takes the element by value, so the constant samples stay untouched. A key that the sample
  // lacks is added, which is how the stamp cell gets its unknown `label`.
  auto with = [](Plain element, const char* key, const Plain& value) {
    element[key] = value;
    return element;
  };
  auto replacing = [](const Plain& element) { return Plain{{"replacements", Plain::array({element})}}; };
  const Plain stamp_cell{{"sheetIndex", 0}, {"cellId", 1}, {"expectedText", "Вал"}, {"newText", "Shaft"}};
  const Plain stamp_style{{"sheetIndex", 0},
                          {"expectedLayoutLibraryFileName", "graphic.lyt"},
                          {"expectedLayoutStyleNumber", 1},
                          {"layoutLibraryFileName", "graphic.lyt"},
                          {"layoutStyleNumber", 2}};
  const Plain specification_style{{"descriptionIndex", 0},
                                  {"expectedLayoutName", "a.lyt"},
                                  {"expectedStyleId", 1},
                                  {"layoutName", "a.lyt"},
                                  {"styleId", 2}};
  const Plain drawing_text{
      {"kind", "drawing_text"}, {"viewNumber", 1}, {"objectRef", 5}, {"expectedText", "Вал"}, {"newText", "Shaft"}};
  const Plain patch{
      {"lineIndex", 0}, {"itemIndex", 0}, {"expectedItemType", 0}, {"expectedText", "Вал"}, {"newText", "Shaft"}};
  // Both the reference and the patch can be varied. The cases that break a patch pass "txt2d_1"
  // and expect the path of the patch, so the reference has to get through; "dtp_1" is itself the
  // fault in its own case.
  auto typed = [](const Plain& patch_element, const Plain& text_ref) {
    return Plain{{"textRef", text_ref},
                 {"expectedSnapshotHash", std::string(64, 'a')},
                 {"patches", Plain::array({patch_element})}};
  };
  auto changing = [](const Plain& changes) {
    return Plain{{"documentId", "spw_1"},
                 {"objectId", "unique:1"},
                 {"changes", changes},
                 {"expectedState", {{"sectionNumber", 20}}}};
  };
  auto stabilising = [](const Plain& row) { return Plain{{"documentId", "spw_1"}, {"rows", Plain::array({row})}}; };
  const Plain empty_list{{"replacements", Plain::array()}};
  // The sample is constant, so a copy is made before a key is removed. Each copy lacks one key
  // only.
  Plain without_id = operation;
  without_id.erase("objectId");
  Plain without_state = operation;
  without_state.erase("expectedState");
  // Where an item breaks a rule, the path tells which one: {1, 1.5} is refused at
  // `sheetNumbers[1]`, since the first number is fine. Repetition is reported in two ways: the
  // sheet list {2, 2} names the list as a whole, while an object named twice is reported at its
  // second place, `operations[1].objectId`.
  const std::vector<Case> cases{
      {"a sheet number that is no number", "inspect_specification_stamp",
       Plain{{"sheetNumbers", Plain::array({"первый"})}}, "sheetNumbers[0]"},
      {"a fractional sheet number", "inspect_specification_stamp", Plain{{"sheetNumbers", Plain::array({1, 1.5})}},
       "sheetNumbers[1]"},
      {"a sheet number given twice", "inspect_specification_stamp", Plain{{"sheetNumbers", Plain::array({2, 2})}},
       "sheetNumbers"},
      {"a stamp column that is no map", "apply_specification_stamp_replacements",
       Plain{{"replacements", Plain::array({"Вал"})}}, "replacements[0]"},
      {"a stamp column without its cell", "apply_specification_stamp_replacements",
       Plain{{"replacements", Plain::array({Plain{{"sheetNumber", 1}}})}}, "replacements[0]"},
      {"a sheet number that is a text", "apply_specification_stamp_replacements", column_with("sheetNumber", "abc"),
       "replacements[0].sheetNumber"},
      {"a cell id of zero", "apply_specification_stamp_replacements", column_with("cellId", 0),
       "replacements[0].cellId"},
      {"a new text that is a number", "apply_specification_stamp_replacements", column_with("newText", 7),
       "replacements[0].newText"},
      {"a new text equal to the expected one", "apply_specification_stamp_replacements", column_with("newText", "Вал"),
       "replacements[0].newText"},
      {"an operation that is no map", "update_specification_objects", operations_of(Plain(3)), "operations[0]"},
      {"an operation without its object", "update_specification_objects", operations_of(without_id),
       "operations[0].objectId"},
      {"an operation without its expected state", "update_specification_objects", operations_of(without_state),
       "operations[0].expectedState"},
      {"an object named twice", "update_specification_objects",
       Plain{{"documentId", "spw_1"}, {"operations", Plain::array({operation, operation})}}, "operations[1].objectId"},
      {"an empty specification stamp list", "apply_specification_stamp_replacements", empty_list, "replacements"},
      {"an empty drawing stamp list", "apply_drawing_stamp_replacements", empty_list, "replacements"},
      {"a drawing stamp cell that is no map", "apply_drawing_stamp_replacements",
       Plain{{"replacements", Plain::array({"Вал"})}}, "replacements[0]"},
      {"a drawing stamp cell with a key of its own", "apply_drawing_stamp_replacements",
       replacing(with(stamp_cell, "label", "x")), "replacements[0]"},
      {"a negative sheet index", "apply_drawing_stamp_replacements", replacing(with(stamp_cell, "sheetIndex", -1)),
       "replacements[0].sheetIndex"},
      {"a drawing stamp text that is a number", "apply_drawing_stamp_replacements",
       replacing(with(stamp_cell, "newText", 7)), "replacements[0].newText"},
      {"an empty stamp style list", "apply_drawing_stamp_style_replacements", empty_list, "replacements"},
      {"a blank layout library", "apply_drawing_stamp_style_replacements",
       replacing(with(stamp_style, "layoutLibraryFileName", " ")), "replacements[0].layoutLibraryFileName"},
      {"a stamp style number of zero", "apply_drawing_stamp_style_replacements",
       replacing(with(stamp_style, "layoutStyleNumber", 0)), "replacements[0].layoutStyleNumber"},
      {"an empty specification style list", "apply_specification_stamp_style_replacements", empty_list, "replacements"},
      {"a negative description index", "apply_specification_stamp_style_replacements",
       replacing(with(specification_style, "descriptionIndex", -1)), "replacements[0].descriptionIndex"},
      {"an empty drawing text list", "apply_drawing_text_replacements", empty_list, "replacements"},
      {"a drawing text of an unknown kind", "apply_drawing_text_replacements",
       replacing(with(drawing_text, "kind", "stamp")), "replacements[0].kind"},
      {"a negative view number", "apply_drawing_text_replacements", replacing(with(drawing_text, "viewNumber", -1)),
       "replacements[0].viewNumber"},
      {"a table cell without its id", "apply_drawing_text_replacements",
       replacing(with(drawing_text, "kind", "table_cell")), "replacements[0].cellId"},
      {"an empty typed text list", "plan_drawing_text_replacements", empty_list, "replacements"},
      {"a typed text reference of another kind", "plan_drawing_text_replacements", replacing(typed(patch, "dtp_1")),
       "replacements[0].textRef"},
      {"a fractional patch line", "plan_drawing_text_replacements",
       replacing(typed(with(patch, "lineIndex", 1.5), "txt2d_1")), "replacements[0].patches[0].lineIndex"},
      {"a patch text equal to the expected one", "plan_drawing_text_replacements",
       replacing(typed(with(patch, "newText", "Вал"), "txt2d_1")), "replacements[0].patches[0].newText"},
      {"no change at all", "update_specification_object", changing(Plain::object()), "changes"},
      {"an unknown change", "update_specification_object", changing({{"colour", 1}}), "changes.colour"},
      {"a draw flag that is a number", "update_specification_object", changing({{"draw", 1}}), "changes.draw"},
      {"an unknown column", "update_specification_object", changing({{"columns", {{"nom", "x"}}}}),
       "changes.columns.nom"},
      {"a column without items", "update_specification_object",
       changing({{"columns", {{"name", {{"items", Plain::object()}}}}}}), "changes.columns.name.items"},
      {"a row without its expected state", "update_specification_object",
       Plain{{"documentId", "spw_1"}, {"objectId", "unique:1"}, {"changes", {{"draw", true}}}}, "expectedState"},
      {"an unknown change of a batch operation", "update_specification_objects",
       operations_of(with(operation, "changes", {{"colour", 1}})), "operations[0].changes.colour"},
      {"no rows to stabilise", "stabilize_specification_manual_rows",
       Plain{{"documentId", "spw_1"}, {"rows", Plain::array()}}, "rows"},
      {"a stabilised row without its object", "stabilize_specification_manual_rows", stabilising({{"draw", true}}),
       "rows[0].objectId"},
      {"record columns that are a list", "stabilize_specification_manual_rows",
       stabilising({{"objectId", "unique:1"}, {"recordColumns", Plain::array({1})}}), "rows[0].recordColumns"},
      {"a record column that is no text", "stabilize_specification_manual_rows",
       stabilising({{"objectId", "unique:1"}, {"recordColumns", {{"name", 5}}}}), "rows[0].recordColumns.name"},
  };
  gateway::KompasGateway gw({{"KOMPAS_API_ARTIFACTS_DIR", folder.path().string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  gw.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one gateway and one instance, so the counter is cleared for each of them.
    kompas().calls().reset();
    try {
      gw.call(c.operation, c.arguments);
      ADD_FAILURE() << "accepted " << c.arguments.dump();
    } catch (const KompasGatewayError& error) {
      EXPECT_EQ(error.code(), "invalid_argument") << error.what();
      EXPECT_EQ(error.diagnostics().value("operation", Plain()), std::string(c.operation)) << error.what();
      // Stricter than the check of the message below: the whole path has to match, and an absent
      // entry becomes null and is unequal to it.
      EXPECT_EQ(error.diagnostics().value("key", Plain()), c.key) << error.what();
      // The message, worded as the service has always worded it, names the key.
      EXPECT_NE(std::string(error.what()).find(c.key.substr(c.key.rfind('.') + 1)), std::string::npos) << error.what();
    }
    EXPECT_EQ(kompas().calls().object_total(), 0);
    EXPECT_TRUE(kompas().documents().empty());
    EXPECT_EQ(bytes(), before);
  }
  gw.close();
}

// A stamp style number and a drawing stamp cell id go to 32-bit members: one
// beyond 32 bits is refused before anything is asked of KOMPAS, never cut
// into another style or cell.
TEST_F(MalformedRequests, StampNumbersBeyond32BitsAreRefusedBeforeAnyCall) {
  // `element` is the single replacement of the request; everything in it but one number is
  // well-formed.
  struct Case {
    const char* operation;
    Plain element;
    std::string key;
  };
  // The large numbers are chosen so that cutting would go unnoticed: 4294967297 is 2 to the power
  // 32 plus 1 and would become 1, and 4294967298 would become 2. Both are ordinary ids that the
  // samples of the previous test use, so only a range check can tell the difference. The LL suffix
  // keeps the literals in 64 bits.
  const std::vector<Case> cases{
      {"apply_drawing_stamp_style_replacements",
       Plain{{"sheetIndex", 0},
             {"expectedLayoutLibraryFileName", "graphic.lyt"},
             {"expectedLayoutStyleNumber", 1},
             {"layoutLibraryFileName", "graphic.lyt"},
             {"layoutStyleNumber", 4294967297LL}},
       "replacements[0].layoutStyleNumber"},
      {"apply_specification_stamp_style_replacements",
       Plain{{"descriptionIndex", 0},
             {"expectedLayoutName", "graphic.lyt"},
             {"expectedStyleId", 1},
             {"layoutName", "graphic.lyt"},
             {"styleId", 4294967298LL}},
       "replacements[0].styleId"},
      {"apply_drawing_stamp_replacements",
       Plain{{"sheetIndex", 0}, {"cellId", 4294967297LL}, {"expectedText", "Вал"}, {"newText", "Shaft"}},
       "replacements[0].cellId"},
  };
  gateway::KompasGateway gw({{"KOMPAS_API_ARTIFACTS_DIR", folder.path().string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  gw.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    kompas().calls().reset();
    try {
      // The three operations take their elements under the same key, so one call form serves all
      // cases.
      gw.call(c.operation, Plain{{"replacements", Plain::array({c.element})}});
      ADD_FAILURE() << "accepted";
    } catch (const KompasGatewayError& error) {
      EXPECT_EQ(error.code(), "invalid_argument") << error.what();
      EXPECT_EQ(error.diagnostics().value("operation", Plain()), std::string(c.operation)) << error.what();
      EXPECT_EQ(error.diagnostics().value("key", Plain()), c.key) << error.what();
    }
    // Shows that the number was refused before it could reach a member of KOMPAS, which the code
    // and the key path alone would not prove.
    EXPECT_EQ(kompas().calls().object_total(), 0);
  }
  gw.close();
}
