// The content parts of documents that the core models: layout sheets with
// their stamps, views, the technical requirements, specification
// descriptions and specification page stamps.
#include "platform/kompas_sim/parts.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/specification_rows.hpp"
#include "platform/kompas_sim/stored_members.hpp"

namespace kompas_sim {

namespace {
struct ViewInterfaceRule {
  std::string name;
  std::function<bool(const ViewNode&)> answers;
};
// A function-local static is built on first use, so a registration made during static
// initialization finds a live list.
std::vector<ViewInterfaceRule>& view_interface_rules() {
  static std::vector<ViewInterfaceRule> rules;
  return rules;
}
// The list is put together anew for each view that is made. A view made before a rule was
// registered therefore lacks that rule's name.
std::vector<std::string> view_interfaces() {
  std::vector<std::string> names{"IView", "IView1", "IDrawingObject", "IDrawingContainer", "ISymbols2DContainer"};
  for (const auto& rule : view_interface_rules()) names.push_back(rule.name);
  return names;
}
}  // namespace

ViewNode::ViewNode(Instance* instance) : Node(instance, view_interfaces()) {}

bool ViewNode::answers_query(const std::string& interface_name) const {
  // A name removed from the catalogue is never answered, whatever the view's rules say.
  if (interface_name != "IUnknown" && !Server::instance().interface_known(interface_name)) return false;
  // The rules come before the base check because their names are also in interfaces(): the base
  // would say yes for every view. If a name is registered twice, the first rule decides.
  for (const auto& rule : view_interface_rules()) {
    if (rule.name == interface_name) return rule.answers(*this);
  }
  return Node::answers_query(interface_name);
}

// Register before the views concerned are made, since their constructor copies the names. The
// predicate itself runs at each query, so its answer can change with the view's state.
void register_view_interface(const std::string& name, std::function<bool(const ViewNode&)> answers) {
  view_interface_rules().push_back({name, std::move(answers)});
}

// The names here must match those under which each part's load and create store into d.parts.
std::shared_ptr<Sheets> sheets_of(const DocumentModel& d) { return d.part<Sheets>("sheets"); }
std::shared_ptr<Views> views_of(const DocumentModel& d) { return d.part<Views>("views"); }
std::shared_ptr<Descriptions> descriptions_of(const DocumentModel& d) { return d.part<Descriptions>("descriptions"); }
std::shared_ptr<PageStamps> page_stamps_of(const DocumentModel& d) { return d.part<PageStamps>("stamps"); }
std::shared_ptr<TechnicalDemandNode> technical_demand_of(const DocumentModel& d) {
  return d.part<TechnicalDemandNode>("technical_demand");
}

namespace {

using json = nlohmann::json;

std::vector<ViewCollection>& collection_registry() {
  static std::vector<ViewCollection> kinds;
  return kinds;
}
std::vector<ViewDetail>& detail_registry() {
  static std::vector<ViewDetail> details;
  return details;
}

// Reads the registries directly. Loading uses it to tell a misspelt lower-case key from a
// collection or detail that is loaded in a later pass.
bool known_view_key(const std::string& key) {
  for (const auto& kind : collection_registry()) {
    if (kind.key == key) return true;
  }
  for (const auto& detail : detail_registry()) {
    if (detail.key == key) return true;
  }
  return false;
}

// The kinds of a view's own stored members (IView); other upper-case members
// of a view (its detail members) are kept as given.
const std::vector<StoredMember>& view_stored_members() {
  using VK = ValueKind;
  static const std::vector<StoredMember> members{
      {"Number", VK::i4, 0},
      {"Name", VK::string, ""},
      {"Visible", VK::boolean, true},
      {"X", VK::r8, 0.0},
      {"Y", VK::r8, 0.0},
      {"Angle", VK::r8, 0.0},
      {"Scale", VK::r8, 1.0},
      {"Comment", VK::string, ""},
      {"Color", VK::i4, 0},
      {"Current", VK::boolean, false},
      {"Background", VK::boolean, false},
      {"ViewType", VK::i4, 0},
  };
  return members;
}

int int_of(const json& value, const char* where) {
  require_kind(value, json::value_t::number_integer, where);
  // The range is checked before get<int>, which would narrow silently: 4294967297 would become 1.
  if (!fits_i4(value)) throw FormatError(std::string(where) + ": the integer is out of range");
  return value.get<int>();
}

std::string string_of(const json& value, const char* where) {
  require_kind(value, json::value_t::string, where);
  return value.get<std::string>();
}

// Stamp cells: {"cells":{"<id>":text},"hidden":{"<id>":text},"id":n}.
StampPtr stamp_from_json(DocumentModel& d, const json& value, const std::map<int, int>* form) {
  // With a form, each cell takes its default style from it; with a null form the caller is
  // expected to apply one later through reform_stamp. Cells stay in the group they were stored in,
  // as the form does not move them here.
  require_keys(value, {"cells", "hidden", "id"}, "stamp");
  auto stamp = std::make_shared<StampNode>(d.instance());
  stamp->set_owner(&d);
  if (value.contains("id")) stamp->persistent_id = int_of(value.at("id"), "stamp.id");
  for (const char* key : {"cells", "hidden"}) {
    if (!value.contains(key)) continue;
    if (!value.at(key).is_object()) throw FormatError("stamp cells: an object is expected");
    for (auto it = value.at(key).begin(); it != value.at(key).end(); ++it) {
      int id = 0;
      try {
        std::size_t used = 0;
        // The whole key must be a positive number: "12a" parses as 12 but uses 2 of 3 characters
        // and is refused, as are "0" and "-3".
        id = std::stoi(it.key(), &used);
        if (used != it.key().size() || id <= 0) throw FormatError("stamp: bad cell id");
      } catch (const std::logic_error&) {
        // std::stoi throws invalid_argument for "abc" and out_of_range for a number too big for
        // int; both are logic errors and become the same format error.
        throw FormatError("stamp: bad cell id");
      }
      // 4 is the default style of a cell whose id the form lacks, or of any cell when no form is
      // given.
      int style = 4;
      if (form) {
        auto f = form->find(id);
        if (f != form->end()) style = f->second;
      }
      bool hidden = std::string(key) == "hidden";
      auto text = text_from_json(d.instance(), it.value(), style);
      if (hidden && text->props.contains("Style")) {
        // A hidden cell's Style is written because its form is not at hand;
        // it is the style the cell had in that form, not an explicit one.
        text->default_style = text->props["Style"].get<int>();
        text->props.erase("Style");
      }
      adopt_text(text, &d);
      (hidden ? stamp->hidden : stamp->cells)[id] = text;
    }
  }
  return stamp;
}

// A stamp with no texts and no id gives an empty object, which callers use as the sign to leave
// the stamp out.
json stamp_to_json(const StampNode& stamp) {
  json out = json::object();
  json cells = json::object();
  // Empty cells of the form are left out: loading gives them back.
  for (const auto& [id, text] : stamp.cells) {
    json t = text_to_json(*text);
    if (!t.empty()) cells[std::to_string(id)] = t;
  }
  if (!cells.empty()) out["cells"] = cells;
  json hidden = json::object();
  for (const auto& [id, text] : stamp.hidden) {
    json t = text_to_json(*text);
    // Emptiness is tested before Style is added; after that no text would count as empty, and
    // blank hidden cells would be stored too.
    if (t.empty()) continue;
    // A hidden cell's default style depends on a form it does not have now.
    t["Style"] = text->style();
    hidden[std::to_string(id)] = t;
  }
  if (!hidden.empty()) out["hidden"] = hidden;
  if (stamp.persistent_id) out["id"] = stamp.persistent_id;
  return out;
}

// One sheet node per page, in page order; a vanished page's sheet is dropped
// (its handles answer Valid false).
void sync_page_sheets(DocumentModel& d, PageStamps& stamps) {
  // Brings the sheets to the number of pages without replacing those that remain, so their
  // identity holds. With 3 sheets and 2 pages the third is dropped; with 1 sheet and 3 pages two
  // are added, whose reference is still 0.
  auto& sheets = stamps.sheets;
  if (sheets.size() > stamps.pages.size()) sheets.resize(stamps.pages.size());
  while (sheets.size() < stamps.pages.size()) {
    auto sheet = std::make_shared<SheetNode>(d.instance());
    sheet->set_owner(&d);
    sheets.push_back(sheet);
  }
  // All stamps are linked again, not just those of new sheets, because a page's stamp may have
  // been replaced since the last call.
  for (std::size_t i = 0; i < sheets.size(); ++i) sheets[i]->stamp = stamps.pages[i];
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
    // A null value means that nothing was stored for this part; the list then stays empty, but the
    // part still exists for sheets_of.
    if (!value.is_null()) {
      require_kind(value, json::value_t::array, "sheets");
      for (const auto& s : value) {
        require_keys(s, {"LayoutLibraryFileName", "LayoutStyleNumber", "SheetType", "id", "stamp", "work_area"},
                     "sheet");
        auto sheet = std::make_shared<SheetNode>(d.instance());
        sheet->set_owner(&d);
        // A sheet without a stored style gets the pair "graphic.lyt" and 1. Saving writes the pair
        // out in full, so the fallback becomes explicit in the file.
        sheet->applied_library = s.contains("LayoutLibraryFileName")
                                     ? string_of(s.at("LayoutLibraryFileName"), "sheet.LayoutLibraryFileName")
                                     : std::string("graphic.lyt");
        sheet->applied_style =
            s.contains("LayoutStyleNumber") ? int_of(s.at("LayoutStyleNumber"), "sheet.LayoutStyleNumber") : 1;
        // The members and the applied pair start out equal, so a loaded sheet has no style change
        // waiting.
        sheet->props["LayoutLibraryFileName"] = sheet->applied_library;
        sheet->props["LayoutStyleNumber"] = sheet->applied_style;
        if (s.contains("SheetType")) sheet->props["SheetType"] = int_of(s.at("SheetType"), "sheet.SheetType");
        if (s.contains("id")) sheet->persistent_id = int_of(s.at("id"), "sheet.id");
        if (s.contains("work_area")) {
          require_kind(s.at("work_area"), json::value_t::array, "sheet.work_area");
          // The work area has either four numbers or none; an empty list means the default, and
          // saving then leaves the key out.
          if (s.at("work_area").size() != 4) throw FormatError("sheet.work_area: four numbers expected");
          for (const auto& v : s.at("work_area")) {
            if (!v.is_number()) throw FormatError("sheet.work_area: numbers expected");
            sheet->work_area.push_back(v.get<double>());
          }
        }
        // The form is null when the catalogue does not know the style. The stamp then keeps its
        // stored cells as they are, with nothing hidden or added, so its texts survive a save.
        const auto* form = d.instance()->catalogue().drawing_style(sheet->applied_library, sheet->applied_style);
        sheet->stamp = stamp_from_json(d, s.value("stamp", json::object()), form ? &form->stamp_cells : nullptr);
        if (form) reform_stamp(d, *sheet->stamp, form->stamp_cells);
        sheets->items.push_back(sheet);
      }
    }
    d.parts["sheets"] = sheets;
  };
  part.save = [](const DocumentModel& d, json& content) {
    json out = json::array();
    for (const auto& sheet : sheets_of(d)->items) {
      json s = json::object();
      // The applied pair is saved, not props: a style that was set on the members but not applied
      // does not reach the file.
      s["LayoutLibraryFileName"] = sheet->applied_library;
      s["LayoutStyleNumber"] = sheet->applied_style;
      // 0 counts as the default and is left out; after loading the member is then absent, which
      // value() reads as 0 again.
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
      // References come from a running counter of the instance, so the order of the calls is part
      // of the result: each sheet, then its stamp, then the next sheet. Changing the order would
      // change the numbers clients see.
      sheet->reference = d.instance()->next_reference();
      sheet->stamp->reference = d.instance()->next_reference();
      for (auto& [id, text] : sheet->stamp->cells) draw_text_refs(d, text);
    }
  };
  part.create = [](DocumentModel& d) {
    // The empty list must be in place first, because the line that adds the sheet finds it through
    // sheets_of.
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
      // Apart from "text" and "id", the accepted keys are stored as given, with no check of their
      // value kind; saving writes them back the same way.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "text") continue;
        if (it.key() == "id") {
          td->persistent_id = int_of(it.value(), "technical_demand.id");
          continue;
        }
        td->props[it.key()] = it.value();
      }
      if (value.contains("text")) td->text = text_from_json(d.instance(), value.at("text"), 1);
    }
    // The text is never left null: saving reads it without a test, and api5_text hands it out.
    // Missing content gives an empty text with default style 1.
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
    // With no members, no id and an empty text nothing is written, and loading the absent part
    // rebuilds the same state.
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
        // This first pass takes the id and the upper-case members and refuses unknown keys.
        // Collections and details wait for the loops below, so their loading order does not depend
        // on the order of keys in the file.
        for (auto it = v.begin(); it != v.end(); ++it) {
          const auto& key = it.key();
          if (key == "id") {
            view->persistent_id = int_of(it.value(), "view.id");
          } else if (!key.empty() && std::isupper(static_cast<unsigned char>(key[0]))) {
            // A member must be a scalar: arrays, objects and null are refused here, also for names
            // that are not in view_stored_members.
            if (!it.value().is_primitive() || it.value().is_null())
              throw FormatError("view." + key + ": wrong value kind");
            const auto* member = find_member(view_stored_members(), key);
            // A listed member must fit its declared kind, so a text for "Scale" is checked against
            // r8; one that is not listed keeps its JSON value.
            view->props[key] = member ? checked_scalar(it.value(), member->kind, "view." + key) : it.value();
          } else if (!known_view_key(key)) {
            throw FormatError("view: unknown key '" + key + "'");
          }
        }
        // Collections load in walk order and before the details, so a detail can refer to any
        // object of its view.
        for (const auto& kind : view_collections()) {
          auto it = v.find(kind.key);
          if (it == v.end()) continue;
          require_kind(*it, json::value_t::array, kind.key.c_str());
          auto& list = view->collection(kind.key);
          for (const auto& item : *it) list.push_back(kind.load(d, *view, item));
        }
        for (const auto& detail : view_details()) {
          auto it = v.find(detail.key);
          if (it != v.end()) detail.load(d, *view, *it);
        }
        views->items.push_back(view);
      }
    }
    // A document has at least one view after loading. This stand-by system view has no persistent
    // id, so its saved form is empty unless something is changed in it.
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
      // The stored members are the base; collections, details and the id are then written into the
      // same object, so a detail's save sees the collections already there.
      json v = view->props;
      for (const auto& kind : view_collections()) {
        auto it = view->objects.find(kind.key);
        // An empty collection is left out, so merely asking collection() for a key, which creates
        // the entry, does not alter the saved file.
        if (it == view->objects.end() || it->second.empty()) continue;
        json list = json::array();
        for (const auto& object : it->second) list.push_back(kind.save(d, *view, *object));
        v[kind.key] = list;
      }
      for (const auto& detail : view_details()) detail.save(d, *view, v);
      if (view->persistent_id) v["id"] = view->persistent_id;
      out.push_back(v);
    }
    // A drawing with the bare system view only stores nothing.
    if (out.size() == 1 && out[0].empty()) return;
    content["views"] = out;
  };
  part.walk = [](DocumentModel& d) {
    for (auto& view : views_of(d)->items) {
      // A view draws its reference before its objects, and the objects follow by walk_order and
      // then by their place in the list.
      view->reference = d.instance()->next_reference();
      for (const auto& kind : view_collections()) {
        auto it = view->objects.find(kind.key);
        if (it == view->objects.end()) continue;
        for (auto& object : it->second) {
          // A kind with its own walk must draw the object's reference as well as those of its
          // parts; without one, each object gets exactly one reference.
          if (kind.walk) {
            kind.walk(d, *object);
          } else {
            object->reference = d.instance()->next_reference();
          }
        }
      }
    }
  };
  part.create = [](DocumentModel& d) {
    auto views = std::make_shared<Views>();
    auto system = std::make_shared<ViewNode>(d.instance());
    system->set_owner(&d);
    // Unlike the view that loading supplies, this one has an id, so saving a new document does
    // write its "views" key.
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
        require_keys(v,
                     {"Active", "LayoutName", "StyleID", "PerformanceCount", "ShowOnSheet", "SpecificationDocumentName",
                      "objects", "id", "tuning", "style_copy_changed"},
                     "description");
        auto description = std::make_shared<DescriptionNode>(d.instance());
        description->set_owner(&d);
        description->applied_library =
            v.contains("LayoutName") ? string_of(v.at("LayoutName"), "description.LayoutName") : "graphic.lyt";
        description->applied_style = v.contains("StyleID") ? int_of(v.at("StyleID"), "description.StyleID") : 1;
        // As with sheets, the members start equal to the applied pair, and the applied pair is
        // what gets saved.
        description->props["LayoutName"] = description->applied_library;
        description->props["StyleID"] = description->applied_style;
        if (v.contains("Active")) {
          require_kind(v.at("Active"), json::value_t::boolean, "description.Active");
          description->props["Active"] = v.at("Active");
        }
        for (const char* key : {"PerformanceCount", "ShowOnSheet", "SpecificationDocumentName"}) {
          // These three are copied without a check of their value kind, both here and on saving.
          if (v.contains(key)) description->props[key] = v.at(key);
        }
        if (v.contains("id")) description->persistent_id = int_of(v.at("id"), "description.id");
        if (v.contains("tuning")) {
          // The tuning is checked before it is kept, so bad tuning stops the load instead of being
          // stored in the description.
          check_tuning(v.at("tuning"));
          description->tuning = v.at("tuning");
        }
        if (v.contains("style_copy_changed")) {
          require_kind(v.at("style_copy_changed"), json::value_t::boolean, "description.style_copy_changed");
          description->style_copy_changed = v.at("style_copy_changed").get<bool>();
        }
        if (v.contains("objects")) {
          require_kind(v.at("objects"), json::value_t::array, "description.objects");
          // The rows come last, when the description already has its style pair, tuning and id.
          load_rows(d, *description, v.at("objects"));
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
      // Active is written only when true; a false one loses its key, and readers use false as the
      // default.
      if (description->props.value("Active", false)) v["Active"] = true;
      for (const char* key : {"PerformanceCount", "ShowOnSheet", "SpecificationDocumentName"}) {
        if (description->props.contains(key)) v[key] = description->props[key];
      }
      if (description->persistent_id) v["id"] = description->persistent_id;
      if (!description->tuning.is_null()) v["tuning"] = description->tuning;
      if (description->style_copy_changed) v["style_copy_changed"] = true;
      auto objects = rows_to_json(*description);
      if (!objects.empty()) v["objects"] = objects;
      out.push_back(v);
    }
    if (!out.empty()) content["descriptions"] = out;
  };
  part.walk = [](DocumentModel& d) {
    for (auto& description : descriptions_of(d)->items) {
      description->reference = d.instance()->next_reference();
      draw_row_references(d, *description);
    }
    // Runs once, after the rows of all descriptions have their references.
    repaginate(d);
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
        // The page number belongs to the list, not to the stamp, and stamp_from_json does not list
        // "sheet" among its keys, so it is taken off a copy first.
        json stamp_value = v;
        stamp_value.erase("sheet");
        // An entry without a number follows the last page so far: after an entry for sheet 3, the
        // next unnumbered one becomes sheet 4.
        std::size_t sheet = v.contains("sheet") ? static_cast<std::size_t>(int_of(v.at("sheet"), "stamps.sheet"))
                                                : stamps->pages.size() + 1;
        if (sheet == 0) throw FormatError("stamps.sheet: sheets count from 1");
        // Growing the list can leave null pages in between, and entries may come in any order; a
        // later entry for the same sheet replaces the earlier one.
        if (stamps->pages.size() < sheet) stamps->pages.resize(sheet);
        // No form is passed because it depends on the active description, which may not be loaded
        // yet. The cells get their form styles in the walk.
        stamps->pages[sheet - 1] = stamp_from_json(d, stamp_value, nullptr);
      }
    }
    // Fills the gaps: if only sheet 3 was stored, pages 1 and 2 are null here. Later code reads
    // every page without a null test.
    for (auto& page : stamps->pages) {
      if (!page) {
        page = std::make_shared<StampNode>(d.instance());
        page->set_owner(&d);
      }
    }
    // A specification has at least one page, even when no stamp was stored.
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
      // Counted before the empty check, so a skipped page still uses up its number: with texts on
      // pages 1 and 3, the entries say 1 and 3. Empty pages at the end are not recorded.
      ++sheet;
      json s = stamp_to_json(*page);
      if (s.empty()) continue;
      s["sheet"] = sheet;
      out.push_back(s);
    }
    if (!out.empty()) content["stamps"] = out;
  };
  part.walk = [](DocumentModel& d) {
    // Descriptions are loaded by now, so the pages can take their forms.
    auto stamps = page_stamps_of(d);
    // Page 0 and the pages after it can have different forms, so the form is looked up for each
    // page. With an unknown style the page keeps its cells unchanged.
    for (std::size_t i = 0; i < stamps->pages.size(); ++i) {
      if (const auto* form = page_form(d, i)) reform_stamp(d, *stamps->pages[i], *form);
    }
    // Must run before the loop below, which uses one index for both lists and relies on their
    // equal length.
    sync_page_sheets(d, *stamps);
    for (std::size_t i = 0; i < stamps->sheets.size(); ++i) {
      stamps->sheets[i]->reference = d.instance()->next_reference();
      stamps->pages[i]->reference = d.instance()->next_reference();
    }
  };
  part.create = [](DocumentModel& d) {
    auto stamps = std::make_shared<PageStamps>();
    // The new page has no cells yet; it gets them when the walk applies the form of the active
    // description.
    auto page = std::make_shared<StampNode>(d.instance());
    page->set_owner(&d);
    stamps->pages.push_back(page);
    d.parts["stamps"] = stamps;
  };
  register_content_part(std::move(part));
}

}  // namespace

void register_view_collection(ViewCollection kind) {
  auto& kinds = collection_registry();
  kinds.push_back(std::move(kind));
  // Sorting at each registration keeps the list ready for loading, saving and walking. The stable
  // sort leaves kinds of equal walk_order in the order they were registered, so reference numbers
  // stay repeatable.
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const ViewCollection& a, const ViewCollection& b) { return a.walk_order < b.walk_order; });
}
const std::vector<ViewCollection>& view_collections() {
  content_parts();  // registrations happen with the content parts
  return collection_registry();
}
void register_view_detail(ViewDetail detail) { detail_registry().push_back(std::move(detail)); }
// Details keep their registration order, which is also the order in which they load and save.
const std::vector<ViewDetail>& view_details() {
  content_parts();
  return detail_registry();
}

// Takes two ids, first for the sheet and then for its stamp. The sheet is returned without being
// added to the document's list and without a reference; both are left to the caller.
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
  // If the catalogue lacks the style, the sheet is still made, but its stamp has no cells.
  if (const auto* form = d.instance()->catalogue().drawing_style(library, style))
    reform_stamp(d, *sheet->stamp, form->stamp_cells);
  return sheet;
}

void reform_stamp(DocumentModel& d, StampNode& stamp, const std::map<int, int>& form) {
  // Works in two passes. With cells 1 and 2, hidden cell 3 and the form {2:5, 3:6, 4:7}, the first
  // pass hides 1; the second keeps 2, brings back 3 and makes an empty 4, with default styles 5, 6
  // and 7.
  for (auto it = stamp.cells.begin(); it != stamp.cells.end();) {
    if (form.count(it->first)) {
      ++it;
      continue;
    }
    // The text moves as the same node, so it comes back unchanged under a later form. An older
    // hidden text with this id is replaced.
    stamp.hidden[it->first] = it->second;
    it = stamp.cells.erase(it);
  }
  for (const auto& [id, style] : form) {
    // Indexing adds a null entry for an id that is not there yet; the block below must fill it
    // before default_style is set.
    auto& cell = stamp.cells[id];
    if (!cell) {
      auto hidden = stamp.hidden.find(id);
      if (hidden != stamp.hidden.end()) {
        cell = hidden->second;
        stamp.hidden.erase(hidden);
      } else {
        cell = std::make_shared<TextNode>(d.instance(), style);
        adopt_text(cell, &d);
      }
    }
    // Also runs for cells that stayed, since the new form may give the same id another style.
    cell->default_style = style;
  }
}

DescriptionPtr active_description(const DocumentModel& d) {
  auto descriptions = descriptions_of(d);
  if (!descriptions || descriptions->items.empty()) return nullptr;
  // The first description marked Active wins if several are; with none marked, the first in the
  // list stands in, so null means there are no descriptions at all.
  for (const auto& description : descriptions->items) {
    if (description->props.value("Active", false)) return description;
  }
  return descriptions->items.front();
}

const std::map<int, int>* page_form(const DocumentModel& d, std::size_t page) {
  auto description = active_description(d);
  if (!description) return nullptr;
  // The look-up uses the applied pair, so a style that is only set on the members does not change
  // the form. The pointer leads into the catalogue's own data and is not the caller's to free.
  const auto* style =
      d.instance()->catalogue().specification_style(description->applied_library, description->applied_style);
  if (!style) return nullptr;
  return page == 0 ? &style->first_page_cells : &style->following_page_cells;
}

std::vector<SheetPtr> layout_sheets(DocumentModel& d) {
  if (d.kind() == DocKind::drawing) {
    auto sheets = sheets_of(d);
    return sheets ? sheets->items : std::vector<SheetPtr>{};
  }
  if (d.kind() != DocKind::specification) return {};
  auto stamps = page_stamps_of(d);
  if (!stamps) return {};
  // Pages may have come or gone since the walk, so the sheets are matched to them again at each
  // call.
  sync_page_sheets(d, *stamps);
  // A page sheet made after loading draws its reference now.
  for (auto& sheet : stamps->sheets) {
    // 0 means not drawn yet. Sheets that have a reference keep it, so repeated calls give the same
    // numbers and draw nothing new.
    if (sheet->reference == 0) sheet->reference = d.instance()->next_reference();
  }
  return stamps->sheets;
}

// Takes no persistent id and does not add the description to the document. Asking for an active
// one leaves the mark on the others alone; since active_description takes the first marked, the
// caller has to settle which one counts.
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

// The register functions defined above only hand over callbacks; documents are touched later, when
// a part's load, create, walk or save runs.
void register_document_parts() {
  register_view_object_kinds();
  register_text_style_part();
  register_page_stamps();
  register_sheets();
  register_technical_demand();
  register_views();
  register_descriptions();
  register_attachment_part();
  register_assembly_rows_part();
}

}  // namespace kompas_sim
