#pragma once

// The literal text-item rewrite: changes the wording of a KOMPAS text whose
// every line has exactly one literal item, writing only that item, keeping
// every other item and every line and font property, proving the format
// unchanged afterwards and restoring the old wording when anything fails.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/dispatch.hpp"

namespace corvane::services::text_items {

// The ItemType of a literal item.
inline constexpr std::int64_t PLAIN_TEXT_ITEM_TYPE = 0;

// One line of a prepared rewrite.
struct LineRewrite {
  ::com::Dispatch item;            // the line's literal item
  std::string original_item_text;  // its Str at preparation
  std::string prefix;              // Str of the items before it, joined
  std::string suffix;              // Str of the items after it, joined
};

// A prepared rewrite of one text; holds live COM objects, so it lives for
// one write on the COM worker and is never stored.
class LiteralItemRewrite {
 public:
  ::com::Dispatch text;  // an IText, or a single ITextLine
  std::string label;     // put at the head of every message
  std::string before;    // the whole Str at preparation
  std::vector<::com::Dispatch> lines;
  std::vector<LineRewrite> rewrites;
  std::string format_signature;

  // Writes the new whole text item by item, then proves the format; on a
  // failure restores what it wrote ("structured_text_item_rollback_failed"
  // when that restore fails too).
  void apply(const std::string& value);
  // Writes every line's literal text of preparation back, reads the items and
  // the whole text back, then proves the format.
  void rollback();
  // "structured_text_format_changed" when the format signature differs from
  // the one taken at preparation.
  void verify_format() const;
  // The text's current Str ("" when unreadable or null).
  std::string get() const;

 private:
  // Restores the written rewrites of a failed apply and collects every failure.
  std::vector<std::string> restore_written(std::size_t written) const;
};

// Checks `text` against `expected` and prepares its rewrite; writes nothing.
// Fails with "structured_text_precondition_failed" when the live text
// differs, "structured_text_plan_required" when the text cannot be written
// through one literal item per line.
LiteralItemRewrite prepare_literal_item_rewrite(const ::com::Dispatch& text, const std::string& expected,
                                                const std::string& label);

}  // namespace corvane::services::text_items
