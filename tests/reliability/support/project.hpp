#pragma once

// The sample project copied into a case folder, with its application database
// file beside it, and the snapshots the invariants compare.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace reliability {

// The sample project of the repository.
std::filesystem::path sample_project_source();

// "<case>/Проект" and "<case>/verlinde.sqlite3".
std::filesystem::path project_folder(const std::filesystem::path& case_folder);
std::filesystem::path database_file(const std::filesystem::path& case_folder);

// Copies the sample project into the case folder; returns the project folder.
std::filesystem::path copy_sample_project(const std::filesystem::path& case_folder);

// The project's documents in the order a run takes them (sorted paths).
std::vector<std::filesystem::path> project_documents(const std::filesystem::path& project);

// Every entry below a folder (relative path text; folders end in "/") with the
// SHA-256 of each file ("" for folders).
using Listing = std::map<std::string, std::string>;
Listing listing_of(const std::filesystem::path& folder);

}  // namespace reliability
