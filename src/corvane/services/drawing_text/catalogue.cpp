// The text-owner catalogue: every text field of every text-bearing owner of
// a drawing or fragment, each with its live text, live owner and stable text
// locator. Reads only.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "corvane/services/drawing_text/internal.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using namespace drawing_text;

namespace {

// dimensions() reads these from IDimensionText in this order. Each string is both the member name
// asked of KOMPAS and the `field` written into the slot, so changing one changes the slot's stable
// locator too.
constexpr const char* DIMENSION_TEXT_FIELDS[] = {"Prefix", "NominalText", "HighDeviation", "LowDeviation",
                                                 "Unit",   "Suffix",      "TextUnder"};

// One leader type: the DrawingObjectType number it is chosen by, the interface its text members
// are read from, and the suffix that follows "leader_" in the slot's owner kind.
struct LeaderRow {
  std::int64_t type;
  const char* interface_name;
  const char* kind;
  std::vector<const char*> fields;
};
// Built on the first call and kept for the life of the program, so leaders() can hold an iterator
// into it. A type without a row here is tried as IChangeLeader instead.
const std::vector<LeaderRow>& leader_fields() {
  static const std::vector<LeaderRow> rows{
      {20, "ILeader", "simple", {"TextAfterShelf", "TextOnBranch", "TextOnShelf", "TextUnderBranch", "TextUnderShelf"}},
      {21, "IPositionLeader", "position", {"Positions", "UnderPositionText"}},
      {22, "IBrandLeader", "brand", {"TextOnBranch", "TextUnderBranch", "Designation"}},
      {23, "IMarkLeader", "mark", {"TextOnBranch", "TextUnderBranch", "Designation"}},
  };
  return rows;
}

// What owner_collection needs to walk one collection without code of its own: the container's
// property, the collection's accessor, the interface of an item and its text members. `owner_kind`
// also becomes the locator segment, so it must differ between the specs used in one view.
struct OwnerSpec {
  const char* owner_kind;
  const char* collection;
  const char* accessor;
  const char* interface_name;
  std::vector<const char*> fields;
};
// Collections read from a view's ISymbols2DContainer. Roughness signs and tolerances are not
// listed because their texts sit on a second interface; annotations() walks those itself.
const std::vector<OwnerSpec>& symbol_owner_specs() {
  static const std::vector<OwnerSpec> specs{
      {"base", "Bases", "Base", "IBase", {"Text"}},
      {"cut_line", "CutLines", "CutLine", "ICutLine", {"Text", "AdditionalText"}},
      {"view_pointer", "ViewPointers", "ViewPointer", "IViewPointer", {"Text", "AdditionalText"}},
      {"remote_element", "RemoteElements", "RemoteElement", "IRemoteElement", {"AdditionalText", "TextUp", "TextDown"}},
  };
  return specs;
}
// Collections read from a view's IBuildingContainer; building() walks them with severity "info",
// so a collection that fails here is reported more mildly than one of the symbol container.
const std::vector<OwnerSpec>& building_owner_specs() {
  static const std::vector<OwnerSpec> specs{
      {"building_axis", "BuildingAxes", "BuildingAxis", "IBuildingAxis", {"Text", "TextBefore", "TextAfter"}},
      {"building_mark", "Marks", "Mark", "IMark", {"Name", "Number", "TextBefore", "TextAfter", "TextUnder"}},
      {"unit_marking", "UnitMarkings", "UnitMarking", "IUnitMarking", {"TextUp", "TextDown"}},
      {"cut_unit_marking", "CutUnitMarkings", "CutUnitMarking", "ICutUnitMarking", {"TextUp", "TextDown"}},
      {"unit_number", "UnitNumbers", "UnitNumber", "IUnitNumber", {"TextUp", "TextDown"}},
      {"brace", "Braces", "Brace", "IBrace", {"Text"}},
      {"multi_text_leader", "MultiTextLeaders", "MultiTextLeader", "IMultiTextLeader", {"Text"}},
  };
  return specs;
}
// Members of IRoughParams, while the slots made from them name the IRough handle as owner.
constexpr const char* ROUGH_FIELDS[] = {"RoughParamText", "ProcessText", "BaseLengthText", "TrendText"};

// The diagnostic of a step that failed: `locator` says where the walk stood, `source` which
// collection, cell or interface it was reading. The walk goes on after it.
Json catalog_error(const std::string& locator, const std::string& source, const std::exception& failure,
                   const char* severity = "warning") {
  return Json{{"code", "text_owner_catalog_error"},
              {"severity", severity},
              {"locator", locator},
              {"source", source},
              {"error", error_payload(failure)}};
}

// A text member of an owner: null when the member is absent; any other
// failure of the read propagates and ends the collection.
Dispatch text_member(const Dispatch& owner, const std::string& member) {
  // Only an unknown member name counts as absence. The empty handle then passes through add_slot
  // without making a slot, so field lists may name members that some objects lack.
  try {
    return object_of(owner.get(member));
  } catch (const ::com::ComError& error) {
    if (error.hresult() == ::com::DISP_E_UNKNOWNNAME_) return {};
    throw;
  }
}

// What a slot may carry besides its owner's own reads.
struct Extra {
  // Null is a real answer here (the flag could not be read), so `auto_sorted_given` tells it apart
  // from a caller that supplied nothing. Without the flag add_slot would ask the owner again.
  Json auto_sorted = nullptr;
  bool auto_sorted_given = false;
  Json cell_read_only = nullptr;
  Json cell_format = nullptr;
  Json sheet_index = nullptr;
  Json cell_id = nullptr;
};

// One walk: the slot list with its bound, and the view being walked.
struct Walk {
  // Borrowed from the caller: the catalogue must outlive the walk, which appends slots and
  // diagnostics to it directly.
  DrawingTextService::Catalogue& out;
  // Bounds the slots, not the owners: a dimension with seven readable texts uses up seven.
  std::int64_t max_objects;
  // walk_view sets these two and `prefix` anew for each view; slots added with in_view false get
  // null for both numbers whatever they hold.
  Json view_index = nullptr;
  Json view_number = nullptr;
  std::string prefix;

  // What the slots of one owner (a table's cells, a dimension's fields) share,
  // read once: keyed by the owner's handle, which every slot of it keeps alive.
  struct OwnerRead {
    // `auto_sorted` is filled only when a slot arrives without a value of its own, which spares
    // the read for dimensions and leaders. An empty optional means not asked yet; a null inside it
    // means asked and unreadable.
    Json id, reference, drawing_object_type, valid;
    std::optional<Json> auto_sorted;
  };
  // The key is a bare address, so an entry is meaningful only while some handle holds that object.
  // add_slot keeps this true by storing the owner in the slot it appends.
  std::map<const void*, OwnerRead> owners;

  // A bound of 0 or less is full from the start, so no view is walked at all.
  bool full() const { return static_cast<std::int64_t>(out.text_slots.size()) >= max_objects; }

  // Owner types that the walk read already to choose the owner's fields (the leaders).
  std::map<const void*, Json> known_types;

  // Reads the shared facts on the first slot of an owner and returns the stored ones afterwards: a
  // table of 12 cells costs one set of reads, not 12. The returned reference stays valid while
  // more owners are added, since map entries do not move.
  OwnerRead& owner_read(const Dispatch& owner) {
    auto [at, added] = owners.try_emplace(owner.impl().get());
    if (added) {
      at->second.id = object_id(owner);
      at->second.reference = safe_int(owner, "Reference");
      auto known = known_types.find(owner.impl().get());
      at->second.drawing_object_type =
          known != known_types.end() ? known->second : safe_int(owner, "DrawingObjectType");
      at->second.valid = safe_bool(owner, "Valid");
    }
    return at->second;
  }

  // The one place where slots are made. An empty text or a full list is passed over silently, so
  // callers may loop over their fields without checking either.
  void add_slot(const Dispatch& raw_text, const Dispatch& owner, const std::string& owner_kind,
                const std::string& field, const std::string& locator, std::int64_t owner_index, Extra extra = {},
                bool in_view = true) {
    // Tested before owner_read, so that a slot which will not be kept costs no calls and leaves no
    // entry in `owners` for a handle that nothing holds.
    if (!raw_text || full()) return;
    TextSlot slot;
    slot.owner_kind = owner_kind;
    slot.field = field;
    slot.raw_text = raw_text;
    slot.owner = owner;
    slot.view_index = in_view ? view_index : Json(nullptr);
    slot.view_number = in_view ? view_number : Json(nullptr);
    slot.owner_index = owner_index;
    auto& read = owner_read(owner);
    slot.owner_id = read.id;
    slot.owner_reference = read.reference;
    slot.drawing_object_type = read.drawing_object_type;
    // A value the caller gave wins, even when null; otherwise the owner's own AutoSorted is read
    // once and kept for its later slots.
    if (extra.auto_sorted_given) {
      slot.auto_sorted = extra.auto_sorted;
    } else {
      if (!read.auto_sorted) read.auto_sorted = safe_bool(owner, "AutoSorted");
      slot.auto_sorted = *read.auto_sorted;
    }
    slot.valid = read.valid;
    slot.cell_read_only = std::move(extra.cell_read_only);
    slot.cell_format = std::move(extra.cell_format);
    slot.sheet_index = std::move(extra.sheet_index);
    slot.cell_id = std::move(extra.cell_id);
    // Takes the sheet and cell from the slot, not from `extra`, whose members were moved out just
    // above.
    slot.stable_locator = stable_text_locator(locator, owner_kind, field, slot.view_number, slot.sheet_index,
                                              slot.cell_id, slot.owner_id);
    out.text_slots.push_back(std::move(slot));
  }

  // Runs one collection's step; a failure adds one diagnostic and ends it.
  void contained(const std::string& locator, const std::string& source, const std::function<void()>& step,
                 const char* severity = "warning") {
    // What the step added before it failed stays: if item 3 of a collection throws, the slots of
    // items 0 to 2 are kept and items from 3 on are lost. Steps can nest, and the innermost one
    // takes the failure, which is how a single table cell can fail alone.
    try {
      step();
    } catch (const std::exception& error) {
      out.diagnostics.push_back(catalog_error(locator, source, error, severity));
    }
  }

  // With the prefix "view:1@0", at("leader", 2) gives "view:1@0/leader:2". The index is the
  // position in the collection, counted from 0.
  std::string at(const std::string& what, std::size_t index) const {
    return prefix + "/" + what + ":" + std::to_string(index);
  }

  // Walks cells by id and not by row and column. The cells share the owner, and so its cached
  // facts, with whatever other texts that owner has.
  void table_cells(const Dispatch& raw_table, const Dispatch& owner, const std::string& owner_kind,
                   const std::string& table_locator, std::int64_t owner_index) {
    auto table = cast_if_possible(raw_table, "ITable");
    auto rows = safe_int(table, "RowsCount");
    auto columns = safe_int(table, "ColumnsCount");
    // An unreadable count is taken as 0, which makes the product 0 and skips the loop. A table of
    // 3 rows and 4 columns gives the ids 1 to 12.
    std::int64_t total = (rows.is_number_integer() ? rows.get<std::int64_t>() : 0) *
                         (columns.is_number_integer() ? columns.get<std::int64_t>() : 0);
    for (std::int64_t id = 1; id <= total && !full(); ++id) {
      // Contained per cell, so one unreadable cell adds a diagnostic and the next id is still
      // tried.
      contained(table_locator, "CellById(" + std::to_string(id) + ")", [&] {
        auto cell = object_of(table.call("CellById", {Variant::i4(static_cast<std::int32_t>(id))}));
        // Leaves only this cell's step; the loop goes on with the next id.
        if (!cell) return;
        auto cell_id = safe_int(cell, "CellID");
        // The cell's own CellID is preferred; the id it was asked for stands in when CellID is
        // unreadable or 0, so the locator always has a number.
        if (!cell_id.is_number_integer() || cell_id == 0) cell_id = id;
        Extra extra;
        // Caught here and not by the step around it: a cell without a readable format still yields
        // its text, with the error kept in `cell_format`.
        try {
          extra.cell_format = cell_format_snapshot(cast(cell, "ICellFormat"));
          extra.cell_read_only = extra.cell_format["read_only"];  // the one read of the format's ReadOnly
        } catch (const std::exception& error) {
          extra.cell_format = Json{{"available", false}, {"error", error_payload(error)}};
        }
        // Taken before the move on the next line empties `cell_id`; both the field name and the
        // locator need it.
        const auto digits = cell_id.dump();
        extra.cell_id = std::move(cell_id);
        add_slot(object_of(cell.get("Text")), owner, owner_kind, "Cell(" + digits + ")",
                 table_locator + "/cell:" + digits, owner_index, std::move(extra));
      });
    }
  }

  // A free text is one object seen through two interfaces: IText gives the slot's text,
  // IDrawingText its owner.
  void drawing_texts(const Dispatch& container) {
    contained(prefix, "DrawingTexts", [&] {
      auto items = collection_items(container.get("DrawingTexts"), "DrawingText");
      for (std::size_t i = 0; i < items.size() && !full(); ++i) {
        auto raw = object_of(items[i]);
        add_slot(cast_if_possible(raw, "IText"), cast_if_possible(raw, "IDrawingText"), "drawing_text", "Text",
                 at("drawing_text", i), static_cast<std::int64_t>(i));
      }
    });
  }

  // Each dimension kind is a step of its own, so a failure among one kind does not keep the
  // following kinds from being walked.
  void dimensions(const Dispatch& symbols) {
    for (const auto& row : DIMENSION_COLLECTIONS) {
      if (full()) return;
      contained(prefix, std::string("dimension.") + row.kind, [&] {
        auto items = collection_items(symbols.get(row.collection), row.accessor);
        for (std::size_t i = 0; i < items.size() && !full(); ++i) {
          auto raw = object_of(items[i]);
          auto owner = cast_if_possible(raw, row.interface_name);
          // A dimension that refuses IDimensionText throws here and ends the walk of its kind,
          // unlike the casts beside it, which tolerate a refusal.
          auto texts = cast(raw, "IDimensionText");
          auto dimension2d = raw.query("IDimension2D");
          // AutoSorted belongs to IDimension2D here. It is marked as given even when that
          // interface is absent, so that add_slot records null and does not ask the owner. The
          // same `extra` is copied for every field.
          Extra extra{.auto_sorted = dimension2d ? safe_bool(dimension2d, "AutoSorted") : Json(nullptr),
                      .auto_sorted_given = true};
          // All fields of one dimension share this locator; stable_text_locator gets the field
          // name separately.
          auto locator = prefix + "/dimension:" + row.kind + ":" + std::to_string(i);
          for (const char* field : DIMENSION_TEXT_FIELDS)
            add_slot(text_member(texts, field), owner, std::string("dimension_") + row.kind, field, locator,
                     static_cast<std::int64_t>(i), extra);
        }
      });
    }
  }

  void leaders(const Dispatch& symbols) {
    contained(prefix, "Leaders", [&] {
      auto items = collection_items(symbols.get("Leaders"), "Leader");
      for (std::size_t i = 0; i < items.size() && !full(); ++i) {
        auto raw = object_of(items[i]);
        auto type = safe_int(raw, "DrawingObjectType");
        const auto& rows = leader_fields();
        // An unreadable type is null, equals no row, and so takes the IChangeLeader path like an
        // unlisted number. Type 21, for example, gives IPositionLeader and slots of kind
        // "leader_position".
        auto row = std::find_if(rows.begin(), rows.end(), [&](const LeaderRow& r) { return type == r.type; });
        Dispatch typed;
        std::string kind;
        std::vector<const char*> fields;
        if (row != rows.end()) {
          typed = cast(raw, row->interface_name);
          kind = row->kind;
          fields = row->fields;
        } else {
          // Asked with query and not cast: a leader that is no change leader either is reported
          // and skipped, while the leaders after it are still read.
          typed = raw.query("IChangeLeader");
          if (!typed) {
            out.diagnostics.push_back(Json{{"code", "unsupported_leader_text_owner"},
                                           {"locator", at("leader", i)},
                                           {"drawing_object_type", type}});
            continue;
          }
          kind = "change";
          fields = {"Designation"};
        }
        auto owner = cast_if_possible(raw, "IBaseLeader");
        // Must come before the add_slot calls below, which look the type up by this same handle.
        known_types.insert_or_assign(owner.impl().get(), type);  // one object: the type read above
        // Read from the typed interface, since the slot's owner is the IBaseLeader handle.
        Extra extra{.auto_sorted = safe_bool(typed, "AutoSorted"), .auto_sorted_given = true};
        for (const char* field : fields)
          add_slot(text_member(typed, field), owner, "leader_" + kind, field, at("leader", i),
                   static_cast<std::int64_t>(i), extra);
        known_types.erase(owner.impl().get());  // a handle without a slot may be freed, and its address reused
      }
    });
  }

  // Walks one collection as a spec describes it. Every spec is contained separately, so a failure
  // in "Marks" leaves "Braces" to be read.
  void owner_collection(const Dispatch& container, const OwnerSpec& spec, const char* severity = "warning") {
    if (full()) return;
    contained(
        prefix, spec.collection,
        [&] {
          auto items = collection_items(container.get(spec.collection), spec.accessor);
          for (std::size_t i = 0; i < items.size() && !full(); ++i) {
            auto owner = cast_if_possible(object_of(items[i]), spec.interface_name);
            for (const char* field : spec.fields)
              add_slot(text_member(owner, field), owner, spec.owner_kind, field, at(spec.owner_kind, i),
                       static_cast<std::int64_t>(i));
          }
        },
        severity);
  }

  // Spec-driven collections come first, then roughness signs and tolerances. As the bound is
  // shared, this order decides which texts are kept when the list fills up.
  void annotations(const Dispatch& symbols) {
    for (const auto& spec : symbol_owner_specs()) owner_collection(symbols, spec);
    if (!full())
      contained(prefix, "Roughs", [&] {
        auto items = collection_items(symbols.get("Roughs"), "Rough");
        for (std::size_t i = 0; i < items.size() && !full(); ++i) {
          auto raw = object_of(items[i]);
          auto owner = cast_if_possible(raw, "IRough");
          auto params = cast(raw, "IRoughParams");
          for (const char* field : ROUGH_FIELDS)
            add_slot(text_member(params, field), owner, "roughness", field, at("roughness", i),
                     static_cast<std::int64_t>(i));
        }
      });
    if (!full())
      contained(prefix, "Tolerances", [&] {
        auto items = collection_items(symbols.get("Tolerances"), "Tolerance");
        for (std::size_t i = 0; i < items.size() && !full(); ++i) {
          auto raw = object_of(items[i]);
          auto owner = cast_if_possible(raw, "ITolerance");
          auto param = cast(raw, "IToleranceParam");
          auto locator = at("tolerance", i);
          for (const char* field : {"BaseValue1", "BaseValue2"})
            add_slot(text_member(param, field), owner, "tolerance", field, locator, static_cast<std::int64_t>(i));
          // The frame table is optional. Its cells hang below the tolerance's locator, as in
          // "view:1@0/tolerance:0/cell:3", and take the tolerance as owner.
          if (auto table = object_of(param.get("Table")))
            table_cells(table, owner, "tolerance_table_cell", locator, static_cast<std::int64_t>(i));
        }
      });
  }

  void drawing_tables(const Dispatch& symbols) {
    contained(prefix, "DrawingTables", [&] {
      auto items = collection_items(symbols.get("DrawingTables"), "DrawingTable");
      for (std::size_t i = 0; i < items.size() && !full(); ++i) {
        auto raw = object_of(items[i]);
        auto owner = cast_if_possible(raw, "IDrawingTable");
        auto locator = at("drawing_table", i);
        add_slot(text_member(owner, "Title"), owner, "drawing_table_title", "Title", locator,
                 static_cast<std::int64_t>(i));
        // The title is added first, so a table that refuses ITable still keeps its title slot; the
        // refusal then ends the walk of the remaining tables.
        table_cells(cast(raw, "ITable"), owner, "drawing_table_cell", locator, static_cast<std::int64_t>(i));
      }
    });
  }

  void building(const Dispatch& view) {
    Dispatch container;
    // Most views hold no building elements and refuse the interface: that refusal is recorded without a throw.
    contained(
        prefix, "IBuildingContainer",
        [&] {
          std::optional<::com::ComError> refusal;
          container = cast_or_refusal(view, "IBuildingContainer", refusal);
          if (refusal) out.diagnostics.push_back(catalog_error(prefix, "IBuildingContainer", *refusal, "info"));
        },
        "info");
    // Still empty after a refusal or a failure, both already recorded above, so there is nothing
    // to walk.
    if (!container) return;
    for (const auto& spec : building_owner_specs()) owner_collection(container, spec, "info");
  }
};

// Exact, case-sensitive match; an empty category list selects nothing.
bool wanted(const std::vector<std::string>& categories, std::string_view name) {
  return std::find(categories.begin(), categories.end(), name) != categories.end();
}

// Walks one view, category by category. View 3 at position 0 gets the prefix "view:3@0", and one
// with an unreadable number "view:?@0".
void walk_view(Walk& walk, const Dispatch& view, std::size_t index, const std::vector<std::string>& categories) {
  walk.view_index = static_cast<std::int64_t>(index);
  walk.view_number = safe_int(view, "Number");
  // An unreadable number still leaves the view's position after "@".
  walk.prefix =
      "view:" + (walk.view_number.is_null() ? std::string("?") : walk.view_number.dump()) + "@" + std::to_string(index);
  // The two casts are contained apart, so a view lacking one container is still walked through the
  // other; an empty handle switches off the categories that depend on it.
  Dispatch drawing_container, symbols;
  walk.contained(walk.prefix, "IDrawingContainer", [&] { drawing_container = cast(view, "IDrawingContainer"); });
  walk.contained(walk.prefix, "ISymbols2DContainer", [&] { symbols = cast(view, "ISymbols2DContainer"); });
  if (drawing_container && wanted(categories, "drawing_text") && !walk.full()) walk.drawing_texts(drawing_container);
  if (symbols && wanted(categories, "dimensions") && !walk.full()) walk.dimensions(symbols);
  if (symbols && wanted(categories, "leaders") && !walk.full()) walk.leaders(symbols);
  if (symbols && wanted(categories, "annotations") && !walk.full()) walk.annotations(symbols);
  if (symbols && wanted(categories, "tables") && !walk.full()) walk.drawing_tables(symbols);
  if (wanted(categories, "building") && !walk.full()) walk.building(view);
}

// The stamp of each layout sheet, in sheet order.
struct SheetStamps {
  // The position in this list is the sheet index used in locators and in the `met` pairs, so
  // entries must be added in sheet order without gaps.
  std::vector<Dispatch> stamps;
  bool complete = false;  // every sheet's stamp was read
};

// A failed read of the Stamp property propagates; the two interface casts tolerate a refusal.
Dispatch sheet_stamp(const Variant& sheet) {
  return cast_if_possible(object_of(cast_if_possible(object_of(sheet), "ILayoutSheet").get("Stamp")), "IStamp");
}

// Slots of the stamp cells that GetNextColumnId yields, sheet by sheet; the
// set of (sheet, cell) pairs met, and the stamps read for the cells by id.
void enumerated_stamp_cells(Walk& walk, const Dispatch& drawing, std::set<std::pair<std::int64_t, std::int64_t>>& met,
                            SheetStamps& read) {
  walk.contained("document", "Stamp", [&] {
    auto sheets = collection_items(drawing.get("LayoutSheets"), "Item");
    // Declared outside the loop so that the count of sheets walked can be compared with their
    // number afterwards.
    std::size_t s = 0;
    for (; s < sheets.size() && !walk.full(); ++s) {
      auto sheet = static_cast<std::int64_t>(s);
      read.stamps.push_back(sheet_stamp(sheets[s]));
      // Refers into the vector, which is not extended again until the next sheet, when the
      // reference is renewed.
      const auto& stamp = read.stamps.back();
      std::set<std::int64_t> seen;
      // Asking with 0 gives the first id, and each id then asks for the next; an answer of 0 or
      // less ends the sheet.
      auto id = stamp.call("GetNextColumnId", {Variant::i4(0)}).to_i8();
      // A form that repeats an id would loop for ever: each id once per sheet.
      while (id > 0 && !seen.count(id) && !walk.full()) {
        seen.insert(id);
        Extra extra{.sheet_index = sheet, .cell_id = id};
        walk.add_slot(object_of(stamp.call("Text", {Variant::i4(static_cast<std::int32_t>(id))})), stamp, "stamp_cell",
                      "Text(" + std::to_string(id) + ")",
                      "sheet:" + std::to_string(sheet) + "/stamp:0/cell:" + std::to_string(id), 0, std::move(extra),
                      false);
        // Recorded whether or not the cell gave a text, so that the pass by id does not ask for it
        // again.
        met.insert({sheet, id});
        id = stamp.call("GetNextColumnId", {Variant::i4(static_cast<std::int32_t>(id))}).to_i8();
      }
    }
    // Not reached when a read above throws, and false when the bound stopped the loop before the
    // last sheet.
    read.complete = s == sheets.size();
  });
}

// The translatable cells that the enumeration missed (some stamps answer
// GetNextColumnId(0) with 0 although their cells are readable by id).
// `read`, when complete, holds the stamps that the enumeration read: the same
// handles, so that each stamp's owner facts are read once.
void explicit_stamp_cells(Walk& walk, const Dispatch& document,
                          const std::set<std::pair<std::int64_t, std::int64_t>>& met, SheetStamps& read) {
  // A partial list would shift or drop sheets, so it is emptied and read again from the start.
  // This runs outside any contained step: a failure here leaves the function.
  if (!read.complete) {
    auto drawing = cast(document, "IDrawingDocument");
    read.stamps.clear();
    for (const auto& sheet : collection_items(drawing.get("LayoutSheets"), "Item"))
      read.stamps.push_back(sheet_stamp(sheet));
  }
  for (std::size_t s = 0; s < read.stamps.size(); ++s) {
    auto sheet = static_cast<std::int64_t>(s);
    const auto& stamp = read.stamps[s];
    for (auto id : TRANSLATABLE_DRAWING_STAMP_CELL_IDS) {
      // The flag is set here because the caller worked it out before this pass. It means the list
      // filled up while ids were still left to try.
      if (walk.full()) {
        walk.out.truncated = true;
        return;
      }
      // Already met on this sheet, so a second slot with the same locator is avoided. The same id
      // on another sheet is a different pair.
      if (met.count({sheet, id})) continue;
      Dispatch text;
      try {
        text = object_of(stamp.call("Text", {Variant::i4(static_cast<std::int32_t>(id))}));
      } catch (const std::exception&) {
        continue;  // a cell the form cannot read is not part of it
      }
      if (!text) continue;
      Extra extra{.sheet_index = sheet, .cell_id = id};
      walk.add_slot(text, stamp, "stamp_cell", "Text(" + std::to_string(id) + ")",
                    "sheet:" + std::to_string(sheet) + "/stamp:0/cell:" + std::to_string(id), 0, std::move(extra),
                    false);
    }
  }
}

}  // namespace

// Views come first, then the technical demand and the stamps, which belong to the document.
// Failures inside contained steps become diagnostics; those of the reads made directly here, such
// as the IKompasDocument2D cast or DocumentType, reach the caller.
DrawingTextService::Catalogue DrawingTextService::collect_slots_core(const Dispatch& document,
                                                                     const std::vector<std::string>& categories,
                                                                     std::int64_t max_objects) {
  Catalogue out;
  // Slots are large: room for a drawing's usual texts spares the list its first regrowths.
  out.text_slots.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(max_objects, 0, 256)));
  // Initialised by position, in the order in which Walk declares its members; a member added in
  // between must be added here too.
  Walk walk{out, max_objects, nullptr, nullptr, "", {}, {}};
  auto document2d = cast(document, "IKompasDocument2D");
  auto manager = object_of(document2d.get("ViewsAndLayersManager"));
  auto views = collection_items(manager ? manager.get("Views") : Variant(), "View");
  for (std::size_t i = 0; i < views.size() && !walk.full(); ++i)
    walk_view(walk, cast_if_possible(object_of(views[i]), "IView"), i, categories);

  auto type = document.get("DocumentType").to_i8();
  std::set<std::pair<std::int64_t, std::int64_t>> met;
  SheetStamps stamps;
  // Technical demand and stamps are read only for document type 1; for other types the catalogue
  // ends with the views.
  const bool is_drawing = type == 1;
  if (is_drawing) {
    auto drawing = cast(document, "IDrawingDocument");
    walk.view_index = nullptr;
    walk.view_number = nullptr;
    if (wanted(categories, "technical_demand") && !walk.full()) {
      walk.contained(
          "document", "TechnicalDemand",
          [&] {
            auto demand = cast_if_possible(object_of(drawing.get("TechnicalDemand")), "ITechnicalDemand");
            // Only a readable false skips the demand. An unreadable IsCreated is null, which does
            // not equal false, so its text is still tried.
            if (safe_bool(demand, "IsCreated") == false) return;
            walk.add_slot(object_of(demand.get("Text")), demand, "technical_demand", "Text",
                          "document/technical_demand:0", 0, {}, false);
          },
          "info");
    }
    if (wanted(categories, "stamp") && !walk.full()) enumerated_stamp_cells(walk, drawing, met, stamps);
  }
  // Set before the pass by id, which runs only while there is room and raises the flag itself if
  // it runs out.
  out.truncated = walk.full();
  if (is_drawing && wanted(categories, "stamp") && !walk.full()) explicit_stamp_cells(walk, document, met, stamps);
  return out;
}

}  // namespace corvane::services
