// The one list of view object kinds; each kind's file adds its registration here.
#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/drawing_objects.hpp"
#include "platform/kompas_sim/parts.hpp"

namespace kompas_sim {

void register_view_object_kinds() {
  register_drawing_object_kinds();
  register_annotation_kinds();
}

}  // namespace kompas_sim
