/*
 * Lays out a case on disk and takes snapshots of it. Each case folder holds its own copy of the
 * sample project with the database beside it, so runs do not touch the originals. Listings taken
 * before and after a run can be compared entry by entry.
 */
#include "reliability/support/project.hpp"

#include <algorithm>

#include "corvane/file_digest.hpp"
#include "platform/os/path_rules.hpp"

namespace reliability {

namespace fs = std::filesystem;

fs::path sample_project_source() { return fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project"; }

fs::path project_folder(const fs::path& case_folder) { return case_folder / os::path_from_text("Проект"); }

fs::path database_file(const fs::path& case_folder) { return case_folder / "verlinde.sqlite3"; }

fs::path copy_sample_project(const fs::path& case_folder) {
  const fs::path project = project_folder(case_folder);
  fs::create_directories(case_folder);
  // Without an overwrite option this throws on files already there, so the case folder must be
  // fresh.
  fs::copy(sample_project_source(), project, fs::copy_options::recursive);
  return project;
}

std::vector<fs::path> project_documents(const fs::path& project) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    if (!entry.is_regular_file()) continue;
    const auto suffix = entry.path().extension().string();
    if (suffix == ".cdw" || suffix == ".spw") out.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes it repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Listing listing_of(const fs::path& folder) {
  Listing out;
  std::error_code error;
  // A missing folder gives an empty listing.
  if (!fs::exists(folder, error)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative = os::path_text(fs::relative(it->path(), folder));
    if (it->is_directory(error)) {
      // Folders are listed too, so a new empty one is noticed.
      out[relative + "/"] = "";
    } else {
      out[relative] = corvane::file_sha256(it->path());
    }
  }
  return out;
}

}  // namespace reliability
