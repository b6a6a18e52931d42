#pragma once

#include <cstdio>
#include <filesystem>

// What the current user may do with a file-system object, as the system's own
// access check answers it (owner, group, access lists and privileges included).
namespace os {

// True when the current user may create files in the existing folder `folder`:
// POSIX access() with W_OK | X_OK for the real user; on Windows an AccessCheck
// of the folder's security descriptor against the process token for adding a
// file and traversing. False for a path that is not a folder or cannot be
// checked.
bool folder_writable_by_user(const std::filesystem::path& folder);

// Opens `path` for appending bytes, unbuffered (each write goes straight to the
// file), with the path's wide form on Windows. Null when it cannot be opened.
std::FILE* open_for_append(const std::filesystem::path& path);

}  // namespace os
