// The project settings record.
#include "app/database/settings_record.hpp"

#include <algorithm>

#include "corvane/errors.hpp"

namespace app {
namespace {

// Reads switches from a JSON settings record and supplies the record's defaults. All switch
// reading goes through one truth rule, which setting_on exposes for a single key and
// section_enabled applies to each toggle of a document type until one is on. The rule looks at the
// JSON type: 0 is off and -1 is on, while the text "0" is on because it is not empty.
bool toggle_on(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return false;
  auto found = settings.find(std::string(key));
  if (found == settings.end() || found->is_null()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  if (found->is_string()) return !found->get<std::string>().empty();
  return !found->empty();
}

}  // namespace

bool setting_on(const Json& settings, std::string_view key) { return toggle_on(settings, key); }

const Json& DEFAULT_SETTINGS() {
  // Built once. The ordered JSON type keeps the keys as written here, so moving a line changes the
  // record order. The two mapping defaults are JSON kept as text, not arrays.
  static const Json settings = {
      {"suffix", "_eng"},
      {"output_mode", "alongside"},
      {"output_path", ""},
      {"preserve_structure", 1},
      {"drawing_copy", 0},
      {"drawing_stamp", 0},
      {"drawing_layout", 0},
      {"drawing_text", 0},
      {"skip_drawing_designations", 1},
      {"drawing_style_mappings", "[]"},
      {"spec_stamp", 0},
      {"spec_layout", 0},
      {"spec_text", 0},
      {"spec_style_mappings", "[]"},
  };
  return settings;
}

bool is_global_style_setting(std::string_view key) {
  return std::find(GLOBAL_STYLE_SETTINGS.begin(), GLOBAL_STYLE_SETTINGS.end(), key) != GLOBAL_STYLE_SETTINGS.end();
}

bool section_enabled(const Json& settings, const std::string& document_type) {
  // The type name is matched exactly, so "Drawing" ends in the exception below, whatever the
  // settings hold.
  if (document_type == "drawing")
    return std::any_of(DRAWING_SECTION_TOGGLES.begin(), DRAWING_SECTION_TOGGLES.end(),
                       [&](auto key) { return toggle_on(settings, key); });
  if (document_type == "specification")
    return std::any_of(SPECIFICATION_SECTION_TOGGLES.begin(), SPECIFICATION_SECTION_TOGGLES.end(),
                       [&](auto key) { return toggle_on(settings, key); });
  throw corvane::ArgumentError("Неизвестный тип раздела: " + document_type + ".");
}

}  // namespace app
