#pragma once

// Seeded mutations of a reader's valid input: each is the whole new file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reliability {

struct Mutation {
  std::string name;   // what was done, for the reproduction
  std::string bytes;  // the mutated file
};

// Byte flips and truncations anywhere in the file.
std::vector<Mutation> byte_mutations(const std::string& bytes, std::uint64_t seed, int count);

// JSON text: a value of a wrong kind, nesting past any limit, numbers beyond
// every type, invalid UTF-8 inside a string, and byte-level damage.
std::vector<Mutation> json_mutations(const std::string& text, std::uint64_t seed, int count);

// An SQLite file: damaged pages, header and length, a missing table, a column
// of a wrong type, bad JSON in rows.
std::vector<Mutation> sqlite_mutations(const std::filesystem::path& database, std::uint64_t seed, int count);

// A zip archive: its central directory, the sizes its headers declare, its end
// record, and byte-level damage.
std::vector<Mutation> zip_mutations(const std::string& bytes, std::uint64_t seed, int count);

// A dictionary workbook written from parts of its own (stored, uncompressed),
// with each of its XML parts in turn made hostile: entity definitions that
// expand without end or reach outside, nesting past any limit, an unclosed element.
std::vector<Mutation> workbook_xml_mutations();

// A zip archive of stored entries, each part's name and bytes.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace reliability
