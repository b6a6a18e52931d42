#pragma once

// The workbook reader: cell texts of every sheet, nothing else.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace app::workbook {

// Bounds on what a workbook may unpack to, against archives that inflate far
// beyond their size.
struct ReadLimits {
  std::uint64_t part_bytes = 64ULL << 20;
  std::uint64_t total_bytes = 256ULL << 20;
};

// The cells of a sheet that hold a text: a sheet that names far cells costs
// what it holds, not the rows and columns it spans.
struct Sheet {
  struct Row {
    std::size_t index = 0;  // 0-based
    // (0-based column, text) in column order, no empty text.
    std::vector<std::pair<std::size_t, std::string>> cells;
    // The text of a column; an empty text where the row holds none.
    const std::string& text(std::size_t column) const;
  };
  std::string name;
  // In row order; a row without any text is left out.
  std::vector<Row> rows;
  // The row of an index; an empty row where the sheet holds none.
  const Row& row(std::size_t index) const;
};

// The sheets in workbook order. Raises corvane::FileError "Не удалось
// прочитать книгу Excel «<name>»: <reason>." when the file is no readable
// workbook.
std::vector<Sheet> read_workbook(const std::filesystem::path& path, const ReadLimits& limits = {});

}  // namespace app::workbook
