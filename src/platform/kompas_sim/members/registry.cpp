// The one list of member tables; each node kind adds its registration here.
namespace kompas_sim {

void register_application_members();
void register_document_members();
void register_text_members();
void register_sheet_members();
void register_api5_members();
void register_drawing_members();  // drawing.cpp
void register_specification_members();

void register_annotation_members();  // last: it extends tables that other kinds share

void register_all_members() {
  register_application_members();
  register_document_members();
  register_text_members();
  register_sheet_members();
  register_api5_members();
  register_drawing_members();
  register_specification_members();
  register_annotation_members();
}

}  // namespace kompas_sim
