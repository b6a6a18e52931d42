// The refusals of a linked view caption's component write and of a dimension
// field whose translation would change its structure: each keeps a text that
// cannot be written safely out of the plan, with its reason.
#include <gtest/gtest.h>

#include <string>

#include "corvane/errors.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/internal.hpp"
#include "translation/drawing_plan/plan_items.hpp"

namespace {

using translation::Dictionary;
using namespace translation::drawing_plan;
using namespace plan_items;

// The caption writer is called directly, not through the plan, so a refusal shows up as the thrown
// error itself. The full message is compared, which proves that the intended check refused the
// caption and not another one.
TEST(CaptionRefusals, ACaptionComponentWriteIsRefusedWhenItCannotBeMadeSafely) {
  // The caption's text is joined from its segments, so the two cannot disagree and cause a refusal
  // of their own.
  const auto caption = [](Plain segments) {
    std::string text;
    for (const auto& segment : segments) text += segment["text"].get<std::string>();
    Plain out = drawing_text(3, 8, text, std::move(segments));
    out["linked_to_model"] = true;
    return out;
  };
  struct Case {
    const char* name;
    Plain item;
    Dictionary dictionary;
    const char* message;
  } cases[] = {
      {"no literal component beside its link", caption(Plain::array({view_link("А-А")})),
       Dictionary{{"Разрез", "Section"}}, "Подпись не содержит поддержанных обычных компонентов и связи с видом."},
      {"a component translated over two lines", caption(Plain::array({literal("Разрез "), view_link("А-А")})),
       Dictionary{{"Разрез", "Sec-\ntion"}}, "Перевод компонента подписи меняет число строк."},
      {"nothing the dictionary changes", caption(Plain::array({literal("Разрез "), view_link("А-А")})),
       Dictionary{{"Разрез", "Разрез"}}, "Словарь не содержит изменяющего перевода подписи."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A call that returns is the failure here, whatever it returns.
      _linked_view_literal_replacement(c.item, c.dictionary);
      ADD_FAILURE() << "planned";
    } catch (const corvane::RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// Source and target differ inside the group only by the blank after the semicolon, and 1 and 2
// keep their order. A comparison of the numbers alone would therefore let the change through.
TEST(CaptionRefusals, ADimensionFieldWhoseTranslationChangesAStructuralGroupIsLeftUnapplied) {
  // The numbers stay, the "$m…;…$" group does not.
  Plain dimension = item("dimension", "/sheet:1/view:3/dimension:linear:11", "Длина $m1;2$");
  dimension["editable_text"] = "Длина $m1;2$";
  // The final false lets a plan without replacements be returned. Without it the call would throw,
  // and the reason in the unapplied list could not be read.
  const auto plan = build_tb2_dictionary_plan(Plain::array({dimension}), Dictionary{{"Длина $m1;2$", "Length $m1; 2$"}},
                                              {}, {}, {}, false);
  EXPECT_EQ(plan.replacements.replacement_count(), 0u);
  ASSERT_EQ(plan.unapplied.size(), 1u);
  EXPECT_EQ(plan.unapplied[0]["reason"], "Перевод поля размера изменяет структурные команды.");
}

}  // namespace
