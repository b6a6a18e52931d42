// Corpus pairing: a Russian document against its English counterpart, item by
// item and file by file, and the dictionary candidates mined from the pairs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace translation::corpus {

using Plain = nlohmann::ordered_json;

inline constexpr std::string_view METHOD_EXACT_LOCATOR = "exact_locator";
inline constexpr std::string_view METHOD_REFERENCE_DELTA = "reference_delta";
inline constexpr std::string_view METHOD_UNIQUE_IDENTICAL = "unique_identical";
inline constexpr double CONFIDENCE_EXACT_LOCATOR = 1.0;
inline constexpr double CONFIDENCE_REFERENCE_DELTA = 0.98;
inline constexpr double CONFIDENCE_UNIQUE_IDENTICAL = 0.95;
// A shift of reference numbers is trusted from this many agreeing anchors on.
inline constexpr std::int64_t MIN_REFERENCE_ANCHORS = 3;

inline constexpr std::string_view RULE_ASSEMBLY = "assembly_sb_ad";
inline constexpr std::string_view RULE_DESIGNATION_AND_LANGUAGE = "designation_and_language";

// A document designation at the start of a file name (matched case-insensitively).
inline constexpr std::string_view DESIGNATION = "^([А-ЯЁA-Z]{1,8}-\\d+(?:\\.\\d+)+)";
inline constexpr std::string_view CYRILLIC = "[А-Яа-яЁё]";
inline constexpr std::string_view LATIN = "[A-Za-z]";
// A number after a colon that ends a locator part.
inline constexpr std::string_view REFERENCE_NUMBER = ":(\\d+)(?=/|$)";
inline constexpr std::string_view DOCUMENT_PREFIX = "^doc:[^/]+/";
inline constexpr std::string_view STAMP_CELL = "/(?:stamp|specification_stamp):(\\d+)$";
inline constexpr std::string_view RUSSIAN_WORDS = "[А-Яа-яЁё]{2,}(?:[ -]+[А-Яа-яЁё]{2,})*\\.?";
inline constexpr std::string_view ENGLISH_WORDS = "[A-Za-z]{2,}(?:[ -]+[A-Za-z]{2,})*\\.?";
// Traces of KOMPAS service notation left after the complete commands are removed.
inline constexpr std::string_view UNRESOLVED_SERVICE_MARKUP = "\\^\\(#|@\\d+~|\\$\\(|\\)\\$|\\$[A-Za-z]";
inline constexpr std::string_view VALID_KOMPAS_COMMAND = "@\\d+~";
inline constexpr std::string_view VALID_KOMPAS_PAREN_BLOCK = "\\$\\([^$]*?\\)\\$";
inline constexpr std::string_view VALID_KOMPAS_DOLLAR_BLOCK = "\\$[A-Za-z][^$]*?\\$";
// A tolerance grade or a roughness written as readable text instead of KOMPAS notation (case-insensitive).
inline constexpr std::string_view READABLE_KOMPAS_SUBSTITUTE =
    "(?<![\\w$])IT\\d+\\s*/\\s*\\d+(?!\\w)|(?<![\\w(])Ra\\s+\\d+(?:[.,]\\d+)?(?!\\w)";

inline constexpr std::string_view REASON_UNRESOLVED_MARKUP = "unresolved_kompas_markup";
inline constexpr std::string_view REASON_READABLE_SUBSTITUTE = "readable_kompas_substitute";

struct DocumentPair {
  std::string designation;    // as written in the first file name of its group
  std::string document_type;  // "cdw" or "spw"
  std::filesystem::path russian_path;
  std::filesystem::path english_path;
  std::string pairing_rule;
};

struct PairingInventory {
  std::vector<DocumentPair> pairs;
  std::vector<std::filesystem::path> ignored;
  std::vector<std::vector<std::filesystem::path>> ambiguous;
};

struct MatchedItem {
  Plain russian;
  Plain english;
  std::string method;
  double confidence = 0;
};

struct ItemMatchResult {
  std::vector<MatchedItem> matches;  // in the order found
  std::vector<Plain> russian_unmatched;
  std::vector<Plain> english_unmatched;
  std::optional<std::int64_t> reference_delta;
  std::int64_t reference_anchors = 0;
};

struct TranslationCandidate {
  std::string russian;
  std::string english;
  std::string kind;
  double confidence = 0;
  std::int64_t occurrences = 1;
  Plain evidence = Plain::array();  // {russian_file, english_file, locator, match_method}
  std::optional<std::string> review_reason;

  Plain to_dict() const;
};

// The locator without its "doc:" part: the document id differs between two opened documents.
std::string stable_locator(std::string_view locator);

// The reference of an item: the last reference number of its stable locator
// and the locator's shape with "{reference}" in its place. Sheet, view, cell
// and stamp numbers never count.
struct ItemReference {
  std::int64_t number = 0;
  std::string shape;
};
std::optional<ItemReference> item_reference(std::string_view locator);

// Matches two versions' items: by identical locator, then by a constant shift
// of reference numbers, then by a unique identical text.
ItemMatchResult match_text_items(const std::vector<Plain>& russian_items, const std::vector<Plain>& english_items);
ItemMatchResult match_text_items(const Plain& russian_items, const Plain& english_items);

// The unambiguous Russian-English document pairs below `directory`; no
// symbolic link to a folder is followed.
PairingInventory discover_document_pairs(const std::filesystem::path& directory);

// The dictionary candidates of a document pair's matches, sorted by kind and
// case-folded Russian text; candidates with a review reason only on request.
std::vector<TranslationCandidate> candidates_from_matches(const DocumentPair& pair, const ItemMatchResult& result,
                                                          bool include_rejected = false);

}  // namespace translation::corpus
