/*
 * Checks how the simulated KOMPAS text objects render to strings, parse strings back into items
 * and keep their state. A TextBuilder describes a text, make builds it as nodes for the fixture's
 * document, and wrap turns a node into the automation handle that the tests call. Tests often
 * write through the handle and then look at the nodes, because both show the same text. Writing to
 * a whole text replaces its lines, while writing to one line replaces only its items. Handles to
 * replaced nodes fail from then on, so tests fetch them again after such writes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/text_render.hpp"
#include "sim_test_support.hpp"

using com::ComError;
using com::Dispatch;
using com::Variant;
using kompas_sim::DocKind;
using kompas_sim::DocumentModel;
using kompas_sim::DocumentPtr;
using kompas_sim::TextBuilder;
using kompas_sim::TextPtr;
using nlohmann::json;

namespace {

using sim_test::hresult_of;

using Items = std::vector<std::pair<int, std::string>>;

// Reduces a line to pairs of item type and string. Fonts, numbers and links are left out, so equal
// results say nothing about those.
Items items_of(const kompas_sim::TextLineNode& line) {
  Items out;
  for (const auto& item : line.items) out.emplace_back(item->item_type(), item->str());
  return out;
}

// A drawing with two views (system id 4, view 1 id 5) and a linkable
// object (id 77) whose Type is that of a position leader.
const json kDrawing = json::parse(R"({"format":"verlinde-kompas-sim","version":1,"kind":"drawing","next_id":80,
  "content":{"views":[{"id":4},{"Name":"Вид спереди","Number":1,"Scale":0.5,"ViewType":1,"id":5},
                      {"Name":"Вид сбоку","Number":2,"Scale":2.5,"ViewType":1,"id":6}]}})");

// The link finder is registered once and outlives each fixture, so it reaches the current test's
// document and node through these globals.
DocumentModel* leader_document = nullptr;
kompas_sim::NodePtr leader_node;

class SimText : public ::testing::Test, public sim_test::SimFixture {
 protected:
  // The SimFixture base is constructed before the members, so the server has already been reset
  // when the instance starts here.
  SimText() : instance(kompas_sim::Server::instance().start_running({})) {
    doc = DocumentModel::from_json(&instance, kDrawing, DocKind::drawing);
    static bool registered = false;
    // Registering in each test would add the same finder again and again. One registration is
    // enough, since the function captures nothing and reads the globals.
    if (!registered) {
      registered = true;
      kompas_sim::add_link_target_finder(
          [](DocumentModel& d, std::int64_t id) -> std::optional<kompas_sim::LinkTarget> {
            // Answers only for id 77 in the current document; a second document built from the
            // same JSON does not get the leader.
            if (&d != leader_document || id != 77) return std::nullopt;
            return kompas_sim::LinkTarget{leader_node, 10021, true, 77, false};
          });
    }
    leader_node = std::make_shared<kompas_sim::Node>(&instance, std::vector<std::string>{"IPositionLeader"});
    leader_node->set_owner(doc.get());
    leader_node->persistent_id = 77;
    leader_document = doc.get();
  }
  // Clears the globals so that the finder cannot match a document that is gone, and drops the node
  // before the base class resets the server.
  ~SimText() override {
    leader_document = nullptr;
    leader_node.reset();
  }

  // The document is passed along because link targets are ids that are looked up in it during the
  // build.
  TextPtr make(const TextBuilder& builder) { return builder.build(&instance, doc.get()); }
  Dispatch wrap(const kompas_sim::NodePtr& node) { return kompas_sim::make_handle(node); }
  Dispatch line0(const Dispatch& text) { return text.call("TextLine", {0}).as_dispatch(); }

  kompas_sim::Instance& instance;
  DocumentPtr doc;
};

// ---- rendering ----

struct RenderCase {
  const char* name;
  TextBuilder text;
  // line_str is what the first line answers for Str and text_str what the whole text answers; they
  // differ for layout marks and for several lines.
  const char* line_str;
  const char* text_str;
};

// A line keeps the layout mark "$|" in its string, while the whole text drops it. The mark goes
// before the trimming: "x $|" becomes "x " and then "x".
TEST_F(SimText, RendersItemsLinesAndTexts) {
  // Special symbols, deviations, fractions and serialized hyperlinks are written as commands that
  // can be parsed again. Other hyperlinks, glyphs and tabs give only their plain value, so their
  // kind is lost in the string.
  const std::vector<RenderCase> cases = {
      {"literal", TextBuilder().lit("Длина"), "Длина", "Длина"},
      {"special symbol", TextBuilder().lit("Длина ").special(12, "20"), "Длина @12~20", "Длина @12~20"},
      {"deviations", TextBuilder().lit("10").index("+0,1", "-0,2"), "10$m+0,1;-0,2$", "10$m+0,1;-0,2$"},
      {"fraction", TextBuilder().fraction("Верх", "Низ"), "$dВерх;Низ$", "$dВерх;Низ$"},
      {"glyph", TextBuilder().glyph(19, "Ø").lit("20"), "Ø20", "Ø20"},
      {"tab", TextBuilder().lit("a").tab().lit("b"), "a\tb", "a\tb"},
      {"trailing blanks", TextBuilder().lit("abc \t "), "abc", "abc"},
      {"layout mark", TextBuilder().lit("A$|B"), "A$|B", "AB"},
      {"blank before a layout mark", TextBuilder().lit("x ").lit("$|"), "x $|", "x"},
      {"plain dollar text", TextBuilder().lit("$(Ra)$"), "$(Ra)$", "$(Ra)$"},
      {"hyperlink value", TextBuilder().link(6, 5, "(Вид спереди)", {{"Brackets", true}}), "(Вид спереди)",
       "(Вид спереди)"},
      {"serialized hyperlink", TextBuilder().lit("Поз. ").link(0, 77, "3"), "Поз. ^(#77~3)", "Поз. ^(#77~3)"},
      {"two lines", TextBuilder().lit("a ").line().lit("b"), "a", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = wrap(make(c.text));
    EXPECT_EQ(line0(text).get("Str").as_string(), c.line_str);
    EXPECT_EQ(text.get("Str").as_string(), c.text_str);
  }
}

TEST_F(SimText, TextSeparatorAndTrailingBlankSettings) {
  auto node = make(TextBuilder().lit("a ").line().lit("b").tab().line().lit("c$| ").line().lit("d ").lit(""));
  auto text = wrap(node);
  EXPECT_EQ(text.get("Str").as_string(), "a\nb\nc\nd");
  // The separator is looked up at each read, so the handle made before shows the change at once.
  doc->separator = "\r\n";
  EXPECT_EQ(text.get("Str").as_string(), "a\r\nb\r\nc\r\nd");
  doc->keep_trailing_blanks = true;
  // Only the blanks of a last literal item stay; a trailing tab item and
  // blanks of earlier items are still trimmed.
  EXPECT_EQ(text.get("Str").as_string(), "a \r\nb\r\nc \r\nd");
  // Keeping trailing blanks concerns the whole text only; a single line is trimmed as before.
  EXPECT_EQ(line0(text).get("Str").as_string(), "a");
  EXPECT_EQ(wrap(std::make_shared<kompas_sim::TextNode>(&instance)).get("Str").as_string(), "");
}

// ---- parsing ----

struct ParseCase {
  const char* value;
  // The expected items are pairs of type and string, in the order in which parsing creates them.
  Items items;
};

// Writing Str to a line turns commands into items. "@12~20 мм" gives an item of type 17 for the
// number and one of type 18 for the text after it. "$m+0,1;-0,2$" gives the marks 4, 5 and 6 with
// the two values between them, and an empty part such as that in "$m;-0,2$" adds no literal. A
// command that is incomplete, or a link whose target cannot be used, stays in the text as written.
TEST_F(SimText, LineWriteParsesCommands) {
  // "$d" may come without ";", which leaves out the middle mark 2, but "$m" needs it, so "$mA$"
  // stays a literal.
  const std::vector<ParseCase> cases = {
      {"A&&B", {{0, "A&B"}}},
      {"A&B&", {{0, "AB"}}},
      {"Длина @12~20 мм", {{0, "Длина "}, {17, ""}, {18, "20 мм"}}},
      {"@12~", {{17, ""}, {18, ""}}},
      {"@12~a@3~b", {{17, ""}, {18, "a"}, {17, ""}, {18, "b"}}},
      {"10$m+0,1;-0,2$", {{0, "10"}, {4, ""}, {0, "+0,1"}, {5, ""}, {0, "-0,2"}, {6, ""}}},
      {"$m;-0,2$", {{4, ""}, {5, ""}, {0, "-0,2"}, {6, ""}}},
      {"$dВерх;Низ$", {{1, ""}, {0, "Верх"}, {2, ""}, {0, "Низ"}, {3, ""}}},
      {"$dIT7$", {{1, ""}, {0, "IT7"}, {3, ""}}},
      {"$(x)$ $|", {{0, "$(x)$ $|"}}},
      {"$mA$", {{0, "$mA$"}}},
      {"@x~ $m", {{0, "@x~ $m"}}},
      {"^(#99~V)", {{0, "^(#99~V)"}}},  // no object has id 99
      {"^(#5~V)", {{0, "^(#5~V)"}}},    // a view exposes no Id
      {"Поз. ^(#77~3) шт", {{0, "Поз. "}, {8192, "3"}, {0, " шт"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case starts from an existing item, so a write that added to the line instead of
    // replacing it would show up.
    auto node = make(TextBuilder().lit("old"));
    line0(wrap(node)).put("Str", c.value);
    EXPECT_EQ(items_of(*node->lines[0]), c.items);
  }
  auto node = make(TextBuilder().lit("old"));
  line0(wrap(node)).put("Str", "@116~x");
  // The number of a symbol is held in the item's properties, where items_of does not show it; here
  // all three digits must arrive.
  EXPECT_EQ(node->lines[0]->items[0]->props["Number"], 116);
}

// The string carries only the id and the value of a link. Its other members can survive a write
// only by being taken over from the old link.
TEST_F(SimText, SerializedLinkKeepsItsMembersAndBreaksOnLiteralUpdate) {
  auto node =
      make(TextBuilder().lit("Поз. ").link(0, 77, "3", {{"TextLineIndex", 2}, {"Brackets", true}, {"Precission", 4}}));
  auto text = wrap(node);
  text.put("Str", "Поз. ^(#77~7)");
  // A copy, so the checks on it are not affected by the later writes.
  auto link = node->lines[0]->items[1]->link;
  EXPECT_EQ(link["target"], 77);
  EXPECT_EQ(link["TextLineIndex"], 2);
  EXPECT_EQ(link["Brackets"], true);
  // Precission is not taken over. The default of 0 makes this pass whether the member is absent or
  // stored as 0.
  EXPECT_EQ(link.value("Precission", 0), 0);
  EXPECT_EQ(text.get("Str").as_string(), "Поз. ^(#77~7)");

  auto literal = line0(text).call("TextItem", {0}).as_dispatch();
  literal.put("Str", "Pos. ");
  EXPECT_TRUE(literal.call("Update").as_bool());
  // After the update of the literal, the neighbouring link has become a literal that holds its
  // last value, 7.
  EXPECT_EQ(items_of(*node->lines[0]), (Items{{0, "Pos. "}, {0, "7"}}));
  EXPECT_EQ(text.get("Str").as_string(), "Pos. 7");
}

// ---- whole-string writes ----

TEST_F(SimText, WholeStringWriteKeepsLineMembersAndLosesItemState) {
  auto node = make(TextBuilder()
                       .style(2)
                       .props({{"Numbering", 1}, {"LeftEdge", 5.0}})
                       .tabulator(1500, 1)
                       .lit("Первый")
                       .font({{"Bold", true}, {"Height", 10.0}})
                       .item_props({{"SizeFactor", 2.0}, {"SymbolFontName", "Symbol"}})
                       .link(6, 5, "(Вид)")
                       .line()
                       .props({{"Numbering", 2}})
                       .lit("Второй"));
  // The alignment belongs to the text and not to a line, so it must outlast the replacement of the
  // lines.
  node->align = 3;
  auto text = wrap(node);
  // The three kinds of line break each end a line, and "\r\n" counts as one break, so the string
  // gives four lines.
  text.put("Str", "Один\r\nДва\rТри\nЧетыре");
  ASSERT_EQ(node->lines.size(), 4u);
  EXPECT_EQ(text.get("Count").as_i4(), 4);
  EXPECT_EQ(node->lines[0]->props["Numbering"], 1);
  EXPECT_EQ(node->lines[0]->props["LeftEdge"], 5.0);
  ASSERT_EQ(node->lines[0]->tabulators.size(), 1u);
  EXPECT_EQ(node->lines[0]->tabulators[0]->props["Position"], 1500);
  // Lines beyond the old count copy the old last line.
  EXPECT_EQ(node->lines[2]->props["Numbering"], 2);
  EXPECT_EQ(node->lines[3]->props["Numbering"], 2);
  EXPECT_EQ(text.get("Str").as_string(), "Один\nДва\nТри\nЧетыре");

  auto item = line0(text).call("TextItem", {0}).as_dispatch();
  // Item state is not taken over from the old items: bold, size factor and symbol font are back at
  // their defaults.
  EXPECT_TRUE(item.get("NewLine").as_bool());
  EXPECT_FALSE(item.get("Bold").as_bool());
  EXPECT_EQ(item.get("Height").as_r8(), 7.0);  // the font of text style 2
  EXPECT_EQ(item.get("SizeFactor").as_r8(), 0.0);
  EXPECT_EQ(item.get("SymbolFontName").as_string(), "");
  EXPECT_EQ(text.get("Style").as_i4(), 2);
  EXPECT_EQ(node->align, 3);

  // An unserialized hyperlink comes back as literal text of its value.
  text.put("Str", "A (Вид)");
  // The link was rendered as its bare value without an id, so nothing in the string could bring it
  // back.
  EXPECT_EQ(items_of(*node->lines[0]), (Items{{0, "A (Вид)"}}));
  EXPECT_TRUE(node->lines[0]->items[0]->link.is_null());

  // An empty string leaves no lines at all, not one empty line.
  text.put("Str", "");
  EXPECT_EQ(text.get("Count").as_i4(), 0);
  EXPECT_TRUE(text.get("TextLines").as_array().empty());
  EXPECT_EQ(text.get("Str").as_string(), "");
}

// Commands must survive a trip through the string: reading Str and writing it back has to give the
// same string and the same items for deviations, symbols, fractions and serialized links.
TEST_F(SimText, WritingTheRenderingBackKeepsStrAndCommandItems) {
  auto node = make(TextBuilder()
                       .lit("Ø20")
                       .index("+0,1", "-0,2")
                       .lit(" ")
                       .special(12, "x")
                       .line()
                       .fraction("Верх", "Низ")
                       .line()
                       .lit("Поз. ")
                       .link(0, 77, "3"));
  auto text = wrap(node);
  // The pairs are taken before the write, because the write replaces the lines and their items.
  std::vector<Items> before;
  for (const auto& line : node->lines) before.push_back(items_of(*line));
  std::string rendered = text.get("Str").as_string();
  text.put("Str", rendered);
  EXPECT_EQ(text.get("Str").as_string(), rendered);
  for (std::size_t i = 0; i < node->lines.size(); ++i) EXPECT_EQ(items_of(*node->lines[i]), before[i]);

  // Glyphs and tabs come back as literal text; "&" is dropped unless doubled.
  auto other = make(TextBuilder().glyph(19, "Ø").lit("A&B").tab().lit("c"));
  auto other_text = wrap(other);
  other_text.put("Str", other_text.get("Str"));
  // The string was "ØA&B", a tab and "c". Without commands it becomes a single literal, and the
  // lone "&" disappears.
  EXPECT_EQ(items_of(*other->lines[0]), (Items{{0, "ØAB\tc"}}));
}

// ---- line writes ----

TEST_F(SimText, LineWriteRules) {
  auto node =
      make(TextBuilder().props({{"Numbering", 3}}).lit("старый").item_props({{"NewLine", false}}).line().lit("второй"));
  auto text = wrap(node);
  auto line = line0(text);
  // A line cannot be split by its own write, so a line break is refused, even one at the very end.
  // The refusal must come before anything is touched: items and the changed flag stay as they
  // were.
  for (const char* bad : {"a\nb", "a\rb", "a\r\n"}) {
    doc->changed = false;
    EXPECT_EQ(hresult_of([&] { line.put("Str", bad); }), com::E_INVALIDARG_);
    EXPECT_EQ(items_of(*node->lines[0]), (Items{{0, "старый"}}));
    EXPECT_FALSE(doc->changed);
  }
  // Gives three items: the literal, the symbol mark and the text after it. The numbering belongs
  // to the line and is kept.
  line.put("Str", "новый @1~x");
  EXPECT_EQ(line.get("Numbering").as_i4(), 3);
  ASSERT_EQ(node->lines[0]->items.size(), 3u);
  // The first new item takes the old first item's NewLine (false here).
  EXPECT_FALSE(node->lines[0]->items[0]->props["NewLine"].get<bool>());
  EXPECT_EQ(text.get("Count").as_i4(), 2);

  auto second = text.call("TextLine", {1}).as_dispatch();
  second.put("Str", "x");
  // The old first item of this line had the default NewLine, which is true for the item that
  // starts a line.
  EXPECT_TRUE(node->lines[1]->items[0]->props["NewLine"].get<bool>());
  second.call("Clear");
  second.put("Str", "y");
  // After Clear there is no old first item to take the value from, so the new item gets false.
  EXPECT_FALSE(node->lines[1]->items[0]->props["NewLine"].get<bool>());
}

// ---- items ----

TEST_F(SimText, ItemTypeAndStrRefusals) {
  auto node = make(TextBuilder().lit("a"));
  auto item = line0(wrap(node)).call("TextItem", {0}).as_dispatch();
  // hresult_of gives 0 when the call raises nothing, so each of these types must be accepted and
  // read back.
  for (int type : {0, 1, 6, 17, 18, 22, 24, 8192, 8215}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(hresult_of([&] { item.put("ItemType", type); }), 0);
    EXPECT_EQ(item.get("ItemType").as_i4(), type);
  }
  // The refused values lie right beside accepted ones: 16 is below 17, 25 above 24, and 8191 and
  // 8193 surround 8192.
  for (int type : {-1, 7, 8, 9, 16, 25, 8191, 8193}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(hresult_of([&] { item.put("ItemType", type); }), com::E_INVALIDARG_);
    // 8215 was the last type accepted by the loop above, which shows that a refused write keeps
    // the old one.
    EXPECT_EQ(item.get("ItemType").as_i4(), 8215);
  }
  for (int type : {1, 2, 3, 4, 5, 6, 17}) {
    SCOPED_TRACE(type);
    item.put("ItemType", type);
    // These types are marks without text of their own, so a string is refused, but an empty one is
    // allowed.
    EXPECT_EQ(hresult_of([&] { item.put("Str", "x"); }), com::E_INVALIDARG_);
    EXPECT_EQ(hresult_of([&] { item.put("Str", ""); }), 0);
  }
  item.put("ItemType", 0);
  item.put("Str", "A&B $d1;2$");  // stored literally, no parsing
  EXPECT_EQ(item.get("Str").as_string(), "A&B $d1;2$");
  EXPECT_EQ(items_of(*node->lines[0]).size(), 1u);
  EXPECT_THROW(TextBuilder().item(7), std::invalid_argument);
  EXPECT_THROW(TextBuilder().glyph(22, "x"), std::invalid_argument);
  // An unknown link target comes out only when the text is built, because the builder has no
  // document to look in before that.
  EXPECT_THROW(make(TextBuilder().link(1, 99, "x")), std::invalid_argument);
}

// An item receives its font from the text's style when it is created and keeps it afterwards. A
// later style change therefore shows only in items added after it.
TEST_F(SimText, FontsFollowTheStyleTableAndStayOnStyleChange) {
  auto node = make(TextBuilder().lit("a").line().lit("b").font({{"Italic", true}}));
  auto text = wrap(node);
  auto item = line0(text).call("TextItem", {0}).as_dispatch();
  EXPECT_EQ(item.get("FontName").as_string(), "GOST type A");
  EXPECT_EQ(item.get("Height").type(), com::VarType::r8);
  EXPECT_EQ(item.get("Height").as_r8(), 5.0);
  EXPECT_EQ(item.get("WidthFactor").as_r8(), 1.0);
  EXPECT_EQ(item.get("Color").type(), com::VarType::i4);
  text.put("Style", 2);
  EXPECT_EQ(item.get("Height").as_r8(), 5.0);  // the item keeps its font
  auto added = line0(text).call("Add").as_dispatch();
  // The new item takes the font of style 2, the style in force now, while its neighbour stays at
  // 5.0.
  EXPECT_EQ(added.get("Height").as_r8(), 7.0);
  EXPECT_FALSE(added.get("NewLine").as_bool());
  EXPECT_TRUE(text.call("TextLine", {1}).as_dispatch().call("TextItem", {0}).as_dispatch().get("Italic").as_bool());
  EXPECT_EQ(hresult_of([&] { text.put("Style", 17); }), com::E_INVALIDARG_);
  text.put("Style", 3);
  EXPECT_EQ(wrap(make(TextBuilder().style(3).lit("c")))
                .call("TextLine", {0})
                .as_dispatch()
                .call("TextItem", {0})
                .as_dispatch()
                .get("Height")
                .as_r8(),
            3.5);
  item.put("Height", 2);  // an integer into a real member is kept as a real
  EXPECT_EQ(item.get("Height").type(), com::VarType::r8);

  // A document's style table overrides the default.
  json with_styles = kDrawing;
  // Style 1 is redefined for this document, and style 20 is added with no members, so all of its
  // font has to come from defaults.
  with_styles["content"]["text_styles"] = {{"1", {{"Height", 2.5}, {"Bold", true}}}, {"20", json::object()}};
  auto styled = DocumentModel::from_json(&instance, with_styles, DocKind::drawing);
  auto t = TextBuilder().lit("a").style(20).build(&instance, styled.get());
  auto styled_item = wrap(t->lines[0]->items[0]);
  EXPECT_EQ(styled_item.get("Height").as_r8(), 3.5);
  wrap(t).put("Style", 1);
  // Style 1 has height 2.5 here, yet the existing item stays at 3.5; only the item added next
  // picks up the bold of style 1.
  EXPECT_EQ(styled_item.get("Height").as_r8(), 3.5);
  EXPECT_EQ(wrap(t).call("TextLine", {0}).as_dispatch().call("Add").as_dispatch().get("Bold").as_bool(), true);
  // The table is written back as it was read, so the empty entry for style 20 is not filled with
  // defaults.
  EXPECT_EQ(styled->to_json()["content"]["text_styles"], with_styles["content"]["text_styles"]);
}

// A hyperlink item shows a stored value until Update works it out again from the linked object.
// The three links cover a view's name, a view's scale and a kind that has no value to work out.
TEST_F(SimText, HyperlinkInterfaceAndCachedValues) {
  auto node =
      make(TextBuilder().lit("a").link(6, 5, "старое", {{"Brackets", true}}).link(1, 6, "").link(3, 5, "хранимое"));
  auto line = line0(wrap(node));
  auto literal = line.call("TextItem", {0}).as_dispatch();
  auto name = line.call("TextItem", {1}).as_dispatch();
  // The link interface is offered by hyperlink items only, whereas a literal still offers the font
  // interface.
  EXPECT_TRUE(literal.query("IHypertextReferenceParam").is_null());
  EXPECT_FALSE(literal.query("ITextFont").is_null());
  auto link = name.query("IHypertextReferenceParam");
  ASSERT_FALSE(link.is_null());
  EXPECT_EQ(link.get("HypertextType").as_i4(), 6);
  EXPECT_TRUE(link.get("Brackets").as_bool());
  EXPECT_EQ(link.get("PropertyId").type(), com::VarType::r8);
  // Position 0 is the system view, so this is the view with id 5.
  auto view = views_of(*doc)->items[1];
  EXPECT_TRUE(Dispatch::same_object(link.get("LinkObject").as_dispatch(), wrap(view)));

  doc->changed = false;
  EXPECT_TRUE(name.call("Update").as_bool());
  // The stored value is replaced by the view's name, and Brackets puts it in parentheses.
  EXPECT_EQ(name.get("Str").as_string(), "(Вид спереди)");
  EXPECT_TRUE(doc->changed);
  auto scale = line.call("TextItem", {2}).as_dispatch();
  scale.call("Update");
  // A scale of 2.5 is shown as "2,5:1", with a decimal comma. After the link moves to the view
  // with scale 0.5, the same item shows "1:2".
  EXPECT_EQ(scale.get("Str").as_string(), "2,5:1");
  auto stored = line.call("TextItem", {3}).as_dispatch();
  doc->changed = false;
  stored.call("Update");  // no value for this kind: the cached value stays
  EXPECT_EQ(stored.get("Str").as_string(), "хранимое");
  // An update that alters nothing must not mark the document as changed.
  EXPECT_FALSE(doc->changed);
  scale.query("IHypertextReferenceParam").put("LinkObject", Variant(wrap(view)));
  scale.call("Update");
  EXPECT_EQ(scale.get("Str").as_string(), "1:2");

  // The second document comes from the same JSON, so its view has the same id 5. It is refused
  // because it belongs to another document.
  auto other = DocumentModel::from_json(&instance, kDrawing, DocKind::drawing);
  EXPECT_EQ(hresult_of([&] { link.put("LinkObject", Variant(wrap(views_of(*other)->items[1]))); }), com::E_INVALIDARG_);
  // A link may also point to its own document, not only to an object inside it.
  link.put("LinkObject", Variant(wrap(doc)));
  EXPECT_TRUE(Dispatch::same_object(link.get("LinkObject").as_dispatch(), wrap(doc)));
}

// ---- Changed ----

TEST_F(SimText, ReadsLeaveChangedAndEveryWriteSetsIt) {
  auto node = make(TextBuilder().tabulator(100).lit("a").link(6, 5, "v").line().lit("b"));
  auto text = wrap(node);
  auto line = line0(text);
  auto item = line.call("TextItem", {0}).as_dispatch();
  auto tab = line.get("Tabulators").as_dispatch().call("Item", {0}).as_dispatch();
  // The flag is cleared here so that only the reads below can set it.
  doc->changed = false;
  text.get("Str");
  text.get("TextLines");
  text.get("Count");
  text.get("Style");
  text.call("_NewEnum");
  line.get("Str");
  line.get("TextItems");
  line.get("Numbering");
  line.get("TextLineType");
  line.get("TextLineData");
  item.get("Str");
  item.get("Bold");
  item.get("ItemType");
  tab.get("Position");
  line.call("TextItem", {1}).as_dispatch().query("IHypertextReferenceParam").get("LinkObject");
  EXPECT_FALSE(doc->changed);

  // The writes run in this order on the same text, so each one meets what the earlier ones left.
  // line0 is fetched inside each function because the first write detaches the old lines, and the
  // entries that remove content come last.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"IText.Str", [&] { text.put("Str", "a\nb"); }},
      {"IText.Style", [&] { text.put("Style", 1); }},
      {"IText.Add", [&] { text.call("Add"); }},
      {"ITextLine.Str", [&] { line0(text).put("Str", "c"); }},
      {"ITextLine.Numbering", [&] { line0(text).put("Numbering", 0); }},
      {"ITextLine.Add", [&] { line0(text).call("Add"); }},
      {"ITextItem.Str", [&] { line0(text).call("TextItem", {0}).as_dispatch().put("Str", "c"); }},
      {"ITextItem.ItemType", [&] { line0(text).call("TextItem", {0}).as_dispatch().put("ItemType", 0); }},
      {"ITextItem.Number", [&] { line0(text).call("TextItem", {0}).as_dispatch().put("Number", 0); }},
      {"ITextFont.Bold", [&] { line0(text).call("TextItem", {0}).as_dispatch().put("Bold", false); }},
      {"ITabulator.Position", [&] { tab.put("Position", 100); }},
      {"ITextLine.Clear", [&] { line0(text).call("Clear"); }},
      {"ITextLine.Delete", [&] { line0(text).call("Delete"); }},
      {"IText.Clear", [&] { text.call("Clear"); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // Cleared before each write, so a flag left by the previous one cannot hide a miss. Writing an
    // equal value counts too: the tabulator position is 100 already.
    doc->changed = false;
    write();
    EXPECT_TRUE(doc->changed);
  }
}

// ---- collections, lines and the file form ----

TEST_F(SimText, LinesItemsAndTabulatorsAsCollections) {
  auto node = make(TextBuilder().tabulator(1500, 1, 2).lit("a").lit("b").line().lit("c"));
  auto text = wrap(node);
  EXPECT_EQ(hresult_of([&] { text.call("TextLine", {2}); }), com::DISP_E_BADINDEX_);
  auto line = line0(text);
  EXPECT_EQ(line.get("Count").as_i4(), 2);
  EXPECT_EQ(line.get("TextItems").as_array().size(), 2u);
  // A negative index is refused like one past the end and does not count from the back.
  EXPECT_EQ(hresult_of([&] { line.call("TextItem", {-1}); }), com::DISP_E_BADINDEX_);
  auto tabs = line.get("Tabulators").as_dispatch();
  EXPECT_EQ(tabs.get("Count").as_i4(), 1);
  auto tab = tabs.call("Item", {0}).as_dispatch();
  EXPECT_EQ(tab.get("Position").as_i4(), 1500);
  EXPECT_EQ(tab.get("Filling").as_i4(), 2);
  EXPECT_EQ(hresult_of([&] { tabs.call("Item", {1}); }), com::DISP_E_BADINDEX_);
  // The type of a line can be read but not written.
  EXPECT_EQ(hresult_of([&] { line.put("TextLineType", 2); }), com::DISP_E_MEMBERNOTFOUND_);

  auto added = text.call("Add").as_dispatch();
  EXPECT_EQ(text.get("Count").as_i4(), 3);
  EXPECT_EQ(added.get("Count").as_i4(), 0);
  EXPECT_TRUE(line.call("Delete").as_bool());
  // The added line is empty but still takes part in the text, so the separator after "c" remains.
  EXPECT_EQ(text.get("Str").as_string(), "c\n");
  // A deleted line is detached: it changes nothing any more.
  EXPECT_EQ(hresult_of([&] { line.call("Delete"); }), com::E_FAIL_);
  EXPECT_EQ(hresult_of([&] { line.put("Str", "x"); }), com::E_FAIL_);
  EXPECT_EQ(text.get("Str").as_string(), "c\n");
}

// A handle to a replaced item must fail for reads and writes alike, and must not reach the item
// that took its place.
TEST_F(SimText, ReplacedAndRemovedNodesAreDetached) {
  struct Case {
    const char* name;
    std::function<void(com::Dispatch& text, com::Dispatch& line)> change;
    // True where the change replaces the lines themselves. Line writes and line Clear keep the
    // line and replace only its items, so the line handle goes on working.
    bool line_detached;
  };
  for (const auto& c : std::vector<Case>{
           {"whole-string write", [](com::Dispatch&text, com::Dispatch&) { text.put("Str", "x\ny"); }, true},
           {"line write", [](com::Dispatch&, com::Dispatch&line) { line.put("Str", "z"); }, false},
           {"text Clear", [](com::Dispatch&text, com::Dispatch&) { text.call("Clear"); }, true},
           {"line Clear", [](com::Dispatch&, com::Dispatch&line) { line.call("Clear"); }, false}}) {
    SCOPED_TRACE(c.name);
    // Each case builds its own text, because the changes destroy the nodes that the handles point
    // to.
    auto text = wrap(make(TextBuilder().lit("a").lit("b").line().lit("c")));
    auto line = line0(text);
    auto item = line.call("TextItem", {0}).as_dispatch();
    c.change(text, line);
    // Read after the change and compared at the end, to show that the failed write on the old item
    // did not get through.
    const auto after = text.get("Str").as_string();
    EXPECT_EQ(hresult_of([&] { item.put("Str", "q"); }), com::E_FAIL_);
    EXPECT_EQ(hresult_of([&] { item.get("Str"); }), com::E_FAIL_);
    EXPECT_EQ(hresult_of([&] { line.get("Str"); }), c.line_detached ? com::E_FAIL_ : 0);
    EXPECT_EQ(text.get("Str").as_string(), after);
  }
}

// A vertical line keeps its content in a nested text, which is a full text with its own Str.
TEST_F(SimText, VerticalLineHasItsOwnItemsAndNestedText) {
  auto node = make(TextBuilder().vertical(TextBuilder().lit("Вертикаль")));
  auto text = wrap(node);
  auto line = line0(text);
  EXPECT_EQ(line.get("TextLineType").as_i4(), 2);
  auto data = line.get("TextLineData").as_dispatch();
  ASSERT_FALSE(data.is_null());
  EXPECT_EQ(data.get("Str").as_string(), "Вертикаль");
  data.put("Str", "Другое");
  // The line's own items are separate from the nested text, so changing the nested text leaves
  // this string as it was.
  EXPECT_EQ(text.get("Str").as_string(), "Вертикаль");
  // An ordinary line has no nested text: the node holds a null pointer and the handle answers a
  // null object.
  EXPECT_TRUE(make(TextBuilder().lit("a"))->lines[0]->data == nullptr);
  EXPECT_TRUE(wrap(make(TextBuilder().lit("a"))).call("TextLine", {0}).as_dispatch().get("TextLineData").is_null());
}

// Values equal to their default are left out of the file. Step 0.0 and Brackets false vanish, and
// so does Height 5.0, because the style's font has that height; Bold stays because it differs.
TEST_F(SimText, FileFormLeavesDefaultsOutAndRoundTrips) {
  auto builder = TextBuilder()
                     .props({{"Numbering", 1}, {"Step", 0.0}})
                     .tabulator(100)
                     .lit("a")
                     .font({{"Height", 5.0}, {"Bold", true}})
                     .special(12, "x")
                     .link(6, 5, "v", {{"Brackets", false}});
  // One special call becomes two items: type 17 with the number and type 18 with the text. A
  // literal has type 0, which is the default and is left out.
  json expected = json::parse(R"({"lines":[{"Numbering":1,"tabulators":[{"Position":100}],"items":[
    {"Str":"a","font":{"Bold":true}},{"ItemType":17,"Number":12},{"ItemType":18,"Str":"x"},
    {"ItemType":8192,"Str":"v","link":{"HypertextType":6,"target":5}}]}]})");
  EXPECT_EQ(builder.to_json(), expected);
  auto node = make(builder);
  EXPECT_EQ(kompas_sim::text_to_json(*node), expected);
  // The expected form is read and written again, so the reader must accept what the writer leaves
  // out.
  EXPECT_EQ(kompas_sim::text_to_json(*kompas_sim::text_from_json(&instance, expected, 1)), expected);
  // A style change writes the items' fonts out.
  wrap(node).put("Style", 2);
  auto after = kompas_sim::text_to_json(*node);
  EXPECT_EQ(after["Style"], 2);
  // The item keeps height 5.0 while style 2 has 7.0. It now differs from the style and has to be
  // stored, or it would load with the wrong height.
  EXPECT_EQ(after["lines"][0]["items"][0]["font"]["Height"], 5.0);
  // The four inputs are an unknown item type, a fraction in an integer member, an unknown font
  // member and an unknown line member. Each must stop the load instead of being skipped.
  for (const char* bad : {R"({"lines":[{"items":[{"ItemType":7}]}]})", R"({"lines":[{"Numbering":1.5}]})",
                          R"({"lines":[{"items":[{"font":{"Size":1.0}}]}]})", R"({"lines":[{"Unknown":1}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kompas_sim::text_from_json(&instance, json::parse(bad), 1), kompas_sim::FormatError);
  }
  // Characters are counted, not bytes: the string has 6 characters but takes 9 bytes in UTF-8.
  EXPECT_EQ(kompas_sim::code_points("Ø20 мм"), 6u);
}

}  // namespace
