// Formatting components, their fingerprint and the mixed-formatting warning.
#include "analysis/formatting/formatting.hpp"

#include <gtest/gtest.h>

#include "corvane/canonical_json.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Builds a literal segment with item_type 0, one font and height 5.0, then writes extra over it: a
// key already there is replaced, a new one is appended. Two calls without extra therefore share
// one style, and a test varies just the values it names.
Json literal(const std::string& text, Json extra = Json::object()) {
  Json segment = {{"type", "literal"}, {"text", text}, {"item_type", 0}, {"font_name", "GOST type A"}, {"height", 5.0}};
  for (auto& [key, value] : extra.items()) segment[key] = value;
  return segment;
}

// Wraps segments in the minimal item that the formatting functions read; they look for the list
// under "segments".
Json item_of(const Json& segments) { return Json{{"kind", "drawing_text"}, {"segments", segments}}; }

// The bare 7 between the two maps yields no component of its own, so three entries give two
// components.
TEST(Formatting, ComponentsCopySegmentsInOrderWithDefaults) {
  const Json item = item_of(
      Json::array({Json{{"text", "Ø"}, {"line_index", 0}, {"line_format", {{"style", 3}, {"numbering", 0}}}}, 7,
                   Json{{"type", "hypertext"}, {"hypertext", {{"resolved_kind", "view"}}}, {"bit_vector", 64}}}));
  const auto formatting = analysis::formatting_for_item(item);
  ASSERT_EQ(formatting.size(), 2u);
  // Comparing the dump fixes the key order as well as the values. line_style 3 is lifted out of
  // line_format.style, the absent type becomes "literal", and the other absent values are written
  // as null instead of being left out.
  EXPECT_EQ(formatting[0].dump(),
            R"({"segment_index":0,"line_index":0,"item_index":null,"type":"literal","text":"Ø","line_style":3,)"
            R"("line_format":{"style":3,"numbering":0},"item_type":null,"number":null,"new_line":null,)"
            R"("size_factor":null,"symbol_font_name":null,"font_name":null,"height":null,"narrowing":null,)"
            R"("color":null,"bit_vector":null,"hypertext":null,"link_source":null})");
  // The list position counts the entry that is not a map.
  EXPECT_EQ(formatting[1]["segment_index"], 2);
  // Absent text and line_format have typed defaults, an empty string and an empty map; line_style
  // has no style to copy here and stays null.
  EXPECT_EQ(formatting[1]["text"], "");
  EXPECT_EQ(formatting[1]["line_format"], Json::object());
  EXPECT_TRUE(formatting[1]["line_style"].is_null());

  // A "segments" value that is not a list gives no components instead of throwing.
  EXPECT_TRUE(analysis::formatting_for_item(Json{{"segments", "x"}}).empty());
  // An empty list has the empty string as its fingerprint, not the hash of an empty list.
  EXPECT_EQ(analysis::formatting_fingerprint({}), "");
  EXPECT_TRUE(analysis::mixed_formatting_warnings({}).empty());
}

TEST(Formatting, FingerprintIgnoresKeyOrder) {
  const Json a = {{"type", "literal"}, {"text", "Вал"}, {"height", 3.5}};
  // b holds the values of a with the keys inserted in the opposite order, which ordered_json
  // preserves.
  Json b = Json::object();
  b["height"] = 3.5;
  b["text"] = "Вал";
  b["type"] = "literal";
  const auto fa = analysis::formatting_for_item(item_of(Json::array({a})));
  const auto fb = analysis::formatting_for_item(item_of(Json::array({b})));
  EXPECT_EQ(analysis::formatting_fingerprint(fa), analysis::formatting_fingerprint(fb));
  EXPECT_EQ(analysis::formatting_fingerprint(fa).size(), 64u);
  // Same text, but literal() brings height 5.0 instead of 3.5 plus a font and item type, so
  // formatting alone must change the fingerprint.
  const auto other = analysis::formatting_for_item(item_of(Json::array({literal("Вал")})));
  EXPECT_NE(analysis::formatting_fingerprint(fa), analysis::formatting_fingerprint(other));
}

// One row of the warning table. The fields after warns are compared only when warns is true, so
// rows expecting no warning leave them at their defaults.
struct WarningCase {
  std::string label;
  Json segments;
  bool warns;
  std::string severity = "";
  double percent = 0;
  std::vector<std::string> reported = {};
  bool whitespace_only = false;
};

TEST(Formatting, MixedFormattingWarnings) {
  const Json other_font = {{"font_name", "Arial"}};
  // The percentage is differing visible characters over all visible characters of the literals
  // taking part. "Шероховатость" has 13 and "Ra" 2, so 2/15 gives 13.33. "Корпус" and "ст" give
  // 2/8 = 25.0; the hypertext's "1:2" adds nothing to the total, yet its bit 64 carries italic
  // into the literal after it. The 17+3 and 18+2 rows bracket the severity: 10.0 is still "low",
  // 13.33 and 15.0 are "warning". A lone blank has no visible characters, hence 0.0, but is still
  // reported.
  const std::vector<WarningCase> cases = {
      {"one style throughout", Json::array({literal("Вал "), literal("приводной")}), false},
      {"italic on then off: the shorter is reported",
       Json::array({literal("Шероховатость", {{"bit_vector", 64}}), literal("Ra", {{"bit_vector", 128}})}),
       true,
       "warning",
       13.33,
       {"Ra"}},
      {"a hypertext switching italic on makes the next literal italic",
       Json::array({literal("Корпус"), Json{{"type", "hypertext"}, {"text", "1:2"}, {"bit_vector", 64}},
                    literal("ст", {{"bit_vector", 0}})}),
       true,
       "warning",
       25.0,
       {"ст"}},
      {"a blank in another font",
       Json::array({literal("Острые"), literal(" ", other_font), literal("кромки")}),
       true,
       "low",
       0.0,
       {" "},
       true},
      {"3 of 20 visible characters",
       Json::array({literal("АБВГДЕЖЗИКЛМНОПРС"), literal("ТУФ", other_font)}),
       true,
       "warning",
       15.0,
       {"ТУФ"}},
      {"2 of 20 visible characters",
       Json::array({literal("АБВГДЕЖЗИКЛМНОПРСТ"), literal("УФ", other_font)}),
       true,
       "low",
       10.0,
       {"УФ"}},
      {"equal weights: the earlier style dominates",
       Json::array({literal("Вал"), literal("Ось", other_font)}),
       true,
       "warning",
       50.0,
       {"Ось"}},
      {"literals without formatting values do not take part",
       Json::array({literal("Вал"), Json{{"type", "literal"}, {"text", "ось"}}, Json{{"text", "втулка"}}}), false},
      {"special symbols do not take part",
       Json::array({literal("Ø"), literal("20", {{"item_type", 17}, {"font_name", "Symbol"}})}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto warnings = analysis::mixed_formatting_warnings(analysis::formatting_for_item(item_of(c.segments)));
    // An item yields at most one warning however many components differ. The assertion also guards
    // warnings[0] below.
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (!c.warns) continue;
    const Json& w = warnings[0];
    EXPECT_EQ(w["code"], "mixed_text_formatting");
    EXPECT_EQ(w["severity"], c.severity);
    // 2/15 is a repeating fraction, so matching 13.33 this closely requires the percentage to be
    // rounded to two decimals.
    EXPECT_DOUBLE_EQ(w["difference_percent"].get<double>(), c.percent);
    EXPECT_EQ(w["whitespace_only"], c.whitespace_only);
    std::vector<std::string> reported;
    for (const auto& d : w["different_components"]) reported.push_back(d["text"]);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(w["dominant_style"].size(), 11u);
  }
}

// Components are plain maps from a stored analysis: one that lacks the keys a
// warning quotes still gets its warning, the missing keys as null.
TEST(Formatting, AComponentWithoutItsKeysIsReportedWithNulls) {
  // Height 7.0 against 5.0 makes the three-letter "вал" the minority beside the nine-letter
  // "Корпусной", so it is the component quoted in the warning.
  std::vector<Json> components =
      analysis::formatting_for_item(item_of(Json::array({literal("Корпусной"), literal("вал", {{"height", 7.0}})})));
  ASSERT_EQ(components.size(), 2u);
  // Erased from the minority component, because that is the one whose position keys the warning
  // copies.
  for (const char* key : {"segment_index", "line_index", "item_index"}) components[1].erase(key);
  const auto warnings = analysis::mixed_formatting_warnings(components);
  ASSERT_EQ(warnings.size(), 1u);
  const Json& different = warnings[0]["different_components"];
  ASSERT_EQ(different.size(), 1u);
  EXPECT_EQ(different[0]["text"], "вал");
  // A lookup through a const reference does not insert a missing key, so the warning itself has to
  // contain the key with a null value.
  EXPECT_TRUE(different[0]["segment_index"].is_null());
  EXPECT_TRUE(different[0]["item_index"].is_null());
}

// A stored component may also lack its formatting keys: each missing one counts
// as null, as formatting_for_item writes an absent value.
TEST(Formatting, AComponentWithoutItsFormattingKeysReadsThemAsNull) {
  std::vector<Json> components =
      analysis::formatting_for_item(item_of(Json::array({literal("Корпусной"), literal("вал", {{"height", 7.0}})})));
  ASSERT_EQ(components.size(), 2u);
  // height stays in place: it keeps the component among those with a formatting value and still
  // sets it apart from the first one.
  for (const char* key :
       {"item_type", "line_style", "font_name", "narrowing", "color", "bit_vector", "size_factor", "symbol_font_name"})
    components[1].erase(key);
  const auto warnings = analysis::mixed_formatting_warnings(components);
  ASSERT_EQ(warnings.size(), 1u);
  const Json& style = warnings[0]["different_components"][0]["style"];
  EXPECT_EQ(style["height"], 7.0);
  EXPECT_TRUE(style["font_name"].is_null());
  EXPECT_TRUE(style["line_style"].is_null());
  EXPECT_TRUE(style["symbol_font_name"].is_null());
}

// The vector 4096 | 64 | 1 is 4161. Bit 64 comes out as italic true, 4096 is dropped, and the
// remaining 1 is kept in other_bit_vector.
TEST(Formatting, EffectiveStyleClearsTransitionBitsAndKeepsTheRest) {
  const auto warnings = analysis::mixed_formatting_warnings(analysis::formatting_for_item(
      item_of(Json::array({literal("Корпусной"), literal("вал", {{"bit_vector", 4096 | 64 | 1}})}))));
  ASSERT_EQ(warnings.size(), 1u);
  const Json& style = warnings[0]["different_components"][0]["style"];
  EXPECT_EQ(style["other_bit_vector"], 1);
  EXPECT_EQ(style["italic"], true);
  // The first literal has no bit_vector at all, and its effective italic is false, not null.
  EXPECT_EQ(warnings[0]["dominant_style"]["italic"], false);
  // 9 letters of "Корпусной" plus 3 of "вал" make 12, of which 3 differ.
  EXPECT_EQ(warnings[0]["total_visible_characters"], 12);
  EXPECT_EQ(warnings[0]["differing_visible_characters"], 3);
}

// The list built in place and the list of the vector are one record: same
// components, same digits (the vector's are hashed without building a list).
TEST(Formatting, ComponentsListAndVectorAgreeOnComponentsAndFingerprint) {
  // The rows cover values where two ways of building could drift apart: no segments, a skipped
  // entry, null and numeric text, an empty type, quotes and a newline to escape, and a very small
  // height.
  const struct {
    std::string label;
    Json item;
  } cases[] = {
      {"no segments", Json{{"kind", "drawing_text"}}},
      {"one literal", item_of(Json::array({literal("Вал")}))},
      {"mixed with a hypertext and a non-map entry",
       item_of(Json::array({literal("Корпус", {{"line_format", {{"style", 2}, {"numbering", 1}}}}), 5,
                            Json{{"type", "hypertext"}, {"text", nullptr}, {"hypertext", {{"a", 1}}}},
                            literal("\"кв\"\n", {{"height", 2.5e-7}, {"color", 16711680}})}))},
      {"a text that is a number", item_of(Json::array({Json{{"text", 12}, {"type", ""}}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json list = analysis::formatting_components(c.item);
    const std::vector<Json> vector = analysis::formatting_for_item(c.item);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), vector.size());
    // Dumps are compared so that key order and number formatting must match too, not just the
    // values.
    for (std::size_t i = 0; i < vector.size(); ++i) EXPECT_EQ(list[i].dump(), vector[i].dump());
    // The expected fingerprint is the canonical hash of the whole list, except that no components
    // means an empty string.
    const std::string expected = vector.empty() ? "" : corvane::canonical_hash(list);
    EXPECT_EQ(analysis::formatting_list_fingerprint(list), expected);
    EXPECT_EQ(analysis::formatting_fingerprint(vector), expected);
  }
}

// A style is built only where two components take part; which one dominates
// does not depend on the order of a component's keys.
TEST(Formatting, WarningsDependOnValuesNotOnKeyOrder) {
  std::vector<Json> components =
      analysis::formatting_for_item(item_of(Json::array({literal("Корпусной"), literal("вал", {{"height", 7.0}})})));
  ASSERT_EQ(components.size(), 2u);
  const auto warnings = analysis::mixed_formatting_warnings(components);
  // Inserting the keys while iterating backwards gives the dominant component the same values in
  // reverse order.
  Json reversed = Json::object();
  for (auto it = components[0].rbegin(); it != components[0].rend(); ++it) reversed[it.key()] = it.value();
  components[0] = reversed;
  // ordered_json equality is sensitive to key order, so the warning must also come out with its
  // own keys in an unchanged order.
  EXPECT_EQ(analysis::mixed_formatting_warnings(components), warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["dominant_style"]["height"], 5.0);
  // With one component left there is nothing to differ from, so no warning is given.
  components.pop_back();
  EXPECT_TRUE(analysis::mixed_formatting_warnings(components).empty());
}

}  // namespace
