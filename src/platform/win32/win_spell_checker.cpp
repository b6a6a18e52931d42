/*
 * Builds a Windows spell checker for one language on the constructing thread and maps the errors
 * it finds back to code-point ranges. The constructor starts COM and lets the creation step fill
 * either the checker or a reason text; without a checker a check returns an empty list. Creation
 * and each check go through one helper that locks, switches the working folder, runs the step and
 * switches back. The UTF-16 encoder and the position mapper must agree on the units each code
 * point takes, or the ranges shift.
 */
#include "platform/win32/win_spell_checker.hpp"

#include <cstdio>
#include <cwchar>
#include <exception>
#include <mutex>
#include <system_error>

#include "platform/os/path_rules.hpp"

namespace win32 {

namespace fs = std::filesystem;

const CLSID SPELL_CHECKER_FACTORY_CLSID = {
    0x7AB36653, 0x1796, 0x484B, {0xBD, 0xFA, 0xE7, 0x4F, 0x1D, 0xB7, 0xC1, 0xDC}};
const IID SPELL_CHECKER_FACTORY_IID = {0x8E018A9D, 0x2415, 0x4677, {0xBF, 0x08, 0x79, 0x4E, 0xA6, 0x1F, 0x94, 0xBB}};

namespace {

std::string hresult_text(HRESULT result) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(result));
  return buffer;
}

// Only this service switches the working folder; creation and checks may nest.
std::recursive_mutex& profile_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::wstring environment(const wchar_t* name) {
  // The first call returns the size with the terminator, the second the length without it: a
  // 4-character value gives 5, then 4. A value that grew between the calls gives a length not
  // below size and is read as empty.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

std::wstring trimmed(const std::wstring& text) {
  const wchar_t* blanks = L" \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A leading "~" alone or before a separator is the user's profile folder.
std::wstring expand_home(const std::wstring& text) {
  // So "~\x" is expanded while "~x" stays as it is. Without USERPROFILE the tilde stays too, and
  // roaming_folder then refuses the path as not absolute.
  if (text.empty() || text[0] != L'~' || (text.size() > 1 && text[1] != L'\\' && text[1] != L'/')) return text;
  const std::wstring home = environment(L"USERPROFILE");
  return home.empty() ? text : home + text.substr(1);
}

// Counts what utf16_of writes: a lone surrogate or a value above 0x10FFFF becomes one U+FFFD, so
// it is one unit here as well.
std::size_t utf16_units(char32_t c) { return c > 0xFFFF && c <= 0x10FFFF ? 2 : 1; }

// Code points to UTF-16; a value that is no character becomes U+FFFD.
std::wstring utf16_of(std::u32string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c > 0xFFFF) {
      // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
      // give 0xDE00.
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

}  // namespace

HRESULT create_system_spell_checker_factory(ISpellCheckerFactory** factory) {
  return CoCreateInstance(SPELL_CHECKER_FACTORY_CLSID, nullptr, CLSCTX_INPROC_SERVER, SPELL_CHECKER_FACTORY_IID,
                          reinterpret_cast<void**>(factory));
}

// For U+0061, U+1F600, U+0062 the units before each are 0, 1 and 3, so offset 1 gives 1, and
// offset 2, inside the pair, moves on to 2.
std::size_t character_position(std::u32string_view text, std::size_t utf16_offset) {
  std::size_t units = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (units >= utf16_offset) return index;
    units += utf16_units(text[index]);
  }
  return text.size();
}

fs::path roaming_folder() {
  try {
    const fs::path folder(expand_home(trimmed(environment(L"APPDATA"))));
    std::error_code ec;
    if (folder.empty() || !folder.is_absolute() || !fs::is_directory(folder, ec)) return {};
    const fs::path resolved = fs::canonical(folder, ec);
    return ec ? fs::path() : resolved;
  } catch (const std::exception&) {
    return {};  // an unreadable value: no switch
  }
}

void with_roaming_working_folder(const std::function<void()>& step) {
  const std::lock_guard<std::recursive_mutex> guard(profile_lock());
  const fs::path folder = roaming_folder();
  std::error_code ec;
  const fs::path previous = folder.empty() ? fs::path() : fs::current_path(ec);
  bool switched = false;
  if (!folder.empty() && !ec && os::path_compare_key(previous) != os::path_compare_key(folder)) {
    fs::current_path(folder, ec);
    switched = !ec;
  }
  // Declared after the guard and so destroyed before it: the folder is back before another thread
  // can enter, also when step throws.
  struct Restore {
    bool switched;
    const fs::path& previous;
    ~Restore() {
      std::error_code ignored;  // a folder that vanished meanwhile cannot be returned to
      if (switched) fs::current_path(previous, ignored);
    }
  } restore{switched, previous};
  step();
}

WindowsRussianSpellChecker::WindowsRussianSpellChecker(const SpellCheckerFactorySource& factory_source) {
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (initialised == S_OK || initialised == S_FALSE) {
    // S_FALSE counts too: each successful CoInitializeEx needs one CoUninitialize on the same
    // thread, which close() checks by this id.
    com_initialized_ = true;
    com_thread_id_ = GetCurrentThreadId();
  } else if (initialised != RPC_E_CHANGED_MODE) {
    // RPC_E_CHANGED_MODE: the thread keeps the apartment it has, and the checker lives in it.
    reason_ = "COM не инициализирован (" + hresult_text(initialised) + ")";
    return;
  }
  try {
    with_roaming_working_folder([&] { create(factory_source); });
  } catch (const std::exception& error) {
    checker_.reset();
    available_ = false;
    reason_ = std::string("проверка орфографии Windows не создана: ") + error.what();
  }
}

void WindowsRussianSpellChecker::create(const SpellCheckerFactorySource& factory_source) {
  ComPtr<ISpellCheckerFactory> factory;  // released on every way out
  HRESULT result = factory_source ? factory_source(factory.put()) : E_POINTER;
  if (FAILED(result) || !factory) {
    reason_ = "служба проверки орфографии Windows недоступна (" + hresult_text(result) + ")";
    return;
  }
  WINBOOL supported = FALSE;
  result = factory->IsSupported(RUSSIAN_LANGUAGE_TAG, &supported);
  if (FAILED(result) || !supported) {
    reason_ = "проверка орфографии Windows не поддерживает русский язык (ru-RU)";
    return;
  }
  ComPtr<ISpellChecker> checker;
  result = factory->CreateSpellChecker(RUSSIAN_LANGUAGE_TAG, checker.put());
  if (FAILED(result) || !checker) {
    reason_ = "проверка орфографии Windows для ru-RU не создана (" + hresult_text(result) + ")";
    return;
  }
  checker_ = std::move(checker);
  available_ = true;
}

WindowsRussianSpellChecker::~WindowsRussianSpellChecker() { close(); }

void WindowsRussianSpellChecker::close() noexcept {
  // The checker's reference goes before CoUninitialize, which may unload the code behind it.
  // Called from another thread, this leaves com_initialized_ set, so a later call on the right
  // thread can still balance the count; a further call there changes nothing.
  checker_.reset();
  available_ = false;
  if (com_initialized_ && GetCurrentThreadId() == com_thread_id_) {
    com_initialized_ = false;
    CoUninitialize();
  }
}

std::vector<os::SpellingRange> WindowsRussianSpellChecker::raw_errors(std::u32string_view text) {
  std::vector<os::SpellingRange> ranges;
  if (!available_ || !checker_ || text.empty()) return ranges;
  try {
    const std::wstring wide = utf16_of(text);
    ComPtr<IEnumSpellingError> errors;
    HRESULT result = E_FAIL;
    with_roaming_working_folder([&] { result = checker_->Check(wide.c_str(), errors.put()); });
    if (FAILED(result) || !errors) return {};
    while (true) {
      ComPtr<ISpellingError> error;
      // S_FALSE marks the end of the list; a failure ends it as well and keeps the ranges found so
      // far.
      if (errors->Next(error.put()) != S_OK || !error) break;
      ULONG start = 0;
      ULONG length = 0;
      if (FAILED(error->get_StartIndex(&start)) || FAILED(error->get_Length(&length)) || length == 0) continue;
      // Both ends are mapped on their own, since length counts UTF-16 units: in the text U+1F600,
      // a, b, start 2 and length 2 give first 1 and end 3, a range of two characters.
      const std::size_t first = character_position(text, start);
      const std::size_t end = character_position(text, static_cast<std::size_t>(start) + length);
      if (end > first) ranges.push_back({first, end - first});
    }
  } catch (const std::exception&) {
    return {};  // no memory for the text or the ranges: no hints
  }
  return ranges;
}

}  // namespace win32
