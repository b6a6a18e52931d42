#pragma once

// A stand-in for the Windows Spell Checking API, built in the test and never
// registered: the factory, checker, error enumerator and error objects answer
// through the real COM interfaces as a script says, and record what they saw.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win_spell_checker.hpp"

namespace win32_test {

struct FakeSpellingError {
  ULONG start = 0;   // UTF-16 code units
  ULONG length = 0;  // UTF-16 code units
  HRESULT start_read = S_OK;
  HRESULT length_read = S_OK;
};

struct FakeSpellingScript {
  // The factory source's answer; a null factory with S_OK when `factory_null`.
  HRESULT factory_result = S_OK;
  bool factory_null = false;
  HRESULT is_supported_result = S_OK;
  WINBOOL supported = TRUE;
  HRESULT create_result = S_OK;
  bool checker_null = false;
  HRESULT check_result = S_OK;
  bool enumerator_null = false;
  // Words the checker does not know (UTF-16): each occurrence in a text is an
  // error at its code-unit offset, as the API counts.
  std::vector<std::wstring> unknown_words;
  // Errors added after those of the unknown words.
  std::vector<FakeSpellingError> extra_errors;

  // What the fakes saw.
  std::vector<std::wstring> language_tags;  // of IsSupported and CreateSpellChecker
  std::vector<std::wstring> checked_texts;
  std::vector<std::filesystem::path> working_folders;  // when the factory was made, and at every Check
  int live_objects = 0;                                // made and not yet released to zero
};

// A factory source that hands out the fake factory (or the scripted failure).
win32::SpellCheckerFactorySource fake_factory_source(std::shared_ptr<FakeSpellingScript> script);

}  // namespace win32_test
