#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

namespace corvane {

// ContractModel: the one rule by which the strict contract
// records of the back-end, built from a map, refuse every key they do not
// declare. A record declares its keys and its name:
//
//   struct DocumentCloseResult {
//     static constexpr std::string_view contract_name = "DocumentCloseResult";
//     static constexpr std::array<std::string_view, 2> contract_fields{"closed", "document_id"};
//     ...
//   };
//   void from_json(const nlohmann::ordered_json& map, DocumentCloseResult& record);
//
// and is built with contract_from_map<DocumentCloseResult>(map).

// Raises ArgumentError "{record}: ожидался словарь, получено {kind}." for a
// value that is not a map, and "{record}: недопустимые поля ['x', 'y']." naming
// every undeclared key in the map's order.
void require_known_keys(const nlohmann::ordered_json& map, std::span<const std::string_view> declared,
                        std::string_view record_name);
void require_known_keys(const nlohmann::ordered_json& map, std::initializer_list<std::string_view> declared,
                        std::string_view record_name);

template <class Record>
Record contract_from_map(const nlohmann::ordered_json& map) {
  require_known_keys(map, std::span<const std::string_view>(Record::contract_fields), Record::contract_name);
  return map.template get<Record>();
}

}  // namespace corvane
