#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t FILE_DIGEST_BLOCK = 1048576;

// The SHA-256 of a file's content, read in blocks of 1 MiB, as 64 lower-case
// hexadecimal digits. Raises FileError when the file cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// The SHA-256 of bytes held in memory, in the same form.
std::string bytes_sha256(std::string_view bytes);

}  // namespace corvane
