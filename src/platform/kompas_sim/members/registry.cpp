// The one list of member tables; each node kind adds its registration here.
namespace kompas_sim {

void register_application_members();
void register_document_members();

void register_all_members() {
  register_application_members();
  register_document_members();
}

}  // namespace kompas_sim
