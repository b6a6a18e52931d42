// A build step: the sample project's dictionary workbook, written from its
// committed text source through the program's own export, so that the file
// beside the program has exactly the layout that "Экспорт Excel" writes and
// that "Импорт Excel" reads.
//
//   verlinde-sample-workbook SOURCE.json TARGET.xlsx
//
// SOURCE.json holds {"entries": [{"source", "target", "source_file"?, "comment"?}, ...]}.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "app/database/app_database.hpp"
#include "app/dictionary_io/dictionary_workbook.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "verlinde-sample-workbook: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("ожидаются два аргумента: SOURCE.json TARGET.xlsx");
  try {
    std::ifstream in(std::filesystem::path(argv[1]), std::ios::binary);
    if (!in) return fail(std::string("не удалось открыть ") + argv[1]);
    const auto source = nlohmann::json::parse(in);
    app::AppDatabase database(app::MEMORY_DATABASE);
    std::set<std::string> keys;
    for (const auto& entry : source.at("entries")) {
      const std::string russian = entry.at("source").get<std::string>();
      // Two rows of one key would import as one added and one updated entry: refused here, not shipped.
      if (!keys.insert(app::normalize_source(russian)).second) return fail("повторная запись: " + russian);
      database.add_dictionary(russian, entry.at("target").get<std::string>(), entry.value("comment", std::string()),
                              entry.value("source_file", std::string()));
    }
    app::export_dictionary_workbook(database, std::filesystem::path(argv[2]));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return 0;
}
