/*
 * Pins the hashing and editing rules of drawing texts: canonical JSON and its hash, the
 * projections hashed in place of a whole snapshot, request validation, the check after a write,
 * and the raw target text of linked leaders. Small builders nest into one another (items into
 * lines into a snapshot, patches into a request) and give a well-formed sample that a case then
 * spoils in one place. The in-place functions are held against a slower reference: the projection
 * is built, hashed by the canonical route and compared with the direct answer. A few fixed digests
 * and literal texts anchor that route itself, since two computed values could drift together
 * unnoticed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/services/drawing_text/drawing_text.hpp"
#include "corvane/services/drawing_text/internal.hpp"

using json = nlohmann::ordered_json;
namespace dt = corvane::services::drawing_text;

namespace {

// An empty result means that nothing was thrown, so a case expecting a message fails on it. An
// exception that is not an ArgumentError passes through and fails the calling test instead.
std::string argument_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const corvane::ArgumentError& error) {
    return error.what();
  }
  return "";
}

// The line's own text is fixed and does not follow the words of its items; a test that needs the
// two to agree, or to differ, must set it by hand.
json line(std::int64_t index, json items) {
  return json{{"line_index", index}, {"text", "раз два"}, {"style", 0}, {"items", std::move(items)}};
}

// Without a hypertext the key is still present and holds null, which is not the same as an absent
// key once the item is hashed.
json item(std::int64_t index, std::int64_t type, const std::string& text, json hypertext = nullptr) {
  return json{{"item_index", index}, {"item_type", type}, {"text", text}, {"hypertext", std::move(hypertext)}};
}

// Only the two arguments vary. With property 0.0 and link type 10021 the format projection drops
// the precision; with property 5.0 and the same type it keeps it.
json link_hypertext(double property_id, std::int64_t link_type) {
  return json{{"hypertext_type", 0},        {"text_line_index", 1},
              {"property_id", property_id}, {"precision", 3},
              {"brackets", true},           {"link", {{"id", 41}, {"reference", 977}, {"type", link_type}}}};
}

json snapshot(json lines) {
  return json{{"source_interface", "IText"}, {"rendered_text", "раз два"}, {"lines", std::move(lines)}};
}

// The given fields are laid over a valid patch: a known key is replaced and an unknown one is
// added, so {"colour", 1} yields a patch with one key too many.
json patch(json fields = json::object()) {
  json out{{"lineIndex", 0}, {"itemIndex", 0}, {"expectedItemType", 0}, {"expectedText", "Вал"}, {"newText", "Shaft"}};
  for (auto& [key, value] : fields.items()) {
    // A null removes the key, so this helper can build a patch with a missing member but not one
    // that holds null.
    if (value.is_null())
      out.erase(key);
    else
      out[key] = value;
  }
  return out;
}

json request(json fields = json::object()) {
  json out{
      {"textRef", "txt2d_0123"}, {"expectedSnapshotHash", std::string(64, 'a')}, {"patches", json::array({patch()})}};
  // Unlike in patch(), a null given here is stored as the member's value and does not remove the
  // key.
  for (auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

}  // namespace

// The JSON type used here keeps insertion order, so the sorted keys in the expected texts must
// come from the canonical writer and not from the container.
TEST(CanonicalHash, WritesTheCanonicalTextOfEveryKind) {
  struct Case {
    const char* name;
    json value;
    const char* text;
  };
  // The expected texts fix the spelling of numbers too: 123456789012345.0 stays positional with
  // its ".0", while 1e16 turns into "1e+16". Keys go by code point, so "Z" (U+005A) precedes "z"
  // (U+007A), then "é" (U+00E9) and "я" (U+044F).
  const Case cases[] = {
      {"keys sorted at every level, no blanks", json{{"b", 1}, {"a", json::array({true, nullptr, 1.0})}},
       R"({"a":[true,null,1.0],"b":1})"},
      {"reals in the shortest form", json::array({25.0, 0.1, 1e-05, 0.0001, 1e16, 123456789012345.0, -0.0, 2.5e-7}),
       "[25.0,0.1,1e-05,0.0001,1e+16,123456789012345.0,-0.0,2.5e-07]"},
      {"integers and reals apart", json::array({1, 1.0, -7, true, false}), "[1,1.0,-7,true,false]"},
      {"NaN and infinities spelt out",
       json::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}),
       "[NaN,Infinity,-Infinity]"},
      {"escapes and non-ASCII kept", json::array({"a\"b\\c\n\r\t\b\f\x01/Ø"}), R"(["a\"b\\c\n\r\t\b\f\u0001/Ø"])"},
      {"code-point key order", json{{"я", 1}, {"z", 2}, {"Z", 3}, {"é", 4}}, R"({"Z":3,"z":2,"é":4,"я":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane::canonical_json(c.value), c.text);
  }
  // The literal digest pins the hash algorithm together with the text. If it changes, hashes
  // computed earlier no longer match new ones, so treat a failure here as a change of format.
  EXPECT_EQ(corvane::canonical_hash(json{{"b", 1}, {"a", json::array({true, nullptr, 1.0})}}),
            "aac58990a6d32a1d965fe3acaef0921b0b34e66f1efef1eb1885276d50f1a84b");
  // JSON equality holds between 1 and 1.0, but their canonical texts are "1" and "1.0", so the
  // hashes must part.
  EXPECT_NE(corvane::canonical_hash(json::array({1})), corvane::canonical_hash(json::array({1.0})));
}

TEST(CanonicalHash, OfMembersIsTheHashOfTheirObjectBuilt) {
  json many = json::object();
  // Forty members go in from k40 down to k1, so they have to be sorted: as text k1 is followed by
  // k10, not k2. Multiples of three hold an array, as in k3 = [3, "я"], and the others a plain
  // integer.
  for (int i = 40; i > 0; --i) many["k" + std::to_string(i)] = i % 3 ? json(i) : json::array({i, "я"});
  struct Case {
    const char* name;
    json first, second;
  };
  const Case cases[] = {
      {"plain values", json("раз \"два\"\n"), json{{"ReadOnly", true}, {"Align", 1.5}}},
      {"null and an empty object", nullptr, json::object()},
      {"nested objects of more members than the stack holds", many, json{{"z", many}, {"a", -0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Given in either order, the members hash as the object does with its keys sorted.
    const auto built = corvane::canonical_hash(json{{"text", c.first}, {"cell_format", c.second}});
    EXPECT_EQ(corvane::canonical_object_hash({{"text", c.first}, {"cell_format", c.second}}), built);
    EXPECT_EQ(corvane::canonical_object_hash({{"cell_format", c.second}, {"text", c.first}}), built);
    // Swapping the two values under the same keys must change the hash, which shows that a value
    // is bound to its key. This needs cases whose first and second values differ.
    EXPECT_NE(corvane::canonical_object_hash({{"text", c.second}, {"cell_format", c.first}}), built);
  }
  // The same members as in the literal digest of the previous test, given with "b" first, must
  // give the same digits.
  EXPECT_EQ(corvane::canonical_object_hash({{"b", json(1)}, {"a", json::array({true, nullptr, 1.0})}}),
            "aac58990a6d32a1d965fe3acaef0921b0b34e66f1efef1eb1885276d50f1a84b");
}

TEST(TextProjections, FormatOnlyDropsWordsAndLinkedLeaderPrecision) {
  auto plain = snapshot(json::array({line(0, json::array({item(0, 0, "раз"), item(1, 0, " два")}))}));
  auto other_words = snapshot(json::array({line(0, json::array({item(0, 0, "один"), item(1, 0, " два")}))}));
  // snapshot() writes a fixed rendered text, so the other words have to be put there as well as in
  // the item.
  other_words["rendered_text"] = "один два";
  // The full hashes must differ first; otherwise the equality below would hold without the
  // projection having dropped anything.
  EXPECT_NE(corvane::canonical_hash(plain), corvane::canonical_hash(other_words));
  EXPECT_EQ(corvane::canonical_hash(dt::format_only_snapshot(plain)),
            corvane::canonical_hash(dt::format_only_snapshot(other_words)));
  auto projected = dt::format_only_snapshot(plain);
  EXPECT_FALSE(projected.contains("rendered_text"));
  EXPECT_FALSE(projected["lines"][0].contains("text"));
  EXPECT_FALSE(projected["lines"][0]["items"][0].contains("text"));
  EXPECT_TRUE(plain["lines"][0]["items"][0].contains("text")) << "the projection is a copy";

  auto linked = snapshot(
      json::array({line(0, json::array({item(0, 0, "Поз. "), item(1, 8192, "А", link_hypertext(0.0, 10021))}))}));
  auto other_link = snapshot(
      json::array({line(0, json::array({item(0, 0, "Поз. "), item(1, 8192, "А", link_hypertext(5.0, 10021))}))}));
  // The two snapshots differ only in the property id, 0.0 against 5.0, so that number alone
  // decides here whether the precision goes.
  EXPECT_FALSE(dt::format_only_snapshot(linked)["lines"][0]["items"][1]["hypertext"].contains("precision"));
  EXPECT_TRUE(dt::format_only_snapshot(other_link)["lines"][0]["items"][1]["hypertext"].contains("precision"));
}

TEST(TextProjections, FormatOnlyOfAnyShapeDropsTheSameKeys) {
  struct Case {
    const char* name;
    json snapshot;
    json expected;
  };
  // The projection has to accept shapes a normal read would not give. If lines is an object it is
  // left alone, yet rendered_text beside it still goes; if items is a map, its keys stay and the
  // text is removed from the values under them.
  const Case cases[] = {
      {"a line without items keeps its other keys",
       json{{"rendered_text", "a"}, {"lines", json::array({json{{"line_index", 0}, {"text", "a"}, {"style", 1}}})}},
       json{{"lines", json::array({json{{"line_index", 0}, {"style", 1}}})}}},
      {"lines that are no list are kept as they are",
       json{{"source_interface", "unresolved"}, {"rendered_text", ""}, {"lines", json::object()}},
       json{{"source_interface", "unresolved"}, {"lines", json::object()}}},
      {"items given as a map are each projected",
       json{{"lines",
             json::array({json{{"text", "a"}, {"items", json{{"x", json{{"text", "a"}, {"item_type", 0}}}}}}})}},
       json{{"lines", json::array({json{{"items", json{{"x", json{{"item_type", 0}}}}}}})}}},
      {"keys keep their order",
       json{{"z", 1},
            {"lines", json::array({json{{"items", json::array({json{{"b", 1}, {"text", "t"}, {"a", 2}}})}}})},
            {"a", 2}},
       json{{"z", 1}, {"lines", json::array({json{{"items", json::array({json{{"b", 1}, {"a", 2}}})}}})}, {"a", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped texts checks the order of keys and the spelling of numbers as well as
    // the values.
    EXPECT_EQ(dt::format_only_snapshot(c.snapshot).dump(), c.expected.dump());
  }
}

// The in-place comparison of format-only projections answers as their hashes
// do: words and a linked leader's precision never count, every other member does.
TEST(TextProjections, FormatOnlyEqualityAnswersAsTheProjectionsHashes) {
  const auto base = snapshot(json::array(
      {line(0, json::array({item(0, 0, "Поз. "), item(1, 8192, "А", link_hypertext(0.0, 10021))})),
       line(1, json::array({item(0, 0, "два"), json{{"item_index", 1}, {"item_type", 0}, {"size", 2.5}}}))}));
  // Each change works on a fresh copy of the base, so the cases do not affect one another.
  auto with = [&](const std::function<void(json&)>& change) {
    json changed = base;
    change(changed);
    return changed;
  };
  struct Case {
    const char* name;
    json after;
    bool equal;
  };
  // The unequal cases include pairs that a loose comparison would accept: style 0 against 0.0, and
  // size 2.5 against the next double, about 2.5000000000000004. An unsigned 0 is still equal to a
  // signed 0, because both are written "0".
  const Case cases[] = {
      {"the same snapshot", base, true},
      {"other words everywhere", with([](json& s) {
         s["rendered_text"] = "иначе";
         s["lines"][0]["text"] = "иначе";
         s["lines"][1]["items"][0]["text"] = "иначе";
       }),
       true},
      {"a linked leader's precision", with([](json& s) { s["lines"][0]["items"][1]["hypertext"]["precision"] = 5; }),
       true},
      {"members in another order", with([](json& s) {
         // The same three members in reverse order. Canonical text sorts keys, so the in-place
         // comparison has to match members by name and not by position.
         auto& item = s["lines"][1]["items"][1];
         item = json{{"size", 2.5}, {"item_type", 0}, {"item_index", 1}};
       }),
       true},
      {"an unsigned integer of the same value", with([](json& s) { s["lines"][1]["style"] = 0u; }), true},
      {"a text only on one side", with([](json& s) { s["lines"][1]["items"][1]["text"] = "x"; }), true},
      {"a style", with([](json& s) { s["lines"][1]["style"] = 2; }), false},
      {"an integer become a real", with([](json& s) { s["lines"][1]["style"] = 0.0; }), false},
      {"a real's last bit", with([](json& s) { s["lines"][1]["items"][1]["size"] = std::nextafter(2.5, 3.0); }), false},
      {"a real's sign of zero", with([](json& s) { s["lines"][1]["items"][1]["size"] = -0.0; }), false},
      {"a member added", with([](json& s) { s["lines"][1]["items"][1]["bold"] = true; }), false},
      {"a member dropped", with([](json& s) { s["lines"][1]["items"][1].erase("size"); }), false},
      {"a member renamed", with([](json& s) {
         s["lines"][1]["items"][1].erase("size");
         s["lines"][1]["items"][1]["width"] = 2.5;
       }),
       false},
      {"an item more", with([](json& s) { s["lines"][1]["items"].push_back(item(2, 0, "x")); }), false},
      {"a line less", with([](json& s) { s["lines"].erase(1); }), false},
      {"a precision of a link that is no leader's",
       with([](json& s) { s["lines"][0]["items"][1]["hypertext"]["link"]["type"] = 1; }), false},
      {"the leader's link type, precision gone", with([](json& s) {
         // The base loses its precision in the projection and this copy has it erased, so neither
         // side shows one and only the link type is left to tell them apart.
         auto& hypertext = s["lines"][0]["items"][1]["hypertext"];
         hypertext["link"]["type"] = 1;
         hypertext.erase("precision");
       }),
       false},
      {"a hypertext become null", with([](json& s) { s["lines"][0]["items"][1]["hypertext"] = nullptr; }), false},
      {"a text become a real", with([](json& s) { s["source_interface"] = std::nan(""); }), false},
      {"lines that are no list", with([](json& s) { s["lines"] = json::object(); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hash route is checked against the case's flag first, so a wrong expectation is reported
    // apart from a wrong in-place answer. The comparison is then asked both ways round, since a
    // walk over one side's members could miss a member held only by the other.
    const bool by_hash = corvane::canonical_hash(dt::format_only_snapshot(base)) ==
                         corvane::canonical_hash(dt::format_only_snapshot(c.after));
    EXPECT_EQ(by_hash, c.equal) << "the case's expectation";
    EXPECT_EQ(dt::format_only_equal(base, c.after), c.equal);
    EXPECT_EQ(dt::format_only_equal(c.after, base), c.equal);
  }
  // NaN never equals itself under ==, but canonical JSON writes it as the word NaN, so two of them
  // must count as equal here, whatever their sign.
  const json nan_text = with([](json& s) { s["source_interface"] = std::nan(""); });
  EXPECT_TRUE(dt::format_only_equal(nan_text, with([](json& s) { s["source_interface"] = -std::nan(""); })));
  // Even when lines is not a list, the rendered text is left out of the comparison.
  const json odd{{"lines", json::object()}, {"rendered_text", "a"}};
  EXPECT_TRUE(dt::format_only_equal(odd, json{{"lines", json::object()}, {"rendered_text", "b"}}));
}

// The format hash written straight from a text, alone or with the snapshot hash in one walk, gives the digits of the
// projection built and hashed, for texts of the read form and of any other shape.
TEST(TextProjections, FormatHashWrittenInPlaceIsTheHashOfTheProjectionBuilt) {
  json wide = item(0, 0, "много");
  // With the four members of item() this makes 34, added from k30 down to k1 so that they arrive
  // unsorted: odd numbers hold integers, even ones a string.
  for (int i = 30; i > 0; --i) wide["k" + std::to_string(i)] = i % 2 ? json(i) : json("я");
  // A whole snapshot to be placed under another key of a line. Words are dropped only at the
  // snapshot, its lines and their items, so the "text" members in here must stay in the hash.
  const json nested =
      json{{"kind", "text"}, {"value", snapshot(json::array({line(0, json::array({item(0, 0, "вложен")}))}))}};
  struct Case {
    const char* name;
    json text;
  };
  const Case cases[] = {
      {"plain items", snapshot(json::array({line(0, json::array({item(0, 0, "раз"), item(1, 0, " два")}))}))},
      {"a linked leader loses its precision",
       snapshot(
           json::array({line(0, json::array({item(0, 0, "Поз. "), item(1, 8192, "А", link_hypertext(0.0, 10021))}))}))},
      {"another link keeps its precision",
       snapshot(json::array({line(0, json::array({item(1, 8192, "А", link_hypertext(5.0, 10021))}))}))},
      {"a hypertext that is no object", snapshot(json::array({line(0, json::array({item(0, 8192, "А", json("x"))}))}))},
      {"keys out of order, escapes and non-ASCII keys",
       json{{"я", 1},
            {"lines", json::array({json{{"z\"", "q\n"},
                                        {"items", json::array({json{{"é", -0.0}, {"text", "t"}, {"A", 1u}}})},
                                        {"text", "x"}}})},
            {"Z", std::nan("")},
            {"rendered_text", "x"}}},
      {"a line without items and an empty item list",
       json{{"lines", json::array({json{{"line_index", 0}, {"text", "a"}},
                                   json{{"line_index", 1}, {"items", json::array()}}})}}},
      {"nested data keeps its words",
       snapshot(json::array(
           {json{{"line_index", 0}, {"text", "a"}, {"items", json::array()}, {"text_line_data", nested}}}))},
      {"an item of more members than the stack holds", snapshot(json::array({line(0, json::array({wide}))}))},
      {"no lines at all", json{{"rendered_text", "a"}, {"style", 1}}},
      {"lines that are no list",
       json{{"source_interface", "unresolved"}, {"rendered_text", ""}, {"lines", json::object()}}},
      {"items given as a map", json{{"lines", json::array({json{{"items", json{{"x", json{{"text", "a"}}}}}}})}}},
  };
  // The format is a separate argument hashed along with the text, so the cases run both with null
  // and with an object.
  const json formats[] = {nullptr, json{{"available", true}, {"width", 12.5}, {"read_only", false}, {"text_style", 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& format : formats) {
      const auto projected = dt::text_hash(format, dt::format_only_snapshot(c.text));
      EXPECT_EQ(dt::format_text_hash(format, c.text), projected);
      // This holds only if the case has something for the projection to drop. A new case therefore
      // needs a rendered text, a line or item text, or a linked leader's precision.
      EXPECT_NE(dt::format_text_hash(format, c.text), dt::text_hash(format, c.text)) << "the projection is hashed";
      const auto both = dt::text_hashes(format, c.text);
      EXPECT_EQ(both.snapshot_hash, dt::text_hash(format, c.text));
      EXPECT_EQ(both.format_hash, projected);
    }
  }
}

// A stored payload's hashes serve a text read again only when the two are
// identical: values that JSON calls equal but whose canonical texts differ are not.
TEST(StoredHashes, ServeOnlyIdenticalValues) {
  struct Case {
    const char* name;
    json a, b;
    bool identical;
  };
  const json text = snapshot(json::array({line(0, json::array({item(0, 0, "раз"), item(1, 0, " два")}))}));
  json other_height = text;
  other_height["lines"][0]["items"][1]["height"] = 3.5;
  json height = text;
  // The literal rounds to the double next above 3.5, so the two heights differ in their last bit
  // alone.
  height["lines"][0]["items"][1]["height"] = 3.5000000000000004;
  const Case cases[] = {
      {"the same text", text, text, true},
      {"another word", text, snapshot(json::array({line(0, json::array({item(0, 0, "раз"), item(1, 0, " три")}))})),
       false},
      {"a real that differs in its last bit", other_height, height, false},
      {"an integer and the equal real", json{{"height", 3}}, json{{"height", 3.0}}, false},
      {"zero and negative zero", json::array({0.0}), json::array({-0.0}), false},
      {"keys in another order", json{{"a", 1}, {"b", 2}}, json{{"b", 2}, {"a", 1}}, false},
      {"null and an empty map", json{{"cell_format", nullptr}}, json{{"cell_format", json::object()}}, false},
      {"one item more", json::array({1, 2}), json::array({1, 2, 3}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dt::identical(c.a, c.b), c.identical);
    EXPECT_EQ(dt::identical(c.b, c.a), c.identical);
    // The implication is checked one way only. Identical values must share their canonical text,
    // but values that are not identical may share it too: {"a", "b"} and {"b", "a"} sort to the
    // same text and are still refused.
    if (c.identical) {
      EXPECT_EQ(corvane::canonical_json(c.a), corvane::canonical_json(c.b));
    }
  }
  // Computed outside the macro because commas within braces, unlike those within parentheses,
  // would split the macro's argument.
  const bool json_equal = json{{"height", 3}} == json{{"height", 3.0}};
  EXPECT_TRUE(json_equal) << "JSON equality alone would give a wrong hash";
}

TEST(TextProjections, DurableDropsReferencesOfLinksWithIdsAndItemMapsReadTexts) {
  auto linked =
      snapshot(json::array({line(0, json::array({item(0, 0, "Поз. "), item(1, 8192, "А", link_hypertext(0.0, 10021))})),
                            line(1, json::array({item(0, 0, "x")}))}));
  auto durable = dt::durable_text_snapshot(linked);
  EXPECT_FALSE(durable["lines"][0]["items"][1]["hypertext"]["link"].contains("reference"));
  EXPECT_EQ(durable["lines"][0]["items"][1]["hypertext"]["link"]["id"], 41);
  // Only the link's reference changes, from 977 to 12, while its id stays 41. The full hash must
  // notice this and the durable one must not.
  auto renumbered = linked;
  renumbered["lines"][0]["items"][1]["hypertext"]["link"]["reference"] = 12;
  EXPECT_NE(corvane::canonical_hash(linked), corvane::canonical_hash(renumbered));
  EXPECT_EQ(corvane::canonical_hash(dt::durable_text_snapshot(linked)),
            corvane::canonical_hash(dt::durable_text_snapshot(renumbered)));

  auto map = dt::item_text_map(linked);
  // The map is keyed by line and item number, so "А", the second item of the first line, is found
  // at {0, 1}. In this sample the stored indices and the list positions coincide.
  EXPECT_EQ(map, (dt::ItemTextMap{{{0, 0}, "Поз. "}, {{0, 1}, "А"}, {{1, 0}, "x"}}));
}

TEST(StableTextLocator, ByPersistentIdElsePositional) {
  // With an id, the position in the path gives way to it: "stamp:0" becomes "stamp_cell:id:41",
  // while the sheet, the cell and the field remain.
  EXPECT_EQ(dt::stable_text_locator("sheet:0/stamp:0/cell:110", "stamp_cell", "Text(110)", nullptr, 0, 110, 41),
            "sheet:0/stamp_cell:id:41/cell:110/field:Text(110)");
  EXPECT_EQ(dt::stable_text_locator("view:1@1/drawing_text:0", "drawing_text", "Text", 1, nullptr, nullptr, 7),
            "view:1/drawing_text:id:7/field:Text");
  // Without an id the given path is kept whole and only the field is added, so such a locator is
  // as stable as the position in it.
  EXPECT_EQ(dt::stable_text_locator("document/technical_demand:0", "technical_demand", "Text", nullptr, nullptr,
                                    nullptr, nullptr),
            "document/technical_demand:0/field:Text");
  // With an id but no other number the path "x" does not appear at all, and the scope falls back
  // to "document".
  EXPECT_EQ(dt::stable_text_locator("x", "brace", "Text", nullptr, nullptr, nullptr, 9),
            "document/brace:id:9/field:Text");
}

TEST(TypedRequests, ValidationRefusesTheFirstRuleBroken) {
  struct Case {
    const char* name;
    json replacements;
    std::string message;
  };
  // Some cases also fix the order of the checks. The 5001 requests are bare integers, so the limit
  // on the list must be tested before its elements. The 5000 requests with three patches each stay
  // within that limit and fail on the total, 15000 against 10000. The faulty entry in "bad ref"
  // and in "patch keys" comes second, which proves the index in the message.
  const Case cases[] = {
      {"not a list", json::object(), "replacements должен быть непустым списком."},
      {"empty", json::array(), "replacements должен быть непустым списком."},
      {"not a map", json::array({1}), "replacements[0] должен быть объектом."},
      {"extra key", json::array({request({{"text", "x"}})}), "replacements[0] содержит неизвестные поля: ['text']."},
      {"bad ref", json::array({request(), request({{"textRef", "dtp_1"}})}),
       "replacements[1].textRef должен быть txt2d_*."},
      {"bad hash", json::array({request({{"expectedSnapshotHash", std::string(63, 'a')}})}),
       "replacements[0].expectedSnapshotHash должен быть SHA-256 hex."},
      {"empty patches", json::array({request({{"patches", json::array()}})}),
       "replacements[0].patches должен быть непустым списком."},
      {"patch not a map", json::array({request({{"patches", json::array({"x"})}})}),
       "Каждый patches[] должен быть объектом."},
      {"patch keys", json::array({request({{"patches", json::array({patch(), patch({{"colour", 1}, {"text", 2}})})}})}),
       "patches[1] содержит неизвестные поля: ['colour', 'text']."},
      {"boolean line index", json::array({request({{"patches", json::array({patch({{"lineIndex", true}})})}})}),
       "lineIndex должен быть целым >= 0."},
      {"negative item index", json::array({request({{"patches", json::array({patch({{"itemIndex", -1}})})}})}),
       "itemIndex должен быть целым >= 0."},
      {"special item type", json::array({request({{"patches", json::array({patch({{"expectedItemType", 17}})})}})}),
       "expectedItemType должен быть 0; другие ITextItem fail-closed."},
      {"text not a string", json::array({request({{"patches", json::array({patch({{"newText", 5}})})}})}),
       "expectedText и newText должны быть строками."},
      {"unchanged text", json::array({request({{"patches", json::array({patch({{"newText", "Вал"}})})}})}),
       "newText должен отличаться от expectedText."},
      {"too long", json::array({request({{"patches", json::array({patch({{"newText", std::string(100001, 'x')}})})}})}),
       "newText не должен превышать 100000 символов."},
      {"line break", json::array({request({{"patches", json::array({patch({{"newText", "a\nb"}})})}})}),
       "ITextItem.Str не принимает структурные переводы строк; патчите строки отдельно."},
      {"too many requests", json(std::vector<json>(5001, json(1))), "replacements не должен превышать 5000."},
      {"too many patches",
       json(std::vector<json>(5000, request({{"patches", json::array({patch(), patch(), patch()})}}))),
       "Всего patches не должно быть больше 10000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request validator puts its error code in front of the message; the messages of
    // dt::categories below carry no such prefix.
    EXPECT_EQ(argument_error([&] { dt::replacement_requests(c.replacements); }), "[invalid_argument] " + c.message);
  }
}

TEST(TypedRequests, NormalisedToSnakeCaseWithLowerCaseHash) {
  auto upper = std::string(64, 'A');
  // An upper-case hash is accepted and lowered, so it can later be compared as plain text with a
  // computed one.
  auto out = dt::replacement_requests(
      json::array({request({{"expectedSnapshotHash", upper}, {"patches", json::array({patch(), patch()})}})}));
  // A fatal assertion, because the lines below index into the result.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["expected_snapshot_hash"], std::string(64, 'a'));
  EXPECT_EQ(out[0]["patches"].size(), 2u) << "duplicates are left to the plan";
  EXPECT_EQ(out[0]["patches"][0], (json{{"line_index", 0},
                                        {"item_index", 0},
                                        {"expected_item_type", 0},
                                        {"expected_text", "Вал"},
                                        {"new_text", "Shaft"}}));
}

TEST(TypedRequests, CategoriesAreCheckedAndDeduplicated) {
  // Null selects all eight categories, whereas an empty list is refused below. Repeated names
  // collapse to their first occurrence with the order kept, and names are case-sensitive.
  EXPECT_EQ(dt::categories(nullptr).size(), 8u);
  EXPECT_EQ(dt::categories(json::array({"tables", "stamp", "tables"})), (std::vector<std::string>{"tables", "stamp"}));
  EXPECT_EQ(argument_error([] { dt::categories(json::array()); }), "categories должен быть непустым списком.");
  EXPECT_EQ(argument_error([] { dt::categories(json::array({"Tables"})); }),
            "Неизвестная category 'Tables'; допустимо ['annotations', 'building', 'dimensions', 'drawing_text', "
            "'leaders', 'stamp', 'tables', 'technical_demand'].");
}

TEST(WriteVerification, FormatChangeComesBeforeWrongWords) {
  auto before = snapshot(json::array({line(0, json::array({item(0, 0, "Вал"), item(1, 0, " стальной")}))}));
  json patches = json::array({json{{"line_index", 0}, {"item_index", 0}, {"new_text", "Shaft"}}});
  // Only the item's text is changed. The line's text and the rendered text still hold the old
  // words, and the check must accept that.
  auto good = before;
  good["lines"][0]["items"][0]["text"] = "Shaft";
  EXPECT_NO_THROW(dt::verify_patch_result(before, good, patches, "loc"));

  auto wrong = before;
  wrong["lines"][0]["items"][0]["text"] = "Shaf";
  auto split = good;  // KOMPAS re-flowed the item into two
  split["lines"][0]["items"].push_back(item(2, 0, "x"));
  // Carries both faults, a wrong word and a new style, and so proves which of them is reported.
  auto restyled = wrong;
  restyled["lines"][0]["style"] = 2;
  struct Case {
    const char* name;
    json after;
    const char* code;
  };
  for (const auto& c : {Case{"wrong words", wrong, "drawing_text_apply_verification_failed"},
                        Case{"re-flowed item", split, "drawing_text_format_changed"},
                        Case{"format and words", restyled, "drawing_text_format_changed"}}) {
    SCOPED_TRACE(c.name);
    try {
      dt::verify_patch_result(before, c.after, patches, "loc");
      // Reached only when nothing was thrown. Without it a verification that let a bad result pass
      // would leave the test green, since the expectations sit in the handler.
      ADD_FAILURE() << "no failure";
    } catch (const corvane::CorvaneError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.diagnostics().value()["stable_locator"], "loc");
    }
  }
}

TEST(LinkedLeader, TargetKeepsTheSerializedRest) {
  auto before = snapshot(
      json::array({line(0, json::array({item(0, 0, "Поз. "), item(1, 8192, "А", link_hypertext(0.0, 10021))}))}));
  before["contains_hypertext"] = true;
  // The rendered form is the literal prefix of item 0 followed by the serialized link. Replacing
  // "Поз. " with "Pos. " must leave "^(#41~А)" untouched, as the first expectation below shows.
  before["rendered_text"] = "Поз. ^(#41~А)";
  json one = json::array({json{{"line_index", 0}, {"item_index", 0}, {"new_text", "Pos. "}}});
  EXPECT_EQ(dt::linked_leader_raw_target("leader_brand", "Designation", before, one), "Pos. ^(#41~А)");
  // An empty optional means that the raw route does not apply: here the field is another, then the
  // object kind, then the link type, each changed alone.
  EXPECT_EQ(dt::linked_leader_raw_target("leader_brand", "TextOnBranch", before, one), std::nullopt);
  EXPECT_EQ(dt::linked_leader_raw_target("drawing_text", "Designation", before, one), std::nullopt);
  auto other = before;
  other["lines"][0]["items"][1]["hypertext"]["link"]["type"] = 10016;
  EXPECT_EQ(dt::linked_leader_raw_target("leader_brand", "Designation", other, one), std::nullopt);
  // Once kind, field and link type fit, a patch list that is not a single prefix edit is an error
  // and not an empty result, so a caller has to handle both outcomes.
  json two = json::array({one[0], one[0]});
  try {
    dt::linked_leader_raw_target("leader_brand", "Designation", before, two);
    ADD_FAILURE();
  } catch (const corvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Связанная выноска требует одного точного literal-префикса.");
  }
}
