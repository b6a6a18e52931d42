// The one list of member tables; each node kind adds its registration here.
#include "platform/kompas_sim/members/registry.hpp"

namespace kompas_sim {

void register_all_members() {
  register_application_members();
  register_document_members();
  register_text_members();
  register_sheet_members();
  register_api5_members();
  register_drawing_members();
  register_table_range_members();
  register_specification_members();
  register_annotation_members();
}

}  // namespace kompas_sim
