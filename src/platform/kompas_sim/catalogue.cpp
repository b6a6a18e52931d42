/*
 * Holds the built-in table of sheet and specification styles and answers lookups in it. A lookup
 * finds the library by file name, then the style by number, and answers null when either is
 * missing. The answers point into the catalogue, so they last only while its libraries and styles
 * stay in place.
 */
#include "platform/kompas_sim/catalogue.hpp"

#include <algorithm>
#include <cctype>

namespace kompas_sim {

namespace {
// Equal sizes are required first, because std::equal reads as many characters from b as a has. The
// unsigned char parameters keep std::tolower within its valid range for bytes above 127.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::map<int, int> cells(std::initializer_list<int> ids, int style = 4) {
  std::map<int, int> out;
  for (int id : ids) out[id] = style;
  return out;
}

// Both ranges include their ends, so the form has 6 + 6 + 6 = 18 cells.
std::map<int, int> first_sheet_cells() {
  auto out = cells({1, 2, 3, 5, 9, 40});
  for (int id = 110; id <= 115; ++id) out[id] = 4;
  for (int id = 130; id <= 135; ++id) out[id] = 4;
  return out;
}
}  // namespace

Catalogue Catalogue::standard() {
  StyleLibrary graphic;
  graphic.file_name = "graphic.lyt";
  graphic.drawing_styles[1] = {"Чертеж конструкторский. Первый лист. ГОСТ 2.104-2006", first_sheet_cells()};
  graphic.drawing_styles[2] = {"Drawing. First sheet", first_sheet_cells()};
  graphic.drawing_styles[3] = {"Чертеж конструкторский. Последующие листы. ГОСТ 2.104-2006", cells({2, 7})};
  graphic.drawing_styles[4] = {"Drawing. Following sheets", cells({2, 7})};
  // Same ranges as a first drawing sheet but without cells 3 and 5, which leaves 16 cells.
  auto spec_first = cells({1, 2, 9, 40});
  for (int id = 110; id <= 115; ++id) spec_first[id] = 4;
  for (int id = 130; id <= 135; ++id) spec_first[id] = 4;
  graphic.specification_styles[1] = {"Спецификация. ГОСТ 2.106-96", spec_first, cells({2, 7}), 24, 29};
  graphic.specification_styles[2] = {"Specification", spec_first, cells({2, 7}), 24, 29};
  Catalogue catalogue;
  catalogue.libraries.push_back(std::move(graphic));
  return catalogue;
}

const StyleLibrary* Catalogue::library(const std::string& file_name) const {
  for (const auto& lib : libraries) {
    if (same_name(lib.file_name, file_name)) return &lib;
  }
  return nullptr;
}

const DrawingStyle* Catalogue::drawing_style(const std::string& file_name, int number) const {
  const auto* lib = library(file_name);
  if (!lib) return nullptr;
  auto it = lib->drawing_styles.find(number);
  return it == lib->drawing_styles.end() ? nullptr : &it->second;
}

const SpecificationStyle* Catalogue::specification_style(const std::string& file_name, int number) const {
  const auto* lib = library(file_name);
  if (!lib) return nullptr;
  auto it = lib->specification_styles.find(number);
  return it == lib->specification_styles.end() ? nullptr : &it->second;
}

}  // namespace kompas_sim
