#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The operating system's spell checker for one language, asked about whole
// texts: Hunspell on Linux, the Windows Spell Checking API on Windows. Texts
// are code points and ranges count code points, whatever unit the checker
// itself counts in. Nothing here raises.
namespace os {

// A range of a text in characters (Unicode code points).
struct SpellingRange {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const SpellingRange&) const = default;
};

class SpellChecker {
 public:
  virtual ~SpellChecker() = default;

  virtual bool available() const noexcept = 0;
  // Why the checker is unavailable, as a Russian phrase; "" when it is available.
  virtual std::string unavailable_reason() const = 0;
  // The unfiltered ranges of the words the checker does not know, in text
  // order; none when it is unavailable or a call fails.
  virtual std::vector<SpellingRange> raw_errors(std::u32string_view text) = 0;
};

// The Russian checker of this system, made on the calling thread (which keeps
// its COM apartment on Windows).
std::unique_ptr<SpellChecker> make_russian_spell_checker();

}  // namespace os
