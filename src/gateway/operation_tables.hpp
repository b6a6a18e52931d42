#pragma once

// The parts of the gateway's operation table, each filled by the file of its
// service group; gateway_operations() joins them.

#include <map>
#include <string>

#include "gateway/kompas_gateway.hpp"

namespace gateway {

// document_operations.cpp: open, create, save, close and the owned clones.
void add_document_operations(std::map<std::string, KompasGateway::Operation>& table);
// service_operations.cpp: inspections, the stamp service and the text extraction.
void add_service_operations(std::map<std::string, KompasGateway::Operation>& table);
// linked_caption_operations.cpp: the apply and verify passes of the linked view captions.
void add_linked_caption_operations(std::map<std::string, KompasGateway::Operation>& table);
// periphery_operations.cpp: fragment texts, decomposition into a fragment, specification links.
void add_periphery_operations(std::map<std::string, KompasGateway::Operation>& table);

}  // namespace gateway
