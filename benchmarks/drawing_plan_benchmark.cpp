// The dictionary plan and the typed build of 5,000 translatable items (free
// texts and leader texts of a simulated drawing, read once and repeated in
// three more views), half of them without an entry, over dictionaries with 0,
// 10 and 100 templates, as a ratio to one `translate_text` pass over the same
// texts with the same dictionary; each case the median of five runs.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/text_rules/translation_items.hpp"
#include "call_cost.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "runs.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/plan_filters.hpp"
#include "translation/drawing_plan/typed_requests.hpp"
#include "translation/translation_core.hpp"

namespace {

namespace fs = std::filesystem;
using Plain = nlohmann::ordered_json;
namespace plan = translation::drawing_plan;
constexpr int FREE_TEXTS = 1000;
constexpr int LEADERS = 250;
constexpr int VIEWS = 4;  // the items and typed objects of view 1 repeated in views 2 to 4

std::string russian(int i) { return "Надпись номер " + std::to_string(i); }

void save_drawing(const fs::path& path) {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид спереди"}});
  for (int i = 0; i < FREE_TEXTS; ++i) objects.text(TextBuilder().lit(russian(i)), {{"X", 1.0 * i}, {"Y", 2.0}});
  kompas_sim::AnnotationBuilder annotations(objects.to_json());
  annotations.view(1);
  for (int i = 0; i < LEADERS; ++i) annotations.leader().text("TextOnShelf", russian(FREE_TEXTS + i));
  annotations.save(path);
}

// Entries for every second text (the others have none) and `templates`
// templates: half begin as every text does and differ after their field, half
// begin otherwise; none matches a text.
translation::Dictionary dictionary(int templates) {
  translation::Dictionary entries;
  for (int i = 0; i < FREE_TEXTS + LEADERS; i += 2)
    entries.emplace_back(russian(i), "Label number " + std::to_string(i));
  for (int k = 0; k < templates; ++k) {
    const std::string n = std::to_string(k);
    if (k % 2 == 0)
      entries.emplace_back("Надпись номер {n} тип " + n, "Label number {n} type " + n);
    else
      entries.emplace_back("Деталь " + n + " поз. {n}", "Part " + n + " item {n}");
  }
  return entries;
}

}  // namespace

int main() {
  const bench::ScratchFolder scratch("verlinde-drawing-plan-benchmark");
  const fs::path& folder = scratch.path();
  const fs::path drawing = folder / "drawing.cdw";
  save_drawing(drawing);

  // The live items and the typed snapshot, read once through the gateway.
  bench::running_kompas();
  Plain items, objects;
  {
    gateway::KompasGateway gateway(bench::gateway_settings(folder));
    gateway.open();
    const Plain opened = gateway.call("document_open", Plain{{"path", drawing.string()}, {"mode", "edit"}});
    const std::string id = opened["document_id"].get<std::string>();
    const Plain extraction = gateway.call("kompas_extract_text_items", Plain{{"document_id", id}});
    const Plain stamp =
        gateway.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}, {"cellIds", {2, 3, 5}}});
    items = analysis::translation_items_for_payload(
        analysis::merge_explicit_drawing_stamp_cells(extraction, id, stamp)["items"]);
    objects = gateway.call("inspect_drawing_text_objects", Plain{{"documentScope", "owned"},
                                                                 {"categories", {"drawing_text", "leaders"}},
                                                                 {"maxObjects", 5000}})["objects"];
    gateway.call("document_close", Plain{{"document_id", id}, {"discard_changes", true}});
    gateway.close();
  }
  kompas_sim::Server::instance().reset();

  // The texts repeated in further views: other addresses, the same dictionary.
  const Plain first_items = items, first_objects = objects;
  for (int view = 2; view <= VIEWS; ++view) {
    for (Plain item : first_items) {
      auto& locator = item["locator"].get_ref<std::string&>();
      const auto at = locator.find("/view:1/");
      if (at == std::string::npos) continue;
      locator.replace(at, 8, "/view:" + std::to_string(view) + "/");
      items.push_back(std::move(item));
    }
    for (Plain object : first_objects) {
      object["view_number"] = view;
      object["text_ref"] = object["text_ref"].get<std::string>() + "_" + std::to_string(view);
      objects.push_back(std::move(object));
    }
  }
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(item.value("text", ""));
  std::printf("items %zu, typed objects %zu\n", items.size(), objects.size());

  for (const int templates : {0, 10, 100}) {
    const translation::Dictionary entries = dictionary(templates);
    std::size_t replacements = 0, requests = 0, deferred = 0;
    const bench::Runs planned = bench::timed([&] {
      auto built = plan::_filter_mixed_format_drawing_texts(plan::build_tb2_dictionary_plan(items, entries), items);
      Plain typed = built.replacements.text_replacements;
      for (const auto& stamp : plan::_typed_stamp_replacements(built.replacements.stamp_replacements))
        typed.push_back(stamp);
      const auto build = plan::build_typed_text_requests(typed, objects);
      built = plan::_drop_skipped_typed_replacements(built, build.skipped);
      replacements = built.replacements.replacement_count();
      requests = build.requests.size();
      deferred = build.deferred_literal_replacements.size();
    });
    std::size_t complete = 0;
    const bench::Runs translated = bench::timed([&] {
      const translation::PreparedDictionary prepared(entries);
      complete = 0;
      for (const auto& text : texts) complete += translation::translate_text(text, prepared).complete() ? 1 : 0;
    });
    std::size_t matched = 0;
    const bench::Runs sources = bench::timed([&] {
      const translation::PreparedSources prepared(entries);
      matched = 0;
      for (const auto& text : texts) matched += prepared.matches(text) ? 1 : 0;
    });
    std::printf("%d templates: replacements %zu (typed requests %zu, deferred %zu), complete %zu, matched %zu\n",
                templates, replacements, requests, deferred, complete, matched);
    std::printf("  plan and typed build: %s\n", planned.text().c_str());
    std::printf("  translate_text pass (dictionary prepared once): %s\n", translated.text().c_str());
    std::printf("  source match of every text (sources prepared once): %s\n", sources.text().c_str());
    std::printf("  plan and typed build / translate_text pass (medians): %.2f\n", planned.median / translated.median);
  }

  return 0;
}
