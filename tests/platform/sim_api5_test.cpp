/*
 * Checks how the simulated API5 copies a document's text into parameter structures and takes
 * edited lines back. The fixture writes a drawing to a file, opens it in a running instance and
 * keeps both the model (`doc`) and the automation handle (`doc2d`), so a test can act through one
 * and look through the other. Reading goes from ksGetObjParam down through a line array, a line
 * and an item array to an item. Writing climbs the same chain, and no edit of a structure reaches
 * the model before ksSetObjParam. `doc->changed` tells accepted writes from reads and refused
 * ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/api5_text.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "sim_test_support.hpp"

using com::ComError;
using com::Dispatch;
using com::Variant;
using kompas_sim::DocumentPtr;
using kompas_sim::TextBuilder;
using nlohmann::json;

namespace {

using sim_test::hresult_of;

// An object kind of this test only: a node whose API5 text is `text`, found
// by its reference (objects of other kinds register their own finders).
class TextOwner : public kompas_sim::Node {
 public:
  // Inside the initialiser `text` is the parameter, which hides the member, so the move empties
  // the argument.
  TextOwner(kompas_sim::Instance* instance, kompas_sim::TextPtr text)
      : Node(instance, {"ITestTextOwner"}), text(std::move(text)) {}
  // This is how a reference leads to a text; a plain Node, which does not override it, makes API5
  // answer 0.
  std::shared_ptr<Node> api5_text() const override { return text; }
  kompas_sim::TextPtr text;
};

// One map for the whole process, because the lister that the fixture registers once has to find
// the objects of whichever test is running. The fixture's destructor empties it, since the nodes
// are tied to that test's instance and document.
std::map<std::int32_t, kompas_sim::NodePtr>& test_objects() {
  static std::map<std::int32_t, kompas_sim::NodePtr> objects;
  return objects;
}

// The technical requirements of the fixture: items that exercise every
// mirror rule. Line 1 has style 2, line 2 no items.
TextBuilder demand_text() {
  return TextBuilder()
      .lit("Текст $| ")
      .special(12, "20")
      .font({{"Italic", true}})
      .line()
      .props({{"Style", 2}})
      .lit("Жирный")
      .font({{"Bold", true}, {"Italic", true}, {"FontName", "Arial"}})
      .font({{"Height", 7.0}, {"WidthFactor", 0.8}, {"Color", 255}})
      .item_props({{"SizeFactor", 1.5}, {"SymbolFontName", "Symbol A"}})
      .lit("обычный")
      .line()
      .line()
      .lit("x")
      .font({{"Italic", true}, {"Underline", true}, {"TextLineStep", 2.5}})
      .link(0, 3, "значение", {{"TextLineIndex", 4}, {"Brackets", true}});
}

// Starts an instance and opens the sample drawing anew for each test. The helpers read through
// automation, while td_text() looks at the model itself.
class SimApi5 : public ::testing::Test, public sim_test::SimFixture {
 protected:
  SimApi5() : instance(kompas_sim::Server::instance().start_running({})) {
    // GoogleTest builds a new fixture for each test, so without this guard the lister would be
    // registered again every time.
    static bool registered = false;
    if (!registered) {
      registered = true;
      kompas_sim::register_reference_lister([](kompas_sim::DocumentModel& d, const kompas_sim::ReferenceVisit& visit) {
        // Objects that belong to another document are passed over, so a document lists its own
        // alone.
        for (const auto& [ref, object] : test_objects()) {
          if (object->owner_document() == &d) visit(object, nullptr);
        }
      });
    }
    json text = demand_text().to_json();
    // -1 differs from the 0 that ksGetTextAlign answers on failure and from the values the tests
    // set, so reading -1 proves that the stored value came through.
    text["align"] = -1;
    // Text style 4 differs from style 1 in height and is bold, which TextStyleParameters relies
    // on. next_id lies above 3, the id given to the technical requirements.
    json file = {{"format", "verlinde-kompas-sim"},
                 {"version", 1},
                 {"kind", "drawing"},
                 {"next_id", 10},
                 {"content",
                  {{"technical_demand", {{"IsCreated", true}, {"id", 3}, {"text", text}}},
                   {"text_styles", {{"4", {{"Height", 9.0}, {"Bold", true}}}}}}}};
    path = dir / "Чертёж.cdw";
    // The unnamed stream is destroyed at the end of the statement, which writes the file out and
    // closes it before the next line opens it.
    std::ofstream(path) << file.dump();
    doc = instance.user().open(path);
    kompas = runtime().attach("KOMPAS.Application.5");
    doc2d = kompas.call("ActiveDocument2D").as_dispatch();
    // Taken from the model, so the tests need no API5 call to find the owner of the text.
    td_ref = kompas_sim::technical_demand_of(*doc)->reference;
  }
  ~SimApi5() override { test_objects().clear(); }

  // Gives the live text, not a copy, so it shows writes made since the last look.
  kompas_sim::TextNode& td_text() { return *kompas_sim::technical_demand_of(*doc)->text; }
  // Asks for a new structure of a kind; the tests use 15 for a rectangle, 28 for a text, 29 for a
  // line, 31 for an item and 74 for a text style.
  Dispatch param(int kind) { return kompas.call("GetParamStruct", {kind}).as_dispatch(); }
  // The selector -1 asks for the whole text. The answer is a snapshot, so call this again to see a
  // later write. EXPECT stands here because ASSERT cannot leave a function that returns a value.
  Dispatch lines_of(std::int32_t ref) {
    auto text = param(28);
    EXPECT_EQ(doc2d.call("ksGetObjParam", {ref, text, -1}).as_i4(), 1);
    return text.call("GetTextLineArr").as_dispatch();
  }
  // `i` counts from 0 and must lie below the line count, or the expected 1 becomes 0.
  Dispatch line_at(const Dispatch& lines, int i) {
    auto line = param(29);
    EXPECT_EQ(lines.call("ksGetArrayItem", {i, line}).as_i4(), 1);
    return line;
  }
  // Fetches the item array from the line structure each time, so it shows what SetTextItemArr last
  // stored there. A line without items answers null instead of an array and cannot be used here.
  Dispatch item_at(const Dispatch& line, int j) {
    auto item = param(31);
    EXPECT_EQ(line.call("GetTextItemArr").as_dispatch().call("ksGetArrayItem", {j, item}).as_i4(), 1);
    return item;
  }
  // Reads every line of the technical requirements and writes it back as read.
  void write_back_all() {
    // The lines come from one snapshot taken before the first write, so a later line is written as
    // it was first read. Position i in the array addresses line i of the text: four lines give
    // writes 0 to 3.
    auto lines = lines_of(td_ref);
    for (int i = 0; i < lines.call("ksGetArrayCount").as_i4(); ++i)
      EXPECT_EQ(doc2d.call("ksSetObjParam", {td_ref, line_at(lines, i), i}).as_i4(), 1);
  }

  kompas_sim::Instance& instance;
  sim_test::TempDir dir;
  std::filesystem::path path;
  DocumentPtr doc;
  Dispatch kompas;
  Dispatch doc2d;
  std::int32_t td_ref = 0;
};

// ---- the mirror ----

struct MirrorCase {
  // Positions in the mirror, both from 0; a special character and its tail count as two items.
  int line, item;
  const char* s;
  int type, number;
  const char* font_name;
  // ksu carries the width factor: the 0.8 set in the fixture is expected back as 0.8.
  double height, ksu;
  // A sum of flags: 4096 marks the first item of a line, and the pairs 64/128, 256/512 and
  // 1024/2048 switch italic, bold and underline on/off. A property that stays as it was adds no
  // flag.
  int color, bit_vector;
};

TEST_F(SimApi5, MirrorsLinesAndItemsByPosition) {
  auto lines = lines_of(td_ref);
  ASSERT_EQ(lines.call("ksGetArrayCount").as_i4(), 4);
  EXPECT_EQ(line_at(lines, 1).get("style").as_i4(), 2);
  // A line without items has a null array, not one of length 0.
  EXPECT_TRUE(line_at(lines, 2).call("GetTextItemArr").is_null());
  EXPECT_EQ(line_at(lines, 0).call("GetTextItemArr").as_dispatch().call("ksGetArrayCount").as_i4(), 3);

  // "GOST type A", 5.0 and 1.0 are what an item shows when the fixture sets nothing else for it.
  const std::vector<MirrorCase> cases = {
      // literal: kept untrimmed with "$|", first item of a line: bit 4096
      {0, 0, "Текст $| ", 0, 0, "GOST type A", 5.0, 1.0, 0, 4096},
      {0, 1, "", 17, 12, "GOST type A", 5.0, 1.0, 0, 0},
      // a tail is type 0 with low bits 18; italic switches on
      {0, 2, "20", 0, 0, "GOST type A", 5.0, 1.0, 0, 18 | 64},
      // the running state carries across lines: italic stays on, bold on
      {1, 0, "Жирный", 0, 0, "Arial", 7.0, 0.8, 255, 4096 | 256},
      {1, 1, "обычный", 0, 0, "GOST type A", 5.0, 1.0, 0, 512 | 128},
      // a hyperlink shows its cached value
      {3, 0, "x", 0, 0, "GOST type A", 5.0, 1.0, 0, 4096 | 64 | 1024},
      {3, 1, "значение", 8192, 0, "GOST type A", 5.0, 1.0, 0, 128 | 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + "/" + std::to_string(c.item));
    // Goes down from the line array anew, so no case sees a structure that another has used.
    auto item = item_at(line_at(lines, c.line), c.item);
    EXPECT_EQ(item.get("s").as_string(), c.s);
    EXPECT_EQ(item.get("type").as_i4(), c.type);
    EXPECT_EQ(item.get("iSNumb").as_i4(), c.number);
    auto font = item.call("GetItemFont").as_dispatch();
    EXPECT_EQ(font.get("fontName").as_string(), c.font_name);
    EXPECT_EQ(font.get("height").as_r8(), c.height);
    EXPECT_EQ(font.get("ksu").as_r8(), c.ksu);
    EXPECT_EQ(font.get("color").as_i4(), c.color);
    EXPECT_EQ(font.get("bitVector").as_i4(), c.bit_vector);
  }
  // Reading alone must not mark the document as changed.
  EXPECT_FALSE(doc->changed);
}

TEST_F(SimApi5, StructuresAreDetachedCopies) {
  // Follows one edit up the chain: the put changes the item alone, ksSetArrayItem carries it into
  // the array and SetTextItemArr into the line. The test stops before ksSetObjParam, so the model
  // keeps its text.
  auto lines = lines_of(td_ref);
  auto line = line_at(lines, 0);
  auto items = line.call("GetTextItemArr").as_dispatch();
  auto item = item_at(line, 0);
  item.put("s", "изменено");
  auto font = item.call("GetItemFont").as_dispatch();
  font.put("height", 1.0);
  // GetItemFont hands out a copy, so the height put above is lost and a new read still gives 5.0.
  EXPECT_EQ(item.call("GetItemFont").as_dispatch().get("height").as_r8(), 5.0);
  // Neither the array it came from, nor a second array, nor the text see the put.
  auto again = param(31);
  items.call("ksGetArrayItem", {0, again});
  EXPECT_EQ(again.get("s").as_string(), "Текст $| ");
  EXPECT_EQ(item_at(line, 0).get("s").as_string(), "Текст $| ");
  EXPECT_EQ(items.call("ksSetArrayItem", {0, item}).as_i4(), 1);
  // The array now holds the new text, but the line still has its own copy of the items.
  EXPECT_EQ(item_at(line, 0).get("s").as_string(), "Текст $| ");
  EXPECT_EQ(line.call("SetTextItemArr", {items}).type(), com::VarType::boolean);
  EXPECT_EQ(item_at(line, 0).get("s").as_string(), "изменено");
  // `line` was itself copied out of `lines`, so the array there still holds the old line.
  EXPECT_EQ(item_at(line_at(lines, 0), 0).get("s").as_string(), "Текст $| ");
  EXPECT_EQ(td_text().lines[0]->items[0]->str(), "Текст $| ");
  EXPECT_FALSE(doc->changed);
  // Init() resets a structure.
  EXPECT_EQ(item.call("Init").as_i4(), 1);
  EXPECT_EQ(item.get("s").as_string(), "");
  EXPECT_EQ(item.call("GetItemFont").as_dispatch().get("bitVector").as_i4(), 0);
}

TEST_F(SimApi5, DynamicArrays) {
  auto items = line_at(lines_of(td_ref), 1).call("GetTextItemArr").as_dispatch();
  auto item = param(31);
  EXPECT_EQ(items.call("ksGetArrayItem", {2, item}).as_i4(), 0);
  EXPECT_EQ(items.call("ksGetArrayItem", {-1, item}).as_i4(), 0);
  EXPECT_EQ(hresult_of([&] { items.call("ksGetArrayItem", {0, param(29)}); }), com::E_INVALIDARG_);
  item.put("s", "новый");
  // A write may replace an item or append at the position equal to the count. With two items, 3
  // would leave a gap and is refused, while 2 appends and makes three.
  EXPECT_EQ(items.call("ksSetArrayItem", {3, item}).as_i4(), 0);
  EXPECT_EQ(items.call("ksSetArrayItem", {2, item}).as_i4(), 1);
  EXPECT_EQ(items.call("ksGetArrayCount").as_i4(), 3);
  auto back = param(31);
  EXPECT_EQ(items.call("ksGetArrayItem", {2, back}).as_i4(), 1);
  EXPECT_EQ(back.get("s").as_string(), "новый");

  // Deleting ends the array rather than emptying it: afterwards even a write at 0, which equals
  // the count, answers 0, and a line refuses to take the array.
  EXPECT_EQ(items.call("ksDeleteArray").as_i4(), 1);
  EXPECT_EQ(items.call("ksGetArrayCount").as_i4(), 0);
  EXPECT_EQ(items.call("ksGetArrayItem", {0, back}).as_i4(), 0);
  EXPECT_EQ(items.call("ksSetArrayItem", {0, item}).as_i4(), 0);
  EXPECT_EQ(items.call("ksDeleteArray").as_i4(), 0);
  EXPECT_FALSE(param(29).call("SetTextItemArr", {items}).as_bool());
}

TEST_F(SimApi5, StructuresAnswerOnlyTheirCastInterfaces) {
  // Lines and items can be cast to their named interfaces. The structures listed below refuse
  // theirs, though their members work without a cast.
  EXPECT_TRUE(param(29).query("ksTextLineParam"));
  EXPECT_TRUE(param(31).query("ksTextItemParam"));
  auto rect = param(15);
  const std::vector<std::pair<Dispatch, const char*>> uncast = {
      {rect, "ksRectParam"},
      {param(28), "ksTextParam"},
      {param(74), "ksTextStyleParam"},
      {rect.call("GetpBot").as_dispatch(), "ksMathPointParam"},
      {param(31).call("GetItemFont").as_dispatch(), "ksTextItemFont"},
      {lines_of(td_ref), "ksDynamicArray"}};
  for (const auto& [node, name] : uncast) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(node.query("IUnknown"));
    EXPECT_FALSE(node.query(name));
    EXPECT_FALSE(node.query("ksTextLineParam"));
  }
  // The static_cast is unchecked and relies on kind 15 being a ParamStruct. The first two numbers
  // land in pBot, the last two in pTop.
  kompas_sim::fill_rect(static_cast<kompas_sim::ParamStruct&>(*kompas_sim::node_of(rect)), 1.0, 2.0, 3.0, 4.0);
  auto top = rect.call("GetpTop").as_dispatch();
  EXPECT_EQ(top.get("x").as_r8(), 3.0);
  EXPECT_EQ(top.get("y").as_r8(), 4.0);
  // A corner is handed out as a copy, so this put does not reach the rectangle.
  top.put("x", 9.0);
  EXPECT_EQ(rect.call("GetpTop").as_dispatch().get("x").as_r8(), 3.0);
  EXPECT_EQ(rect.call("GetpBot").as_dispatch().get("y").as_r8(), 2.0);
}

// ---- writing back ----

struct ItemState {
  // Holds values, not pointers into the model, so a state taken before a write stays as it was.
  int type;
  std::string str;
  int number;
  bool new_line;
  json font;  // the absolute font
  json kept;  // SizeFactor, SymbolFontName, link
};

std::vector<std::vector<ItemState>> state_of(const kompas_sim::TextNode& text) {
  std::vector<std::vector<ItemState>> out;
  for (const auto& line : text.lines) {
    // Added before the items are visited, so a line without items still takes its place in the
    // result.
    auto& items = out.emplace_back();
    for (const auto& item : line->items) {
      // Takes the font that results for the item, not the stored members, so a write may store it
      // in another form if it comes to the same font.
      items.push_back({item->item_type(), item->str(), item->props.value("Number", 0),
                       item->props.value("NewLine", false), kompas_sim::effective_font(*item),
                       json{{"SizeFactor", item->props.value("SizeFactor", 0.0)},
                            {"SymbolFontName", item->props.value("SymbolFontName", "")},
                            {"link", item->link}}});
    }
  }
  return out;
}

// Lets the nested vectors be compared with ==, so the number and order of lines and items have to
// match too.
bool operator==(const ItemState& a, const ItemState& b) {
  return a.type == b.type && a.str == b.str && a.number == b.number && a.new_line == b.new_line && a.font == b.font &&
         a.kept == b.kept;
}

TEST_F(SimApi5, WritingBackWhatWasReadKeepsEveryItem) {
  auto before = state_of(td_text());
  write_back_all();
  EXPECT_TRUE(state_of(td_text()) == before);
  // Line style and alignment are not part of ItemState and are checked on their own.
  EXPECT_EQ(td_text().lines[1]->props.value("Style", 0), 2);
  EXPECT_EQ(doc2d.call("ksGetTextAlign", {td_ref}).as_i4(), -1);
  // An accepted write marks the document as changed even when the content is the same.
  EXPECT_TRUE(doc->changed);
}

TEST_F(SimApi5, TogglesAreReadFromTheRunningStateOfTheLine) {
  auto lines = lines_of(td_ref);
  auto line = line_at(lines, 1);
  auto items = line.call("GetTextItemArr").as_dispatch();
  auto first = item_at(line, 0);
  first.put("s", "Bold");
  // Its bits hold no italic toggle: it is italic because line 0 left italic on.
  auto font = first.call("GetItemFont").as_dispatch();
  ASSERT_EQ(font.get("bitVector").as_i4(), 4096 | 256);
  items.call("ksSetArrayItem", {0, first});
  line.call("SetTextItemArr", {items});
  ASSERT_EQ(doc2d.call("ksSetObjParam", {td_ref, line, 1}).as_i4(), 1);
  auto written = kompas_sim::effective_font(*td_text().lines[1]->items[0]);
  EXPECT_EQ(td_text().lines[1]->items[0]->str(), "Bold");
  EXPECT_TRUE(written["Italic"]);
  EXPECT_TRUE(written["Bold"]);
  // The bits of the second item are 512 | 128, so bold and italic both end there.
  auto second = kompas_sim::effective_font(*td_text().lines[1]->items[1]);
  EXPECT_FALSE(second["Bold"]);
  EXPECT_FALSE(second["Italic"]);
  // Line 3 keeps its flags: it was not written and its toggles still apply.
  EXPECT_TRUE(kompas_sim::effective_font(*td_text().lines[3]->items[0])["Italic"]);
}

TEST_F(SimApi5, ChangedTypesAndNewItemsTakeTheDefaults) {
  auto lines = lines_of(td_ref);
  auto line = line_at(lines, 1);
  auto items = line.call("GetTextItemArr").as_dispatch();
  auto item = item_at(line, 0);
  item.put("type", 22);  // a tab now: the old item's members do not carry over
  items.call("ksSetArrayItem", {0, item});
  // Two items exist, so position 2 appends a copy of the second one.
  items.call("ksSetArrayItem", {2, item_at(line, 1)});
  line.call("SetTextItemArr", {items});
  ASSERT_EQ(doc2d.call("ksSetObjParam", {td_ref, line, 1}).as_i4(), 1);
  const auto& written = td_text().lines[1]->items;
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]->item_type(), 22);
  EXPECT_FALSE(written[0]->props.contains("SizeFactor"));
  // The font name travels in the item's structure, so it outlives the change of type.
  EXPECT_EQ(written[0]->font.value("FontName", ""), "Arial");
  EXPECT_EQ(written[2]->str(), "обычный");
  // The default is true, so this passes only if NewLine is stored, and stored as false.
  EXPECT_FALSE(written[2]->props.value("NewLine", true));
}

TEST_F(SimApi5, LineWriteSettings) {
  // Set to 2 first, so that the 0 found after the write-back shows the reset.
  doc2d.call("ksSetTextAlign", {td_ref, 2});
  instance.faults().api5_line_write_drops_members(os::path_text(path.filename()));
  instance.faults().api5_line_write_resets_alignment(os::path_text(path.filename()));
  write_back_all();
  EXPECT_EQ(doc2d.call("ksGetTextAlign", {td_ref}).as_i4(), 0);
  // Without these settings the same write-back keeps SizeFactor, SymbolFontName and the link, as
  // the test of unchanged items shows.
  const auto& item = *td_text().lines[1]->items[0];
  EXPECT_FALSE(item.props.contains("SizeFactor"));
  EXPECT_FALSE(item.props.contains("SymbolFontName"));
  EXPECT_TRUE(td_text().lines[3]->items[1]->link.is_null());
  EXPECT_FALSE(td_text().lines[3]->items[0]->font.contains("TextLineStep"));
  // What API5 carries is still written.
  EXPECT_EQ(item.font.value("FontName", ""), "Arial");
  EXPECT_EQ(item.str(), "Жирный");
}

TEST_F(SimApi5, LineWritesThatAreRefused) {
  auto lines = lines_of(td_ref);
  auto line = line_at(lines, 0);
  for (int index : {-1, 4}) EXPECT_EQ(doc2d.call("ksSetObjParam", {td_ref, line, index}).as_i4(), 0);
  EXPECT_EQ(doc2d.call("ksSetObjParam", {td_ref, param(28), 0}).as_i4(), 0);
  EXPECT_FALSE(doc->changed);
  auto before = state_of(td_text());
  struct Bad {
    int type;
    const char* s;
  };
  // Refusals come in two forms: a bad index or structure kind answers 0, while each of these items
  // makes the write raise.
  for (const Bad& bad : {Bad{7, ""}, Bad{17, "текст"}, Bad{3, "$"}}) {
    // Array, item and line structure are new in each round, so a refused item does not carry over
    // into the next.
    auto items = line.call("GetTextItemArr").as_dispatch();
    auto item = item_at(line, 0);
    item.put("type", bad.type);
    item.put("s", bad.s);
    items.call("ksSetArrayItem", {0, item});
    auto bad_line = param(29);
    bad_line.call("SetTextItemArr", {items});
    EXPECT_EQ(hresult_of([&] { doc2d.call("ksSetObjParam", {td_ref, bad_line, 0}); }), com::E_INVALIDARG_);
  }
  EXPECT_TRUE(state_of(td_text()) == before);
  EXPECT_FALSE(doc->changed);
}

// ---- references ----

TEST_F(SimApi5, ReferencesWithoutATextAnswerZero) {
  // Two objects of the same document: one that offers a text and a plain node that does not.
  auto owned = std::make_shared<TextOwner>(&instance, TextBuilder().lit("Надпись").build(&instance, doc.get()));
  owned->set_owner(doc.get());
  test_objects()[9001] = owned;
  auto plain = std::make_shared<kompas_sim::Node>(&instance, std::vector<std::string>{"ITestObject"});
  plain->set_owner(doc.get());
  test_objects()[9002] = plain;
  // The lister passes on the object without its map key, so the reference has to be set on the
  // node as well.
  owned->reference = 9001;
  plain->reference = 9002;
  // Objects put into the document behind the members' back: its index is listed anew.
  doc->reference_index.clear();

  EXPECT_EQ(item_at(line_at(lines_of(9001), 0), 0).get("s").as_string(), "Надпись");
  EXPECT_EQ(doc2d.call("ksSetTextAlign", {9001, 1}).as_i4(), 1);
  EXPECT_EQ(owned->text->align, 1);
  // In turn: an object without a text, the document itself, zero, and a number given to none of
  // the objects set up here.
  for (std::int32_t ref : {9002, doc->reference, 0, 123456}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(doc2d.call("ksGetObjParam", {ref, param(28), -1}).as_i4(), 0);
    EXPECT_EQ(doc2d.call("ksSetObjParam", {ref, param(29), 0}).as_i4(), 0);
    EXPECT_EQ(doc2d.call("ksGetTextAlign", {ref}).as_i4(), 0);
    EXPECT_EQ(doc2d.call("ksSetTextAlign", {ref, 1}).as_i4(), 0);
  }
  // Another selector or structure kind reads nothing.
  EXPECT_EQ(doc2d.call("ksGetObjParam", {td_ref, param(28), 0}).as_i4(), 0);
  EXPECT_EQ(doc2d.call("ksGetObjParam", {td_ref, param(29), -1}).as_i4(), 0);

  // After the close the kept API5 handle still answers, with 0 instead of an error.
  instance.user().close(doc);
  EXPECT_EQ(doc2d.call("ksGetObjParam", {td_ref, param(28), -1}).as_i4(), 0);
  EXPECT_EQ(doc2d.call("ksGetTextAlign", {td_ref}).as_i4(), 0);
}

TEST_F(SimApi5, AlignmentIsStoredWithTheText) {
  EXPECT_EQ(doc2d.call("ksGetTextAlign", {td_ref}).as_i4(), -1);
  EXPECT_EQ(doc2d.call("ksSetTextAlign", {td_ref, 3}).as_i4(), 1);
  EXPECT_TRUE(doc->changed);
  EXPECT_EQ(doc2d.call("ksGetTextAlign", {td_ref}).as_i4(), 3);
  EXPECT_EQ(kompas_sim::text_to_json(td_text()).value("align", 0), 3);
}

TEST_F(SimApi5, TextStyleParameters) {
  // One structure serves both styles, so the second read has to overwrite what the first left.
  auto style = param(74);
  ASSERT_EQ(doc2d.call("ksGetStyleParam", {3, 1, style}).as_i4(), 1);
  EXPECT_EQ(style.get("fontName").as_string(), "GOST type A");
  EXPECT_EQ(style.get("height").as_r8(), 5.0);
  EXPECT_EQ(style.get("ksu").as_r8(), 1.0);
  ASSERT_EQ(doc2d.call("ksGetStyleParam", {3, 4, style}).as_i4(), 1);
  EXPECT_EQ(style.get("height").as_r8(), 9.0);
  EXPECT_EQ(style.get("bold").as_i4(), 1);
  // An undefined style answers 0, and so does style 1 under the first argument 2; a structure of
  // the wrong kind raises.
  EXPECT_EQ(doc2d.call("ksGetStyleParam", {3, 99, style}).as_i4(), 0);
  EXPECT_EQ(doc2d.call("ksGetStyleParam", {2, 1, style}).as_i4(), 0);
  EXPECT_EQ(hresult_of([&] { doc2d.call("ksGetStyleParam", {3, 1, param(28)}); }), com::E_INVALIDARG_);
}

}  // namespace
