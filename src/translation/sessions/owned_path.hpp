#pragma once

// The owned working path: the only file the translation journal and the
// writers ever delete or rename. Its form is checked before every such step.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>

namespace translation {

// A fresh working path for an output: in its folder, "." + stem + "." + 32
// random lower-case hexadecimal digits + ".working.cdw" (drawing) or
// ".working.spw" (specification).
std::filesystem::path owned_working_path(const std::filesystem::path& output_path, const std::string& document_type);

// True when `path` is the registered working path, lies in the output's
// resolved folder and is named in the owned form (letters compared without
// case). A document with a non-empty auxiliary path owns nothing.
bool is_owned_working_path(const std::filesystem::path& path, const std::filesystem::path& registered_working_path,
                           const std::filesystem::path& output_path, const std::string& document_type,
                           const std::optional<std::filesystem::path>& auxiliary_working_path = std::nullopt);

// Deletes an owned file: nothing for an empty or absent path; otherwise the
// Russian text of why it was left (not owned, not a file, deletion failed,
// with the system's reason in Russian).
std::optional<std::string> unlink_owned(const std::filesystem::path& path, bool owned);

// The check both writers make of a working path given to them: the Russian
// refusal "Рабочий путь CDW не является служебным путём выхода: " + path
// ("SPW" for a specification) when it is not the owned form of the output,
// nothing when it is.
std::optional<std::string> given_working_path_refusal(const std::filesystem::path& working,
                                                      const std::filesystem::path& output_path,
                                                      const std::string& document_type);

// The backup KOMPAS may leave when it saves a file: its name + ".bak".
std::filesystem::path backup_sibling(const std::filesystem::path& path);

// Which ".bak" siblings of a writer's files are the writer's to delete: only
// those that were absent when it began; one that existed before is someone
// else's and stays.
class WriterBackups {
 public:
  WriterBackups() = default;  // owns none
  explicit WriterBackups(std::initializer_list<std::filesystem::path> files);
  // True when `file`'s ".bak" sibling was absent when this was made.
  bool writers_own(const std::filesystem::path& file) const;

 private:
  std::set<std::filesystem::path> absent_at_start_;
};

}  // namespace translation
