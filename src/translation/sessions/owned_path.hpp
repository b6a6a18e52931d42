#pragma once

// The owned working path: the only file the translation journal and the
// writers ever delete or rename. Its form is checked before every such step.

#include <filesystem>
#include <optional>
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
// Russian text of why it was left (not owned, not a file, deletion failed).
std::optional<std::string> unlink_owned(const std::filesystem::path& path, bool owned);

}  // namespace translation
