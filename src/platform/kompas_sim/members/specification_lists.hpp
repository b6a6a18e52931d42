#pragma once

// The owner of a specification collection node (specifications.cpp), for the
// members that other files add to those collections.

#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/node.hpp"
#include "platform/kompas_sim/specification_rows.hpp"

namespace kompas_sim {

// The description, row or document whose collection `list` is; null for a
// node that is no specification collection.
NodePtr list_owner(const Node& list);

// Gives a new base row the record columns of its description (specification_links.cpp).
void give_record_columns(DescriptionNode& description, SpecRow& row);

}  // namespace kompas_sim
