// The main window's settings handlers: storing the settings page's record,
// the output folder dialog, and filling the page when a project opens.
#include <QDir>

#include "analysis/style_mappings/style_mappings.hpp"
#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"
#include "translation/translation_core.hpp"

namespace app {

namespace {

using window_internal::qtext;

// A missing key, a null and a value of another type all read as an empty string, so callers test
// only for empty.
std::string text_setting(const Json& settings, const char* key) {
  auto found = settings.find(key);
  return found != settings.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A layout setting may be stored as a boolean or as a number: true gives 1, 2 stays 2, and a
// missing, null or text value gives 0.
long int_setting(const Json& settings, const char* key) {
  auto found = settings.find(key);
  if (found == settings.end()) return 0;
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  return found->is_number() ? found->get<long>() : 0;
}

// An empty or missing table is read as "[]", so it compares equal to a stored empty list. The text
// is handed over as a JSON string and is not parsed here.
std::string fingerprint(const Json& settings, const char* key) {
  std::string stored = text_setting(settings, key);
  try {
    return analysis::style_mapping_fingerprint(Json(stored.empty() ? std::string("[]") : stored));
  } catch (const std::exception&) {
    return "invalid:" + stored;  // an invalid stored table differs from every valid one
  }
}

// Tells whether an analysis made under the old record still fits the new one. It looks at the two
// section switches, the two layout values and, where a layout is on, its style table; other
// settings do not count.
bool analysis_inputs_changed(const Json& before, const Json& after) {
  for (const char* type : {"drawing", "specification"})
    if (section_enabled(before, type) != section_enabled(after, type)) return true;
  for (const auto& [layout, styles] :
       {std::pair{"drawing_layout", "drawing_style_mappings"}, std::pair{"spec_layout", "spec_style_mappings"}}) {
    long old_layout = int_setting(before, layout);
    long new_layout = int_setting(after, layout);
    if (old_layout != new_layout) return true;
    // Both layout values are equal by now, so this asks whether the layout is on. With 0 on both
    // sides an edited style table makes no difference and is not compared.
    if ((old_layout || new_layout) && fingerprint(before, styles) != fingerprint(after, styles)) return true;
  }
  return false;
}

}  // namespace

// Without an open project, only the keys listed in GLOBAL_STYLE_SETTINGS are stored and the rest
// of the page is ignored. With a project, the values are merged into its record. In both cases,
// keys absent from the values keep what they had.
void MainWindow::save_settings(const Json& values) {
  if (!current_project_id) {
    Json globals = Json::object();
    for (auto key : GLOBAL_STYLE_SETTINGS) {
      std::string name(key);
      if (values.contains(name)) globals[name] = values.at(name);
    }
    // Written to the database before current_settings changes, so a write that throws leaves the
    // settings in memory as they were.
    db->save_global_style_settings(globals);
    for (auto& [key, value] : globals.items()) current_settings[key] = value;
    return;
  }
  // The merge works on a copy, because the old record is still needed for the suffix to fall back
  // on and for the comparison below.
  Json next = current_settings;
  for (auto& [key, value] : values.items()) next[key] = value;
  std::string suffix = text_setting(next, "suffix");
  // A refused suffix does not refuse the whole save. It alone returns to its old value, in the
  // record and in the page's field, and the other values are stored.
  if (!translation::output_suffix_allowed(suffix)) {
    std::string old_suffix = text_setting(current_settings, "suffix");
    add_log("Предупреждение", "Настройки",
            "Суффикс «" + suffix +
                "» не сохранён: он не может содержать разделители пути, «..» или символы, недопустимые в имени "
                "файла.");
    next["suffix"] = old_suffix;
    settings_page->suffix->setText(qtext(old_suffix));
  }
  // Must come before the assignment on the next line; after it both records would be equal and no
  // change would be found.
  bool reset = analysis_inputs_changed(current_settings, next);
  current_settings = next;
  db->save_project_settings(*current_project_id, current_settings);
  // One run at a time: during a run the record is stored, the run's states stay as the run sets them.
  if (reset && !active_analysis.files.empty() && !_active_pausable_worker()) {
    // The translation goes back to idle too, since it works from the analysis that no longer
    // matches the settings.
    analyzed = false;
    analysis_progress = 0;
    analysis_state = "idle";
    translation_progress = 0;
    translation_state = "idle";
    set_idle_toolbar(true, false);
  }
  update_dashboard();
}

// The dialog opens at the stored output folder, else at the project's folder, else at the home
// folder. A cancelled dialog changes nothing, and a chosen folder goes to the page's field, not
// straight into current_settings.
void MainWindow::choose_output_folder() {
  std::filesystem::path start;
  std::string output = text_setting(current_settings, "output_path");
  if (!output.empty()) {
    start = os::path_from_text(output);
  } else if (current_project_path) {
    start = *current_project_path;
  } else {
    start = os::path_from_text(QDir::homePath().toStdString());
  }
  auto choice = prompts_->existing_directory(this, "Выберите место для сохранения", start);
  if (choice) settings_page->set_output_path(qtext(*choice));
}

void MainWindow::show_settings_of_project() {
  // The page is filled first, because the loop below asks its style panels whether the table they
  // hold is invalid.
  settings_page->load_settings(current_settings);
  settings_page->set_project_enabled(current_project_id.has_value());
  for (const auto& [panel, key] : {std::pair{settings_page->drawing_styles, "drawing_style_mappings"},
                                   std::pair{settings_page->spec_styles, "spec_style_mappings"}}) {
    if (!panel->invalid()) continue;
    // Kept as stored until a valid table is saved; the page shows why.
    add_log("Предупреждение", "Настройки",
            std::string("Сохранённая таблица стилей «") + key +
                "» недействительна и не применяется: " + panel->error_line->text().toStdString());
  }
  settings_page->set_analysis_report(active_analysis_report, report_detail_);
}

}  // namespace app
