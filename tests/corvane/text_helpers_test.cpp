// The text helper's white space, lines, phrase keys and Unicode patterns.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <thread>
#include <vector>

#include "corvane/text.hpp"

namespace {

namespace text = corvane::text;

// The predicate and \s must agree, or a rule and a pattern would split the same text differently.
// The set is the helper's own: U+001C to U+001F count as blanks though Unicode does not give them
// the White_Space property, while U+200B, U+FEFF and U+180E do not count.
TEST(TextHelpers, OneWhiteSpacePredicateForRulesAndPatterns) {
  const char32_t spaces[] = {U' ', U'\t', U'\n',  U'\v',  U'\f',  U'\r',  0x1C,   0x1D,   0x1E,   0x1F,
                             0x85, 0xA0,  0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t others[] = {U'a', U'_', 0x200B, 0xFEFF, 0x0410, U'0', 0x180E};
  const auto blank = text::unicode_regex("^\\s$");
  // \s inside brackets is checked separately from \s on its own, since there it has to join the
  // other members of a class; the comma must go on matching too.
  const auto in_class = text::unicode_regex("^[\\s,]$");
  for (char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const QString q = text::to_qstring(text::from_u32(std::u32string(1, c)));
    EXPECT_TRUE(text::is_white_space(c));
    EXPECT_TRUE(blank.match(q).hasMatch());
    EXPECT_TRUE(in_class.match(q).hasMatch());
  }
  for (char32_t c : others) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(text::is_white_space(c));
    EXPECT_FALSE(blank.match(text::to_qstring(text::from_u32(std::u32string(1, c)))).hasMatch());
  }
  EXPECT_TRUE(in_class.match(",").hasMatch());
  // An escaped backslash before "s" stays a backslash and a letter.
  EXPECT_TRUE(text::unicode_regex("^\\\\s$").match("\\s").hasMatch());
}

TEST(TextHelpers, LinesLineEndingsAndKeys) {
  // "\r\n" counts as one ending, not two, so the final "\n\r\n" becomes two line feeds.
  EXPECT_EQ(text::unify_line_endings("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  // Vertical tab and U+2029 also end a line, and a final line feed leaves an empty last line. The
  // literal is cut after \x0b because "d" is a hex digit and would otherwise be read as part of
  // the escape.
  EXPECT_EQ(text::split_lines("a\r\nb\rc\x0b"
                              "d\u2029e\n"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", ""}));
  // Empty text still gives one empty line, so a caller can rely on a first element here.
  EXPECT_EQ(text::split_lines(""), (std::vector<std::string>{""}));
  // The key folds case and also turns ё into е, so both spellings of a word meet in one key.
  // fold_case alone keeps ё.
  EXPECT_EQ(text::phrase_key("ЁЛКА Ёж ёж"), "елка еж еж");
  EXPECT_EQ(text::collapse_white_space("\u00a0 a \t\n b\u3000"), "a b");
  EXPECT_EQ(text::trim("\x1c a b \u2028"), "a b");
}

TEST(TextHelpers, PatternsUseUnicodeDigitsAndCaseFolding) {
  // U+0663 is an Arabic-Indic digit: \d takes more than 0-9, so a match on \d does not promise
  // ASCII digits.
  EXPECT_TRUE(text::unicode_regex("^\\d+$").match(text::to_qstring("12\u0663")).hasMatch());
  // Ё is listed beside А-Я because its code point lies outside that range. The small letters match
  // only with the ignore-case argument, as the next check shows.
  EXPECT_TRUE(text::unicode_regex("^[А-ЯЁ]+$", true).match(text::to_qstring("ёж")).hasMatch());
  EXPECT_FALSE(text::unicode_regex("^[А-ЯЁ]+$").match(text::to_qstring("ёж")).hasMatch());
}

TEST(TextHelpers, InvalidUtf8NeverBreaksAStep) {
  // The lead byte D0 is cut short by the space and becomes one U+FFFD, written EF BF BD; FF and FE
  // give one each; D0 90 is a valid А. The space after the broken byte must survive, and
  // phrase_key still folds the А to D0 B0.
  const std::string bad = "\xd0 \xff\xfe\xd0\x90";
  EXPECT_EQ(text::from_u32(text::to_u32(bad)), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\x90");
  EXPECT_EQ(text::collapse_white_space(bad), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\x90");
  EXPECT_EQ(text::phrase_key(bad), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\xb0");
  EXPECT_EQ(text::split_lines(bad).size(), 1u);
  EXPECT_EQ(text::from_qstring(text::to_qstring(bad)), "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xd0\x90");
}

// The white space steps answer as the same steps over the decoded code points
// (ill-formed bytes read as U+FFFD) would, whatever mix of ASCII, Cyrillic,
// Unicode blanks and broken sequences a text holds.
TEST(TextHelpers, TrimAndCollapseAnswerAsOnDecodedCodePoints) {
  // Decodes everything first and then moves both ends inward. The second loop stops at begin, so a
  // text of blanks only ends with begin == end and gives "".
  const auto reference_trim = [](const std::string& value) {
    const auto points = text::to_u32(value);
    std::size_t begin = 0, end = points.size();
    while (begin < end && text::is_white_space(points[begin])) ++begin;
    while (end > begin && text::is_white_space(points[end - 1])) --end;
    return text::from_u32(points.substr(begin, end - begin));
  };
  const auto reference_collapse = [](const std::string& value) {
    std::u32string out;
    bool pending = false;
    for (char32_t c : text::to_u32(value)) {
      if (text::is_white_space(c)) {
        // A blank is only noted here and written when a later letter arrives. Blanks at the start
        // are not noted, since out is empty, and those at the end are never written: "  a\t b  "
        // becomes "a b".
        pending = !out.empty();
        continue;
      }
      if (pending) out += U' ';
      pending = false;
      out += c;
    }
    return text::from_u32(out);
  };
  // The cases put broken bytes next to blanks, where a search working on bytes could go wrong. In
  // "\x80 \x85" the last byte is a stray trail byte that reads as U+FFFD; it must not be taken for
  // the blank U+0085, which in UTF-8 is C2 85.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"ASCII blanks only", " \t\r\n\x1f "},
      {"ASCII words", "  Вал  a\t b  "},
      {"a Unicode blank at the end", " вал\u00a0"},
      {"a Unicode blank at the start", "\u3000 вал x"},
      {"blanks on both sides of Cyrillic", "\u2028вал\u2029"},
      {"a broken sequence at the end", " вал \xe2\x80"},
      {"a broken sequence at the start", "\xd0 a  b "},
      {"a surrogate's bytes", " \xed\xa0\x80 x "},
      {"an overlong slash", "a \xc0\xaf  b"},
      {"a lone trail byte before a blank", "\x80 \x85"},
      {"a next-line blank between words", "a\u0085b\u0085"},
      {"Cyrillic at both ends", "Вал \u00a0стальной"},
      {"a broken lead before the last letter", " а \xd0\xd0\x90"},
      {"a letter after a blank of three bytes", "\u2000\u2000а"},
      {"trail bytes beyond a sequence's length at the end", "а \x80\x80\x80\x80"},
      {"four-byte letters", " \xf0\x9f\x98\x80  \xf0\x90\x8d\x88 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trimmed text is a piece of the given one, its bytes unchanged.
    const auto trimmed = text::trim_view(c.value);
    EXPECT_NE(c.value.find(trimmed), std::string::npos);
    // trim_view keeps ill-formed bytes as they are, while the reference has U+FFFD in their place,
    // so the view is decoded and encoded again before comparing. For " вал \xe2\x80" the view
    // still ends in E2 80.
    EXPECT_EQ(text::from_u32(text::to_u32(trimmed)), reference_trim(c.value));
    EXPECT_EQ(text::trim(c.value), std::string(trimmed));
    // No second decoding here: collapse_white_space returns repaired text itself, unlike trim,
    // which must equal the view byte for byte.
    EXPECT_EQ(text::collapse_white_space(c.value), reference_collapse(c.value));
  }
}

// ICU's full case folding, the reference that fold_case must agree with.
std::string icu_folded(const std::string& text) {
  // The length is passed explicitly so that a NUL byte does not end the text. ICU reads ill-formed
  // bytes as U+FFFD, which is the result expected of fold_case as well.
  auto folded = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  folded.foldCase();
  std::string out;
  folded.toUTF8String(out);
  return out;
}

TEST(TextHelpers, FoldCaseAgreesWithIcuForEveryOneAndTwoByteCodePoint) {
  // U+0800 is the first code point that needs three bytes in UTF-8, so the loop covers the one-
  // and two-byte forms completely, NUL included.
  for (char32_t c = 0; c < 0x800; ++c) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string one = text::from_u32(std::u32string(1, c));
    ASSERT_EQ(text::fold_case(one), icu_folded(one));
    // The same code point is folded again between Cyrillic and ASCII letters, so that its
    // neighbours cannot change its result nor it theirs.
    const std::string among = "Ёж " + one + " ДА-da";
    ASSERT_EQ(text::fold_case(among), icu_folded(among));
  }
}

TEST(TextHelpers, FoldCaseOfTextsBeyondLatinAndRussian) {
  // Folding may change the length: ß becomes two letters, and İ grows from two bytes to three.
  // Sigma folds to σ wherever it stands, including at a word's end. The NUL case gives the length
  // 4 because А-like literals stop at the first NUL: one byte for A, one for NUL, two for Б.
  const struct {
    const char* label;
    std::string text;
    std::string folded;
  } cases[] = {
      {"ascii", "Shaft-12 ABC xyz", "shaft-12 abc xyz"},
      {"russian with Ё and old letters", "ЁЛКА Ѐ Ѝ Ѓ ЯЩИК ъ", "ёлка ѐ ѝ ѓ ящик ъ"},
      {"sharp s grows", "Straße", "strasse"},
      {"greek final sigma", "ΣΑΣ ς", "σασ σ"},
      {"cyrillic beyond U+045F", "Ѣ Ґ Ӂ", "ѣ ґ ӂ"},
      {"dotted capital I", "İ", "i\u0307"},
      {"three-byte letters", "ＡＢ Ⅻ", "ａｂ ⅻ"},
      {"four-byte letter", "\U00010400", "\U00010428"},
      {"a NUL byte", std::string("A\0Б", 4), std::string("a\0б", 4)},
      {"a cut sequence at the end", "Вал\xd0", "вал\xef\xbf\xbd"},
      {"a stray continuation byte", "Д\x90А", "д\xef\xbf\xbdа"},
      {"a lead byte before ascii",
       "\xd0"
       "A",
       "\xef\xbf\xbd"
       "a"},
      {"an overlong form", "\xc1\x81Б", "\xef\xbf\xbd\xef\xbf\xbdб"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The written result pins down the expected text, and the ICU comparison shows that the table
    // itself agrees with the reference.
    EXPECT_EQ(text::fold_case(c.text), c.folded);
    EXPECT_EQ(text::fold_case(c.text), icu_folded(c.text));
  }
}

TEST(TextHelpers, APatternCompiledOnceMatchesAsACompiledOneForEachCase) {
  // The same text with and without ignore_case are two patterns, asked in either order.
  for (const bool first_ignoring : {true, false}) {
    SCOPED_TRACE(first_ignoring);
    // Each round uses its own pattern text, so the first request for it really is the ignoring one
    // in one round and the exact one in the other. If the flag were left out when a kept pattern
    // is looked up, the second request would get the first one's answer.
    const std::string pattern = first_ignoring ? "^вал[А-Я]$" : "^ось[А-Я]$";
    const QString lower = text::to_qstring(first_ignoring ? "валя" : "осья");
    const QString upper = text::to_qstring(first_ignoring ? "валЯ" : "осьЯ");
    const auto a = text::unicode_regex(pattern, first_ignoring);
    const auto b = text::unicode_regex(pattern, !first_ignoring);
    // The small last letter tells the two apart, since [А-Я] takes it only when case is ignored.
    // The capital one below matches both ways.
    EXPECT_EQ(a.match(lower).hasMatch(), first_ignoring);
    EXPECT_EQ(b.match(lower).hasMatch(), !first_ignoring);
    EXPECT_TRUE(a.match(upper).hasMatch());
    EXPECT_TRUE(b.match(upper).hasMatch());
    // Asked a third time, after both forms have been made, the pattern must still answer for its
    // own flag.
    EXPECT_EQ(text::unicode_regex(pattern, first_ignoring).match(lower).hasMatch(), first_ignoring);
  }
  // A pattern of many, past any bound on what is kept, still means what it says.
  for (int i = 0; i < 1500; ++i) {
    const std::string number = std::to_string(i);
    const auto regex = text::unicode_regex("^N" + number + "\\s$");
    ASSERT_TRUE(regex.isValid()) << i;
    ASSERT_TRUE(regex.match(text::to_qstring("N" + number + "\u00a0")).hasMatch()) << i;
    // For i = 7 the text is "N70 ", which the pattern for 70 accepts and the one for 7 must
    // refuse, so a mix-up between kept patterns would show.
    ASSERT_FALSE(regex.match(text::to_qstring("N" + number + "0 ")).hasMatch()) << i;
  }
  // A copy that is changed leaves the pattern it was made from as it was.
  auto changed = text::unicode_regex("^[0-9]+$");
  // QRegularExpression shares its data between copies, so setPattern must act on this copy alone;
  // the next two checks ask for the original text again.
  changed.setPattern("^x$");
  EXPECT_TRUE(text::unicode_regex("^[0-9]+$").match("123").hasMatch());
  EXPECT_FALSE(text::unicode_regex("^[0-9]+$").match("x").hasMatch());
}

TEST(TextHelpers, ThreadsMatchOnOnePatternAtOnce) {
  constexpr int THREADS = 4, ROUNDS = 300;
  // Sized before the threads start and never resized, so each thread can count in its own element
  // without a lock. The counts are read only after all threads are joined.
  std::vector<int> found(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &found] {
      for (int i = 0; i < ROUNDS; ++i) {
        const auto regex = text::unicode_regex("^(\\d+)\\s*мм$", true);
        // The numbers differ between threads: thread 2 in round 5 asks for 605. Comparing the
        // captured digits therefore shows a match that picked up another thread's text. U+2009 is
        // a thin space for \s, and the capital ММ needs the ignore-case flag.
        const auto match = regex.match(text::to_qstring(std::to_string(t * ROUNDS + i) + "\u2009ММ"));
        if (match.hasMatch() && match.captured(1) == QString::number(t * ROUNDS + i)) ++found[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(found[t], ROUNDS) << t;
}

}  // namespace
