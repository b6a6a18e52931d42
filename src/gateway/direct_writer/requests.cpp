// The direct writer's request families read strictly before KOMPAS is
// attached: a family that is no list, an element without its keys or with a
// value of the wrong kind is refused, so that the file is never opened,
// redrawn and saved for work that was skipped.
#include "corvane/quote.hpp"
#include "corvane/request.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/linked_captions/table_identity.hpp"

namespace gateway::display_cache {

namespace {

using corvane::RequestReader;

constexpr const char* OPERATION = "refresh_cdw_display_cache";

// Each element of a list as a map, read by `check`.
template <class Check>
void each_element(const RequestReader& owner, const char* key, const Plain& list, Check check) {
  for (std::size_t i = 0; i < list.size(); ++i) check(owner.element(key, list, i));
}

template <class Check>
void each_optional(const RequestReader& owner, const char* key, Check check) {
  if (owner.has(key)) each_element(owner, key, owner.list(key), check);
}

void check_literal(const RequestReader& element) {
  element.integer("viewNumber");
  element.integer("objectRef", 0);  // only a tie-breaker among equal texts
  element.integer("sheetIndex", 0);
  element.optional_text("expectedRawText");
  element.optional_text("newRawText");
  element.boolean("useItemUpdates", false);
  element.boolean("recreateStructuredText", false);
  each_element(element, "expectedSegments", element.list("expectedSegments"), [](const RequestReader& segment) {
    segment.integer("itemType");
    segment.text("text");
  });
  each_optional(element, "literalChanges", [](const RequestReader& change) {
    change.integer("segmentIndex");
    change.integer("expectedItemType", 0);  // plain text when not given
    change.text("expectedText");
    change.text("newText");
  });
}

void check_table_cell(const RequestReader& element) {
  element.integer("viewNumber");
  element.integer32("cellId");  // CellById takes a 32-bit id
  element.text("expectedText");
  element.text("newText");
  element.optional_text("kind");
  if (element.has("tableGeometry"))
    table_identity::check_table_geometry(OPERATION, element.path_of("tableGeometry"), element.map("tableGeometry"));
}

void check_recreation(const RequestReader& element) {
  element.integer("viewNumber");
  element.integer("objectRef");
  element.text("expectedText");
  element.text("newText");
}

void check_structured_patch(const RequestReader& element) {
  const auto kind = element.text("kind");
  if (kind != "technical_demand" && kind != "technical_demand_rebuild")
    element.refuse("kind",
                   element.path_of("kind") + ": неизвестный API5 structural patch " + corvane::quoted(kind) + ".");
  element.text("expectedText");
  element.text("newText");
  if (kind == "technical_demand") {
    each_element(element, "patches", element.list("patches"), [](const RequestReader& patch) {
      patch.integer("lineIndex");
      patch.integer("itemIndex");
      patch.integer("expectedItemType");
      patch.text("expectedText");
      patch.text("newText");
    });
  } else {
    each_optional(element, "sourceLines", [](const RequestReader& line) {
      line.integer("source_line_index");
      line.boolean("new_line");
      line.boolean("structural_empty");
      line.integer("numbering");
    });
    each_element(element, "lineMappings", element.list("lineMappings"), [](const RequestReader& mapping) {
      mapping.integer("templateIndex");
      mapping.boolean("continuation", false);
      const auto sources = mapping.list_or_empty("sourceLineIndexes");
      for (std::size_t i = 0; i < sources.size(); ++i)
        corvane::request_integer(OPERATION, mapping.path_of("sourceLineIndexes") + "[" + std::to_string(i) + "]",
                                 sources.at(i));
    });
  }
}

template <class Check>
void check_family(const char* name, const Plain& family, Check check) {
  // The top reader only names the elements' key paths: it reads nothing of its map, so the family is not copied in.
  const Plain holder = Plain::object();
  const RequestReader top(OPERATION, holder);
  const auto& list = corvane::request_list(OPERATION, name, family);
  each_element(top, name, list, check);
}

}  // namespace

void _check_request_families(const Plain& literal_replacements, const Plain& table_cell_replacements,
                             const Plain& drawing_text_recreations, const Plain& structured_text_patches) {
  check_family("literal_replacements", literal_replacements, check_literal);
  check_family("table_cell_replacements", table_cell_replacements, check_table_cell);
  check_family("drawing_text_recreations", drawing_text_recreations, check_recreation);
  check_family("structured_text_patches", structured_text_patches, check_structured_patch);
}

}  // namespace gateway::display_cache
