#pragma once

// The window's look: one light palette of named colours and the line icons.

#include <QColor>
#include <QIcon>
#include <QString>
#include <map>
#include <string>

namespace app::ui {

inline constexpr const char* PANEL = "#FFFFFF";
inline constexpr const char* BACKGROUND = "#F7F7F5";
inline constexpr const char* TEXT = "#171717";
inline constexpr const char* MUTED = "#737373";
inline constexpr const char* LINE = "#DEDEDB";
inline constexpr const char* HOVER = "#F0F0ED";
inline constexpr const char* ACTIVE = "#E8E8E5";
inline constexpr const char* ACCENT = "#8A765D";
inline constexpr const char* ACCENT_DARK = "#665543";
inline constexpr const char* DRAWING_SEGMENT = "#71685E";
inline constexpr const char* SPEC_SEGMENT = "#C2A77D";
inline constexpr const char* GREEN = "#26875E";
inline constexpr const char* AMBER = "#B86B12";
inline constexpr const char* RED = "#C33B3B";

inline constexpr const char* FONT_FAMILY = "Segoe UI";
// The logo is always drawn in this colour.
inline constexpr const char* LOGO_COLOR = "#3F3F3F";

// The height of a row in the settings' and term lists' tables.
inline constexpr int TABLE_ROW_HEIGHT = 29;

// The style sheet of every single-line input field.
QString field_style();

// Icon name to the inner elements of a 24 by 24 stroked SVG drawing.
const std::map<std::string, std::string>& ICON_BODIES();

// The body of `name` drawn in `color` into a transparent square of `size` pixels; drawn anew on every call.
QIcon svg_icon(const std::string& name, const QString& color = TEXT, int size = 24);
// The picture behind svg_icon, for tests and the logo label.
QPixmap svg_pixmap(const std::string& name, const QString& color = TEXT, int size = 24);
// The logo at 16, 20, 24, 32, 48, 64, 128 and 256 pixels.
QIcon application_icon();

}  // namespace app::ui
