#pragma once

// The registrations of the document parts and view object kinds, called once
// when the first document is built.

namespace kompas_sim {

// Every content part of a document; document.cpp calls it once.
void register_document_parts();  // parts.cpp
// Every view object kind: drawing objects, then annotations.
void register_view_object_kinds();  // view_objects.cpp
// The generated specification rows of an assembly file.
void register_assembly_rows_part();  // members/assemblies.cpp

}  // namespace kompas_sim
