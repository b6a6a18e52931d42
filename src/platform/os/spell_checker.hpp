#pragma once

#include <filesystem>
#include <memory>
#include <string>

// A word-by-word spell checker over a Hunspell dictionary pair
// ("<language>.aff", "<language>.dic"). Where Hunspell is not part of the
// build (the Windows cross-build) or the dictionary is missing or not in
// UTF-8, the checker is unavailable. Nothing here raises.
namespace os {

class SpellChecker {
 public:
  // An empty folder means the system's dictionary folder.
  explicit SpellChecker(const std::filesystem::path& dictionary_folder = {}, const std::string& language = "ru_RU");
  ~SpellChecker();
  SpellChecker(const SpellChecker&) = delete;
  SpellChecker& operator=(const SpellChecker&) = delete;

  bool available() const noexcept;
  // True when the dictionary knows the UTF-8 word; an unavailable checker
  // knows every word.
  bool known(const std::string& word) const noexcept;

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// Where the system keeps its Hunspell dictionaries (empty where there is none).
std::filesystem::path system_spelling_dictionary_folder();

}  // namespace os
