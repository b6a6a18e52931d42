// The gateway offers exactly the operations its callers are written against:
// one added or lost by accident shows here first.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gateway/kompas_gateway.hpp"

namespace {

TEST(OperationTable, NamesExactlyTheThirtyEightOperations) {
  // A set keeps one copy of a repeated name and sorts what it holds, so neither the grouping nor
  // the order of this list affects the comparison below.
  const std::set<std::string> expected{
      // documents
      "document_open", "document_create", "document_save", "document_save_as", "document_close", "document_clone_owned",
      "document_clone_specification_data_owned",
      // drawing texts, tables, dimensions
      "inspect_drawing_texts", "inspect_drawing_tables", "inspect_drawing_dimensions",
      "apply_drawing_text_replacements", "kompas_extract_text_items", "inspect_drawing_text_objects",
      "plan_drawing_text_replacements", "apply_drawing_text_replacement_plan",
      // stamps
      "inspect_drawing_stamp", "apply_drawing_stamp_replacements", "apply_drawing_stamp_style_replacements",
      "inspect_specification_stamp", "apply_specification_stamp_style_replacements",
      "apply_specification_stamp_replacements",
      // specifications
      "inspect_specification", "capture_manual_specification", "inspect_and_capture_specification",
      "populate_manual_specification", "apply_manual_specification_column_replacements",
      "apply_manual_specification_stamp_replacements", "list_external_files", "update_specification_object",
      "update_specification_objects", "decompose_specification_to_fragment", "detach_specification_links",
      "stabilize_specification_manual_rows",
      // captions, views, fragments
      "apply_linked_caption_replacements", "verify_linked_caption_replacements", "inspect_drawing_views",
      "inspect_fragment_texts", "replace_fragment_text"};
  // Guards the list itself: a name typed twice would collapse in the set and leave 37, stopping
  // the test before the comparison. Change this count and the test name together with the list.
  ASSERT_EQ(expected.size(), 38u);
  std::set<std::string> offered;
  // Only the names in the table are read and no operation is called, so no running server is
  // needed.
  for (const auto& [name, operation] : gateway::gateway_operations()) offered.insert(name);
  // Equality fails both for a name the table lacks and for one it has in addition.
  EXPECT_EQ(offered, expected);
}

}  // namespace
