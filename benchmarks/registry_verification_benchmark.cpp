// The registry scan and the before-and-after comparison of a drawing with
// 1,000 free texts and a 100 x 20 table: automation calls per registry row,
// and the comparison's time as a ratio to one canonical dump of both
// registries (medians of five runs).
#include <SQLiteCpp/Database.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "call_cost.hpp"
#include "corvane/canonical_json.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "runs.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/registry/direct_registry_read.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/verification/verification.hpp"

namespace {

namespace fs = std::filesystem;
using Plain = nlohmann::ordered_json;
constexpr int TEXTS = 1000;
constexpr int ROWS = 100;
constexpr int COLUMNS = 20;

// The stamp cell has to be filled before the sheets are turned into JSON, because the objects
// builder starts from that JSON and adds the view, texts and table to it.
void save_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал приводной");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид спереди"}});
  // Every text carries its own number, so no two of the 1,000 strings are equal.
  for (int i = 0; i < TEXTS; ++i)
    objects.text(TextBuilder().lit("Текст номер " + std::to_string(i)), {{"X", 1.0 * i}, {"Y", 2.0}});
  objects.table(ROWS, COLUMNS, {{"X", 30.0}, {"Y", 50.0}});
  // Cells are numbered row by row: row 2, column 5 gives 2 * 20 + 5 = 45, and the last cell is
  // 1999, so no cell repeats another.
  for (int r = 0; r < ROWS; ++r)
    for (int c = 0; c < COLUMNS; ++c)
      objects.cell(r, c, TextBuilder().lit("Ячейка " + std::to_string(r * COLUMNS + c)));
  objects.save(path);
}

// The single entry has the same source text as the stamp cell of the drawing, and the alias table
// stays empty. The tables are created without IF NOT EXISTS, so the path must not already hold
// them, or exec throws.
void save_dictionary(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE dictionary_entries (id INTEGER PRIMARY KEY, source_ru TEXT, target_en TEXT);"
      "CREATE TABLE dictionary_aliases (id INTEGER PRIMARY KEY, entry_id INTEGER, source_variant TEXT);"
      "INSERT INTO dictionary_entries (source_ru, target_en) VALUES ('Вал приводной', 'Drive shaft');");
}

}  // namespace

int main() {
  const bench::ScratchFolder scratch("verlinde-registry-benchmark");
  const fs::path& folder = scratch.path();
  const fs::path drawing = folder / "drawing.cdw";
  const fs::path dictionary = folder / "dictionary.sqlite3";
  save_drawing(drawing);
  save_dictionary(dictionary);

  auto& kompas = bench::running_kompas();
  gateway::KompasGateway gateway(bench::gateway_settings(folder));
  gateway.open();

  // The scan's two parts one after the other, each with its own count.
  kompas.calls().reset();
  // The counter was reset after the gateway opened, so the opening is not charged to the rows.
  Plain file =
      translation::registry::_scan_file(gateway, drawing, translation::registry::_dictionary(dictionary), true);
  const double gateway_calls = static_cast<double>(kompas.calls().object_total());
  kompas.calls().reset();
  // The direct read takes the registry that the scan has just produced, so it can only run second.
  file["direct_com_inspection"] = translation::registry::_direct_com_details(drawing, file["registry"]);
  const double direct_calls = static_cast<double>(kompas.calls().object_total());
  // The drawing is not hashed again here: the field simply repeats the hash taken before the scan.
  file["source_hash_after_direct_com"] = file["source_hash_before"];
  const double rows = static_cast<double>(file["registry"].size());
  std::printf("rows %.0f; automation calls per row: gateway reads %.2f, direct read %.2f\n", rows, gateway_calls / rows,
              direct_calls / rows);

  // Both sides are deep copies of one record, so the comparison walks two equal registries.
  const Plain before = file;
  Plain after = file;
  translation::verification::Tb2PointPlan plan;
  const bench::Runs compare = bench::timed([&] { translation::verification::_verify_reports(before, after, plan); });
  const bench::Runs dump = bench::timed([&] {
    // The volatile store has to be carried out, so the optimiser cannot drop the two dumps whose
    // sizes it needs.
    volatile std::size_t size = corvane::canonical_json(before).size() + corvane::canonical_json(after).size();
    (void)size;
  });
  std::printf("comparison of both registries: %s\n", compare.text().c_str());
  std::printf("canonical dump of both registries: %s\n", dump.text().c_str());
  std::printf("comparison / canonical dump (medians): %.2f\n", compare.median / dump.median);

  // The gateway is closed while the simulator it talks to still stands; the reset comes after.
  gateway.close();
  kompas_sim::Server::instance().reset();
  return 0;
}
