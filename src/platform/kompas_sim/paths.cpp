#include "platform/kompas_sim/paths.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace kompas_sim {

namespace {
std::string key(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  std::string text = ec ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '/', '\\');
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
#endif
  return text;
}
}  // namespace

bool same_path(const std::string& a, const std::string& b) { return key(a) == key(b); }

}  // namespace kompas_sim
