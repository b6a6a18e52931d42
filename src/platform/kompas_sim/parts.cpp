// The content parts of documents that the core models: layout sheets with
// their stamps, views, the technical requirements, specification
// descriptions and specification page stamps.
#include <string>

#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/model.hpp"

namespace kompas_sim {

ViewNode::ViewNode(Instance* instance)
    : Node(instance, {"IView", "IView1", "IDrawingObject", "IDrawingContainer", "ISymbols2DContainer"}) {}

std::shared_ptr<Sheets> sheets_of(const DocumentModel& d) { return d.part<Sheets>("sheets"); }
std::shared_ptr<Views> views_of(const DocumentModel& d) { return d.part<Views>("views"); }
std::shared_ptr<Descriptions> descriptions_of(const DocumentModel& d) { return d.part<Descriptions>("descriptions"); }
std::shared_ptr<PageStamps> page_stamps_of(const DocumentModel& d) { return d.part<PageStamps>("stamps"); }
std::shared_ptr<TechnicalDemandNode> technical_demand_of(const DocumentModel& d) {
  return d.part<TechnicalDemandNode>("technical_demand");
}

namespace {

using json = nlohmann::json;

int int_of(const json& value, const char* where) {
  require_kind(value, json::value_t::number_integer, where);
  return value.get<int>();
}

std::string string_of(const json& value, const char* where) {
  require_kind(value, json::value_t::string, where);
  return value.get<std::string>();
}

// Stamp cells: {"cells":{"<id>":text},"hidden":{"<id>":text},"id":n}.
StampPtr stamp_from_json(DocumentModel& d, const json& value, const std::map<int, int>* form) {
  require_keys(value, {"cells", "hidden", "id"}, "stamp");
  auto stamp = std::make_shared<StampNode>(d.instance());
  stamp->set_owner(&d);
  if (value.contains("id")) stamp->persistent_id = int_of(value["id"], "stamp.id");
  for (const char* key : {"cells", "hidden"}) {
    if (!value.contains(key)) continue;
    if (!value[key].is_object()) throw FormatError("stamp cells: an object is expected");
    for (auto it = value[key].begin(); it != value[key].end(); ++it) {
      int id = 0;
      try {
        std::size_t used = 0;
        id = std::stoi(it.key(), &used);
        if (used != it.key().size() || id <= 0) throw FormatError("stamp: bad cell id");
      } catch (const std::logic_error&) {
        throw FormatError("stamp: bad cell id");
      }
      int style = 4;
      if (form) {
        auto f = form->find(id);
        if (f != form->end()) style = f->second;
      }
      auto text = text_from_json(d.instance(), it.value(), style);
      adopt_text(text, &d);
      (std::string(key) == "cells" ? stamp->cells : stamp->hidden)[id] = text;
    }
  }
  return stamp;
}

json stamp_to_json(const StampNode& stamp) {
  json out = json::object();
  json cells = json::object();
  for (const auto& [id, text] : stamp.cells) cells[std::to_string(id)] = text_to_json(*text);
  if (!cells.empty()) out["cells"] = cells;
  json hidden = json::object();
  for (const auto& [id, text] : stamp.hidden) {
    json t = text_to_json(*text);
    // A hidden cell's default style depends on a form it does not have now.
    t["Style"] = text->style();
    hidden[std::to_string(id)] = t;
  }
  if (!hidden.empty()) out["hidden"] = hidden;
  if (stamp.persistent_id) out["id"] = stamp.persistent_id;
  return out;
}

void fill_empty_cells(DocumentModel& d, StampNode& stamp, const std::map<int, int>& form) {
  for (const auto& [id, style] : form) {
    if (!stamp.cells.count(id)) {
      auto text = std::make_shared<TextNode>(d.instance(), style);
      adopt_text(text, &d);
      stamp.cells[id] = text;
    }
  }
}

void draw_text_refs(DocumentModel& d, const TextPtr& text) {
  (void)d;
  (void)text;  // texts of cells have no references of their own
}

void register_sheets() {
  ContentPart part;
  part.key = "sheets";
  part.walk_order = 10;
  part.kinds = {DocKind::drawing};
  part.load = [](DocumentModel& d, const json& value) {
    auto sheets = std::make_shared<Sheets>();
    if (!value.is_null()) {
      require_kind(value, json::value_t::array, "sheets");
      for (const auto& s : value) {
        require_keys(s, {"LayoutLibraryFileName", "LayoutStyleNumber", "SheetType", "id", "stamp", "work_area"},
                     "sheet");
        auto sheet = std::make_shared<SheetNode>(d.instance());
        sheet->set_owner(&d);
        sheet->applied_library = s.contains("LayoutLibraryFileName")
                                     ? string_of(s["LayoutLibraryFileName"], "sheet.LayoutLibraryFileName")
                                     : std::string("graphic.lyt");
        sheet->applied_style =
            s.contains("LayoutStyleNumber") ? int_of(s["LayoutStyleNumber"], "sheet.LayoutStyleNumber") : 1;
        sheet->props["LayoutLibraryFileName"] = sheet->applied_library;
        sheet->props["LayoutStyleNumber"] = sheet->applied_style;
        if (s.contains("SheetType")) sheet->props["SheetType"] = int_of(s["SheetType"], "sheet.SheetType");
        if (s.contains("id")) sheet->persistent_id = int_of(s["id"], "sheet.id");
        if (s.contains("work_area")) {
          require_kind(s["work_area"], json::value_t::array, "sheet.work_area");
          if (s["work_area"].size() != 4) throw FormatError("sheet.work_area: four numbers expected");
          for (const auto& v : s["work_area"]) {
            if (!v.is_number()) throw FormatError("sheet.work_area: numbers expected");
            sheet->work_area.push_back(v.get<double>());
          }
        }
        const auto* form = d.instance()->catalogue().drawing_style(sheet->applied_library, sheet->applied_style);
        sheet->stamp = stamp_from_json(d, s.value("stamp", json::object()), form ? &form->stamp_cells : nullptr);
        if (form) fill_empty_cells(d, *sheet->stamp, form->stamp_cells);
        sheets->items.push_back(sheet);
      }
    }
    d.parts["sheets"] = sheets;
  };
  part.save = [](const DocumentModel& d, json& content) {
    json out = json::array();
    for (const auto& sheet : sheets_of(d)->items) {
      json s = json::object();
      s["LayoutLibraryFileName"] = sheet->applied_library;
      s["LayoutStyleNumber"] = sheet->applied_style;
      if (sheet->props.value("SheetType", 0) != 0) s["SheetType"] = sheet->props["SheetType"];
      if (sheet->persistent_id) s["id"] = sheet->persistent_id;
      if (!sheet->work_area.empty()) s["work_area"] = sheet->work_area;
      json stamp = stamp_to_json(*sheet->stamp);
      if (!stamp.empty()) s["stamp"] = stamp;
      out.push_back(s);
    }
    if (!out.empty()) content["sheets"] = out;
  };
  part.walk = [](DocumentModel& d) {
    for (auto& sheet : sheets_of(d)->items) {
      sheet->reference = d.instance()->next_reference();
      sheet->stamp->reference = d.instance()->next_reference();
      for (auto& [id, text] : sheet->stamp->cells) draw_text_refs(d, text);
    }
  };
  part.create = [](DocumentModel& d) {
    d.parts["sheets"] = std::make_shared<Sheets>();
    auto& catalogue = d.instance()->catalogue();
    sheets_of(d)->items.push_back(new_sheet(d, catalogue.default_library, catalogue.default_drawing_style));
  };
  register_content_part(std::move(part));
}

void register_technical_demand() {
  ContentPart part;
  part.key = "technical_demand";
  part.walk_order = 20;
  part.kinds = {DocKind::drawing};
  part.load = [](DocumentModel& d, const json& value) {
    auto td = std::make_shared<TechnicalDemandNode>(d.instance());
    td->set_owner(&d);
    if (!value.is_null()) {
      require_keys(value, {"AutoPlacement", "BlocksGabarits", "BlocksStartLineNumbers", "IsCreated", "id", "text"},
                   "technical_demand");
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "text") continue;
        if (it.key() == "id") {
          td->persistent_id = int_of(it.value(), "technical_demand.id");
          continue;
        }
        td->props[it.key()] = it.value();
      }
      if (value.contains("text")) td->text = text_from_json(d.instance(), value["text"], 1);
    }
    if (!td->text) td->text = std::make_shared<TextNode>(d.instance(), 1);
    adopt_text(td->text, &d);
    d.parts["technical_demand"] = td;
  };
  part.save = [](const DocumentModel& d, json& content) {
    auto td = technical_demand_of(d);
    json out = td->props;
    if (td->persistent_id) out["id"] = td->persistent_id;
    json text = text_to_json(*td->text);
    if (!text.empty()) out["text"] = text;
    if (!out.empty()) content["technical_demand"] = out;
  };
  part.walk = [](DocumentModel& d) { technical_demand_of(d)->reference = d.instance()->next_reference(); };
  part.create = [](DocumentModel& d) {
    auto td = std::make_shared<TechnicalDemandNode>(d.instance());
    td->set_owner(&d);
    td->text = std::make_shared<TextNode>(d.instance(), 1);
    adopt_text(td->text, &d);
    d.parts["technical_demand"] = td;
  };
  register_content_part(std::move(part));
}

void register_views() {
  ContentPart part;
  part.key = "views";
  part.walk_order = 30;
  part.kinds = {DocKind::drawing, DocKind::fragment};
  part.load = [](DocumentModel& d, const json& value) {
    auto views = std::make_shared<Views>();
    if (!value.is_null()) {
      require_kind(value, json::value_t::array, "views");
      for (const auto& v : value) {
        if (!v.is_object()) throw FormatError("view: an object is expected");
        auto view = std::make_shared<ViewNode>(d.instance());
        view->set_owner(&d);
        for (auto it = v.begin(); it != v.end(); ++it) {
          const auto& key = it.key();
          if (key == "id") {
            view->persistent_id = int_of(it.value(), "view.id");
          } else if (!key.empty() && std::isupper(static_cast<unsigned char>(key[0]))) {
            if (!it.value().is_primitive() || it.value().is_null())
              throw FormatError("view." + key + ": wrong value kind");
            view->props[key] = it.value();
          } else {
            // Object collections of a view are loaded by the kinds that model them.
            view->extra[key] = it.value();
          }
        }
        views->items.push_back(view);
      }
    }
    if (views->items.empty()) {
      auto system = std::make_shared<ViewNode>(d.instance());
      system->set_owner(&d);
      views->items.push_back(system);
    }
    d.parts["views"] = views;
  };
  part.save = [](const DocumentModel& d, json& content) {
    json out = json::array();
    for (const auto& view : views_of(d)->items) {
      json v = view->props;
      for (auto it = view->extra.begin(); it != view->extra.end(); ++it) v[it.key()] = it.value();
      if (view->persistent_id) v["id"] = view->persistent_id;
      out.push_back(v);
    }
    // A drawing with the bare system view only stores nothing.
    if (out.size() == 1 && out[0].empty()) return;
    content["views"] = out;
  };
  part.walk = [](DocumentModel& d) {
    for (auto& view : views_of(d)->items) view->reference = d.instance()->next_reference();
  };
  part.create = [](DocumentModel& d) {
    auto views = std::make_shared<Views>();
    auto system = std::make_shared<ViewNode>(d.instance());
    system->set_owner(&d);
    system->persistent_id = d.take_id();
    views->items.push_back(system);
    d.parts["views"] = views;
  };
  register_content_part(std::move(part));
}

void register_descriptions() {
  ContentPart part;
  part.key = "descriptions";
  part.walk_order = 10;
  part.kinds = {DocKind::specification};
  part.load = [](DocumentModel& d, const json& value) {
    auto descriptions = std::make_shared<Descriptions>();
    if (!value.is_null()) {
      require_kind(value, json::value_t::array, "descriptions");
      for (const auto& v : value) {
        require_keys(v, {"Active", "LayoutName", "StyleID", "PerformanceCount", "ShowOnSheet", "objects", "id"},
                     "description");
        auto description = std::make_shared<DescriptionNode>(d.instance());
        description->set_owner(&d);
        description->applied_library =
            v.contains("LayoutName") ? string_of(v["LayoutName"], "description.LayoutName") : "graphic.lyt";
        description->applied_style = v.contains("StyleID") ? int_of(v["StyleID"], "description.StyleID") : 1;
        description->props["LayoutName"] = description->applied_library;
        description->props["StyleID"] = description->applied_style;
        if (v.contains("Active")) {
          require_kind(v["Active"], json::value_t::boolean, "description.Active");
          description->props["Active"] = v["Active"];
        }
        for (const char* key : {"PerformanceCount", "ShowOnSheet"}) {
          if (v.contains(key)) description->props[key] = v[key];
        }
        if (v.contains("id")) description->persistent_id = int_of(v["id"], "description.id");
        if (v.contains("objects")) {
          require_kind(v["objects"], json::value_t::array, "description.objects");
          description->objects = v["objects"];
        }
        descriptions->items.push_back(description);
      }
    }
    d.parts["descriptions"] = descriptions;
  };
  part.save = [](const DocumentModel& d, json& content) {
    json out = json::array();
    for (const auto& description : descriptions_of(d)->items) {
      json v = json::object();
      v["LayoutName"] = description->applied_library;
      v["StyleID"] = description->applied_style;
      if (description->props.value("Active", false)) v["Active"] = true;
      for (const char* key : {"PerformanceCount", "ShowOnSheet"}) {
        if (description->props.contains(key)) v[key] = description->props[key];
      }
      if (description->persistent_id) v["id"] = description->persistent_id;
      if (!description->objects.empty()) v["objects"] = description->objects;
      out.push_back(v);
    }
    if (!out.empty()) content["descriptions"] = out;
  };
  part.walk = [](DocumentModel& d) {
    for (auto& description : descriptions_of(d)->items) description->reference = d.instance()->next_reference();
  };
  part.create = [](DocumentModel& d) {
    d.parts["descriptions"] = std::make_shared<Descriptions>();
    auto& catalogue = d.instance()->catalogue();
    descriptions_of(d)->items.push_back(
        new_description(d, catalogue.default_library, catalogue.default_specification_style, true));
  };
  register_content_part(std::move(part));
}

void register_page_stamps() {
  ContentPart part;
  part.key = "stamps";
  part.walk_order = 5;
  part.kinds = {DocKind::specification};
  part.load = [](DocumentModel& d, const json& value) {
    auto stamps = std::make_shared<PageStamps>();
    if (!value.is_null()) {
      require_kind(value, json::value_t::array, "stamps");
      for (const auto& v : value) {
        require_keys(v, {"cells", "hidden", "id", "sheet"}, "stamps");
        json stamp_value = v;
        stamp_value.erase("sheet");
        std::size_t sheet = v.contains("sheet") ? static_cast<std::size_t>(int_of(v["sheet"], "stamps.sheet"))
                                                : stamps->pages.size() + 1;
        if (sheet == 0) throw FormatError("stamps.sheet: sheets count from 1");
        if (stamps->pages.size() < sheet) stamps->pages.resize(sheet);
        stamps->pages[sheet - 1] = stamp_from_json(d, stamp_value, nullptr);
      }
    }
    for (auto& page : stamps->pages) {
      if (!page) {
        page = std::make_shared<StampNode>(d.instance());
        page->set_owner(&d);
      }
    }
    if (stamps->pages.empty()) {
      auto page = std::make_shared<StampNode>(d.instance());
      page->set_owner(&d);
      stamps->pages.push_back(page);
    }
    d.parts["stamps"] = stamps;
  };
  part.save = [](const DocumentModel& d, json& content) {
    json out = json::array();
    std::size_t sheet = 0;
    for (const auto& page : page_stamps_of(d)->pages) {
      ++sheet;
      json s = stamp_to_json(*page);
      if (s.empty()) continue;
      s["sheet"] = sheet;
      out.push_back(s);
    }
    if (!out.empty()) content["stamps"] = out;
  };
  part.walk = [](DocumentModel& d) {
    for (auto& page : page_stamps_of(d)->pages) page->reference = d.instance()->next_reference();
  };
  part.create = [](DocumentModel& d) {
    auto stamps = std::make_shared<PageStamps>();
    auto page = std::make_shared<StampNode>(d.instance());
    page->set_owner(&d);
    stamps->pages.push_back(page);
    d.parts["stamps"] = stamps;
  };
  register_content_part(std::move(part));
}

}  // namespace

SheetPtr new_sheet(DocumentModel& d, const std::string& library, int style) {
  auto sheet = std::make_shared<SheetNode>(d.instance());
  sheet->set_owner(&d);
  sheet->persistent_id = d.take_id();
  sheet->applied_library = library;
  sheet->applied_style = style;
  sheet->props["LayoutLibraryFileName"] = library;
  sheet->props["LayoutStyleNumber"] = style;
  sheet->stamp = std::make_shared<StampNode>(d.instance());
  sheet->stamp->set_owner(&d);
  sheet->stamp->persistent_id = d.take_id();
  if (const auto* form = d.instance()->catalogue().drawing_style(library, style))
    fill_empty_cells(d, *sheet->stamp, form->stamp_cells);
  return sheet;
}

DescriptionPtr new_description(DocumentModel& d, const std::string& library, int style, bool active) {
  auto description = std::make_shared<DescriptionNode>(d.instance());
  description->set_owner(&d);
  description->applied_library = library;
  description->applied_style = style;
  description->props["LayoutName"] = library;
  description->props["StyleID"] = style;
  if (active) description->props["Active"] = true;
  return description;
}

void register_document_parts() {
  register_text_style_part();
  register_page_stamps();
  register_sheets();
  register_technical_demand();
  register_views();
  register_descriptions();
}

}  // namespace kompas_sim
