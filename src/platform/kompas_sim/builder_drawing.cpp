// DrawingBuilder: drawing files with layout sheets and stamp texts.
#include <fstream>
#include <stdexcept>

#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

using Json = nlohmann::json;

// Stamp cells take the forms' text style (4 in every default form).
constexpr int kStampCellStyle = 4;

Json sheet_value(const std::string& library, int style, std::int64_t sheet_id, std::int64_t stamp_id) {
  Json sheet = Json::object();
  sheet["LayoutLibraryFileName"] = library;
  sheet["LayoutStyleNumber"] = style;
  sheet["id"] = sheet_id;
  sheet["stamp"] = Json{{"id", stamp_id}};
  return sheet;
}

}  // namespace

// The name is checked before ids are taken, so a refused call uses none. The first sheet gets id 1
// and its stamp 2, the next sheet 3 and 4.
DrawingBuilder& DrawingBuilder::sheet(const std::string& library, int style) {
  if (!valid_utf8(library)) throw std::invalid_argument("DrawingBuilder: library name is not UTF-8");
  std::int64_t sheet_id = next_id_++;
  std::int64_t stamp_id = next_id_++;
  sheets_.push_back(sheet_value(library, style, sheet_id, stamp_id));
  return *this;
}

// Creates the cells object on first use. The reference points into sheets_ and must not be kept
// across sheet(), which can move the elements.
Json& DrawingBuilder::stamp_cells(int sheet) {
  if (sheet < 1 || static_cast<std::size_t>(sheet) > sheets_.size())
    throw std::invalid_argument("DrawingBuilder: no sheet " + std::to_string(sheet));
  auto& stamp = sheets_[static_cast<std::size_t>(sheet - 1)]["stamp"];
  if (!stamp.contains("cells")) stamp["cells"] = Json::object();
  return stamp["cells"];
}

// A text whose file form is empty removes the cell, so writing "" over a filled cell clears it.
DrawingBuilder& DrawingBuilder::stamp_cell(int sheet, int id, const TextBuilder& text) {
  if (id < 1) throw std::invalid_argument("DrawingBuilder: cell ids count from 1");
  auto& cells = stamp_cells(sheet);
  Json value = text.to_json(kStampCellStyle);
  if (value.empty()) {
    cells.erase(std::to_string(id));
  } else {
    cells[std::to_string(id)] = value;
  }
  return *this;
}

DrawingBuilder& DrawingBuilder::stamp_cell(int sheet, int id, const std::string& text) {
  if (!valid_utf8(text)) throw std::invalid_argument("DrawingBuilder: cell text is not UTF-8");
  TextBuilder builder;
  if (!text.empty()) {
    std::size_t start = 0;
    // The first part needs no line(), since lit starts one. "A\n\nB" gives three lines, the middle
    // one holding a literal without text; "A\n" gives two.
    for (bool first = true;; first = false) {
      auto end = text.find('\n', start);
      if (!first) builder.line();
      builder.lit(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return stamp_cell(sheet, id, builder);
}

// Before any sheet is added this asks for sheet 0, which stamp_cells refuses.
DrawingBuilder& DrawingBuilder::stamp_cell(int id, const std::string& text) {
  return stamp_cell(static_cast<int>(sheets_.size()), id, text);
}

// Works on copies of the sheets and the id counter, so repeated calls give the same result and the
// builder can go on. With no sheets, the default sheet gets id 1, its stamp 2, and next_id becomes
// 3.
Json DrawingBuilder::to_json() const {
  Json sheets = sheets_;
  std::int64_t next_id = next_id_;
  if (sheets.empty()) {
    std::int64_t sheet_id = next_id++;
    sheets.push_back(sheet_value("graphic.lyt", 1, sheet_id, next_id++));
  }
  for (auto& sheet : sheets) {
    auto& cells = sheet["stamp"];
    // Drops a cells object left empty after its last cell was cleared, so the stamp looks as if it
    // never had one.
    if (cells.contains("cells") && cells["cells"].empty()) cells.erase("cells");
  }
  Json out = Json::object();
  out["format"] = "verlinde-kompas-sim";
  out["version"] = 1;
  out["kind"] = "drawing";
  out["next_id"] = next_id;
  out["content"] = Json{{"sheets", sheets}};
  return out;
}

std::string DrawingBuilder::to_file_text() const { return canonical_text(to_json()); }

void DrawingBuilder::save(const std::filesystem::path& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << to_file_text();
  // Closing flushes the buffer, so the stream is tested only afterwards; a failed last write would
  // otherwise go unnoticed.
  file.close();
  if (!file) throw std::runtime_error("DrawingBuilder: cannot write " + os::path_text(path));
}

}  // namespace kompas_sim
