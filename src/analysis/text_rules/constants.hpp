// The fixed kinds, cells, patterns and term lists of the text rules.
#pragma once

#include <QRegularExpression>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace analysis {

// One Cyrillic letter (А-Я, а-я, Ё, ё): a text is worth a phrase only if it holds one.
inline constexpr std::string_view CYRILLIC_PHRASE = "[А-Яа-яЁё]";
inline constexpr std::string_view DOCUMENT_DESIGNATION =
    "^(?<prefix>[А-ЯЁ]{2})-(?<number>[0-9]+(?:\\.[0-9]+)+)(?:-(?<item>[0-9]+))?(?:\\s+(?<suffix>[А-ЯЁ]+[0-9]*))?$";
inline constexpr std::string_view SERVICE_HYPERTEXT = "\\^\\(#\\d+~|;\\d{10,}\\.\\d+;\\d+~";
inline constexpr std::string_view WORD_TO_TRANSLATE = "[А-Яа-яЁё]{3,}";
inline constexpr std::string_view ACRONYM_CANDIDATE = "(?:[А-ЯЁ]{2,}[0-9]*|[А-ЯЁ][0-9]+)";
inline constexpr std::string_view DIMENSION_WORDS = "[А-Яа-яЁё]{2,}(?:[\\s-]+[А-Яа-яЁё]{2,})*\\.?";

inline constexpr std::array<std::string_view, 3> STAMP_KINDS{"stamp", "stamp_cell", "specification_stamp"};
inline constexpr std::array<std::string_view, 7> ATOMIC_TEXT_KINDS{
    "stamp",       "stamp_cell",        "specification_stamp",     "table_cell",
    "leader_text", "specification_row", "specification_structural"};
// Stamp cells translated in drawings and specifications; the designation cell 2 has a rule of its own.
inline constexpr std::array<std::int64_t, 10> TRANSLATABLE_DRAWING_STAMP_CELLS{1, 3, 5, 9, 40, 110, 111, 112, 114, 115};

inline constexpr std::array<char32_t, 3> SENTENCE_PUNCTUATION{U'.', U'!', U'?'};
inline constexpr std::array<char32_t, 7> SENTENCE_CLOSERS{U'\u00BB', U'\u201D', U'"', U'\'', U')', U']', U'}'};

inline constexpr std::array<std::string_view, 4> TRANSIENT_ANALYSIS_ERROR_CODES{
    "no_active_document", "readonly_active_document_changed", "readonly_changed_verification_unavailable",
    "readonly_text_extraction_changed_verification_failed"};
inline constexpr int MAX_TRANSIENT_ANALYSIS_ATTEMPTS = 3;

inline constexpr std::array<std::string_view, 11> EFFECTIVE_FORMAT_STYLE_KEYS{
    "line_style", "font_name", "height",           "narrowing",   "color",           "italic",
    "bold",       "underline", "other_bit_vector", "size_factor", "symbol_font_name"};
inline constexpr std::int64_t KOMPAS_FORMAT_TRANSITION_MASK = 8128;

inline constexpr std::array<std::string_view, 15> DEFAULT_TECHNICAL_ACRONYMS{
    "БО", "БЧ", "КБ", "КД", "КО", "СО", "ТЗ", "ТО", "ТТ", "ТУ", "КИМ", "ОСТ", "ТВЧ", "ЭГМ", "ГОСТ"};
// The accepted abbreviations, by length in UTF-8 bytes and then by bytes; none holds
// a "*" or outer blanks, so the list is already in its normalised form.
// clang-format off
inline constexpr std::array<std::string_view, 138> DEFAULT_TECHNICAL_ABBREVIATIONS{
    "м.", "н.", "п.", "с.", "т.", "ц.", "гл.", "гр.", "дл.", "кл.", "п/п", "пп.", "сб.", "св.", "см.", "ст.",
    "тв.", "шт.", "ц.м.", "баз.", "вед.", "дет.", "деф.", "изв.", "изд.", "изм.", "инв.", "инж.", "кол.",
    "лаб.", "лев.", "лит.", "мет.", "мех.", "нар.", "нач.", "обр.", "отв.", "отд.", "поз.", "рис.", "рук.",
    "сеч.", "стр.", "утв.", "хим.", "ц. м.", "экз.", "бриг.", "верт.", "взам.", "глуб.", "давл.", "дубл.",
    "зенк.", "кооп.", "метр.", "наиб.", "наим.", "нижн.", "откл.", "перв.", "подл.", "подп.", "прав.", "пред.",
    "приб.", "пров.", "сект.", "совм.", "спец.", "табл.", "теор.", "техн.", "толщ.", "точн.", "черт.",
    "верхн.", "внутр.", "гориз.", "докум.", "загот.", "замен.", "инстр.", "капил.", "клейм.", "компл.",
    "конич.", "контр.", "номин.", "обраб.", "плоск.", "покуп.", "рассч.", "сб. ед.", "справ.", "станд.",
    "центр.", "шерох.", "гермет.", "допуск.", "исполн.", "констр.", "конусн.", "маркир.", "металл.", "овальн.",
    "прилег.", "прилож.", "примеч.", "разраб.", "специф.", "темпер.", "фрезер.", "цемент.", "баз. отв.",
    "заимств.", "м. контр.", "н. контр.", "направл.", "обеспеч.", "относит.", "поверхн.", "регистр.",
    "сб. черт.", "т. контр.", "цилиндр.", "конусообр.", "метр. эксп.", "нижн. откл.", "пред. откл.",
    "центр. отв.", "верт. полож.", "верхн. откл.", "метр. контр.", "гориз. полож.", "направл. отв.",
    "перв. примен."};
// clang-format on

// The patterns, compiled once.
const QRegularExpression& cyrillic_letter_regex();
const QRegularExpression& document_designation_regex();
const QRegularExpression& service_hypertext_regex();
const QRegularExpression& word_to_translate_regex();
const QRegularExpression& acronym_candidate_regex();  // whole word
const QRegularExpression& dimension_words_regex();

bool is_stamp_kind(std::string_view kind);
bool is_atomic_text_kind(std::string_view kind);
bool is_translatable_drawing_stamp_cell(std::int64_t cell_id);
bool is_sentence_punctuation(char32_t c);
bool is_sentence_closer(char32_t c);
// Whether the text holds a letter of CYRILLIC_PHRASE.
bool has_cyrillic_letter(std::string_view text);

}  // namespace analysis
