#pragma once

// The Russian form of the noun that follows a count: 1 чертёж, 2 чертежа,
// 5 чертежей; after "из" or a noun ("перевод 21 документа") the genitive.

#include <string>

namespace app {

enum class CountNoun { drawing, specification, file, entry, document, error, text };

// Nominative: "5 чертежей"; genitive: "из 1 документа", "из 5 документов".
enum class CountCase { nominative, genitive };

// The noun's form for the count (its sign ignored).
std::string count_noun(long long count, CountNoun noun, CountCase grammatical_case = CountCase::nominative);

// The count, a blank and its noun: "2 чертежа".
std::string count_phrase(long long count, CountNoun noun, CountCase grammatical_case = CountCase::nominative);

}  // namespace app
