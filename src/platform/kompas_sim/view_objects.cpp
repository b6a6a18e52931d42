// The one list of view object kinds; each kind's file adds its registration here.
namespace kompas_sim {

void register_annotation_kinds();      // annotation_objects.cpp
void register_drawing_object_kinds();  // drawing_objects.cpp

void register_view_object_kinds() {
  register_drawing_object_kinds();
  register_annotation_kinds();
}

}  // namespace kompas_sim
