/*
 * Draws the interface's icons from small SVG fragments and builds the style sheet of input fields.
 * A name is looked up in the fragment table, the fragment is wrapped in a complete SVG document
 * with the wanted stroke colour, and the result is rendered to a pixmap that the icon functions
 * then wrap.
 */
#include "app/ui/theme.hpp"

#include <QByteArray>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "corvane/errors.hpp"

namespace app::ui {

const std::map<std::string, std::string>& ICON_BODIES() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // iterators into the map stay valid. A fragment without its own stroke takes the caller's
  // colour; the logo's needle and hub carry fixed colours and don't follow it.
  static const std::map<std::string, std::string> bodies = {
      {"logo", R"(<circle cx="12" cy="12" r="9.2" stroke-width="1.8"/>)"
               R"(<path d="M12 1v3M12 20v3M1 12h3M20 12h3" stroke-width="1.6"/>)"
               R"(<path d="M15.7 6.3L13.6 13.6L8.3 17.7L10.4 10.4Z" fill="#3F3F3F" stroke="#3F3F3F"/>)"
               R"(<circle cx="12" cy="12" r="1.25" fill="#FFFFFF" stroke="#3F3F3F" stroke-width="1"/>)"},
      {"project",
       R"(<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z"/><path d="M3 10h18"/>)"},
      {"files",
       R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M9 13h6M9 17h6"/>)"},
      {"book",
       R"(<path d="M12 6.5C10 5 7 4.5 3.5 5v13c3.5-.5 6.5 0 8.5 1.5"/><path d="M12 6.5c2-1.5 5-2 8.5-1.5v13c-3.5-.5-6.5 0-8.5 1.5z"/>)"},
      {"abbreviations",
       R"(<circle cx="5" cy="7" r="0.6" fill="currentColor"/><circle cx="5" cy="12" r="0.6"/><circle cx="5" cy="17" r="0.6"/><path d="M9 7h11M9 12h11M9 17h11"/>)"},
      {"settings",
       R"(<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/><circle cx="12" cy="12" r="6.5"/>)"},
      {"log",
       R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M9 12h6M9 15h6M9 18h3"/>)"},
      {"info", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><path d="M12 7.5v.5"/>)"},
      {"folder",
       R"(<path d="M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h7.5A1.5 1.5 0 0 1 20 9.5V11"/><path d="M3 7.5v10A1.5 1.5 0 0 0 4.5 19h13l3.5-8H7z"/>)"},
      {"search", R"(<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.5 15.5L21 21"/>)"},
      {"analyze",
       R"(<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.5 15.5L21 21"/><path d="M10.5 7.5v6M7.5 10.5h6"/>)"},
      {"translate",
       R"(<path d="M3 5h8M7 3v2M9.5 5c-.5 3-2.5 6-5.5 8M5.5 8.5c1 2 2.5 3.5 4.5 4.5"/><path d="M12.5 21l4-10 4 10M14 17.5h5"/>)"},
      {"pause", R"(<path d="M9 5v14M15 5v14"/>)"},
      {"play", R"(<path d="M7 4.5v15l12-7.5z"/>)"},
      {"help",
       R"(<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7v.5"/><path d="M12 17v.5"/>)"},
      {"plus", R"(<path d="M12 5v14M5 12h14"/>)"},
      {"trash", R"(<path d="M4 7h16M9 7V4.5h6V7"/><path d="M6 7l1 13h10l1-13"/><path d="M10 11v5M14 11v5"/>)"},
      {"import", R"(<path d="M12 3v11M8 10l4 4 4-4"/><path d="M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4"/>)"},
      {"export", R"(<path d="M12 14V3M8 7l4-4 4 4"/><path d="M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4"/>)"},
      {"check", R"(<path d="M5 12.5l4.5 4.5L19 7.5"/>)"},
      {"warning", R"(<path d="M12 3.5L21.5 20h-19z"/><path d="M12 10v4.5M12 17v.5"/>)"},
      {"clock", R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>)"},
      {"close", R"(<path d="M6 6l12 12M18 6L6 18"/>)"},
  };
  return bodies;
}

QPixmap svg_pixmap(const std::string& name, const QString& color, int size) {
  auto found = ICON_BODIES().find(name);
  // An unknown name raises an error instead of giving a blank picture, so a mistyped icon name
  // shows up at once.
  if (found == ICON_BODIES().end()) throw corvane::LookupError("Неизвестный значок: " + name);
  // Line width, caps and colour sit on the root element, and the shapes inherit them unless they
  // set their own. Both placeholders are filled in one arg call, so the inserted text is not
  // itself searched for placeholders.
  QString document = QStringLiteral(
                         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "
                         "fill=\"none\" stroke=\"%1\" stroke-width=\"1.75\" stroke-linecap=\"round\" "
                         "stroke-linejoin=\"round\">%2</svg>")
                         .arg(color, QString::fromStdString(found->second));
  QSvgRenderer renderer(document.toUtf8());
  QPixmap picture(size, size);
  // A new pixmap's contents are undefined until filled; without this the area around the lines
  // could show garbage.
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  // The 24-unit view box is scaled to the target square: at size 48 a stroke of 1.75 units becomes
  // 3.5 pixels wide.
  renderer.render(&painter, QRectF(0, 0, size, size));
  return picture;
}

QIcon svg_icon(const std::string& name, const QString& color, int size) { return QIcon(svg_pixmap(name, color, size)); }

QIcon application_icon() {
  QIcon icon;
  // Each size is rendered from the vector drawing instead of being scaled from one bitmap, which
  // keeps small sizes sharp; Qt picks a suitable one for the place where the icon is shown.
  for (int size : {16, 20, 24, 32, 48, 64, 128, 256}) icon.addPixmap(svg_pixmap("logo", LOGO_COLOR, size));
  return icon;
}

QString field_style() {
  // The placeholders are numbered, so the argument order matters: %5 and %6 are the background and
  // text colours of the disabled state. The focus border is a literal colour outside the palette.
  return QStringLiteral(
             "QLineEdit { border: 1px solid %1; border-radius: 5px; background: %2; padding: 0 10px;"
             " color: %3; font-family: '%4'; font-size: 12px; }"
             "QLineEdit:focus { border-color: #8A8A87; }"
             "QLineEdit:disabled { background: %5; color: %6; }")
      .arg(LINE, PANEL, TEXT, FONT_FAMILY, BACKGROUND, MUTED);
}

}  // namespace app::ui
