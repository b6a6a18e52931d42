/*
 * Wraps a Hunspell dictionary so that every failure turns into an unavailable checker. The
 * constructor sets engine_ only once both dictionary files are found, loaded and seen to be UTF-8;
 * a null engine_ is the single mark of unavailability. A build without Hunspell keeps the same
 * functions but never has an engine.
 */
#include "platform/os/spell_checker.hpp"

#include <exception>
#include <system_error>

#if defined(VERLINDE_HAVE_HUNSPELL)
#include <hunspell.hxx>
#endif

namespace os {

#if defined(VERLINDE_HAVE_HUNSPELL)
struct SpellChecker::Engine {
  std::unique_ptr<Hunspell> hunspell;
};

SpellChecker::SpellChecker(const std::filesystem::path& dictionary_folder, const std::string& language) {
  try {
    const std::filesystem::path folder =
        dictionary_folder.empty() ? system_spelling_dictionary_folder() : dictionary_folder;
    const auto aff = folder / (language + ".aff");
    const auto dic = folder / (language + ".dic");
    std::error_code ec;
    // The error_code overloads report an unreadable path as "not a regular file" instead of
    // throwing.
    if (folder.empty() || !std::filesystem::is_regular_file(aff, ec) || !std::filesystem::is_regular_file(dic, ec)) {
      return;
    }
    auto hunspell = std::make_unique<Hunspell>(aff.string().c_str(), dic.string().c_str());
    // Words are handed over in UTF-8; a dictionary in another encoding
    // would compare them wrongly, so it is not used.
    if (hunspell->get_dict_encoding() != "UTF-8") return;
    engine_ = std::make_unique<Engine>();
    engine_->hunspell = std::move(hunspell);
  } catch (const std::exception&) {
    engine_.reset();  // an unreadable dictionary: unavailable, as documented
  }
}

bool SpellChecker::known(const std::string& word) const noexcept {
  // Without a dictionary each word counts as known, so callers see no false errors.
  if (!engine_) return true;
  try {
    return engine_->hunspell->spell(word);
  } catch (const std::exception&) {
    return true;  // a failed check reports nothing
  }
}

std::filesystem::path system_spelling_dictionary_folder() { return "/usr/share/hunspell"; }
#else
struct SpellChecker::Engine {};

SpellChecker::SpellChecker(const std::filesystem::path&, const std::string&) {}

bool SpellChecker::known(const std::string&) const noexcept { return true; }

std::filesystem::path system_spelling_dictionary_folder() { return {}; }
#endif

// Defaulted here, where Engine is a complete type, as deleting the engine requires.
SpellChecker::~SpellChecker() = default;

bool SpellChecker::available() const noexcept { return engine_ != nullptr; }

}  // namespace os
