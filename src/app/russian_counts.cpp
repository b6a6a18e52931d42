// The Russian noun forms after a count.
#include "app/russian_counts.hpp"

#include <array>

namespace app {

namespace {

// The three forms a count chooses between: after 1 (21, 101), after 2-4 (22, 104), after 5-20 (11-14, 25, 111).
using Forms = std::array<const char*, 3>;

// Both arrays are indexed by form_index. In the genitive the last two forms coincide, so 21 gives
// "документа" while 22 and 25 both give "документов".
struct NounForms {
  Forms nominative;
  Forms genitive;
};

// The tables are function statics, so the returned reference stays valid after the call. The text
// noun is returned after the switch, which leaves no path without a value.
const NounForms& forms_of(CountNoun noun) {
  static const NounForms drawing{{"чертёж", "чертежа", "чертежей"}, {"чертежа", "чертежей", "чертежей"}};
  static const NounForms specification{{"спецификация", "спецификации", "спецификаций"},
                                       {"спецификации", "спецификаций", "спецификаций"}};
  static const NounForms file{{"файл", "файла", "файлов"}, {"файла", "файлов", "файлов"}};
  static const NounForms entry{{"запись", "записи", "записей"}, {"записи", "записей", "записей"}};
  static const NounForms document{{"документ", "документа", "документов"}, {"документа", "документов", "документов"}};
  static const NounForms error{{"ошибка", "ошибки", "ошибок"}, {"ошибки", "ошибок", "ошибок"}};
  static const NounForms text{{"текст", "текста", "текстов"}, {"текста", "текстов", "текстов"}};
  switch (noun) {
    case CountNoun::drawing: return drawing;
    case CountNoun::specification: return specification;
    case CountNoun::file: return file;
    case CountNoun::entry: return entry;
    case CountNoun::document: return document;
    case CountNoun::error: return error;
    case CountNoun::text: break;
  }
  return text;
}

// Picks the index into Forms from the last two digits: 21 gives 0, 104 gives 1, 112 gives 2 and 0
// gives 2. The sign is dropped in unsigned arithmetic because negating the smallest long long
// would overflow.
std::size_t form_index(long long count) {
  const unsigned long long magnitude =
      count < 0 ? 0ULL - static_cast<unsigned long long>(count) : static_cast<unsigned long long>(count);
  const unsigned long long last = magnitude % 10;
  const unsigned long long last_two = magnitude % 100;
  // Tested before the last digit: 11 ends in 1 and 12 in 2, yet both take the third form.
  if (last_two >= 11 && last_two <= 14) return 2;
  if (last == 1) return 0;
  if (last >= 2 && last <= 4) return 1;
  return 2;
}

}  // namespace

std::string count_noun(long long count, CountNoun noun, CountCase grammatical_case) {
  const NounForms& forms = forms_of(noun);
  const Forms& chosen = grammatical_case == CountCase::genitive ? forms.genitive : forms.nominative;
  return chosen[form_index(count)];
}

// The number keeps its sign, though the noun ignores it: -2 with file gives "-2 файла".
std::string count_phrase(long long count, CountNoun noun, CountCase grammatical_case) {
  return std::to_string(count) + " " + count_noun(count, noun, grammatical_case);
}

}  // namespace app
