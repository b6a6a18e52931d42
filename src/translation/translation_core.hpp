// The dictionary rules: the dictionary key, templates, the translation of one text, output paths.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace translation {

// A Cyrillic phrase: Cyrillic letter runs joined by separators, with an
// optional run of ".", "!", "?" after the last letter.
inline constexpr std::string_view CYRILLIC_FRAGMENT = "[А-Яа-яЁё]+(?:[\\s,;:()«»\"'–—-]+[А-Яа-яЁё]+)*(?:[.!?]+)?";
// One template field; group 1 is its name.
inline constexpr std::string_view TEMPLATE_FIELD = "\\{([^\\W\\d_]\\w*)\\}";
// What a source field matches.
inline constexpr std::string_view TEMPLATE_NUMBER = "[+-]?\\d+(?:[.,]\\d+)?";
// A complete document designation (matched case-insensitively against a whole visible text).
inline constexpr std::string_view FULL_DOCUMENT_DESIGNATION =
    "^(?<prefix>[А-ЯЁ]{2})-(?<number>[0-9]+(?:\\.[0-9]+)+)(?:-(?<item>[0-9]+))?\\s+(?<suffix>[A-ZА-ЯЁ]+[0-9]*)$";

// The column names that template errors name.
inline constexpr std::string_view SOURCE_COLUMN = "Russian (Source)";
inline constexpr std::string_view TARGET_COLUMN = "English (Target)";

// Source text to target text, in the caller's order (order decides ties).
using Dictionary = std::vector<std::pair<std::string, std::string>>;

// The dictionary key of a text: line endings unified to LF, case folded, "ё"
// read as "е", outer white space removed, every line trimmed with its runs of
// white space collapsed to one blank; line breaks, empty lines and
// punctuation stay.
std::string normalized_phrase(std::string_view text);

// The dictionary target unchanged: a translation keeps the dictionary's case.
std::string match_source_case(std::string_view source_phrase, std::string_view target);

// Raises corvane::ArgumentError with the Russian message when the pair is not
// a valid template pair; a pair without fields is always valid.
void validate_template_pair(std::string_view source, std::string_view target, bool allow_missing_target_fields = false);

// True when the text equals a source by key or matches a source template;
// invalid sources are passed over. Prepares every source on each call: for
// many texts over one dictionary prepare a `PreparedSources` once.
bool matches_dictionary_source(std::string_view text, const std::vector<std::string>& sources);

// Sources prepared for `matches_dictionary_source`: each key normalised and
// each template compiled once, the templates indexed by their literal text so
// that a text is tried only against those that can match it. The answers are
// those of `matches_dictionary_source` over the same sources.
class PreparedSources {
 public:
  explicit PreparedSources(const std::vector<std::string>& sources);
  explicit PreparedSources(const Dictionary& dictionary);  // its sources, targets aside
  ~PreparedSources();
  PreparedSources(PreparedSources&&) noexcept;
  PreparedSources& operator=(PreparedSources&&) noexcept;

  bool matches(std::string_view text) const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

struct TextTranslation {
  std::string source_text;
  std::string translated_text;
  std::vector<std::string> missing_phrases;  // each once, in order of first appearance

  bool complete() const { return missing_phrases.empty(); }
};

// A dictionary prepared for translation: the keys and the compiled templates.
// Preparing once per batch gives exactly the results of preparing per call.
class PreparedDictionary {
 public:
  explicit PreparedDictionary(const Dictionary& dictionary, bool allow_template_field_omission = false);
  ~PreparedDictionary();
  PreparedDictionary(PreparedDictionary&&) noexcept;
  PreparedDictionary& operator=(PreparedDictionary&&) noexcept;

  bool allow_template_field_omission() const { return allow_template_field_omission_; }
  // The stored target of a key (no template), or nothing.
  const std::string* find_key(const std::string& key) const;
  // The target of a text by its key, else of the first matching template.
  std::optional<std::string> lookup(std::string_view visible_text) const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
  bool allow_template_field_omission_;
};

TextTranslation translate_text(std::string_view text, const Dictionary& dictionary, bool whole_only = false,
                               bool allow_template_field_omission = false);
TextTranslation translate_text(std::string_view text, const PreparedDictionary& dictionary, bool whole_only = false);

// True when an output suffix can stand inside a file name: no path separator,
// no "..", no NUL, DEL or other control character and none of <>:"|?*. The one
// rule of the settings page and of every output path.
bool output_suffix_allowed(std::string_view suffix);
// Raises corvane::ArgumentError "Недопустимый суффикс выходного файла: " +
// suffix when output_suffix_allowed refuses it.
void check_output_suffix(std::string_view suffix);

// The path of the translated copy: stem + suffix + extension, beside the
// source ("alongside") or in `output_root`, below the source's folder
// relative to the project root with `preserve_structure`. Raises
// corvane::ArgumentError with the Russian message (check_output_suffix first).
std::filesystem::path output_path_for(const std::filesystem::path& source_path,
                                      const std::filesystem::path& project_root, std::string_view suffix = "_eng",
                                      std::string_view output_mode = "alongside",
                                      const std::optional<std::filesystem::path>& output_root = std::nullopt,
                                      bool preserve_structure = true);

}  // namespace translation
