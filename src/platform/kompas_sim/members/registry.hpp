#pragma once

// The member-table registrations of each node kind, called once from the one
// list in registry.cpp (register_all_members).

namespace kompas_sim {

// Every member table; members.cpp calls it before the first lookup.
void register_all_members();

void register_application_members();    // application.cpp
void register_document_members();       // documents.cpp
void register_text_members();           // text.cpp
void register_sheet_members();          // sheets.cpp
void register_api5_members();           // api5.cpp
void register_drawing_members();        // drawing.cpp
void register_table_range_members();    // table_ranges.cpp
void register_specification_members();  // specifications.cpp
// Last: it extends tables that other kinds share.
void register_annotation_members();  // annotations.cpp
void register_dimension_members();   // dimensions.cpp, from register_annotation_members
void register_leader_members();      // leaders.cpp, from register_annotation_members

}  // namespace kompas_sim
