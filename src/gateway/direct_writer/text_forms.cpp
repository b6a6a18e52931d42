// Text helpers of the direct COM writer: code points, line breaks, command forms.
#include <QString>

#include "gateway/direct_writer/internal.hpp"

namespace gateway::display_cache {

std::u32string to_code_points(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU32String();
}

std::string from_code_points(const std::u32string& points) {
  return QString::fromStdU32String(points).toUtf8().toStdString();
}

}  // namespace gateway::display_cache
