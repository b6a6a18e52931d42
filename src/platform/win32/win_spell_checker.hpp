#pragma once

// The Russian spell checker of Windows: the Spell Checking API's factory made
// by its class id, asked for "ru-RU", and its checker called once per text;
// the API's UTF-16 ranges come back as character ranges. The calls that may
// touch the provider's user files run in the roaming application-data folder.
// Where the API or its Russian support is missing, the checker is unavailable.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/os/spell_checker.hpp"
#include "platform/win32/com_ptr.hpp"
#include "platform/win32/windows_api.hpp"
// After the Windows headers: the interfaces of the Spell Checking API as mingw-w64 declares them.
#include <spellcheck.h>

namespace win32 {

// The factory class "7AB36653-1796-484B-BDFA-E74F1DB7C1DC" and its interface
// "8E018A9D-2415-4677-BF08-794EA61F94BB" (ISpellCheckerFactory).
extern const CLSID SPELL_CHECKER_FACTORY_CLSID;
extern const IID SPELL_CHECKER_FACTORY_IID;
inline constexpr const wchar_t* RUSSIAN_LANGUAGE_TAG = L"ru-RU";

// Makes the factory: an HRESULT and a pointer the caller then owns.
using SpellCheckerFactorySource = std::function<HRESULT(ISpellCheckerFactory** factory)>;
// CoCreateInstance of the factory class as an in-process server, for the factory interface.
HRESULT create_system_spell_checker_factory(ISpellCheckerFactory** factory);

class WindowsRussianSpellChecker final : public os::SpellChecker {
 public:
  // Initialises COM on the calling thread (apartment-threaded; a thread that
  // already has another apartment keeps it) and makes the checker there.
  explicit WindowsRussianSpellChecker(
      const SpellCheckerFactorySource& factory_source = create_system_spell_checker_factory);
  ~WindowsRussianSpellChecker() override;
  WindowsRussianSpellChecker(const WindowsRussianSpellChecker&) = delete;
  WindowsRussianSpellChecker& operator=(const WindowsRussianSpellChecker&) = delete;

  bool available() const noexcept override { return available_; }
  std::string unavailable_reason() const override { return reason_; }
  std::vector<os::SpellingRange> raw_errors(std::u32string_view text) override;
  // Releases the checker and, on the thread whose COM initialisation this
  // object made, that initialisation. Called by the destructor as well.
  void close() noexcept;

 private:
  void create(const SpellCheckerFactorySource& factory_source);

  ComPtr<ISpellChecker> checker_;
  bool available_ = false;
  bool com_initialized_ = false;  // CoInitializeEx gave S_OK or S_FALSE
  DWORD com_thread_id_ = 0;
  std::string reason_;
};

// The character (code point) position of a UTF-16 code-unit offset into
// `text`: the index of the first character before which at least `offset`
// units lie; the text's length for an offset at or past its end.
std::size_t character_position(std::u32string_view text, std::size_t utf16_offset);

// The folder APPDATA names, trimmed, a leading "~" expanded and resolved;
// empty unless that is an absolute path of an existing folder.
std::filesystem::path roaming_folder();

// Runs `step` with the process's working folder switched to roaming_folder()
// (when there is one and it differs), under the spell checker's process-wide
// re-entrant lock; the previous folder comes back afterwards, also on failure.
void with_roaming_working_folder(const std::function<void()>& step);

}  // namespace win32
