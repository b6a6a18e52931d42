// Layout sheets (ILayoutSheets, ILayoutSheet) and their stamps (IStamp) of
// drawings and of specification pages.
#include <algorithm>
#include <cstdlib>

#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/collection.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/model.hpp"

namespace kompas_sim {

namespace {

// The drawing-object type code of a stamp (the simulator's own code; no
// member of the program compares it with a KOMPAS constant).
constexpr int kStampDrawingObjectType = 62;

// The cast is unchecked, so use this only in members of the ILayoutSheet table, where the object
// is a SheetNode. The same rule ties stamp() to IStamp members.
SheetNode& sheet(Ctx& ctx) { return static_cast<SheetNode&>(ctx.self); }
StampNode& stamp(Ctx& ctx) { return static_cast<StampNode&>(ctx.self); }

DocumentModel& document(Ctx& ctx) {
  auto* d = ctx.self.owner_document();
  // ctx.fail must not return here, since the next line dereferences the pointer. Callers can
  // therefore use the result without a test of their own.
  if (!d) ctx.fail(com::E_FAIL_, "the object belongs to no document");
  return *d;
}

// Sheets of a specification are page sheets: their layout comes from the active description, while
// a drawing sheet stores its own. The layout members below branch on this.
bool is_page_sheet(Ctx& ctx) { return document(ctx).kind() == DocKind::specification; }

// 1-based position of a sheet in its document, 0 once it is gone.
std::size_t sheet_number(Ctx& ctx, const Node& node) {
  // The number is worked out on each call by comparing addresses in the current list. Nothing has
  // to be renumbered when an earlier sheet goes: the old sheet 3 simply answers 2 afterwards.
  auto sheets = layout_sheets(document(ctx));
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (sheets[i].get() == &node) return i + 1;
  }
  return 0;
}

// 1-based number of the sheet whose stamp this is, 0 once it is gone.
std::size_t stamp_sheet_number(Ctx& ctx) {
  auto sheets = layout_sheets(document(ctx));
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (sheets[i]->stamp.get() == &ctx.self) return i + 1;
  }
  return 0;
}

// Being alive takes two things: the object is still found in its document, so its number is not 0,
// and that document is open.
bool live(Ctx& ctx, std::size_t number) { return number != 0 && document(ctx).open; }

com::Variant sheets_collection(Ctx& ctx) {
  auto& d = document(ctx);
  // Other document kinds answer null instead of failing.
  if (d.kind() != DocKind::drawing && d.kind() != DocKind::specification) return com::Variant::null();
  return ctx.obj(d.helper("LayoutSheets", {"ILayoutSheets"}));
}

// The collection's faults are named by the document ("<file>", "any").
template <class F>
com::Variant with_sheets(Ctx& ctx, F f) {
  auto& d = document(ctx);
  // The items live in this function only, so f has to finish its work on the view and return a
  // complete value; it must not keep the view.
  auto items = as_nodes(layout_sheets(d));
  CollectionView view(ctx, items, "LayoutSheets");
  view.fault = ctx.instance.faults().collection_fault(d, "LayoutSheets");
  return f(view);
}

void register_collection() {
  for (const char* iface : {"IKompasDocument", "IDrawingDocument"})
    member_table(iface).prop("LayoutSheets", sheets_collection);
  auto& t = member_table("ILayoutSheets");
  t.prop("Count", [](Ctx& ctx) { return with_sheets(ctx, [](CollectionView& v) { return v.count(); }); });
  t.method("Item", [](Ctx& ctx, const com::Args& args) {
    return with_sheets(ctx, [&](CollectionView& v) { return v.item(args); });
  });
  t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
    return with_sheets(ctx, [&](CollectionView& v) { return v.enumerate(args); });
  });
}

// The default work area of the sheet at 0-based position i: A4 frames side by side.
std::vector<double> default_work_area(std::size_t i) {
  // Position 0 gives 20, 292, 205, 5 and position 1 gives 270, 292, 455, 5. The step of 250 is
  // wider than an A4 sheet (210), which leaves a gap of 40 between neighbours.
  double shift = 250.0 * static_cast<double>(i);
  return {20.0 + shift, 292.0, 205.0 + shift, 5.0};
}

void register_sheet() {
  auto& t = member_table("ILayoutSheet");
  t.prop("Number", [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(sheet_number(ctx, ctx.self))); });
  // The name follows the current position and is not stored, so it changes when an earlier sheet
  // is removed; a sheet that is gone reads with number 0.
  t.prop("Name", [](Ctx& ctx) { return com::Variant("Лист " + std::to_string(sheet_number(ctx, ctx.self))); });
  t.prop("SheetType", [](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value("SheetType", 0)); });

  // Drawings: the pair last put, as given; Update() applies it. A page
  // sheet reads its description's applied pair and takes no put: the
  // specification's style is changed through its description.
  t.prop_rw(
      "LayoutLibraryFileName", ValueKind::string,
      [](Ctx& ctx) {
        if (is_page_sheet(ctx)) {
          // There may be no active description; the library then reads as empty, and the style
          // number below as 0.
          auto description = active_description(document(ctx));
          return com::Variant(description ? description->applied_library : std::string());
        }
        return com::Variant(ctx.self.props.value("LayoutLibraryFileName", std::string()));
      },
      [](Ctx& ctx, const com::Variant& value) {
        if (is_page_sheet(ctx)) ctx.fail(com::DISP_E_MEMBERNOTFOUND_, "is read-only on a specification sheet");
        // Only the pending value changes here. The applied pair stays as it was until Update()
        // accepts the new one, yet a read already returns the pending value.
        ctx.self.props["LayoutLibraryFileName"] = value.as_string();
        ctx.changed();
      });
  t.prop_rw(
      "LayoutStyleNumber", ValueKind::i4,
      [](Ctx& ctx) {
        if (is_page_sheet(ctx)) {
          auto description = active_description(document(ctx));
          return com::Variant::i4(description ? description->applied_style : 0);
        }
        return com::Variant::i4(ctx.self.props.value("LayoutStyleNumber", 0));
      },
      [](Ctx& ctx, const com::Variant& value) {
        if (is_page_sheet(ctx)) ctx.fail(com::DISP_E_MEMBERNOTFOUND_, "is read-only on a specification sheet");
        // Library and number are put one after the other, so the pair can be inconsistent for a
        // moment; that is why neither put looks the style up.
        ctx.self.props["LayoutStyleNumber"] = value.as_i4();
        ctx.changed();
      });
  t.prop("LayoutName", [](Ctx& ctx) {
    // Only specification sheets have it; on a drawing sheet it is absent.
    if (!is_page_sheet(ctx)) ctx.fail(com::DISP_E_UNKNOWNNAME_, "unknown name 'LayoutName'");
    auto description = active_description(document(ctx));
    return com::Variant(description ? description->applied_library : std::string());
  });
  t.prop("Stamp", [](Ctx& ctx) { return ctx.obj(sheet(ctx).stamp); });
  // The answer is one array of five: true, then the four area values in their stored order. Slots
  // that were passed in are checked for type and otherwise ignored.
  t.method("GetPlaceInsideFrames", [](Ctx& ctx, const com::Args& args) {
    // The short form, or the four out-argument slots (omitted or reals).
    if (!args.empty() && args.size() != 4) ctx.arg_count(args, 0, 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].is_empty() && args[i].type() != com::VarType::r8)
        ctx.fail(com::DISP_E_TYPEMISMATCH_, "an out-argument slot takes a real", static_cast<int>(i));
    }
    auto& s = sheet(ctx);
    std::size_t number = sheet_number(ctx, s);
    // A sheet that is gone has number 0 and uses position 0, because 0 - 1 would wrap round in an
    // unsigned type. A stored work area must hold at least four values, as indexes 0 to 3 are read
    // below.
    auto area = s.work_area.empty() ? default_work_area(number ? number - 1 : 0) : s.work_area;
    return com::Variant(std::vector<com::Variant>{com::Variant(true), com::Variant::r8(area[0]),
                                                  com::Variant::r8(area[1]), com::Variant::r8(area[2]),
                                                  com::Variant::r8(area[3])});
  });
  t.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    // A page sheet's form follows its description, which applies the style.
    if (is_page_sheet(ctx)) return com::Variant(true);
    auto& s = sheet(ctx);
    auto& d = document(ctx);
    std::string library = s.props.value("LayoutLibraryFileName", std::string());
    int style = s.props.value("LayoutStyleNumber", 0);
    // The pending pair is looked up as a whole, and a null result means that the catalogue has no
    // such drawing style.
    const auto* form = ctx.instance.catalogue().drawing_style(library, style);
    if (!form) {
      // An unknown pair is rolled back to the last applied one, so after a false answer the
      // properties again describe the form the sheet really has.
      s.props["LayoutLibraryFileName"] = s.applied_library;
      s.props["LayoutStyleNumber"] = s.applied_style;
      return com::Variant(false);
    }
    // With an unchanged pair the work stops here: the stamp is not reformed and the document is
    // not marked as changed.
    if (library == s.applied_library && style == s.applied_style) return com::Variant(true);
    s.applied_library = library;
    s.applied_style = style;
    // The sheet keeps its stamp node and only the cells are reformed to the new style. The stamp
    // pointer is dereferenced, so a sheet that gets here must have one.
    reform_stamp(d, *s.stamp, form->stamp_cells);
    ctx.changed();
    return com::Variant(true);
  });
  t.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
  t.prop("Valid", [](Ctx& ctx) { return com::Variant(live(ctx, sheet_number(ctx, ctx.self))); });
}

void register_stamp() {
  auto& t = member_table("IStamp");
  t.method("Text", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    int id = ctx.int_arg(args, 0);
    auto& cells = stamp(ctx).cells;
    auto it = cells.find(id);
    // An id without a cell gives null, not a failure.
    return it == cells.end() ? com::Variant::null() : ctx.obj(it->second);
  });
  t.method("GetNextColumnId", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    int id = ctx.int_arg(args, 0);
    // With this fault switched on, the first step of a walk over the columns already answers 0, so
    // the stamp looks as if it had no cells.
    if (id == 0 && ctx.instance.faults().stamp_quirk_on(ctx.self)) return com::Variant::i4(0);
    const auto& cells = stamp(ctx).cells;
    // The walk starts with 0, passes each answer back in and ends at 0. With cells 1, 2 and 16 it
    // goes 0 to 1, 1 to 2, 2 to 16, 16 to 0. The id passed in need not exist: 5 also leads to 16.
    auto next = cells.upper_bound(id);
    return com::Variant::i4(next == cells.end() ? 0 : next->first);
  });
  t.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return com::Variant(true);
  });
  t.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
  t.prop("Crossed", [](Ctx&) { return com::Variant(false); });
  t.prop("Valid", [](Ctx& ctx) { return com::Variant(live(ctx, stamp_sheet_number(ctx))); });
  t.prop("AutoSorted", [](Ctx&) { return com::Variant(false); });
  t.prop("DrawingObjectType", [](Ctx&) { return com::Variant::i4(kStampDrawingObjectType); });

  // Every drawing object answers its persistent id the same way; whichever
  // node kind registers first provides it.
  auto& base = member_table("IDrawingObject1");
  if (!base.find("Id"))
    base.prop("Id", [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(ctx.self.persistent_id)); });
}

// "sheet:N" a layout sheet (from 1), "sheet:N/stamp" its stamp,
// "sheet:N/stamp/cell:K" the text of a stamp cell.
bool parse_number(const std::string& text, std::size_t& pos, long& out) {
  std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  // At least one digit and at most nine are accepted. The largest value, 999999999, fits a 32-bit
  // long, so the conversion below cannot overflow.
  if (pos == start || pos - start > 9) return false;
  out = std::strtol(text.substr(start, pos - start).c_str(), nullptr, 10);
  return true;
}

bool sheet_selector_matches(const Node& node, const std::string& part) {
  auto* d = node.owner_document();
  if (!d) return false;
  // The prefix itself is not checked again. A part with nothing after it fails in parse_number,
  // which finds no digit.
  std::size_t pos = 6;  // after "sheet:"
  long number = 0;
  // Numbers count from 1; refusing 0 here keeps the subtraction below from wrapping round.
  if (!parse_number(part, pos, number) || number < 1) return false;
  const Node* sheet_node = nullptr;
  const StampNode* stamp_node = nullptr;
  auto index = static_cast<std::size_t>(number - 1);
  if (d->kind() == DocKind::drawing) {
    auto sheets = sheets_of(*d);
    if (!sheets || index >= sheets->items.size()) return false;
    sheet_node = sheets->items[index].get();
    stamp_node = sheets->items[index]->stamp.get();
  } else if (d->kind() == DocKind::specification) {
    auto stamps = page_stamps_of(*d);
    if (!stamps || index >= stamps->pages.size()) return false;
    // Pages and sheet nodes are separate lists, and there may be fewer sheet nodes than pages.
    // Such a page still matches by its stamp, while its plain "sheet:N" form matches nothing.
    if (index < stamps->sheets.size()) sheet_node = stamps->sheets[index].get();
    stamp_node = stamps->pages[index].get();
  } else {
    return false;
  }
  // The text ended after the number, so the sheet itself is meant. A null sheet_node can never
  // equal the address of a node.
  if (pos == part.size()) return sheet_node == &node;
  const std::string stamp_part = "/stamp";
  if (part.compare(pos, stamp_part.size(), stamp_part) != 0) return false;
  pos += stamp_part.size();
  if (pos == part.size()) return stamp_node == &node;
  const std::string cell_part = "/cell:";
  if (part.compare(pos, cell_part.size(), cell_part) != 0) return false;
  pos += cell_part.size();
  long cell = 0;
  // For "sheet:2/stamp/cell:16" the position now stands after 16, at the end of the text. Anything
  // that follows the cell number makes the selector match nothing.
  if (!parse_number(part, pos, cell) || pos != part.size() || !stamp_node) return false;
  auto it = stamp_node->cells.find(static_cast<int>(cell));
  return it != stamp_node->cells.end() && it->second.get() == &node;
}

// The call runs while the program's static objects are set up, apart from register_sheet_members.
// The comma expression supplies the value that the constant needs.
[[maybe_unused]] const bool sheet_selectors_registered =
    (register_selector_form("sheet:", sheet_selector_matches), true);

}  // namespace

void register_sheet_members() {
  register_collection();
  register_sheet();
  register_stamp();
}

}  // namespace kompas_sim
