// The one place that chooses the spell checker of this build: the Windows
// Spell Checking API on Windows, Hunspell everywhere else.
#include "platform/os/spell_checker.hpp"

#ifdef _WIN32
#include "platform/win32/win_spell_checker.hpp"
#else
#include "platform/os/hunspell_spell_checker.hpp"
#endif

namespace os {

std::unique_ptr<SpellChecker> make_russian_spell_checker() {
#ifdef _WIN32
  return std::make_unique<win32::WindowsRussianSpellChecker>();
#else
  return std::make_unique<HunspellSpellChecker>();
#endif
}

}  // namespace os
