// Document pairing: Russian and English documents of one designation in one
// folder, paired only where the rules leave no doubt.
#include <algorithm>
#include <map>
#include <system_error>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/corpus/corpus_pairing.hpp"
#include "translation/corpus/internal.hpp"

namespace translation::corpus {

namespace {

namespace fs = std::filesystem;
namespace text = corvane::text;

// A marker word of a stem: after a blank, before a blank, "_", "-" or the stem's end.
constexpr std::string_view RUSSIAN_ASSEMBLY = "\\sСБ(?:[\\s_-]|$)";
constexpr std::string_view ENGLISH_ASSEMBLY = "\\sAD(?:[\\s_-]|$)";
constexpr std::string_view TB2_DOCUMENT = "\\sТБ2(?:[\\s_-]|$)";

bool is_document(const fs::path& path) {
  const std::string suffix = text::fold_case(os::path_text(path.extension()));
  return suffix == ".cdw" || suffix == ".spw";
}

// Every document file below `folder`, entered folder by folder; a symbolic
// link to a folder is never entered, so no loop and no outside tree is walked.
void collect_documents(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code status_error;
    if (entry.is_symlink(status_error)) {
      if (entry.is_regular_file(status_error) && is_document(entry.path())) out.push_back(entry.path());
      continue;
    }
    if (entry.is_directory(status_error))
      collect_documents(entry.path(), out);
    else if (entry.is_regular_file(status_error) && is_document(entry.path()))
      out.push_back(entry.path());
  }
}

std::string stem_of(const fs::path& path) { return os::path_text(path.stem()); }

std::optional<std::string> designation_of(const fs::path& path) {
  const auto match = pattern(DESIGNATION, true).match(text::to_qstring(stem_of(path)));
  if (!match.hasMatch()) return std::nullopt;
  return text::from_qstring(match.captured(1));
}

bool stem_has(const fs::path& path, std::string_view marker, bool ignore_case) {
  return pattern(marker, ignore_case).match(text::to_qstring(stem_of(path))).hasMatch();
}

// The stem after the designation, blanks, "_" and "-" stripped from both ends.
std::string title_of(const fs::path& path, std::size_t designation_length) {
  const std::u32string stem = text::to_u32(stem_of(path));
  std::u32string title = stem.substr(std::min(designation_length, stem.size()));
  auto strip = [](char32_t c) { return c == U'_' || c == U'-' || text::is_white_space(c); };
  while (!title.empty() && strip(title.front())) title.erase(title.begin());
  while (!title.empty() && strip(title.back())) title.pop_back();
  return text::from_u32(title);
}

struct Group {
  std::string designation;  // as written in the group's first file name
  std::string document_type;
  std::vector<fs::path> files;
};

// Steps 3 and 4: one Russian and one English assembly drawing make a pair.
bool pair_assembly(const Group& group, PairingInventory& inventory) {
  std::vector<fs::path> russian, english, tb2, others;
  for (const auto& file : group.files) {
    if (stem_has(file, RUSSIAN_ASSEMBLY, false))
      russian.push_back(file);
    else if (stem_has(file, ENGLISH_ASSEMBLY, true))
      english.push_back(file);
    else if (stem_has(file, TB2_DOCUMENT, false))
      tb2.push_back(file);
    else
      others.push_back(file);
  }
  if (russian.size() != 1 || english.size() != 1) return false;
  inventory.pairs.push_back(DocumentPair{group.designation, group.document_type, russian.front(), english.front(),
                                         std::string(RULE_ASSEMBLY)});
  inventory.ignored.insert(inventory.ignored.end(), tb2.begin(), tb2.end());
  if (!others.empty()) inventory.ambiguous.push_back(others);
  return true;
}

// Step 5: exactly one file with a Russian title and one with another.
void pair_by_language(const Group& group, PairingInventory& inventory) {
  const std::size_t length = text::to_u32(group.designation).size();
  std::vector<fs::path> russian, english;
  for (const auto& file : group.files) (contains(CYRILLIC, title_of(file, length)) ? russian : english).push_back(file);
  if (group.files.size() == 2 && russian.size() == 1 && english.size() == 1)
    inventory.pairs.push_back(DocumentPair{group.designation, group.document_type, russian.front(), english.front(),
                                           std::string(RULE_DESIGNATION_AND_LANGUAGE)});
  else
    inventory.ambiguous.push_back(group.files);
}

}  // namespace

PairingInventory discover_document_pairs(const fs::path& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error))
    throw corvane::FileError("Папка документов не найдена: " + os::path_text(directory), directory, error);
  std::vector<fs::path> files;
  collect_documents(directory, files);
  std::sort(files.begin(), files.end());

  PairingInventory inventory;
  std::map<std::tuple<fs::path, std::string, std::string>, Group> groups;
  for (const auto& file : files) {
    const auto designation = designation_of(file);
    if (!designation) {
      inventory.ignored.push_back(file);
      continue;
    }
    const std::string suffix = text::fold_case(os::path_text(file.extension()));
    Group& group = groups[{file.parent_path(), text::fold_case(*designation), suffix}];
    if (group.files.empty()) {
      group.designation = *designation;
      group.document_type = suffix.substr(1);
    }
    group.files.push_back(file);
  }
  for (const auto& [key, group] : groups)
    if (!pair_assembly(group, inventory)) pair_by_language(group, inventory);
  return inventory;
}

}  // namespace translation::corpus
