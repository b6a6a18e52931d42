// The literal text-item rewrite on free texts of an owned simulated drawing.
#include "corvane/services/text_items/text_items.hpp"

#include <gtest/gtest.h>

#include "corvane/document_fixture.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/text_items/internal.hpp"
#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/text.hpp"

using corvane::CorvaneError;
using corvane::services::DrawingContentService;
using corvane::services::text_items::LiteralItemRewrite;
using corvane::services::text_items::prepare_literal_item_rewrite;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::TextBuilder;

namespace {

// Tests build a drawing with `open_drawing` first and then read or rewrite its texts inside
// `on_worker`. Every test gets a new fixture, so call counts and installed faults start afresh.
class TextItems : public corvane_test::DocumentFixture {
 protected:
  // An owned drawing whose view 1 holds one free text per builder; `view_id`
  // is the view's persistent id, for links.
  void open_drawing(const std::function<std::vector<TextBuilder>(std::int64_t view_id)>& texts) {
    kompas_sim::DrawingObjectsBuilder b;
    b.view(1, {{"Name", "Вид"}});
    // The id is read right after the view is added and before any text is, since the texts may
    // need it for their links.
    auto view_id = b.id();
    // The position in the returned vector is the number by which `text(n)` later finds the text,
    // counted from 0.
    for (const auto& text : texts(view_id)) b.text(text);
    auto path = out() / "texts.cdw";
    b.save(path);
    documents.open(path, false);
  }
  // The IText of free text `n` of view 1 (worker side).
  com::Dispatch text(std::size_t n) {
    auto document = session.application().get("ActiveDocument").as_dispatch();
    for (const auto& view : content.drawing_views(document)) {
      // Views are matched by their `Number`, not by their place in the list. If none has number 1,
      // the function ends with an empty `Dispatch`.
      if (view.get("Number").to_i8() != 1) continue;
      auto texts = view.query("IDrawingContainer").get("DrawingTexts").as_dispatch();
      return texts.call("DrawingText", {static_cast<int>(n)}).as_dispatch().query("IText");
    }
    return {};
  }
  // The Str of every item of line `line` of free text `n` (worker side).
  std::vector<std::string> items(std::size_t n, int line = 0) {
    std::vector<std::string> out;
    auto l = text(n).call("TextLine", {line}).as_dispatch();
    // Goes through the service's own enumeration, so it sees the same items as the rewrite does.
    // It reads each item's own `Str`, which can differ from the line's.
    for (const auto& item : corvane::services::text_items::detail::indexed_items(l, "TextItems", "TextItem"))
      out.push_back(item.get("Str").to_string());
    return out;
  }
  // A running total. A test either compares it with an earlier reading or relies on nothing having
  // been put before in that test.
  std::int64_t item_puts() const { return k->calls().count("ITextItem.Str", Access::put); }

  DrawingContentService content{session, worker, journal, documents};
};

// An empty result means that nothing was thrown. Only `CorvaneError` is translated; a
// `com::ComError` passes through.
std::string code_of_failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const CorvaneError& error) {
    return error.code();
  }
  return "";
}

}  // namespace

// The cases share one drawing, and several use the same text, so an accepted rewrite has to be
// rolled back before the next case starts.
TEST_F(TextItems, LineShapesAreAcceptedWithTheirLiteralOrRefusedUntouched) {
  open_drawing([](std::int64_t view) {
    return std::vector<TextBuilder>{
        TextBuilder().glyph(19, "Ø").lit("20"),                // 0: literal after a glyph
        TextBuilder().lit("Длина ").link(6, view, "120"),      // 1: literal first, then a hypertext
        TextBuilder().lit("Длина ").lit("вала"),               // 2: two literals
        TextBuilder().glyph(19, "Ø"),                          // 3: no literal
        TextBuilder().lit("Первая").line().lit("Вторая"),      // 4: two lines
        TextBuilder().glyph(19, "Ø").lit("x").glyph(19, "Ø"),  // 5: fixed items on both sides
        TextBuilder().link(6, view, "120").lit(" мм"),         // 6: literal after a hypertext
    };
  });
  struct Case {
    const char* name;
    std::size_t text;
    std::string expected;
    std::string new_text;
    std::string code;                   // "" when accepted
    std::string message_end;            // of a refusal
    std::vector<std::string> literals;  // each line's literal after an accepted apply
  };
  // The fixed items around the literal must reappear in the new text, and the literal gets what is
  // left. "Ø25" minus the prefix "Ø" leaves "25"; "Length 120" minus the suffix "120" leaves
  // "Length ". "Length 125" does not end in "120" and is refused. For "ØxØ", the new text "Ø" is
  // too short to hold both the prefix and the suffix. Line breaks are normalized in the new text
  // but not in the expected one.
  const std::vector<Case> cases{
      {"literal after a glyph takes the rest", 0, "Ø20", "Ø25", "", "", {"25"}},
      {"literal after a glyph may become empty", 0, "Ø20", "Ø", "", "", {""}},
      {"literal before a hypertext", 1, "Длина 120", "Length 120", "", "", {"Length "}},
      {"literal first may become empty", 1, "Длина 120", "120", "", "", {""}},
      {"the hypertext's value may not change",
       1,
       "Длина 120",
       "Length 125",
       "structured_text_plan_required",
       "newText меняет спецзнак/гипертекст или неоднозначно распределяется по items.",
       {}},
      {"two literals",
       2,
       "Длина вала",
       "Shaft length",
       "structured_text_plan_required",
       "строка 0 должна иметь ровно один literal ITextItem; используйте typed plan.",
       {}},
      {"no literal",
       3,
       "Ø",
       "D",
       "structured_text_plan_required",
       "строка 0 должна иметь ровно один literal ITextItem; используйте typed plan.",
       {}},
      {"CR LF counts as a line break", 4, "Первая\nВторая", "First\r\nSecond", "", "", {"First", "Second"}},
      {"CR counts as a line break", 4, "Первая\nВторая", "One\rTwo", "", "", {"One", "Two"}},
      {"expected text with CR LF",
       4,
       "Первая\r\nВторая",
       "A\nB",
       "structured_text_precondition_failed",
       "фактический текст не равен expectedText.",
       {}},
      {"another number of lines",
       4,
       "Первая\nВторая",
       "One line",
       "structured_text_plan_required",
       "изменение числа строк требует typed replacement plan.",
       {}},
      {"prefix and suffix overlap",
       5,
       "ØxØ",
       "Ø",
       "structured_text_plan_required",
       "newText пересекает неизменяемые items.",
       {}},
      {"literal after a hypertext", 6, "120 мм", "120 mm", "", "", {" mm"}},
      {"a text that is not the expected one",
       0,
       "Ø21",
       "Ø25",
       "structured_text_precondition_failed",
       "фактический текст не равен expectedText.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_worker([&] {
      auto puts = item_puts();
      auto before = text(c.text).get("Str").to_string();
      std::string code, message;
      try {
        // Preparing sees only the expected text, so a refusal that depends on the new text can
        // come only from `apply`. Both land in the same catch.
        auto rewrite = prepare_literal_item_rewrite(text(c.text), c.expected, "t");
        rewrite.apply(c.new_text);
        for (std::size_t line = 0; line < c.literals.size(); ++line)
          EXPECT_EQ(rewrite.rewrites[line].item.get("Str").to_string(), c.literals[line]);
        auto written = text(c.text).get("Str").to_string();
        // A text of two logical lines is read back with a plain "\n", so "First\r\nSecond" must
        // come back as "First\nSecond". Joining the literals is enough there because those lines
        // have no fixed items. One line must equal the new text exactly.
        EXPECT_EQ(written, corvane::services::text_items::detail::logical_lines(c.new_text).size() == 2
                               ? c.literals[0] + "\n" + c.literals[1]
                               : c.new_text);
        // Inside the try on purpose: a failing rollback sets `code`, which then differs from the
        // empty code of an accepted case.
        rewrite.rollback();
      } catch (const CorvaneError& error) {
        code = error.code();
        message = error.message();
      }
      EXPECT_EQ(code, c.code);
      if (!c.code.empty()) {
        // "t" is the label passed to `prepare_literal_item_rewrite`, and it opens the message.
        EXPECT_EQ(message, "t: " + c.message_end);
        // An unchanged text would not prove this, since a write followed by a restore also leaves
        // the old text.
        EXPECT_EQ(item_puts(), puts) << "a refusal writes nothing";
      }
      // Holds for both outcomes: a refusal never wrote, and an accepted rewrite was rolled back.
      EXPECT_EQ(text(c.text).get("Str").to_string(), before);
    });
  }
}

// The caller must get the original `com::ComError`, not a `CorvaneError` about the restore, so
// only the former is caught here.
TEST_F(TextItems, AFailureOnLineTwoRestoresLineOneAndPassesTheFailureOn) {
  open_drawing([](std::int64_t) {
    return std::vector<TextBuilder>{TextBuilder().lit("Один").line().lit("Два").line().lit("Три")};
  });
  k->faults().fail("ITextItem.Str", Access::put, Nth(2), com::E_FAIL_, "line two refused");
  on_worker([&] {
    auto rewrite = prepare_literal_item_rewrite(text(0), "Один\nДва\nТри", "t");
    try {
      rewrite.apply("One\nTwo\nThree");
      ADD_FAILURE() << "apply succeeded";
    } catch (const com::ComError& error) {
      EXPECT_NE(std::string(error.what()).find("line two refused"), std::string::npos);
    }
    EXPECT_EQ(text(0).get("Str").to_string(), "Один\nДва\nТри");
    // Line 1 written and restored, line 2 refused, line 3 never written.
    EXPECT_EQ(item_puts(), 3);
  });
}

TEST_F(TextItems, AnItemUpdateAnsweringFalseIsRestoredAndReported) {
  open_drawing([](std::int64_t) { return std::vector<TextBuilder>{TextBuilder().lit("Один").line().lit("Два")}; });
  k->faults().answer("ITextItem.Update", Access::call, Nth(2), com::Variant(false));
  on_worker([&] {
    auto rewrite = prepare_literal_item_rewrite(text(0), "Один\nДва", "t");
    EXPECT_EQ(code_of_failure([&] { rewrite.apply("One\nTwo"); }), "structured_text_item_update_failed");
    EXPECT_EQ(text(0).get("Str").to_string(), "Один\nДва");
  });
}

TEST_F(TextItems, AFontThatKompasChangesDuringTheWriteIsAFormatChange) {
  open_drawing([](std::int64_t) {
    return std::vector<TextBuilder>{TextBuilder().lit("Острые кромки"), TextBuilder().lit("Острые кромки")};
  });
  // KOMPAS gives the new wording another height; the first time writing the
  // old wording back gives the old height back, the second time it does not.
  auto height_follows_text = [](kompas_sim::DocumentModel&, kompas_sim::Node& node, const com::Variant& value) {
    // The cast relies on the fault being installed on `ITextItem.Str`, whose puts reach text item
    // nodes.
    auto& item = static_cast<kompas_sim::TextItemNode&>(node);
    if (value.as_string() == "Sharp edges")
      item.font["Height"] = 9.0;
    else
      item.font.erase("Height");
  };
  // Ignores the value, so the put that restores the wording sets the height to 9.0 again. The
  // words are back but the format is not, which makes the rollback itself a failure.
  auto height_sticks = [](kompas_sim::DocumentModel&, kompas_sim::Node& node, const com::Variant&) {
    static_cast<kompas_sim::TextItemNode&>(node).font["Height"] = 9.0;
  };
  struct Case {
    const char* name;
    kompas_sim::AlterFn alter;
    std::string code;
  };
  const std::vector<Case> cases{
      {"the restore brings the font back", height_follows_text, "structured_text_format_changed"},
      {"the font stays changed", height_sticks, "structured_text_item_rollback_failed"}};
  // `i` picks both the case and the text, so the second case starts on a text that the first has
  // not touched.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    k->faults().alter_put("ITextItem.Str", cases[i].alter);
    on_worker([&] {
      auto rewrite = prepare_literal_item_rewrite(text(i), "Острые кромки", "t");
      std::string message;
      try {
        rewrite.apply("Sharp edges");
      } catch (const CorvaneError& error) {
        EXPECT_EQ(error.code(), cases[i].code);
        message = error.message();
      }
      // Also catches an `apply` that does not throw: `message` then stays empty and the search
      // finds nothing. The format change must be named even when the code reports the failed
      // rollback.
      EXPECT_NE(message.find("item-level операция изменила структуру/оформление."), std::string::npos) << message;
      // The old wording is back in both cases, including the one reported as a failed rollback.
      EXPECT_EQ(text(i).get("Str").to_string(), "Острые кромки");
    });
    // Without this the first alteration would still be installed when the next case starts.
    k->faults().clear();
  }
}

// A restore that KOMPAS accepts without effect is no restore.
TEST_F(TextItems, ARollbackIsReadBack) {
  open_drawing([](std::int64_t) {
    return std::vector<TextBuilder>{TextBuilder().lit("Один").line().lit("Два"),
                                    TextBuilder().lit("Один").line().lit("Два")};
  });
  struct Case {
    const char* name;
    std::function<void()> fault;  // installed after a successful apply
  };
  const std::vector<Case> cases{
      {"a restoring put that changes nothing", [&] { k->faults().ignore_put("ITextItem.Str"); }},
      {"an Update that rewrites the restored text",
       [&] {
         // The restoring put works and the following `Update` spoils its result. Only a readback
         // made after `Update` can notice that.
         k->faults().alter_call("ITextItem.Update", [](kompas_sim::DocumentModel&, kompas_sim::Node& item,
                                                       const com::Variant&) { item.props["Str"] = "искажено"; });
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    on_worker([&] {
      auto rewrite = prepare_literal_item_rewrite(text(i), "Один\nДва", "t");
      rewrite.apply("One\nTwo");
      // Installed between `apply` and `rollback`; any earlier, it would disturb the write that has
      // to succeed first.
      cases[i].fault();
      std::string message;
      try {
        rewrite.rollback();
      } catch (const CorvaneError& error) {
        EXPECT_EQ(error.code(), "structured_text_item_rollback_failed");
        message = error.message();
      }
      EXPECT_NE(message.find("readback отката"), std::string::npos) << message;
      k->faults().clear();
    });
  }
}

TEST_F(TextItems, ItemsAreListedByTheAccessorWhenTheListDisagreesWithCount) {
  open_drawing([](std::int64_t) { return std::vector<TextBuilder>{TextBuilder().glyph(19, "Ø").lit("20")}; });
  // The list comes back empty on every read while `Count` still tells of two items, so the items
  // have to be fetched one by one through `TextItem`.
  k->faults().answer("ITextLine.TextItems", Access::get, Nth::every(), com::Variant(std::vector<com::Variant>{}));
  on_worker([&] {
    // The accessor gives both items.
    auto rewrite = prepare_literal_item_rewrite(text(0), "Ø20", "t");
    EXPECT_EQ(rewrite.rewrites[0].prefix, "Ø");
  });
  // The empty list stays in force. Now `Count` claims 5, while the list gives none and the line
  // really has two items, so neither way matches and preparing must fail instead of working on a
  // partial list.
  k->faults().answer("ITextLine.Count", Access::get, Nth::every(), com::Variant::i4(5));
  on_worker([&] {
    try {
      prepare_literal_item_rewrite(text(0), "Ø20", "t");
      ADD_FAILURE() << "prepared";
    } catch (const CorvaneError& error) {
      EXPECT_EQ(error.code(), "structured_text_enumeration_failed");
      EXPECT_EQ(error.message(), "Не удалось перечислить TextItems/TextItem.");
    }
  });
}

// KOMPAS's line Str drops the trailing blank that the text's Str and its item keep.
TEST_F(TextItems, ALineWhoseStrDropsItsItemsTrailingBlankIsRewritten) {
  // Set before the drawing is opened, so that the text is read under this behaviour from the
  // start.
  k->faults().keep_trailing_blanks("any");
  open_drawing([](std::int64_t) { return std::vector<TextBuilder>{TextBuilder().lit("Контроль качества ")}; });
  on_worker([&] {
    // Confirms the starting point: the text's `Str` still ends in a blank. Otherwise the expected
    // text below would not match for another reason.
    ASSERT_EQ(text(0).get("Str").to_string(), "Контроль качества ");
    auto rewrite = prepare_literal_item_rewrite(text(0), "Контроль качества ", "t");
    rewrite.apply("Inspection");
    EXPECT_EQ(items(0), std::vector<std::string>{"Inspection"});
    rewrite.rollback();
    // The blank must return too, so the rollback has to use the item's own old value; the line's
    // `Str` would restore the text without it.
    EXPECT_EQ(items(0), std::vector<std::string>{"Контроль качества "});
    // A line that differs otherwise stays refused.
    EXPECT_EQ(code_of_failure([&] { prepare_literal_item_rewrite(text(0), "Контроль  качества ", "t"); }),
              "structured_text_precondition_failed");
  });
}
