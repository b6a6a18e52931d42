#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kompas_sim {

// One sheet form: its stamp cells, each with a text style.
struct DrawingStyle {
  std::string name;
  std::map<int, int> stamp_cells;  // cell id -> text style
};

struct SpecificationStyle {
  std::string name;
  std::map<int, int> first_page_cells;
  std::map<int, int> following_page_cells;
  int rows_first = 24;
  int rows_following = 29;
};

struct StyleLibrary {
  std::string file_name;  // as the catalogue spells it
  std::map<int, DrawingStyle> drawing_styles;
  std::map<int, SpecificationStyle> specification_styles;
};

// The instance's layout-style catalogue; libraries match case-insensitively.
struct Catalogue {
  std::vector<StyleLibrary> libraries;
  std::string default_library = "graphic.lyt";
  int default_drawing_style = 1;
  int default_specification_style = 1;

  static Catalogue standard();
  const StyleLibrary* library(const std::string& file_name) const;
  const DrawingStyle* drawing_style(const std::string& file_name, int number) const;
  const SpecificationStyle* specification_style(const std::string& file_name, int number) const;
};

}  // namespace kompas_sim
