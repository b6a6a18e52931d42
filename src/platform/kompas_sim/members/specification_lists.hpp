#pragma once

// The owner of a specification collection node (specifications.cpp), for the
// members that other files add to those collections.

#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

// The description, row or document whose collection `list` is; null for a
// node that is no specification collection.
NodePtr list_owner(const Node& list);

}  // namespace kompas_sim
