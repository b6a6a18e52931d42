/*
 * Builds a drawing in its JSON file form through chained calls. The builder keeps a cursor: the
 * selected view and the kind and list key of the object added last. add and the methods that use
 * it move this cursor, and set, text, branch, cell and geometry then edit the object it names, so
 * they must follow an add in the same view. Member values equal to their default are left out of
 * the drawing. Unsuitable input is refused with std::invalid_argument.
 */
#include "platform/kompas_sim/annotation_builder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

using Json = nlohmann::json;

[[noreturn]] void refuse(const std::string& reason) { throw std::invalid_argument("AnnotationBuilder: " + reason); }

// A value in the stored kind of a member, as the file holds it.
Json stored_value_of(const StoredMember& m, const Json& value) {
  switch (m.kind) {
    case ValueKind::r8:
      if (!value.is_number() || !std::isfinite(value.get<double>())) refuse(m.name + " takes a number");
      // An integer is accepted and stored as a double, so the file holds one numeric form for the
      // member.
      return value.get<double>();
    case ValueKind::i4:
      if (!value.is_number_integer()) refuse(m.name + " takes an integer");
      return value;
    case ValueKind::boolean:
      if (!value.is_boolean()) refuse(m.name + " takes a boolean");
      return value;
    case ValueKind::string:
      if (!value.is_string() || !valid_utf8(value.get<std::string>())) refuse(m.name + " takes a UTF-8 text");
      return value;
    default: refuse(m.name + " is not a stored member");
  }
}

// Sets or, when it equals the default, removes a stored member (files leave defaults out).
void put_member(Json& object, const StoredMember& m, const Json& value) {
  Json v = stored_value_of(m, value);
  // Erasing matters when an earlier call stored another value: setting the default again must
  // bring back the absent form.
  if (v == m.default_value) {
    object.erase(m.name);
  } else {
    object[m.name] = v;
  }
}

Json reals_json(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) refuse("coordinates must be finite");
    out.push_back(v);
  }
  return out;
}

}  // namespace

// A drawing without views gets one that holds just an id, so there is a view to add objects to
// before view() is called. Views that the drawing brought along are kept, and the first is
// selected.
AnnotationBuilder::AnnotationBuilder(Json drawing) : drawing_(std::move(drawing)) {
  if (!drawing_.is_object() || drawing_.value("kind", "") != "drawing") refuse("a drawing in file form is expected");
  auto& content = drawing_["content"];
  if (!content.contains("views")) content["views"] = Json::array({Json{{"id", take_id()}}});
}

// Views and objects draw their ids from one counter kept in the drawing itself: with next_id at 7
// this returns 7 and leaves 8. A drawing without the counter starts at 1. Ids stay unique as long
// as a drawing passed in has its counter above the ids it uses.
std::int64_t AnnotationBuilder::take_id() {
  std::int64_t id = drawing_.value("next_id", std::int64_t{1});
  drawing_["next_id"] = id + 1;
  return id;
}

Json& AnnotationBuilder::current_view() { return drawing_["content"]["views"][view_index_]; }

// The current object is the last one in its list. The reference points into a JSON array, so a
// later add of the same kind may invalidate it.
Json& AnnotationBuilder::current() {
  if (object_key_.empty()) refuse("no object was added to the view");
  auto& list = current_view()[object_key_];
  return list.back();
}

// Selects the view with this number or creates it. For a view that exists, the members are
// ignored.
AnnotationBuilder& AnnotationBuilder::view(int number, const Json& members) {
  auto& views = drawing_["content"]["views"];
  for (std::size_t i = 0; i < views.size(); ++i) {
    // A view without a Number counts as 0, so view(0) finds the one the constructor made.
    if (views[i].value("Number", 0) == number) {
      view_index_ = i;
      // With the key cleared, object edits are refused until something is added to this view, and
      // id() returns the view's own id.
      object_key_.clear();
      return *this;
    }
  }
  if (!members.is_object()) refuse("view members must be an object");
  Json view = members;
  for (auto it = view.begin(); it != view.end(); ++it) {
    // Members start with an upper-case letter, whereas the structural keys such as "id", "cuts"
    // and "variables" are lower-case, so a caller cannot overwrite those. Arrays, objects and
    // nulls are refused too.
    if (it.key().empty() || !std::isupper(static_cast<unsigned char>(it.key()[0])) || !it.value().is_primitive() ||
        it.value().is_null())
      refuse("view member '" + it.key() + "' is not a stored IView member");
  }
  // Written after the members are copied, so the number argument wins over a Number among them.
  view["Number"] = number;
  view["id"] = take_id();
  views.push_back(view);
  view_index_ = views.size() - 1;
  object_key_.clear();
  return *this;
}

AnnotationBuilder& AnnotationBuilder::add(const std::string& kind, Json object) {
  const auto* info = find_annotation_kind(kind);
  if (!info) refuse("unknown kind '" + kind + "'");
  kind_ = kind;
  object_key_ = info->file_key;
  // Replaces an id the passed object may already carry.
  object["id"] = take_id();
  auto& view = current_view();
  if (!view.contains(object_key_)) view[object_key_] = Json::array();
  view[object_key_].push_back(std::move(object));
  return *this;
}

AnnotationBuilder& AnnotationBuilder::dimension(const std::string& kind) {
  const auto* info = find_annotation_kind(kind);
  if (!info || !info->dimension()) refuse("unknown dimension kind '" + kind + "'");
  return add(kind, Json::object());
}

AnnotationBuilder& AnnotationBuilder::leader(int type, bool change) {
  // Remembered because the members and texts a leader accepts depend on both values; set and text
  // pass them on when they look up the interfaces.
  leader_type_ = type;
  change_leader_ = change;
  Json object = Json::object();
  // The type is written just when it differs from the usual one for leaders, as with other
  // defaults.
  if (type != kind_info(AnnotationKind::leader).drawing_object_type) object["DrawingObjectType"] = type;
  if (change) object["change"] = true;
  return add("leader", object);
}

AnnotationBuilder& AnnotationBuilder::rough() { return add("rough", Json::object()); }

// A side of 1 is the default and is left out: 2 rows by 1 column gives a frame with only "rows":
// 2, and 1 by 1 gives no frame at all.
AnnotationBuilder& AnnotationBuilder::tolerance(int rows, int columns) {
  if (rows < 1 || columns < 1) refuse("a frame has at least one row and one column");
  Json frame = Json::object();
  if (rows != 1) frame["rows"] = rows;
  if (columns != 1) frame["columns"] = columns;
  Json object = Json::object();
  if (!frame.empty()) object["frame"] = frame;
  return add("tolerance", object);
}

AnnotationBuilder& AnnotationBuilder::datum() { return add("datum", Json::object()); }
AnnotationBuilder& AnnotationBuilder::axis_line() { return add("axis_line", Json::object()); }
AnnotationBuilder& AnnotationBuilder::centre_marker() { return add("centre_marker", Json::object()); }
AnnotationBuilder& AnnotationBuilder::cut_line() { return add("cut_line", Json::object()); }

AnnotationBuilder& AnnotationBuilder::object(const std::string& kind) {
  // Leaders must take this route: a plain add would keep the leader type and change flag of an
  // earlier leader, and member lookups would use them.
  if (kind == "leader") return leader();
  if (kind == "tolerance") return tolerance();
  return add(kind, Json::object());
}

AnnotationBuilder& AnnotationBuilder::set(const Json& members) {
  if (!members.is_object()) refuse("members must be an object");
  // kind_ is empty until the first add. The lookup then takes "line", so that there is a kind to
  // read, and current() below raises the error.
  const auto& info = *find_annotation_kind(kind_.empty() ? "line" : kind_);
  auto& object = current();
  auto interfaces = annotation_interfaces(info.kind, leader_type_, change_leader_);
  // Members are applied one at a time, so a refusal leaves those before it in place. The nominal
  // text is checked after the loop because its value and its automatic flag may arrive in the same
  // call, or in a later one than the text.
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it.key() == "Type") {
      if (!it.value().is_number_integer()) refuse("Type takes an integer");
      int type = info.kind == AnnotationKind::leader ? leader_type_ : info.drawing_object_type;
      // The default Type follows from the object type: for an object type of 5 it is 10005, and
      // that value is removed instead of stored.
      if (it.value().get<int>() == 10000 + type) {
        object.erase("Type");
      } else {
        object["Type"] = it.value();
      }
      continue;
    }
    const auto* m = stored_member(interfaces, it.key());
    if (!m) refuse("'" + it.key() + "' is not a stored member of a " + kind_);
    put_member(object, *m, it.value());
  }
  // An automatic nominal text that shows the value is derived, not stored.
  if (info.dimension() && object.contains("NominalText") && object.value("AutoNominalValue", true) &&
      object["NominalText"] == auto_nominal_line(object.value("NominalValue", 0.0)))
    object.erase("NominalText");
  return *this;
}

// A member takes either a whole text or a single line, depending on its slot, and the two are
// stored in different shapes.
AnnotationBuilder& AnnotationBuilder::text(const std::string& member, const TextBuilder& text) {
  const auto& info = *find_annotation_kind(kind_.empty() ? "line" : kind_);
  auto& object = current();
  auto slot = text_slot(annotation_interfaces(info.kind, leader_type_, change_leader_), member);
  if (slot == TextSlot::none) refuse("'" + member + "' is not a text member of a " + kind_);
  Json value = text.to_json(1);
  if (slot == TextSlot::text) {
    object[member] = value;
    return *this;
  }
  // A one-line slot has no place for a style or alignment of the whole text, so these are refused
  // rather than dropped.
  if (value.contains("Style") || value.contains("align") || !value.contains("lines") || value["lines"].size() != 1)
    refuse("'" + member + "' holds one line");
  // The line itself is stored, without the object that wraps it in a whole text.
  object[member] = value["lines"][0];
  // The same rule as in set: an automatic nominal text that matches the value is derived and stays
  // out of the file.
  if (info.dimension() && member == "NominalText" && object.value("AutoNominalValue", true) &&
      object[member] == auto_nominal_line(object.value("NominalValue", 0.0)))
    object.erase(member);
  return *this;
}

AnnotationBuilder& AnnotationBuilder::text(const std::string& member, const std::string& literal) {
  TextBuilder t;
  return text(member, t.lit(literal));
}

// The branch is assembled and checked apart from the drawing and attached at the end, so a refused
// one leaves the object unchanged. A zero X or Y is left out.
AnnotationBuilder& AnnotationBuilder::branch(double x, double y, const std::vector<double>& points,
                                             const Json& members) {
  const auto& info = *find_annotation_kind(kind_.empty() ? "line" : kind_);
  if (!info.has_branches()) refuse("a " + kind_ + " has no branches");
  if (points.size() % 2) refuse("branch points come in x, y pairs");
  Json b = Json::object();
  if (x != 0.0) b["X"] = x;
  if (y != 0.0) b["Y"] = y;
  if (!points.empty()) b["points"] = reals_json(points);
  if (!members.is_object()) refuse("branch members must be an object");
  for (auto it = members.begin(); it != members.end(); ++it) {
    // Radial dimensions alone may tie a branch to another object, by its positive id.
    if (it.key() == "object" && info.kind == AnnotationKind::radial_dimension) {
      if (!it.value().is_number_integer() || it.value().get<std::int64_t>() <= 0) refuse("object takes an id");
      b["object"] = it.value();
      continue;
    }
    const auto* m = branch_member(info, it.key());
    if (!m) refuse("'" + it.key() + "' is not a branch member of a " + kind_);
    put_member(b, *m, it.value());
  }
  auto& object = current();
  if (!object.contains("branches")) object["branches"] = Json::array();
  object["branches"].push_back(b);
  return *this;
}

// Cells are numbered from 1, row by row. In a frame of 2 rows and 3 columns, id 5 has zero-based
// row (5 - 1) / 3 = 1 and column (5 - 1) % 3 = 1. It can span 2 columns, as 1 + 2 = 3 still fits,
// but not 3, and not a second row.
AnnotationBuilder& AnnotationBuilder::cell(int id, const TextBuilder& text, int rows, int columns) {
  if (kind_ != "tolerance") refuse("cells belong to tolerance frames");
  auto& object = current();
  // Works on a copy, since a 1 by 1 frame may be absent from the object; the result is written
  // back at the end.
  Json frame = object.value("frame", Json::object());
  int frame_rows = frame.value("rows", 1), frame_columns = frame.value("columns", 1);
  if (id < 1 || id > frame_rows * frame_columns) refuse("cell " + std::to_string(id) + " is outside the frame");
  if (rows < 1 || columns < 1 || (id - 1) / frame_columns + rows > frame_rows ||
      (id - 1) % frame_columns + columns > frame_columns)
    refuse("cell " + std::to_string(id) + " merges past the frame");
  Json c = Json::object();
  Json t = text.to_json(1);
  if (!t.empty()) c["text"] = t;
  if (rows != 1) c["rows"] = rows;
  if (columns != 1) c["columns"] = columns;
  auto& cells = frame["cells"];
  if (c.empty()) {
    cells.erase(std::to_string(id));
  } else {
    cells[std::to_string(id)] = c;
  }
  if (cells.empty()) frame.erase("cells");
  // A 1 by 1 frame whose last cell was cleared holds nothing more, so it goes back to the absent
  // form that tolerance() uses.
  if (frame.empty()) {
    object.erase("frame");
  } else {
    object["frame"] = frame;
  }
  return *this;
}

AnnotationBuilder& AnnotationBuilder::cell(int id, const std::string& literal, int rows, int columns) {
  TextBuilder t;
  if (!literal.empty()) t.lit(literal);
  return cell(id, t, rows, columns);
}

// Replaces the earlier value of the key as a whole; lists are not merged.
AnnotationBuilder& AnnotationBuilder::geometry(const std::string& key, const Json& value) {
  static const std::vector<std::string> keys = {"text_position", "dimension_points", "shelf_points", "points",
                                                "gabarit"};
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) refuse("unknown point data '" + key + "'");
  Json v = value;
  auto as_reals = [](Json& list) {
    if (!list.is_array()) refuse("point data are arrays of numbers");
    for (auto& n : list) {
      if (!n.is_number()) refuse("point data are arrays of numbers");
      // Integers become doubles, so 5 and 5.0 are stored alike.
      n = n.get<double>();
    }
  };
  if (key == "dimension_points") {
    if (!v.is_object()) refuse("dimension_points maps point types to coordinates");
    // Here the value is a map, and each entry holds its own list of numbers.
    for (auto it = v.begin(); it != v.end(); ++it) as_reals(it.value());
  } else {
    as_reals(v);
  }
  current()[key] = v;
  return *this;
}

// The id is stored without looking it up in the drawing; id() gives the right value directly after
// the base object is added.
AnnotationBuilder& AnnotationBuilder::base_object(std::int64_t id, const std::string& key) {
  if (key != "base_object" && key != "base_object1" && key != "base_object2")
    refuse("unknown base object '" + key + "'");
  if (id <= 0) refuse("base objects are named by persistent id");
  current()[key] = id;
  return *this;
}

AnnotationBuilder& AnnotationBuilder::variable(const Json& members) {
  if (!members.is_object()) refuse("variable members must be an object");
  Json v = Json::object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const auto* m = variable_member(it.key());
    if (!m) refuse("'" + it.key() + "' is not a stored IVariable7 member");
    put_member(v, *m, it.value());
  }
  // Variables are kept in a list of the view, not inside the object they belong to. This id is the
  // link between them, so an object must have been added first.
  v["object"] = current().at("id");
  auto& view = current_view();
  if (!view.contains("variables")) view["variables"] = Json::array();
  view["variables"].push_back(v);
  return *this;
}

// Cuts belong to the view and need no current object. The content is stored as given, beyond the
// check that it is an object.
AnnotationBuilder& AnnotationBuilder::cut(const Json& cut) {
  if (!cut.is_object()) refuse("a cut is an object");
  auto& view = current_view();
  if (!view.contains("cuts")) view["cuts"] = Json::array();
  view["cuts"].push_back(cut);
  return *this;
}

AnnotationBuilder& AnnotationBuilder::view_break(const Json& view_break) {
  if (!view_break.is_object()) refuse("a break is an object");
  auto& view = current_view();
  if (!view.contains("breaks")) view["breaks"] = Json::array();
  view["breaks"].push_back(view_break);
  return *this;
}

AnnotationBuilder& AnnotationBuilder::association(const Json& members) {
  if (!members.is_object()) refuse("association members must be an object");
  // A view has one association, so a second call replaces the first, while cuts and breaks
  // accumulate.
  current_view()["association"] = members;
  return *this;
}

// Gives the id of the object added last, or of the view when nothing was added since it was
// selected.
std::int64_t AnnotationBuilder::id() const {
  const auto& view = drawing_.at("content").at("views").at(view_index_);
  if (object_key_.empty()) return view.at("id").get<std::int64_t>();
  return view.at(object_key_).back().at("id").get<std::int64_t>();
}

Json AnnotationBuilder::to_json() const { return drawing_; }

std::string AnnotationBuilder::to_file_text() const { return canonical_text(drawing_); }

void AnnotationBuilder::save(const std::filesystem::path& path) const {
  // Binary mode keeps Windows from turning line feeds into CR LF, so the bytes are the same on
  // each platform.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << to_file_text();
  // Closing flushes the buffer, so a failed last write shows in the stream state only after it.
  // The one check below also covers a file that could not be opened.
  file.close();
  if (!file) throw std::runtime_error("AnnotationBuilder: cannot write " + os::path_text(path));
}

}  // namespace kompas_sim
