/*
 * Gathers the choices that differ between Windows and POSIX paths, and converts between paths and
 * UTF-8 text. Comparison keys work on the text alone, so paths go through resolve_path first,
 * which consults the file system and may throw.
 */
#include "platform/os/path_rules.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace os {

bool paths_fold_case() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::filesystem::path path_compare_key(const std::filesystem::path& path) {
#ifdef _WIN32
  std::wstring text = path.native();
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  // Lower-cases in place after the separators are unified: "C:/Docs" becomes "c:\docs".
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return std::filesystem::path(text);
#else
  return path;
#endif
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
  // Made absolute first, because weakly_canonical can leave a path relative when its first element
  // does not exist.
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

char path_list_separator() {
#ifdef _WIN32
  return ';';
#else
  return ':';
#endif
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace os
