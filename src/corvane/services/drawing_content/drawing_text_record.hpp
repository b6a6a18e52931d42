#pragma once

#include <exception>
// The drawing text record: one KOMPAS IText as a plain record with its
// lines, items, tabulators, hypertext links and API5 fonts, within budgets
// counted in code points. Every key is read by later layers.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  bool typed = false;  // the handle is an IText already, so no cast is asked
};

// What the records of an operation are read for: the whole answer of an
// inspection, or only the members that the text extraction builds its items
// from (it never shows the others, which are left out or null).
enum class RecordNeeds { answer, extraction };

// What the records of one operation share, read once: every automation call
// is a round trip to KOMPAS. The API5 document, the API5 structures that
// ksGetObjParam and ksGetArrayItem fill afresh for every text, and the facts
// of each owner view. Kept on the COM worker for one operation only.
// Number, Name, Visible, X, Y of a view as object records give them: each
// empty (null in a record) when unreadable, the name "".
struct ViewBase {
  std::optional<std::int64_t> number;
  std::string name;
  std::optional<bool> visible;
  std::optional<double> x, y;
};

struct OperationReads {
  struct View {
    ::com::Dispatch view;                // held, so that its identity stays unique
    std::optional<ViewBase> base;        // read once for every record of the view
    std::optional<Json> reference;       // Reference as a whole number, else null
    std::exception_ptr reference_error;  // why Reference could not be read
  };
  RecordNeeds needs = RecordNeeds::answer;
  ::com::Dispatch api5_document;
  std::map<int, ::com::Dispatch> api5_structs;  // by GetParamStruct kind
  std::map<const void*, View> views;            // by COM identity

  View& view(const ::com::Dispatch& view);
};

// The API5 fonts of a text (ksGetObjParam of its text parameters), by the
// API5 indices of its lines and items: the answer shows it as its
// "api5_formatting" record, the items take their fonts from it.
struct Api5Formatting {
  struct Item {
    std::int64_t item_index = 0;
    // s, type and iSNumb: read for the answer only.
    std::string value;
    Json item_type, number;
    std::string font_name;
    Json height, narrowing, color, bit_vector;
  };
  struct Line {
    std::int64_t line_index = 0;  // the API5 index, so that a skipped line shifts nothing
    Json style;                   // read for the answer only
    std::vector<Item> items;
  };
  // A line (item_index null) or an item that API5 did not give.
  struct Gap {
    std::int64_t line_index = 0;
    std::optional<std::int64_t> item_index;
  };
  bool available = false;
  bool answer = true;                 // whether the answer's members were read
  std::optional<std::string> reason;  // why nothing was asked ("missing_reference")
  Json alignment;                     // ksGetTextAlign, for the answer only
  std::vector<Line> lines;
  std::vector<Gap> missing;
  Json error;  // the exception record of a failed read, else null

  Json to_json() &&;  // moves the members out
};

// A text as read, before any record of it is built: the inspection answers write it once with
// to_json, the text extraction turns it into its segments without a record between. Every member
// holds what the record shows under the same name.
struct TextItemRead {
  std::int64_t item_index = 0;
  std::string value;
  std::size_t source_char_count = 0, returned_char_count = 0;
  bool truncated = false;
  Json item_type, item_type_name;
  std::string item_category;
  Json number, new_line, size_factor;
  std::optional<Json> size_factor_names;  // read for the answer only
  std::string symbol_font_name;
  Json hypertext;
  bool undocumented_type = false;      // its compatibility status says so
  Json field_errors = Json::object();  // member -> exception record; written only when not empty
  bool has_fonts = false;              // set once its API5 fonts are given
  std::string font_name;
  Json height, narrowing, color, bit_vector;

  Json compatibility_status() const;
  Json to_json() &&;  // moves the members out
};

struct TextLineRead {
  bool available = false;  // a line that gave nothing (or failed) has the short shape
  std::int64_t line_index = 0;
  Json locator;
  std::string value;
  std::size_t source_char_count = 0, returned_char_count = 0;
  bool truncated = false;
  Json style, text_line_type, text_line_type_name, item_count;
  Json numbering, numbering_name, align, align_name, align_names, level;
  Json step, step_before_paragraph, step_after_paragraph, left_edge, right_edge, indentation;
  Json tabulators = Json::array(), tabulators_error;
  Json new_page, new_section, block_index, section_block_index;
  bool paragraph = false;  // the answer shows the paragraph members once more
  std::vector<TextItemRead> items;
  Json field_errors = Json::object();  // written only when not empty
  std::optional<Json> error;           // why the line could not be read

  static Json compatibility_status();
  Json to_json() &&;  // moves the members out
};

struct TextRead {
  bool read = false;  // false: `shape` is the whole record (no text, or one that failed)
  Json shape;
  std::string value, plain_value;
  bool contains_hypertext = false;
  std::string text_kind;
  bool editable = false;
  Json style, line_count;
  std::size_t source_line_count = 0, source_char_count = 0, returned_char_count = 0;
  std::vector<TextLineRead> lines;
  std::optional<Api5Formatting> api5;  // kept for the answer only
  Json line_errors = Json::array();
  bool truncated = false;
  Json field_errors = Json::array();  // written only when not empty
  std::vector<TextRead> nested;       // a vertical table cell's own text (one at most), written last

  Json to_json() &&;  // moves the members out
};

// The texts of one drawing table as read: its title and its listed cells' texts, in the cells' order.
struct TableTextsRead {
  TextRead title;
  std::vector<TextRead> cells;
};

// The reader of text records; holds the API5 root for fonts. Copies share
// the reads of their operation.
class TextRecordReader {
 public:
  explicit TextRecordReader(::com::Dispatch kompas,
                            std::shared_ptr<OperationReads> reads = std::make_shared<OperationReads>())
      : kompas_(std::move(kompas)), reads_(std::move(reads)) {}

  Json text_payload(const ::com::Dispatch& raw_text, const TextReadOptions& options = {}) const;
  // The same text, with the same calls, before its record is built.
  TextRead text_read(const ::com::Dispatch& raw_text, const TextReadOptions& options = {}) const;
  Json text_line_payload(const ::com::Dispatch& raw_line, const ::com::Dispatch& owner_view, std::int64_t line_index,
                         const Json& locator, std::optional<std::int64_t> max_chars) const;
  Json text_item_payload(const ::com::Dispatch& item, const ::com::Dispatch& owner_view, std::int64_t item_index,
                         std::optional<std::int64_t> max_chars) const;
  Json hypertext_payload(const ::com::Dispatch& item, const ::com::Dispatch& owner_view) const;
  // The tabulator records and an exception record or null.
  std::pair<Json, Json> tabulators_payload(const ::com::Variant& tabulators) const;
  // `api7_items`, when given, holds for each API7 line its item count (-1 for a
  // line without items): the mirror is read at the same positions only, as
  // far as its fonts can go into the API7 records, with no count asked.
  Api5Formatting api5_text_formatting(const Json& reference,
                                      const std::vector<std::int64_t>* api7_items = nullptr) const;
  // A table cell's text with API5 fonts through its reference; the nested
  // text of a vertical cell under `nested_text`. Fails (RuntimeError) with
  // the cell text messages.
  Json table_cell_text_payload(const ::com::Dispatch& raw_text, const Json& api5_reference) const;
  // The same text, with the same calls and failures, before its record is built.
  TextRead table_cell_text_read(const ::com::Dispatch& raw_text, const Json& api5_reference) const;

  // The API5 root's active 2D document, asked once per operation; RuntimeError when null.
  ::com::Dispatch api5_document() const;
  // The API5 parameter structure of `kind`, asked once per operation: each
  // read that fills it replaces what it held.
  ::com::Dispatch api5_struct(int kind) const;
  // The owner view's Reference, read once per view and operation.
  // A failed read of the view's Reference is no reference, and `error` (when given) holds why.
  std::optional<std::int64_t> view_reference(const ::com::Dispatch& view, std::exception_ptr* error = nullptr) const;
  // The view's members that object records repeat, read once per view and operation.
  const ViewBase& view_base(const ::com::Dispatch& view) const;
  const ::com::Dispatch& kompas() const { return kompas_; }
  // Whether the members that only the inspection answers show are read.
  bool reads_answer_members() const { return reads_->needs == RecordNeeds::answer; }

 private:
  // The record of a line through a handle that is an ITextLine already.
  TextLineRead line_read(const ::com::Dispatch& line, const ::com::Dispatch& owner_view, std::int64_t line_index,
                         const Json& locator, std::optional<std::int64_t> max_chars) const;
  TextItemRead item_read(const ::com::Dispatch& item, const ::com::Dispatch& owner_view, std::int64_t item_index,
                         std::optional<std::int64_t> max_chars) const;

  ::com::Dispatch kompas_;
  std::shared_ptr<OperationReads> reads_;
};

// The empty record of a missing text.
Json empty_text_payload();
// The record of a text that could not be read: text_kind "error" and the exception record.
Json error_text_payload(const std::exception& error);
// The text of a record: its plain_value, else its value, else "".
std::string payload_text_value(const Json& record);

}  // namespace corvane::services::drawing
