#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kompas_sim/builder.hpp"

namespace kompas_sim {

// Adds views with dimensions, leaders and annotation objects to a drawing in
// file form, for tests and fixtures. Objects go into the current view and
// take the drawing's next persistent ids. Like the other builders it refuses
// (std::invalid_argument) what the model cannot hold: an unknown kind or
// member, a value of the wrong kind, a text in a member that holds a line, a
// branch on a kind without branches, a cell outside the frame.
class AnnotationBuilder {
 public:
  // Starts from `drawing` (default: the drawing of an empty DrawingBuilder).
  explicit AnnotationBuilder(nlohmann::json drawing = DrawingBuilder().to_json());

  // Makes the view with this number current, adding it (after the system
  // view) with the given stored IView members when the drawing lacks it.
  AnnotationBuilder& view(int number, const nlohmann::json& members = nlohmann::json::object());

  // A dimension of a kind: "line", "angle", "arc", "diametral", "radial",
  // "height", "break_line", "break_radial".
  AnnotationBuilder& dimension(const std::string& kind);
  // A leader of a drawing-object type (20 simple, 21 position, 22 brand,
  // 23 mark, any other: a leader answering only IBaseLeader and IBranchs,
  // or also IChangeLeader when `change`).
  AnnotationBuilder& leader(int type = 20, bool change = false);
  AnnotationBuilder& rough();
  AnnotationBuilder& tolerance(int rows = 1, int columns = 1);
  AnnotationBuilder& datum();
  AnnotationBuilder& axis_line();
  AnnotationBuilder& centre_marker();
  AnnotationBuilder& cut_line();
  // Any kind by its name ("view_pointer", "remote_element", ...).
  AnnotationBuilder& object(const std::string& kind);

  // Stored scalar members of the current object ("X1", "NominalValue", "Valid", "Type", ...).
  AnnotationBuilder& set(const nlohmann::json& members);
  // A text member (IText) or a line member (ITextLine: the text must have one line).
  AnnotationBuilder& text(const std::string& member, const TextBuilder& text);
  AnnotationBuilder& text(const std::string& member, const std::string& literal);
  // A branch with its end point, polyline (flat x, y pairs) and per-branch members.
  AnnotationBuilder& branch(double x, double y, const std::vector<double>& points = {},
                            const nlohmann::json& members = nlohmann::json::object());
  // The text of a tolerance frame cell by id (from 1), covering rows x columns grid positions.
  AnnotationBuilder& cell(int id, const TextBuilder& text, int rows = 1, int columns = 1);
  AnnotationBuilder& cell(int id, const std::string& literal, int rows = 1, int columns = 1);
  // Point data: "text_position" [x, y]; "dimension_points" {type: [x, y, ...]};
  // "shelf_points" [x, y, ...] (sheet coordinates); "points" (cut line); "gabarit".
  AnnotationBuilder& geometry(const std::string& key, const nlohmann::json& value);
  // A base object by persistent id ("base_object", "base_object1", "base_object2";
  // for a radial branch use the branch member "object").
  AnnotationBuilder& base_object(std::int64_t id, const std::string& key = "base_object");
  // A variable of the current view bound to the current object.
  AnnotationBuilder& variable(const nlohmann::json& members);
  // Cuts, breaks and association data of the current view.
  AnnotationBuilder& cut(const nlohmann::json& cut);
  AnnotationBuilder& view_break(const nlohmann::json& view_break);
  AnnotationBuilder& association(const nlohmann::json& members);

  // Persistent id of the current object (of the current view when no object was added to it).
  std::int64_t id() const;

  nlohmann::json to_json() const;
  std::string to_file_text() const;
  void save(const std::filesystem::path& path) const;

 private:
  nlohmann::json& current_view();
  nlohmann::json& current();
  AnnotationBuilder& add(const std::string& kind, nlohmann::json object);
  std::int64_t take_id();

  nlohmann::json drawing_;
  std::size_t view_index_ = 0;
  std::string object_key_;  // file key of the current object's collection
  int leader_type_ = 20;
  bool change_leader_ = false;
  std::string kind_;
};

}  // namespace kompas_sim
