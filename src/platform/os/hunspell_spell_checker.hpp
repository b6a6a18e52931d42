#pragma once

// The spell checker of Linux and other POSIX systems: Hunspell over a
// dictionary pair ("<language>.aff", "<language>.dic") in UTF-8. Where Hunspell
// is not part of the build or the dictionary is missing or in another
// encoding, the checker is unavailable. Not built for Windows, whose checker is
// the system's own (src/platform/win32/win_spell_checker.hpp).
#ifndef _WIN32

#include <filesystem>
#include <memory>
#include <string>

#include "platform/os/spell_checker.hpp"

namespace os {

class HunspellSpellChecker final : public SpellChecker {
 public:
  // An empty folder means the system's dictionary folder.
  explicit HunspellSpellChecker(const std::filesystem::path& dictionary_folder = {},
                                const std::string& language = "ru_RU");
  ~HunspellSpellChecker() override;
  HunspellSpellChecker(const HunspellSpellChecker&) = delete;
  HunspellSpellChecker& operator=(const HunspellSpellChecker&) = delete;

  bool available() const noexcept override;
  std::string unavailable_reason() const override { return reason_; }
  // Hunspell checks words, not texts: a word is a run of letters and digits
  // with hyphens only between them.
  std::vector<SpellingRange> raw_errors(std::u32string_view text) override;
  // True when the dictionary knows the UTF-8 word; an unavailable checker knows every word.
  bool known(const std::string& word) const noexcept;

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
  std::string reason_;
};

// Where the system keeps its Hunspell dictionaries.
std::filesystem::path system_spelling_dictionary_folder();

}  // namespace os

#endif
