// The Windows spell checker on a stand-in for the Spell Checking API: the
// factory's identifiers, UTF-16 ranges turned into character ranges, the
// filters and the cache over it, unavailable facilities, the working-folder
// switch and the COM apartment; and the real facility, which Wine lacks.
#include "platform/win32/win_spell_checker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "platform/os/spelling_hints.hpp"
#include "platform/win32/fake_spell_checker.hpp"

namespace {

namespace fs = std::filesystem;
using win32_test::FakeSpellingError;
using win32_test::FakeSpellingScript;
using Ranges = std::vector<os::SpellingRange>;

// Runs `body` on a thread of its own, so that each case sets up its own COM apartment.
void on_new_thread(const std::function<void()>& body) {
  // Joining at once means the body has finished when this returns. Bodies can therefore capture
  // locals by reference, and the checks after the call see their results.
  std::thread thread(body);
  thread.join();
}

// A process environment variable set (or removed, for null) for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    wchar_t buffer[32768];
    // For an unset variable the length is 0, so old_ stays empty and the destructor removes the
    // variable again instead of setting it to an empty text.
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0 && length < 32768) old_ = std::wstring(buffer, length);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The constants are compared with the identifiers parsed from text, and the factory's interface
// also with the one the SDK header declares. The language tag is expected twice because both the
// support question and the creation of the checker take it.
TEST(WindowsSpellChecker, AsksForTheFactoryByItsDocumentedIdentifiers) {
  GUID clsid{};
  GUID iid{};
  ASSERT_EQ(IIDFromString(L"{7AB36653-1796-484B-BDFA-E74F1DB7C1DC}", &clsid), S_OK);
  ASSERT_EQ(IIDFromString(L"{8E018A9D-2415-4677-BF08-794EA61F94BB}", &iid), S_OK);
  EXPECT_TRUE(IsEqualGUID(win32::SPELL_CHECKER_FACTORY_CLSID, clsid));
  EXPECT_TRUE(IsEqualGUID(win32::SPELL_CHECKER_FACTORY_IID, iid));
  EXPECT_TRUE(IsEqualGUID(win32::SPELL_CHECKER_FACTORY_IID, __uuidof(ISpellCheckerFactory)));

  // The test shares ownership of the script with the fake, so the counters can still be read after
  // the checker is destroyed.
  auto script = std::make_shared<FakeSpellingScript>();
  on_new_thread([&] {
    win32::WindowsRussianSpellChecker checker(win32_test::fake_factory_source(script));
    EXPECT_TRUE(checker.available());
    EXPECT_EQ(checker.unavailable_reason(), "");
  });
  EXPECT_EQ(script->language_tags, (std::vector<std::wstring>{L"ru-RU", L"ru-RU"}));
  EXPECT_EQ(script->live_objects, 0);  // every pointer released once
}

TEST(WindowsSpellChecker, Utf16OffsetsBecomeCharacterPositions) {
  const std::u32string text = U"a😀b";  // units: a 0, the pair 1-2, b 3
  struct Case {
    std::size_t offset, position;
  };
  // Offset 2 falls between the halves of the pair and moves on to the character after it, position
  // 2, the same as offset 3. Offset 4 is the end of the text, position 3, and 9 lies beyond it and
  // is held to 3.
  const std::vector<Case> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {9, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(win32::character_position(text, c.offset), c.position);
  }
  EXPECT_EQ(win32::character_position(U"", 2), 0u);
}

// The API counts UTF-16 units while callers count characters, and each character beyond the basic
// plane takes two units. Each case gives the text in both forms, the errors the fake reports in
// units, and the ranges expected in characters.
TEST(WindowsSpellChecker, RangesCountCharactersBeyondTheBasicPlane) {
  struct Case {
    std::string label;
    std::u32string text;
    std::wstring checked;  // what the API must be given, in UTF-16
    std::vector<std::wstring> unknown;
    std::vector<FakeSpellingError> extra;
    Ranges expected;
  };
  // After three such letters the first wrong word starts at unit 12 but at character 9. A range of
  // 6 units from unit 1 starts inside the pair and ends at unit 7, which is character 6, so it
  // becomes 5 characters from 1. A range of 10 units from unit 2 in a text of four is cut to 2. An
  // error with no length, or whose start or length cannot be read, is dropped without losing the
  // one beside it.
  const std::vector<Case> cases = {
      {"basic plane only", U"Болт гаика", L"Болт гаика", {L"гаика"}, {}, {{5, 5}}},
      {"after a surrogate pair", U"😀 гаика", L"😀 гаика", {L"гаика"}, {}, {{2, 5}}},
      {"after several characters beyond the plane",
       U"𝐀𝐁𝐂 болт гаика шаиба",
       L"𝐀𝐁𝐂 болт гаика шаиба",
       {L"гаика", L"шаиба"},
       {},
       {{9, 5}, {15, 5}}},
      {"a word holding a pair", U"га😀ка болт", L"га😀ка болт", {L"га😀ка"}, {}, {{0, 5}}},
      {"a range starting inside a pair", U"😀гаика", L"😀гаика", {}, {{1, 6}}, {{1, 5}}},
      {"a range past the end", U"болт", L"болт", {}, {{2, 10}}, {{2, 2}}},
      {"no length, unreadable start or length",
       U"болт гаика",
       L"болт гаика",
       {L"гаика"},
       {{0, 0}, {0, 4, E_FAIL}, {0, 4, S_OK, E_FAIL}},
       {{5, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto script = std::make_shared<FakeSpellingScript>();
    script->unknown_words = c.unknown;
    script->extra_errors = c.extra;
    on_new_thread([&] {
      win32::WindowsRussianSpellChecker checker(win32_test::fake_factory_source(script));
      ASSERT_TRUE(checker.available());
      EXPECT_EQ(checker.raw_errors(c.text), c.expected);
    });
    // The text must reach the API once and whole, with its pairs intact.
    EXPECT_EQ(script->checked_texts, std::vector<std::wstring>{c.checked});
    EXPECT_EQ(script->live_objects, 0);
  }
}

TEST(WindowsSpellChecker, HintsDropTheIgnoredWordsAndAnswerFromTheCache) {
  auto script = std::make_shared<FakeSpellingScript>();
  // The fake reports four words. Two of them are abbreviations that the first question asks to
  // ignore.
  script->unknown_words = {L"отв", L"гаика", L"Шпл", L"шаиба"};
  const std::u32string text = U"отв гаика Шпл ту 😀 шаиба";
  on_new_thread([&] {
    os::RussianSpellingHints hints(
        std::make_unique<win32::WindowsRussianSpellChecker>(win32_test::fake_factory_source(script)));
    ASSERT_TRUE(hints.available());
    // The list spells them "отв." and "*ШПЛ*" while the text has "отв" and "Шпл", so they match
    // only if case and the surrounding marks are disregarded.
    const std::vector<std::u32string> abbreviations = {U"отв.", U"*ШПЛ*"};
    // The last word starts at character 19 although it is at UTF-16 unit 20, because the emoji
    // before it takes two units.
    const std::vector<os::SpellingIssue> filtered = {{4, 5, U"гаика"}, {19, 5, U"шаиба"}};
    EXPECT_EQ(hints.issues(text, abbreviations), filtered);
    EXPECT_EQ(hints.issues(text),
              (std::vector<os::SpellingIssue>{{0, 3, U"отв"}, {4, 5, U"гаика"}, {10, 3, U"Шпл"}, {19, 5, U"шаиба"}}));
    EXPECT_EQ(script->checked_texts.size(), 2u);  // another ignored set is another question
    EXPECT_EQ(hints.issues(text, abbreviations), filtered);
    EXPECT_EQ(script->checked_texts.size(), 2u);  // answered from the cache
  });
  EXPECT_EQ(script->live_objects, 0);
}

// The first six cases break a step on the way to a checker, so the facility counts as unavailable
// and no text is ever checked. In the last two the checker exists but its answer cannot be used,
// so it stays available and reports nothing.
TEST(WindowsSpellChecker, AMissingFacilityOrAFailedCheckGivesNoRanges) {
  struct Case {
    std::string label;
    std::function<void(FakeSpellingScript&)> setup;
    bool available;
  };
  const std::vector<Case> cases = {
      {"factory class not registered", [](auto& s) { s.factory_result = REGDB_E_CLASSNOTREG; }, false},
      {"no factory", [](auto& s) { s.factory_null = true; }, false},
      {"Russian unsupported", [](auto& s) { s.supported = FALSE; }, false},
      {"support unreadable", [](auto& s) { s.is_supported_result = E_FAIL; }, false},
      {"checker not created", [](auto& s) { s.create_result = E_OUTOFMEMORY; }, false},
      {"no checker", [](auto& s) { s.checker_null = true; }, false},
      {"check fails", [](auto& s) { s.check_result = E_FAIL; }, true},
      {"check gives no errors to read", [](auto& s) { s.enumerator_null = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto script = std::make_shared<FakeSpellingScript>();
    // The text does hold a word the fake would report, so an empty answer comes from the failure
    // and not from correct spelling.
    script->unknown_words = {L"гаика"};
    c.setup(*script);
    on_new_thread([&] {
      os::RussianSpellingHints hints(
          std::make_unique<win32::WindowsRussianSpellChecker>(win32_test::fake_factory_source(script)));
      EXPECT_EQ(hints.available(), c.available);
      // A reason is given exactly when the facility is unavailable.
      EXPECT_EQ(hints.unavailable_reason().empty(), c.available);
      EXPECT_TRUE(hints.raw_errors(U"Болт гаика").empty());
      EXPECT_TRUE(hints.issues(U"Болт гаика").empty());
      if (!c.available) {
        EXPECT_EQ(script->live_objects, 0);  // the factory is released at once
      }
    });
    // Both raw_errors and issues reach an available checker, hence two texts.
    EXPECT_EQ(script->checked_texts.size(), c.available ? 2u : 0u);
    EXPECT_EQ(script->live_objects, 0);
  }
}

// The fake records the current folder during its calls, which shows where they ran. A usable
// APPDATA is an absolute path to an existing folder, after blanks are trimmed and a leading tilde
// is expanded; otherwise the calls stay in the starting folder.
TEST(WindowsSpellChecker, CallsRunInTheRoamingFolderWhenAppDataNamesOne) {
  test_helpers::TempDir temp("verlinde-spell-");
  const fs::path roaming = temp / "Roaming";
  fs::create_directories(roaming);
  const fs::path start = fs::current_path();
  struct Case {
    std::string label;
    std::optional<std::wstring> appdata;
    std::optional<std::wstring> profile;  // USERPROFILE, for "~"
    bool switched;
  };
  const std::vector<Case> cases = {
      {"an existing folder", roaming.wstring(), std::nullopt, true},
      {"blanks around it", L"  " + roaming.wstring() + L"\t", std::nullopt, true},
      {"a leading tilde", L"~\\Roaming", temp.path().wstring(), true},
      {"unset", std::nullopt, std::nullopt, false},
      {"relative", L"Roaming", std::nullopt, false},
      {"missing", (temp / "missing").wstring(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedVariable appdata(L"APPDATA", c.appdata);
    // Cases that do not use the tilde get a profile folder of their own, so the result does not
    // depend on the machine's real one.
    ScopedVariable profile(L"USERPROFILE", c.profile ? c.profile : std::optional<std::wstring>(L"C:\\nowhere"));
    auto script = std::make_shared<FakeSpellingScript>();
    on_new_thread([&] {
      win32::WindowsRussianSpellChecker checker(win32_test::fake_factory_source(script));
      checker.raw_errors(U"Болт гаика");
    });
    ASSERT_EQ(script->working_folders.size(), 2u);  // making the factory, and the check
    // Compared as folders on disk, not as text, so two spellings of one path still match.
    for (const auto& folder : script->working_folders)
      EXPECT_TRUE(fs::equivalent(folder, c.switched ? roaming : start));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), start));  // and back afterwards
  }
}

// COM initialisation is counted per thread, and an extra CoUninitialize would take down an
// apartment the caller still needs. CoInitializeEx answers S_OK when it is the first on the thread
// and S_FALSE when the same kind is already in place, so a probe after close() shows what is left.
TEST(WindowsSpellChecker, OnlyItsOwnComInitialisationIsUndone) {
  struct Case {
    std::string label;
    std::optional<DWORD> existing;  // the thread's own apartment before the checker
    HRESULT probe_after_close;      // CoInitializeEx of the same kind once the checker is closed
  };
  const std::vector<Case> cases = {
      {"a thread without COM", std::nullopt, S_OK},
      {"an apartment-threaded thread", COINIT_APARTMENTTHREADED, S_FALSE},
      {"a multithreaded thread", COINIT_MULTITHREADED, S_FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto script = std::make_shared<FakeSpellingScript>();
    script->unknown_words = {L"гаика"};
    on_new_thread([&] {
      if (c.existing) {
        ASSERT_EQ(CoInitializeEx(nullptr, *c.existing), S_OK);
      }
      {
        win32::WindowsRussianSpellChecker checker(win32_test::fake_factory_source(script));
        EXPECT_TRUE(checker.available());  // also in a thread that keeps its multithreaded apartment
        EXPECT_EQ(checker.raw_errors(U"гаика"), (Ranges{{0, 5}}));
        checker.close();
        EXPECT_FALSE(checker.available());
        // A closed checker answers with no ranges, even for a word it reported a moment before.
        EXPECT_TRUE(checker.raw_errors(U"гаика").empty());
        // The probe asks for the thread's own kind, since CoInitializeEx fails with
        // RPC_E_CHANGED_MODE for the other one. When it succeeds it adds to the count, so it is
        // undone at once.
        const HRESULT probe = CoInitializeEx(nullptr, c.existing.value_or(COINIT_APARTMENTTHREADED));
        EXPECT_EQ(probe, c.probe_after_close);
        if (SUCCEEDED(probe)) CoUninitialize();
      }  // the destructor closes again: nothing more is undone
      if (c.existing) {
        EXPECT_EQ(CoInitializeEx(nullptr, *c.existing), S_FALSE);  // the thread's own still stands
        // Two calls to balance two initialisations: the probe just above and the one made before
        // the checker existed.
        CoUninitialize();
        CoUninitialize();
      }
    });
    EXPECT_EQ(script->live_objects, 0);
  }
}

// This one uses the checker the system really provides, so the outcome depends on the machine.
// Where Russian checking is installed the test is skipped; elsewhere the hints must explain the
// absence and stay empty.
TEST(WindowsSpellChecker, TheSystemsMissingFacilityGivesNoHints) {
  on_new_thread([] {
    os::RussianSpellingHints hints(os::make_russian_spell_checker());
    // The skip returns from the lambda alone, which is enough because the test does nothing after
    // it.
    if (hints.available()) GTEST_SKIP() << "this system has a Russian spell checker";
    EXPECT_NE(hints.unavailable_reason().find("служба проверки орфографии Windows недоступна"), std::string::npos);
    EXPECT_TRUE(hints.raw_errors(U"Болт гаика").empty());
    EXPECT_TRUE(hints.issues(U"Болт гаика шаиба").empty());
  });
}

}  // namespace
