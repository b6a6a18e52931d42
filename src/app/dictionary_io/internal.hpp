#pragma once

// The workbook reader: cell texts of every sheet, nothing else.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace app::workbook {

// Bounds on what a workbook may unpack to, against archives that inflate far
// beyond their size.
struct ReadLimits {
  std::uint64_t part_bytes = 64ULL << 20;
  std::uint64_t total_bytes = 256ULL << 20;
};

struct Sheet {
  std::string name;
  // Row-major from row 1; missing cells are empty texts, rows may differ in length.
  std::vector<std::vector<std::string>> rows;
};

// The sheets in workbook order. Raises corvane::FileError "Не удалось
// прочитать книгу Excel «<name>»: <reason>." when the file is no readable
// workbook.
std::vector<Sheet> read_workbook(const std::filesystem::path& path, const ReadLimits& limits = {});

}  // namespace app::workbook
