#pragma once

// Internals shared by the sources of the direct COM writer.

#include <string>
#include <string_view>

namespace gateway::display_cache {

// Texts as code points and back (offsets and cuts count code points).
std::u32string to_code_points(std::string_view text);
std::string from_code_points(const std::u32string& points);

}  // namespace gateway::display_cache

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "platform/com/dispatch.hpp"

namespace gateway::display_cache {

using Plain = nlohmann::ordered_json;

// CR LF and lone CR as LF.
std::string normalized_breaks(std::string_view text);
// The text split at LF ("" gives one empty line).
std::vector<std::string> split_lines(const std::string& text);
std::string join_lines(const std::vector<std::string>& lines);

// A member that KOMPAS presents either as a method or as a property.
::com::Variant read_dual(const ::com::Dispatch& object, const std::string& name);
// The object of a value, or a null handle.
::com::Dispatch object_of(const ::com::Variant& value);
// An API5 call's success: false for false, zero and null.
bool api5_ok(const ::com::Variant& result);
// An API7 Clear / Update / Delete result: only the boolean false fails.
bool api7_ok(const ::com::Variant& result);

// The views of a drawing by number (IKompasDocument2D.ViewsAndLayersManager.Views),
// in collection order.
std::vector<std::pair<std::int64_t, ::com::Dispatch>> drawing_views(const ::com::Dispatch& document);
// The views by number, the later one of a repeated number winning.
std::vector<std::pair<std::int64_t, ::com::Dispatch>> views_last_wins(const ::com::Dispatch& document);
std::optional<::com::Dispatch> view_numbered(const std::vector<std::pair<std::int64_t, ::com::Dispatch>>& views,
                                             std::int64_t number);
// The drawing texts of a view (IDrawingContainer.DrawingTexts).
std::vector<::com::Dispatch> view_drawing_texts(const ::com::Dispatch& view);
// The API5 2D document of the active document; RuntimeError when none.
::com::Dispatch active_document_2d(const ::com::Dispatch& api5);
// ksGetTextAlign of a reference, as an integer (a null answer reads as -1).
std::int64_t text_align(const ::com::Dispatch& doc2d, std::int64_t reference);

// Named member values read from an object in order, and set back in that order.
using MemberValues = std::vector<std::pair<std::string, ::com::Variant>>;
MemberValues read_members(const ::com::Dispatch& object, const std::vector<std::string>& names);
void write_members(const ::com::Dispatch& object, const MemberValues& values);

// The twelve ITextLine members a copied line takes over, and the IDrawingText
// members a copied text takes over.
const std::vector<std::string>& copy_line_properties();
const std::vector<std::string>& copy_owner_properties();

// Sets the six item members of a text item state (`str_last`: Str after
// SymbolFontName is skipped and set last), then its font members.
void write_item_state(const ::com::Dispatch& item, const Plain& state, bool str_last = false);
void write_font(const ::com::Dispatch& item, const Plain& font);

// A required integer of a request element: exact in 64 bits, an integral
// text accepted, a fraction, a flag or any other text refused (RequestError).
std::int64_t element_int(const Plain& element, const char* key);
// An optional integer (absent or null -> fallback), read as strictly.
std::int64_t element_int(const Plain& element, const char* key, std::int64_t fallback);
// A required text of a request element; RuntimeError naming the key when absent.
std::string element_text(const Plain& element, const char* key);

}  // namespace gateway::display_cache
