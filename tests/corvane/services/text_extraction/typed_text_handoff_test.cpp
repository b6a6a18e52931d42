// The free texts handed to the extraction as read give the same items, errors
// and uncovered names as their records do.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/services/drawing_content/drawing_text_record.hpp"
#include "corvane/services/text_extraction/text_extraction.hpp"

using corvane::services::drawing::TextItemRead;
using corvane::services::drawing::TextLineRead;
using corvane::services::drawing::TextRead;
using namespace corvane::services::extraction;
using Json = nlohmann::ordered_json;

namespace {

// Both character counts come from `value.size()`, which counts bytes: "М12" with a Cyrillic М in
// UTF-8 gives 4. Keeping them equal presents the item as returned in full. Passing `nullptr` as
// `type` leaves `item_type` null, while `item_type_name` stays "string" whatever type is given.
// Font fields are left alone here; `with_fonts` adds them.
TextItemRead item(std::int64_t index, const std::string& value, Json type = 0) {
  TextItemRead out;
  out.item_index = index;
  out.value = value;
  out.source_char_count = out.returned_char_count = value.size();
  out.item_type = std::move(type);
  out.item_type_name = "string";
  out.item_category = "plain_text";
  out.number = 0;
  out.new_line = false;
  out.size_factor = 1;
  out.symbol_font_name = "Symbol A";
  return out;
}

// Takes its argument by value, so the caller's item stays without fonts. `has_fonts` is set
// together with the font fields, and the tables below mix items with and without it.
TextItemRead with_fonts(TextItemRead read) {
  read.has_fonts = true;
  read.font_name = "GOST type A";
  read.height = 5.0;
  read.narrowing = 1.0;
  read.color = 0;
  read.bit_vector = 4096;
  return read;
}

// `value` and `items` are set independently and nothing here checks that the items add up to the
// line. A line may therefore have text and no items, as "Гайка" does below.
TextLineRead line(std::int64_t index, const std::string& value, std::vector<TextItemRead> items = {}) {
  TextLineRead out;
  out.available = true;
  out.line_index = index;
  out.value = value;
  out.source_char_count = out.returned_char_count = value.size();
  out.style = 1;
  out.text_line_type = 1;
  out.text_line_type_name = "plain";
  out.numbering = 0;
  out.numbering_name = "none";
  out.align = 0;
  out.align_name = "left";
  out.align_names = Json::array({"left"});
  out.level = 0;
  out.step = 0.0;
  out.left_edge = 2.5;
  out.items = std::move(items);
  return out;
}

// Builds a successfully read text from its lines. `linked` switches four fields together: it
// empties `plain_value`, sets `contains_hypertext`, names the kind "linked_text" and makes the
// text not editable.
TextRead text(std::vector<TextLineRead> lines, bool linked = false) {
  TextRead out;
  out.read = true;
  // The break goes in only once something has been collected, so empty lines at the start leave no
  // trace while later ones do. Lines "Болт М12", "Гайка" and two empty ones give "Болт
  // М12\nГайка\n\n".
  for (const auto& l : lines) out.value += (out.value.empty() ? "" : "\n") + l.value;
  out.plain_value = linked ? std::string() : out.value;
  out.contains_hypertext = linked;
  out.text_kind = linked ? "linked_text" : "plain_text";
  out.editable = !linked;
  // The count has to be taken before `lines` is moved from on the next line.
  out.source_line_count = lines.size();
  out.lines = std::move(lines);
  return out;
}

// A null `error` describes a link that was resolved. Passing an object gives the failed variant,
// in which only `error` differs: `broken_link` stays false in both.
Json link(Json error = nullptr) {
  return Json{{"hypertext_type", 128}, {"link_reference", 44},      {"resolved_kind", "property"},
              {"broken_link", false},  {"error", std::move(error)}, {"field_errors", Json::array()}};
}

// Adds the placement that ends up in an item's locator: sheet 1, view 1 and reference 7 become
// "sheet:1/view:1/drawing_text:7". The record is a copy, so a caller must use the returned value.
Json placed(Json record, std::int64_t reference) {
  record["view_number"] = 1;
  record["view_visible"] = true;
  record["reference"] = reference;
  record["sheet_number"] = 1;
  return record;
}

// What one run produced, in forms that compare directly. An empty `refusal` means that no
// `ArgumentError` was thrown.
struct Outcome {
  Json items = Json::array();
  std::vector<std::string> errors;
  std::vector<std::string> unsupported;
  std::string refusal;
};

// Runs one extraction on a fresh `ItemBuild`, so two runs share no state. An `ArgumentError`
// becomes `refusal`, and whatever was gathered before the throw is still copied out and compared.
// Other exceptions pass through and fail the test.
Outcome outcome(const std::function<void(ItemBuild&)>& run) {
  ItemBuild build;
  build.document_id = "d";
  build.document_writable = true;
  Outcome out;
  try {
    run(build);
  } catch (const corvane::ArgumentError& error) {
    out.refusal = error.what();
  }
  for (auto& one : build.items) out.items.push_back(Json(std::move(one)));
  // Category, code and message are joined into one string, so comparing two vectors checks all
  // three as well as the order of the errors.
  for (const auto& e : build.errors) out.errors.push_back(e.category + "|" + e.code + "|" + e.message);
  out.unsupported.assign(build.unsupported.begin(), build.unsupported.end());
  return out;
}

}  // namespace

// Each text travels two ways: serialized under "text" in its record, and as a `TextRead` beside a
// record that has no "text". Items, errors, unsupported names and refusal must then agree.
TEST(TypedFreeTexts, GiveTheItemsTheirRecordsGive) {
  TextItemRead linked = with_fonts(item(1, "М12", 8192));
  linked.hypertext = link();
  TextItemRead broken = item(0, "ссылка", 8192);
  broken.hypertext = link(Json{{"type", "ComError"}, {"message", "нет"}});
  // Two ways for a type to be missing: here it is null with no failure recorded, while
  // `failed_type` also carries the error of reading `ItemType`.
  TextItemRead untyped = item(0, "без типа", nullptr);
  TextItemRead failed_type = item(1, "x", nullptr);
  failed_type.field_errors["ItemType"] = Json{{"type", "ComError"}, {"message", "отказ"}};
  TextItemRead integral_real = item(0, "Вал");
  integral_real.number = 3.0;  // an integral real goes through the record's own check
  TextItemRead odd_size = item(0, "Вал");
  odd_size.size_factor = 1.5;  // refused by the segment's check either way
  // Built without `line()`, so it has only an index and an error, with no value, format or items.
  TextLineRead lost;
  lost.line_index = 2;
  lost.error = Json{{"type", "ComError"}, {"message", "строка"}};
  TextLineRead lost_member = line(1, "Ось");
  lost_member.field_errors["Align"] = Json{{"type", "ComError"}, {"message", "выравнивание"}};
  TextRead with_errors = text({line(0, "Шайба", {item(0, "Шайба")}), lost_member});
  with_errors.line_errors.push_back(Json{{"line_index", 2}, {"type", "ComError"}, {"message", "строка"}});
  with_errors.field_errors.push_back(Json{{"line_index", 1}, {"type", "ComError"}, {"message", "Align: нет"}});
  // `empty` and `unreadable` carry a ready payload in `shape` and never pass through `text()`.
  // `blank` below is different: it was read normally and its content is empty.
  TextRead empty;
  empty.shape = corvane::services::drawing::empty_text_payload();
  TextRead unreadable;
  unreadable.shape = corvane::services::drawing::error_text_payload(corvane::RuntimeError("IText не получен"));
  TextRead blank = text({line(0, "", {item(0, "")})});

  struct Case {
    const char* name;
    TextRead text;
    std::size_t items;  // what both give, so that the comparison is of something
    bool hidden = false;
  };
  // The counts are per text, not per line: the four lines of the first case make one item.
  const std::vector<Case> cases{
      {"several lines",
       text({line(0, "Болт М12", {with_fonts(item(0, "Болт ")), linked}), line(1, "Гайка"), lost,
             line(3, "", {item(0, ""), item(1, "", 2)})},
            true),
       1},
      {"broken link", text({line(0, "ссылка", {broken})}, true), 1},
      {"item types unread", text({line(0, "без типа x", {untyped, failed_type})}), 1},
      {"lines and members lost", with_errors, 1},
      {"integral real", text({line(0, "Вал", {integral_real})}), 1},
      {"refused field", text({line(0, "Вал", {odd_size})}), 0},
      {"no text", empty, 0},
      {"unreadable text", unreadable, 0},
      {"blank text", blank, 0},
      {"hidden view", text({line(0, "Скрыт", {item(0, "Скрыт")})}), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = placed(Json::object(), 7);
    if (c.hidden) record["view_visible"] = false;
    // The copy is taken after the visibility is set, so both runs see the same view. Only the copy
    // receives the text.
    Json with_text = record;
    // Serializing a temporary copy leaves `c.text` intact for the second run.
    with_text["text"] = TextRead(c.text).to_json();
    const auto from_record = outcome([&](ItemBuild& b) {
      Json result{{"free_texts", Json::array({with_text})}};
      take_free_texts(b, result);
    });
    const auto handed_over = outcome([&](ItemBuild& b) {
      Json result{{"free_texts", Json::array({record})}};
      std::vector<TextRead> texts{c.text};
      take_free_texts(b, result, texts);
    });
    EXPECT_EQ(handed_over.items.size(), c.items);
    // Comparing dumps is stricter than `==` on the values: 3 and 3.0 print differently, and
    // `ordered_json` prints keys in insertion order, so a changed key order shows too.
    EXPECT_EQ(handed_over.items.dump(), from_record.items.dump());
    EXPECT_EQ(handed_over.errors, from_record.errors);
    EXPECT_EQ(handed_over.unsupported, from_record.unsupported);
    EXPECT_EQ(handed_over.refusal, from_record.refusal);
  }
}

// The shapes the table above relies on, so that it compares what it means to.
TEST(TypedFreeTexts, TheTableCoversItemsErrorsAndRefusals) {
  TextItemRead linked = with_fonts(item(1, "М12", 8192));
  linked.hypertext = link();
  Json result{{"free_texts", Json::array({placed(Json::object(), 7)})}};
  std::vector<TextRead> texts{text({line(0, "Болт М12", {with_fonts(item(0, "Болт ")), linked})}, true)};
  auto linked_item = outcome([&](ItemBuild& b) { take_free_texts(b, result, texts); });
  // An assertion that stops the test, because the lines below index element 0.
  ASSERT_EQ(linked_item.items.size(), 1u);
  EXPECT_EQ(linked_item.items[0]["locator"], "doc:d/sheet:1/view:1/drawing_text:7");
  EXPECT_EQ(linked_item.items[0]["linked_to_model"], true);
  EXPECT_EQ(linked_item.items[0]["segments"].size(), 2u);
  EXPECT_EQ(linked_item.items[0]["segments"][0]["font_name"], "GOST type A");
  EXPECT_EQ(linked_item.items[0]["segments"][1]["type"], "hypertext");
  // 2.5 is the `left_edge` that `line()` gave the whole line, so a segment carries the format of
  // the line it stands in.
  EXPECT_EQ(linked_item.items[0]["segments"][1]["line_format"]["left_edge"], 2.5);

  TextItemRead odd = item(0, "Вал");
  odd.size_factor = 1.5;
  Json again{{"free_texts", Json::array({placed(Json::object(), 7)})}};
  std::vector<TextRead> refused{text({line(0, "Вал", {odd})})};
  // Called without `outcome()`, which would catch the `ArgumentError` and turn it into text.
  ItemBuild refusing;
  EXPECT_THROW(take_free_texts(refusing, again, refused), corvane::ArgumentError);

  TextItemRead untyped = item(0, "без типа", nullptr);
  Json third{{"free_texts", Json::array({placed(Json::object(), 7)})}};
  std::vector<TextRead> unread{text({line(0, "без типа", {untyped})})};
  auto reported = outcome([&](ItemBuild& b) { take_free_texts(b, third, unread); });
  ASSERT_EQ(reported.errors.size(), 1u);
  EXPECT_NE(reported.errors[0].find("text_unreadable"), std::string::npos);
}

// The same comparison for tables, where the title and the cell texts are handed over apart from
// the record.
TEST(TypedTables, GiveTheItemsTheirRecordsGive) {
  TextRead vertical = text({line(0, "", {item(0, "")})});
  vertical.value = vertical.plain_value = "Вертикально";  // the outer text's Str holds the turned text
  // The visible line of the outer text is empty and the words with their fonts sit in `nested`. In
  // the first case below the title, the first cell and this one make the 3 items; the blank cell
  // adds none.
  vertical.nested.push_back(text({line(0, "Вертикально", {with_fonts(item(0, "Вертикально"))})}));
  TextItemRead untyped = item(0, "без типа", nullptr);
  TextRead no_title;
  no_title.shape = corvane::services::drawing::empty_text_payload();
  TextRead unreadable_title;
  unreadable_title.shape = corvane::services::drawing::error_text_payload(corvane::RuntimeError("Title"));

  struct Case {
    const char* name;
    TextRead title;
    std::vector<TextRead> cells;
    std::size_t items;  // what both give
    Json cell_errors = Json::array();
    bool hidden = false;
  };
  const std::vector<Case> cases{
      {"title and cells",
       text({line(0, "Обозначение", {item(0, "Обозначение")})}),
       {text({line(0, "Вал", {item(0, "Вал")}), line(1, "второй")}), vertical, text({line(0, "")})},
       3},
      {"cells without title", no_title, {text({line(0, "1", {item(0, "1")})})}, 1},
      {"unreadable title and cell",
       unreadable_title,
       {text({line(0, "без типа", {untyped})})},
       1,
       Json::array({"cell_id 4: ComError: нет"})},
      {"nothing to give", no_title, {text({line(0, "")})}, 0},
      {"hidden view", text({line(0, "Скрыт", {item(0, "Скрыт")})}), {}, 0, Json::array(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = placed(Json::object(), 77);
    if (c.hidden) record["view_visible"] = false;
    record["cells"] = Json::array();
    // Cell ids start at 1, so a table with one cell has only id 1. The "cell_id 4" in
    // `cell_errors` thus names a cell that is not in the list.
    for (std::size_t i = 0; i < c.cells.size(); ++i)
      record["cells"].push_back(
          Json{{"cell_id", static_cast<std::int64_t>(i) + 1}, {"row", nullptr}, {"column", nullptr}});
    record["cell_errors"] = c.cell_errors;
    Json with_texts = record;
    with_texts["title"] = TextRead(c.title).to_json();
    // Cells and texts are paired by position, which works because the loop above made one record
    // for each entry of `c.cells`.
    for (std::size_t i = 0; i < c.cells.size(); ++i) with_texts["cells"][i]["text"] = TextRead(c.cells[i]).to_json();
    const auto from_record = outcome([&](ItemBuild& b) {
      Json result{{"tables", Json::array({with_texts})}};
      take_tables(b, result);
    });
    const auto handed_over = outcome([&](ItemBuild& b) {
      Json result{{"tables", Json::array({record})}};
      // One entry for the one table: its title, then its cell texts in the order of the record's
      // cells.
      std::vector<corvane::services::drawing::TableTextsRead> texts{{c.title, c.cells}};
      take_tables(b, result, texts);
    });
    ASSERT_EQ(handed_over.items.size(), c.items);
    EXPECT_EQ(handed_over.items.dump(), from_record.items.dump());
    EXPECT_EQ(handed_over.errors, from_record.errors);
    EXPECT_EQ(handed_over.unsupported, from_record.unsupported);
    EXPECT_EQ(handed_over.refusal, from_record.refusal);
  }
}
