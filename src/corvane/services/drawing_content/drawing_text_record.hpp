#pragma once

// The drawing text record: one KOMPAS IText as a plain record with its
// lines, items, tabulators, hypertext links and API5 fonts, within budgets
// counted in code points. Every key is read by later layers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services::drawing {

inline constexpr std::int64_t HYPERTEXT_ITEM_TYPE = 8192;

const NameTable& text_line_type_names();
const NameTable& text_item_type_names();
const NameTable& text_numbering_names();
const NameTable& text_align_names();
const NameTable& tabulator_filling_names();
// The category of an item type ("plain_text", "fraction", ..., "unknown").
std::string text_item_category(const Json& item_type);
// Whether a hypertext type, linked to the owner view, makes a text view-generated.
bool is_view_hypertext_type(std::int64_t type);

// What a text record is read with.
struct TextReadOptions {
  ::com::Dispatch owner_view;                 // needed to recognise view links
  Json api5_reference = nullptr;              // reference through which API5 fonts are read
  std::optional<std::string> locator_prefix;  // gives each line a locator
  std::optional<std::int64_t> max_lines;
  std::optional<std::int64_t> max_chars;
};

// The reader of text records; holds the API5 root for fonts.
class TextRecordReader {
 public:
  explicit TextRecordReader(::com::Dispatch kompas) : kompas_(std::move(kompas)) {}

  Json text_payload(const ::com::Dispatch& raw_text, const TextReadOptions& options = {}) const;
  Json text_line_payload(const ::com::Dispatch& raw_line, const ::com::Dispatch& owner_view, std::int64_t line_index,
                         const Json& locator, std::optional<std::int64_t> max_chars) const;
  Json text_item_payload(const ::com::Dispatch& item, const ::com::Dispatch& owner_view, std::int64_t item_index,
                         std::optional<std::int64_t> max_chars) const;
  Json hypertext_payload(const ::com::Dispatch& item, const ::com::Dispatch& owner_view) const;
  // The tabulator records and an exception record or null.
  std::pair<Json, Json> tabulators_payload(const ::com::Variant& tabulators) const;
  Json api5_text_formatting(const Json& reference) const;
  // A table cell's text with API5 fonts through its reference; the nested
  // text of a vertical cell under `nested_text`. Fails (RuntimeError) with
  // the cell text messages.
  Json table_cell_text_payload(const ::com::Dispatch& raw_text, const Json& api5_reference) const;

  // The API5 root's active 2D document; RuntimeError when null.
  ::com::Dispatch api5_document() const;
  const ::com::Dispatch& kompas() const { return kompas_; }

 private:
  ::com::Dispatch kompas_;
};

// The empty record of a missing text.
Json empty_text_payload();
// The record of a text that could not be read: text_kind "error" and the exception record.
Json error_text_payload(const std::exception& error);
// The text of a record: its plain_value, else its value, else "".
std::string payload_text_value(const Json& record);

}  // namespace corvane::services::drawing
