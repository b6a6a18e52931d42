#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/kompas_sim/builder.hpp"

namespace kompas_sim {

// Adds views with free texts and tables, view designations, the technical
// requirements, the unspecified roughness and sheet work areas to a drawing in
// file form, for tests and fixtures. Objects go into the current view and take
// the drawing's next persistent ids. It refuses (std::invalid_argument) what
// the model cannot hold: a cell outside its table or over another, a caption
// that is not a free text of the view, a member of the wrong kind.
class DrawingObjectsBuilder {
 public:
  // An empty fragment in file form (views only).
  static nlohmann::json fragment();
  // Starts from `drawing` (default: the drawing of an empty DrawingBuilder),
  // or from a fragment.
  explicit DrawingObjectsBuilder(nlohmann::json drawing = DrawingBuilder().to_json());

  // Makes the view with this number current, adding it (after the system
  // view) with the given stored IView members when the drawing lacks it.
  DrawingObjectsBuilder& view(int number, const nlohmann::json& members = nlohmann::json::object());
  // A free text of the current view; members: "X", "Y", "HFormat", ..., and
  // "gabarit" [x1, y1, x2, y2] in sheet coordinates.
  DrawingObjectsBuilder& text(const TextBuilder& text, const nlohmann::json& members = nlohmann::json::object());
  // A table of the current view (members as for texts, and its title).
  DrawingObjectsBuilder& table(int rows, int columns, const nlohmann::json& members = nlohmann::json::object());
  DrawingObjectsBuilder& title(const TextBuilder& text);
  // The text of the current table's cell at a grid position (0-based),
  // covering rows x columns positions.
  DrawingObjectsBuilder& cell(int row, int column, const TextBuilder& text, int rows = 1, int columns = 1);
  // ICellFormat members ("Width", "Height", "TextStyle", ...) of the cell added last.
  DrawingObjectsBuilder& cell_format(const nlohmann::json& members);
  // One border of the cell added last (0 left, 1 top, 2 right, 3 bottom):
  // "LineVisible", "LineStyle".
  DrawingObjectsBuilder& cell_boundary(int border, const nlohmann::json& members);
  // The designation of the current view, whose caption is the free text `caption` of the view.
  DrawingObjectsBuilder& designation(std::int64_t caption, const nlohmann::json& members = nlohmann::json::object());
  // The technical requirements: stored members ("IsCreated", "BlocksStartLineNumbers", ...) and text.
  DrawingObjectsBuilder& technical_demand(const TextBuilder& text, const nlohmann::json& members);
  DrawingObjectsBuilder& spec_rough(const nlohmann::json& members);
  // What the current view's hyperlinks of other kinds show ({"3": "А-А", ...}).
  DrawingObjectsBuilder& link_values(const nlohmann::json& values);
  // The value the document stores for a live document link of (kind, property id).
  DrawingObjectsBuilder& document_link_value(int kind, double property_id, const std::string& value);
  // The work area [left, top, right, bottom] of layout sheet `sheet` (from 1).
  DrawingObjectsBuilder& work_area(int sheet, double left, double top, double right, double bottom);

  // Persistent id of the object added last.
  std::int64_t id() const { return last_id_; }

  nlohmann::json to_json() const { return drawing_; }
  std::string to_file_text() const;
  void save(const std::filesystem::path& path) const;

 private:
  nlohmann::json& current_view();
  nlohmann::json& current_table();
  nlohmann::json& last_cell();
  std::int64_t take_id();
  void require_drawing() const;

  nlohmann::json drawing_;
  std::size_t view_index_ = 0;
  std::int64_t last_id_ = 0;
};

}  // namespace kompas_sim
