// Decomposition of a specification into a fragment through API5: the
// fragment's ksDocument2D answers ksDecomposeObj, ksMoveObj, ksStoreTmpGroup
// and ksSaveDocument.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/kompas_sim/drawing_objects.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/document_saving.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/roots.hpp"
#include "platform/kompas_sim/specification_rows.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

// A temporary group of a fragment: the texts one decomposed sheet gave and
// how far it was moved. Session state, never stored.
struct TmpGroup {
  // In reading order: the position in this list decides how far down the line is placed when the
  // group is stored.
  std::vector<std::string> texts;
  // The sum of all moves so far, used as the position of the first line.
  double dx = 0.0;
  double dy = 0.0;
};
using TmpGroups = std::map<std::int32_t, TmpGroup>;

constexpr double LINE_PITCH = 8.0;  // mm between the decomposed lines of one sheet

// The methods below are registered for ksDocument2D as a whole, so they can also be called on
// other kinds of documents; those get null here and the methods answer 0.
DocumentPtr bound_fragment(Ctx& ctx) {
  auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
  return document && document->kind() == DocKind::fragment ? document : nullptr;
}

// The map is created on first use and kept in the fragment's parts, so a group is known only to
// the fragment that made it. Callers change the shared map itself, not a copy.
std::shared_ptr<TmpGroups> groups_of(DocumentModel& fragment) {
  auto groups = fragment.part<TmpGroups>("tmp_groups");
  if (!groups) {
    groups = std::make_shared<TmpGroups>();
    fragment.parts["tmp_groups"] = groups;
  }
  return groups;
}

DocumentPtr open_specification(Instance& instance, std::int32_t reference) {
  for (const auto& document : instance.documents()) {
    // The last condition keeps a caller's 0 from matching a document that has no reference.
    if (document->kind() == DocKind::specification && document->reference == reference && reference != 0)
      return document;
  }
  return nullptr;
}

// The non-empty display lines of one page: per row and line, the row's
// columns' texts of that line joined by a blank; then the stamp's lines.
std::vector<std::string> sheet_texts(DocumentModel& specification, std::size_t sheet) {
  std::vector<std::string> out;
  auto pages = page_rows(specification);
  // Sheets count from 1, the pages vector from 0. A sheet out of range gives no lines instead of
  // an error.
  if (sheet >= 1 && sheet <= pages.size()) {
    for (const auto& row : pages[sheet - 1]) {
      std::vector<std::vector<std::string>> columns;
      std::size_t height = 0;
      for (const auto& column : row->columns) {
        std::vector<std::string> lines;
        std::string display = column_display(*row, *column);
        std::size_t start = 0;
        // Splits the display text at line breaks. The remainder is pushed after the loop even when
        // empty, so a column has at least one line.
        for (std::size_t at; (at = display.find('\n', start)) != std::string::npos; start = at + 1)
          lines.push_back(display.substr(start, at - start));
        lines.push_back(display.substr(start));
        height = std::max(height, lines.size());
        columns.push_back(std::move(lines));
      }
      for (std::size_t i = 0; i < height; ++i) {
        std::string line;
        for (const auto& lines : columns) {
          // Short columns and empty pieces are left out, so no double blanks arise. Columns "1\n2"
          // and "Bolt" give the lines "1 Bolt" and "2".
          if (i >= lines.size() || lines[i].empty()) continue;
          line += (line.empty() ? "" : " ") + lines[i];
        }
        if (!line.empty()) out.push_back(line);
      }
    }
  }
  auto stamps = page_stamps_of(specification);
  if (stamps && sheet >= 1 && sheet <= stamps->pages.size() && stamps->pages[sheet - 1]) {
    for (const auto& [id, text] : stamps->pages[sheet - 1]->cells) {
      if (!text) continue;
      for (const auto& line : text->lines) {
        std::string s;
        // The items of a stamp line are pieces of one text and are joined without a blank, unlike
        // the columns above.
        for (const auto& item : line->items) s += item->str();
        if (!s.empty()) out.push_back(s);
      }
    }
  }
  return out;
}

// A one-line free text of the fragment's system view.
void add_fragment_text(Instance& instance, DocumentModel& fragment, const std::string& value, double x, double y) {
  auto views = views_of(fragment);
  // A fragment without views has nowhere to put the text, which is then dropped silently.
  if (!views || views->items.empty()) return;
  auto text = std::make_shared<DrawingTextNode>(&instance);
  text->set_owner(&fragment);
  text->created = true;
  text->persistent_id = fragment.take_id();
  text->reference = instance.next_reference();
  text->props["X"] = x;
  text->props["Y"] = y;
  auto line = new_line(&instance, &fragment);
  line->items.push_back(new_item(&instance, &fragment, 0, value, false));
  text->lines.push_back(line);
  // Has to follow the adding of lines and items, since it sets their links back to the text.
  link_parents(text);
  views->items.front()->objects["drawing_texts"].push_back(text);
}

}  // namespace

// The calls build on each other: ksDecomposeObj makes a group, ksMoveObj shifts it,
// ksStoreTmpGroup turns it into free texts, and ksSaveDocument writes the fragment. A group that
// was never stored does not become part of the drawing.
void register_fragment_members() {
  auto& d = member_table("ksDocument2D");
  // A group reference (0 when refused): only level 0, a positive
  // approximation and an existing sheet of an open specification decompose.
  d.method("ksDecomposeObj", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 4, 4);
    std::int32_t reference = ctx.int_arg(args, 0);
    std::int32_t level = ctx.int_arg(args, 1);
    double approximation = ctx.real_arg(args, 2);
    std::int32_t sheet = ctx.int_arg(args, 3);
    auto fragment = bound_fragment(ctx);
    auto specification = open_specification(ctx.instance, reference);
    // The negated comparison also refuses a NaN, which `approximation <= 0.0` would let through.
    // Beyond this check the value has no effect on the result.
    if (!fragment || !specification || level != 0 || !(approximation > 0.0)) return com::Variant::i4(0);
    if (sheet < 1 || static_cast<std::size_t>(sheet) > page_count(*specification)) return com::Variant::i4(0);
    // The texts are taken now, so later changes to the specification do not alter the group.
    std::int32_t group = ctx.instance.next_reference();
    (*groups_of(*fragment))[group] = TmpGroup{sheet_texts(*specification, static_cast<std::size_t>(sheet))};
    return com::Variant::i4(group);
  });
  d.method("ksMoveObj", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 3, 3);
    std::int32_t reference = ctx.int_arg(args, 0);
    double dx = ctx.real_arg(args, 1), dy = ctx.real_arg(args, 2);
    auto fragment = bound_fragment(ctx);
    if (!fragment) return com::Variant::i4(0);
    auto groups = groups_of(*fragment);
    auto group = groups->find(reference);
    if (group == groups->end()) return com::Variant::i4(0);
    // Moves add up: (10, 0) followed by (5, -20) leaves the group at (15, -20).
    group->second.dx += dx;
    group->second.dy += dy;
    return com::Variant::i4(1);
  });
  d.method("ksStoreTmpGroup", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    std::int32_t reference = ctx.int_arg(args, 0);
    auto fragment = bound_fragment(ctx);
    if (!fragment) return com::Variant::i4(0);
    auto groups = groups_of(*fragment);
    auto group = groups->find(reference);
    if (group == groups->end()) return com::Variant::i4(0);
    // Each line sits one pitch below the one before. A group moved to (15, 100) puts its first
    // three lines at Y 100, 92 and 84, all at X 15.
    for (std::size_t i = 0; i < group->second.texts.size(); ++i)
      add_fragment_text(ctx.instance, *fragment, group->second.texts[i], group->second.dx,
                        group->second.dy - LINE_PITCH * static_cast<double>(i));
    // Erased after the loop, which still reads its texts. Storing the same reference again then
    // answers 0 instead of doubling the lines.
    groups->erase(group);
    fragment->mark_changed();
    return com::Variant::i4(1);
  });
  d.method("ksSaveDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto fragment = bound_fragment(ctx);
    if (!fragment) return com::Variant::i4(0);
    bool saved = save_document_as(ctx.instance, *fragment, os::path_from_text(ctx.string_arg(args, 0)));
    return com::Variant::i4(saved ? 1 : 0);
  });
}

}  // namespace kompas_sim
