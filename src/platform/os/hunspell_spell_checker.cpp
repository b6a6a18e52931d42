#include "platform/os/hunspell_spell_checker.hpp"

#ifndef _WIN32

#include <locale.h>
#include <wctype.h>

#include <exception>
#include <system_error>

#include "platform/os/utf8.hpp"

#if defined(VERLINDE_HAVE_HUNSPELL)
#include <hunspell.hxx>
#endif

namespace os {

namespace {

// Letters and digits by the Unicode classes of the C.UTF-8 locale, whatever
// locale the process runs in; the process's own where that locale is missing.
bool letter_or_digit(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const auto wide = static_cast<wint_t>(c);
  return utf8 != static_cast<locale_t>(nullptr) ? iswalnum_l(wide, utf8) != 0 : iswalnum(wide) != 0;
}

std::vector<SpellingRange> word_ranges(std::u32string_view text) {
  std::vector<SpellingRange> ranges;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!letter_or_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n) {
      if (letter_or_digit(text[i])) {
        ++i;
      } else if (text[i] == U'-' && i + 1 < n && letter_or_digit(text[i + 1])) {
        i += 2;
      } else {
        break;
      }
    }
    ranges.push_back({start, i - start});
  }
  return ranges;
}

// Code points to UTF-8; a value that is no character becomes U+FFFD.
std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

#if defined(VERLINDE_HAVE_HUNSPELL)
struct HunspellSpellChecker::Engine {
  std::unique_ptr<Hunspell> hunspell;
};

HunspellSpellChecker::HunspellSpellChecker(const std::filesystem::path& dictionary_folder,
                                           const std::string& language) {
  try {
    const std::filesystem::path folder =
        dictionary_folder.empty() ? system_spelling_dictionary_folder() : dictionary_folder;
    const auto aff = folder / (language + ".aff");
    const auto dic = folder / (language + ".dic");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(aff, ec) || !std::filesystem::is_regular_file(dic, ec)) {
      reason_ = "словарь Hunspell " + language + " не найден в " + folder.string();
      return;
    }
    auto hunspell = std::make_unique<Hunspell>(aff.string().c_str(), dic.string().c_str());
    // Words are handed over in UTF-8; a dictionary in another encoding
    // would compare them wrongly, so it is not used.
    if (hunspell->get_dict_encoding() != "UTF-8") {
      reason_ = "словарь Hunspell " + language + " записан не в UTF-8";
      return;
    }
    engine_ = std::make_unique<Engine>();
    engine_->hunspell = std::move(hunspell);
  } catch (const std::exception& error) {
    // An unreadable dictionary: unavailable, as documented.
    engine_.reset();
    reason_ = std::string("словарь Hunspell не читается: ") + error.what();
  }
}

bool HunspellSpellChecker::known(const std::string& word) const noexcept {
  if (!engine_) return true;
  try {
    return engine_->hunspell->spell(word);
  } catch (const std::exception&) {
    return true;  // a failed check reports nothing
  }
}
#else
struct HunspellSpellChecker::Engine {};

HunspellSpellChecker::HunspellSpellChecker(const std::filesystem::path&, const std::string&)
    : reason_("Hunspell не входит в сборку") {}

bool HunspellSpellChecker::known(const std::string&) const noexcept { return true; }
#endif

HunspellSpellChecker::~HunspellSpellChecker() = default;

bool HunspellSpellChecker::available() const noexcept { return engine_ != nullptr; }

std::vector<SpellingRange> HunspellSpellChecker::raw_errors(std::u32string_view text) {
  std::vector<SpellingRange> errors;
  if (!available()) return errors;
  try {
    for (const auto& range : word_ranges(text))
      if (!known(utf8_of(text.substr(range.start, range.length)))) errors.push_back(range);
  } catch (const std::exception&) {
    errors.clear();  // no memory for a word: no hints rather than a failure
  }
  return errors;
}

std::filesystem::path system_spelling_dictionary_folder() { return "/usr/share/hunspell"; }

}  // namespace os

#endif
