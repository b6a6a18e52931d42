// COM access of the direct COM writer: the application, open documents,
// collections, casts, text items and their states, views and member copies.
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <exception>

#include "corvane/errors.hpp"
#include "corvane/request.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "gateway/linked_captions/linked_text.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"
#include "platform/os/path_rules.hpp"

namespace gateway::display_cache {

namespace {

using ::com::Dispatch;
using ::com::Variant;
using corvane::RuntimeError;

// The resolved path as a Windows path compares it: "/" read as "\", case folded.
std::optional<std::string> windows_compare_key(const std::filesystem::path& path) {
  try {
    std::string text = os::path_text(os::resolve_path(path));
    for (auto& c : text) {
      if (c == '/') c = '\\';
    }
    // Once resolved, "C:/Work/A.cdw" and "c:\work\a.CDW" both end as "c:\work\a.cdw", so keys can
    // be compared as plain strings.
    return corvane::text::fold_case(text);
  } catch (const std::exception&) {
    return std::nullopt;  // unresolvable (a link loop, a name too long): no match is claimed
  }
}

// `base` is the index of the first item: with a Count of 3 and base 1 the accessor is called with
// 1, 2 and 3. An exception from one call drops the items gathered so far, so the caller never gets
// a partial list.
std::vector<Variant> items_from(const Dispatch& collection, const std::string& accessor, std::int64_t base) {
  const std::int64_t count = collection.get("Count").to_i8();
  std::vector<Variant> items;
  for (std::int64_t i = 0; i < count; ++i)
    items.push_back(collection.call(accessor, {Variant::i4(static_cast<std::int32_t>(i + base))}));
  return items;
}

std::string text_or_empty(const Variant& value) { return value.is_nothing() ? std::string() : value.to_string(); }

}  // namespace

std::vector<std::string> kompas_text_commands(const std::string& text) {
  // The inner classes exclude "$" and line breaks, so a match cannot run past the next dollar sign
  // or into another line. Matches are returned in text order with repeats kept: "a@12~b$|" gives
  // "@12~" and "$|".
  static const QRegularExpression pattern(
      QStringLiteral("@\\d+~|\\$\\([^$\\r\\n]*\\)\\$|\\$dIT[^$\\r\\n]*\\$|\\$\\|"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  std::vector<std::string> commands;
  auto matches = pattern.globalMatch(QString::fromStdString(text));
  while (matches.hasNext()) commands.push_back(matches.next().captured(0).toStdString());
  return commands;
}

// Attaching is tried under every ProgID before anything is started, so an instance running under a
// later ProgID wins over starting a new one under the first. The second field of the result
// records which happened, and _quit_started relies on it. PROG_IDS must not be empty, since
// rethrowing a null exception pointer is undefined.
AttachedKompas _attach_or_start(::com::ComRuntime& runtime, const std::string& failure_message) {
  std::exception_ptr last;
  for (const char* prog_id : PROG_IDS) {
    try {
      return {runtime.attach(prog_id), false};
    } catch (...) {
      last = std::current_exception();  // not running under this ProgID: the next one is tried
    }
  }
  for (const char* prog_id : PROG_IDS) {
    try {
      return {runtime.start_local_server(prog_id), true};
    } catch (...) {
      last = std::current_exception();  // cannot be started under this ProgID: the next one is tried
    }
  }
  // throw_with_nested nests the exception being handled, so the last failure is rethrown and
  // caught here to keep the cause under the caller's message.
  try {
    std::rethrow_exception(last);
  } catch (...) {
    std::throw_with_nested(RuntimeError(failure_message));
  }
}

namespace {

// `wanted` is the key of the path asked for, made once by the caller: one
// resolution of each listed document's path both proves it resolvable and compares it.
void refuse_listed(const std::vector<Dispatch>& documents, const std::optional<std::string>& wanted,
                   const std::string& message) {
  for (const auto& document : documents) {
    auto value = document.get("PathName");
    const std::string path_name = value.is_nothing() ? "" : value.to_string();
    if (path_name.empty()) continue;
    const auto listed = windows_compare_key(os::path_from_text(path_name));
    // A listed path that cannot be resolved is refused as well, because it cannot be shown to
    // differ from the wanted one. Documents with an empty path were skipped above, as there is
    // nothing to compare.
    if (!listed || (wanted && *listed == *wanted)) throw RuntimeError(message);
  }
}

}  // namespace

void _refuse_open_file(const Dispatch& application, const std::filesystem::path& path, const std::string& message) {
  refuse_listed(_open_documents(object_of(application.get("Documents"))), windows_compare_key(path), message);
}

void _open_closed_file(const Dispatch& application, const std::filesystem::path& path, bool read_only,
                       const OpenRefusals& refusals, Dispatch& opened) {
  auto documents = object_of(application.get("Documents"));
  // The list must be taken before Open: afterwards it could contain the new document too, and the
  // identity check below would mistake that for one already open.
  const auto before = _open_documents(documents);
  // The path is resolved once for the whole call: the listed documents and the answer are compared with that key.
  const auto wanted = windows_compare_key(path);
  refuse_listed(before, wanted, refusals.already_open);
  auto document = object_of(documents.call("Open", {Variant(os::path_text(path)), Variant(false), Variant(read_only)}));
  if (!document) throw RuntimeError(refusals.not_opened);
  // KOMPAS answers a file it holds with that document: it is the user's, never ours to close.
  for (const auto& listed : before)
    if (listed && listed.identity() == document.identity()) throw RuntimeError(refusals.already_open);
  // Set only after the document is known to be none of those listed before, and ahead of the path
  // checks below. If these throw, the caller already holds the document and can close it.
  opened = document;
  auto value = document.get("PathName");
  if (value.is_nothing() || !wanted) throw RuntimeError(refusals.not_opened);
  const auto answered = windows_compare_key(os::path_from_text(value.to_string()));
  if (!answered || *answered != *wanted) throw RuntimeError(refusals.not_opened);
}

void _quit_started(const AttachedKompas& attached, const Dispatch& application) noexcept {
  if (!attached.started) return;
  // Through API7 when it was reached, else (or when that failed) through the
  // API5 object KOMPAS answered: a started KOMPAS must not stay running.
  for (const auto& root : {application, attached.object}) {
    if (!root) continue;
    // Set only after Quit returns. best_effort swallows a throw, so the flag stays false and the
    // loop goes on to the next root; after a success the second root is not called.
    bool quit = false;
    corvane::best_effort("gateway.direct_writer", "Завершение КОМПАС", "запущен этим вызовом", [&] {
      root.call("Quit");
      quit = true;
    });
    if (quit) return;
  }
}

// An object that already offers Documents is used as it is; any other is asked for its API7
// application. The result is empty when that answer is no object, so callers have to test it.
Dispatch _application7(const Dispatch& api5) {
  if (api5.has_member("Documents")) return api5;
  return object_of(read_dual(api5, "ksGetApplication7"));
}

// Two paths that cannot be resolved are not the same, even when their texts are equal.
bool _same_path(const std::filesystem::path& first, const std::filesystem::path& second) {
  auto a = windows_compare_key(first);
  auto b = windows_compare_key(second);
  return a && b && *a == *b;
}

// A failed listing becomes an error and not an empty list, because callers read a document's
// absence from the list as proof that it is not open.
std::vector<Dispatch> _open_documents(const Dispatch& documents) {
  std::vector<Variant> items;
  try {
    items = _collection_items(documents, "Item");
  } catch (const std::exception&) {
    throw RuntimeError("Не удалось проверить уже открытые документы КОМПАС.");
  }
  std::vector<Dispatch> out;
  for (const auto& item : items) out.push_back(object_of(item));
  return out;
}

// Tries the enumeration first, then the indexed accessor from 0, then from 1. A base counts as
// working only if every call succeeds: with a Count of 2, a throw on index 0 leads to a new pass
// over 1 and 2. A Count of 0 gives an empty result on the first pass, while a Count that cannot be
// read fails both passes and ends in the error below.
std::vector<Variant> _collection_items(const Dispatch& collection, const std::string& accessor) {
  try {
    auto enumerated = collection.call("_NewEnum");
    if (enumerated.is_array()) return enumerated.as_array();
  } catch (const std::exception&) {
    // No usable enumeration: the indexed accessor below.
  }
  for (std::int64_t base : {0, 1}) {
    try {
      return items_from(collection, accessor, base);
    } catch (const std::exception&) {
      // This index base does not work; the next one is tried.
    }
  }
  throw RuntimeError("Не удалось перечислить коллекцию " + accessor + ".");
}

// A refused interface arrives as an empty object and is turned into an exception here, so callers
// use the result without testing it.
Dispatch _cast(const Dispatch& object, const std::string& interface_name) {
  auto typed = object.cached_query(interface_name);
  if (!typed)
    throw ::com::ComError(::com::E_NOINTERFACE_, interface_name, "QueryInterface(" + interface_name + ") refused");
  return typed;
}

// Lines and items keep their collection order, and a line without items stays in the result with
// an empty vector, so positions still match the lines of the text. _text_items flattens this and
// loses the line borders.
std::vector<std::pair<Dispatch, std::vector<Dispatch>>> _text_line_items(const Dispatch& text) {
  std::vector<std::pair<Dispatch, std::vector<Dispatch>>> out;
  for (const auto& line_value : _collection_items(text, "TextLine")) {
    auto line = _cast(object_of(line_value), "ITextLine");
    std::vector<Dispatch> items;
    for (const auto& item : _collection_items(line, "TextItem")) items.push_back(_cast(object_of(item), "ITextItem"));
    out.emplace_back(line, std::move(items));
  }
  return out;
}

std::vector<Dispatch> _text_items(const Dispatch& text) {
  std::vector<Dispatch> out;
  for (auto& [line, items] : _text_line_items(text)) out.insert(out.end(), items.begin(), items.end());
  return out;
}

// The keys are the property names that write_item_state and write_font put back, so a state read
// here can be written to another item. A renamed or dropped key at the top level makes that write
// throw. Missing texts are stored as empty strings.
Plain _api7_text_item_state(const Dispatch& item) {
  Plain state = Plain::object();
  state["ItemType"] = item.get("ItemType").to_i8();
  state["NewLine"] = item.get("NewLine").to_bool();
  state["Number"] = item.get("Number").to_i8();
  state["SizeFactor"] = item.get("SizeFactor").to_i8();
  state["Str"] = text_or_empty(item.get("Str"));
  state["SymbolFontName"] = text_or_empty(item.get("SymbolFontName"));
  auto font = _cast(item, "ITextFont");
  Plain f = Plain::object();
  f["Bold"] = font.get("Bold").to_bool();
  f["Color"] = font.get("Color").to_i8();
  f["FontName"] = text_or_empty(font.get("FontName"));
  f["Height"] = font.get("Height").to_r8();
  f["Italic"] = font.get("Italic").to_bool();
  f["TextLineStep"] = font.get("TextLineStep").to_r8();
  f["Underline"] = font.get("Underline").to_bool();
  f["WidthFactor"] = font.get("WidthFactor").to_r8();
  state["font"] = f;
  return state;
}

// ---- shared internals ---------------------------------------------------------------

std::string normalized_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CR LF gives one LF and a lone CR gives one as well, so "a\r\r\nb" becomes "a\n\nb".
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Only LF cuts, so text that may hold CR needs normalized_breaks first. The result has one line
// more than there are LFs: an empty text gives one empty line, and "a\n" gives "a" and an empty
// line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines{""};
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// Undoes split_lines exactly, as the break goes before each line but the first. An empty list and
// a list of one empty line both give an empty text.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The object itself tells whether the name is a method or a property, so the same name can be read
// from objects that expose it either way.
Variant read_dual(const Dispatch& object, const std::string& name) {
  return object.is_method(name) ? object.call(name) : object.get(name);
}

// Anything that is no object, including an empty answer, becomes an empty Dispatch, which callers
// can test as a condition.
Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// An API5 answer counts as success unless it is nothing, false or a numeric zero; an object or a
// text passes.
bool api5_ok(const Variant& result) {
  if (result.is_nothing()) return false;
  if (result.type() == ::com::VarType::boolean) return result.as_bool();
  if (result.is_numeric()) return result.to_r8() != 0.0;
  return true;
}

// Looser than api5_ok: only an explicit boolean false is a failure, so an empty answer or a zero
// passes. The two are not interchangeable.
bool api7_ok(const Variant& result) { return !(result.type() == ::com::VarType::boolean && !result.as_bool()); }

std::vector<std::pair<std::int64_t, Dispatch>> drawing_views(const Dispatch& document) {
  auto manager = object_of(_cast(document, "IKompasDocument2D").get("ViewsAndLayersManager"));
  auto views = object_of(manager.get("Views"));
  std::vector<std::pair<std::int64_t, Dispatch>> out;
  for (const auto& value : _collection_items(views, "View")) {
    auto view = _cast(object_of(value), "IView");
    out.emplace_back(view.get("Number").to_i8(), view);
  }
  return out;
}

// A later view takes the place of an earlier one with the same number but keeps its position: (0,
// A), (1, B), (0, C) gives (0, C), (1, B).
std::vector<std::pair<std::int64_t, Dispatch>> views_last_wins(const Dispatch& document) {
  std::vector<std::pair<std::int64_t, Dispatch>> out;
  for (auto& [number, view] : drawing_views(document)) {
    bool replaced = false;
    for (auto& kept : out) {
      if (kept.first == number) {
        kept.second = view;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(number, view);
  }
  return out;
}

// Returns the first match, so where numbers may repeat, the list should come from views_last_wins
// if the last view is wanted.
std::optional<Dispatch> view_numbered(const std::vector<std::pair<std::int64_t, Dispatch>>& views,
                                      std::int64_t number) {
  for (const auto& [n, view] : views) {
    if (n == number) return view;
  }
  return std::nullopt;
}

std::vector<Dispatch> view_drawing_texts(const Dispatch& view) {
  auto texts = object_of(_cast(view, "IDrawingContainer").get("DrawingTexts"));
  std::vector<Dispatch> out;
  for (const auto& value : _collection_items(texts, "DrawingText")) out.push_back(object_of(value));
  return out;
}

Dispatch active_document_2d(const Dispatch& api5) {
  auto doc2d = object_of(read_dual(api5, "ActiveDocument2D"));
  if (!doc2d) throw RuntimeError("API5 не вернул активный графический документ.");
  return doc2d;
}

// -1 stands for no answer; the reference is narrowed to 32 bits for the call.
std::int64_t text_align(const Dispatch& doc2d, std::int64_t reference) {
  auto value = doc2d.call("ksGetTextAlign", {Variant::i4(static_cast<std::int32_t>(reference))});
  return value.is_nothing() ? -1 : value.to_i8();
}

// The values keep the order of `names`, and write_members puts them in that same order. A throw
// while reading returns nothing, whereas a throw while writing leaves the members before it
// already changed.
MemberValues read_members(const Dispatch& object, const std::vector<std::string>& names) {
  MemberValues values;
  for (const auto& name : names) values.emplace_back(name, object.get(name));
  return values;
}

void write_members(const Dispatch& object, const MemberValues& values) {
  for (const auto& [name, value] : values) object.put(name, value);
}

const std::vector<std::string>& copy_line_properties() {
  // The writable line properties of a caption line, copied in name order.
  static const std::vector<std::string> names = [] {
    const auto& read_only = linked_text::READ_ONLY_LINE_PROPERTIES;
    std::vector<std::string> writable;
    // The list is derived by exclusion: a name added to LINE_PROPERTIES is copied too unless it is
    // also marked read-only.
    for (const auto& name : linked_text::LINE_PROPERTIES)
      if (std::find(read_only.begin(), read_only.end(), name) == read_only.end()) writable.push_back(name);
    std::sort(writable.begin(), writable.end());
    return writable;
  }();
  return names;
}

const std::vector<std::string>& copy_owner_properties() {
  static const std::vector<std::string> names{"X",       "Y",          "Angle",          "HFormat",
                                              "VFormat", "Allocation", "MirrorSymmetry", "LayerNumber"};
  return names;
}

namespace {

constexpr const char* REQUEST_OPERATION = "refresh_cdw_display_cache";

Variant variant_of(const Plain& value) {
  if (value.is_boolean()) return Variant(value.get<bool>());
  // Integers must be tested before is_number, which is true for them as well: otherwise 3 would be
  // sent as a double and not as a 32-bit integer. request_integer is asked for the 32-bit width
  // before the cast narrows the value.
  if (value.is_number_integer())
    return Variant::i4(static_cast<std::int32_t>(
        corvane::request_integer(REQUEST_OPERATION, "state", value, corvane::IntegerWidth::bits32)));
  if (value.is_number()) return Variant::r8(value.get<double>());
  if (value.is_string()) return Variant(value.get<std::string>());
  return Variant::null();
}
}  // namespace

// Each key of `font` is used as a property name and written in the object's own order, so the map
// must hold nothing but writable ITextFont members.
void write_font(const Dispatch& item, const Plain& font) {
  auto typed = _cast(item, "ITextFont");
  for (auto it = font.begin(); it != font.end(); ++it) typed.put(it.key(), variant_of(it.value()));
}

// With `str_last` the text is written after SymbolFontName instead of before it; the font follows
// in both cases. Each key is required: at() throws on a missing one, and the properties put before
// it stay changed.
void write_item_state(const Dispatch& item, const Plain& state, bool str_last) {
  for (const char* name : {"ItemType", "NewLine", "Number", "SizeFactor", "Str", "SymbolFontName"}) {
    if (str_last && std::string_view(name) == "Str") continue;
    item.put(name, variant_of(state.at(name)));
  }
  if (str_last) item.put("Str", variant_of(state.at("Str")));
  write_font(item, state.at("font"));
}

// The temporary reader only refers to `element`, which is fine because the integer is returned by
// value before the reader goes.
std::int64_t element_int(const Plain& element, const char* key) {
  return corvane::RequestReader(REQUEST_OPERATION, element).integer(key);
}

std::int64_t element_int(const Plain& element, const char* key, std::int64_t fallback) {
  return corvane::RequestReader(REQUEST_OPERATION, element).integer(key, fallback);
}

// An absent key is an error, but a null reads as an empty text. Texts come back without JSON
// quotes, and other values as their JSON form, so the number 12 gives "12".
std::string element_text(const Plain& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) throw corvane::LookupError(key);
  return it->is_null() ? std::string() : it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace gateway::display_cache
