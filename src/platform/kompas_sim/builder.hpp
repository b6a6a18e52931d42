#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/kompas_sim/text.hpp"

namespace kompas_sim {

// Builds texts for tests and fixtures, line by line and item by item. It
// refuses what the model cannot hold (std::invalid_argument): an unknown item
// type, an unknown member, a value of the wrong kind, and, when the text is
// built into a document, a link to an id that no object of it has.
class TextBuilder {
 public:
  TextBuilder() = default;

  // The text style number (stored as the text's Style).
  TextBuilder& style(int number);
  // Starts a new line; the first item starts one when none was started.
  TextBuilder& line();
  // Paragraph members of the current line ("Numbering", "Align", ...).
  TextBuilder& props(const nlohmann::json& members);
  TextBuilder& tabulator(int position, int align = 0, int filling = 0);
  // A vertical line (TextLineType 2) whose nested text is `data`; the line
  // holds one literal item with the rendering of `data`.
  TextBuilder& vertical(const TextBuilder& data);

  TextBuilder& lit(const std::string& text);
  TextBuilder& special(int code, const std::string& tail);
  TextBuilder& index(const std::string& upper, const std::string& lower);
  TextBuilder& fraction(const std::string& numerator, const std::string& denominator);
  TextBuilder& glyph(int type, const std::string& glyph);
  TextBuilder& tab();
  // A hyperlink to the object with persistent id `target`, showing `value`.
  TextBuilder& link(int kind, std::int64_t target, const std::string& value, const nlohmann::json& members = {});
  // A hyperlink to the document itself.
  TextBuilder& document_link(int kind, const std::string& value, const nlohmann::json& members = {});
  // Any item by type (types that do not exist are refused).
  TextBuilder& item(int type, const std::string& str = "");
  // Font members of the last item (absolute: "Bold", "Height", ...).
  TextBuilder& font(const nlohmann::json& members);
  // Other stored members of the last item ("Number", "SizeFactor", "NewLine", ...).
  TextBuilder& item_props(const nlohmann::json& members);

  // The text in file form.
  nlohmann::json to_json(int default_style = 1) const;
  // The text's nodes, owned by `owner` when given.
  TextPtr build(Instance* instance, DocumentModel* owner = nullptr, int default_style = 1) const;

 private:
  nlohmann::json& current_line();
  nlohmann::json& last_item();
  TextBuilder& push(nlohmann::json item);

  nlohmann::json value_ = nlohmann::json::object();
};

// Builds a drawing file for tests and fixtures: layout sheets with their
// style pairs and stamp cell texts. Persistent ids are given in call order
// from 1 (a sheet, then its stamp). It refuses (std::invalid_argument) a cell
// of a sheet that was not added, a cell id below 1 and text that is not UTF-8.
class DrawingBuilder {
 public:
  DrawingBuilder() = default;

  // Adds a layout sheet with the given style pair and an empty stamp.
  DrawingBuilder& sheet(const std::string& library = "graphic.lyt", int style = 1);
  // The text of stamp cell `id` of sheet `sheet` (from 1): one literal line
  // per "\n"-separated part; "" leaves the cell empty.
  DrawingBuilder& stamp_cell(int sheet, int id, const std::string& text);
  DrawingBuilder& stamp_cell(int sheet, int id, const TextBuilder& text);
  // The same on the sheet added last.
  DrawingBuilder& stamp_cell(int id, const std::string& text);

  // The document in file form; a drawing without added sheets gets one
  // sheet of the default style.
  nlohmann::json to_json() const;
  // The canonical file text.
  std::string to_file_text() const;
  // Writes the canonical file.
  void save(const std::filesystem::path& path) const;

 private:
  nlohmann::json& stamp_cells(int sheet);

  nlohmann::json sheets_ = nlohmann::json::array();
  std::int64_t next_id_ = 1;
};

}  // namespace kompas_sim
