// The table of gateway operations; each service adds its rows here as it is built.
#include "gateway/kompas_gateway.hpp"
#include "gateway/operation_tables.hpp"

namespace gateway {

const std::map<std::string, KompasGateway::Operation>& gateway_operations() {
  static const auto table = [] {
    std::map<std::string, KompasGateway::Operation> operations;
    add_document_operations(operations);
    add_service_operations(operations);
    add_linked_caption_operations(operations);
    add_periphery_operations(operations);
    return operations;
  }();
  return table;
}

}  // namespace gateway
