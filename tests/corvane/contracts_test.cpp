/*
 * Checks that a map turns into a record only when its keys are among those the record type
 * declares.
 */
#include "corvane/contracts.hpp"

#include <gtest/gtest.h>

#include <array>

#include "corvane/errors.hpp"

namespace {
struct Sample {
  static constexpr std::string_view contract_name = "Sample";
  static constexpr std::array<std::string_view, 2> contract_fields{"closed", "document_id"};
  bool closed = false;
  std::string document_id;
};
void from_json(const nlohmann::ordered_json& map, Sample& record) {
  record.closed = map.value("closed", false);
  record.document_id = map.value("document_id", "");
}
}  // namespace

TEST(ContractModel, DeclaredKeysPass) {
  nlohmann::ordered_json map{{"closed", true}, {"document_id", "d1"}};
  // The declared "x" is missing from the map, and that is no error: only keys outside the list are
  // refused.
  EXPECT_NO_THROW(corvane::require_known_keys(map, {"closed", "document_id", "x"}, "R"));
  auto record = corvane::contract_from_map<Sample>(map);
  EXPECT_TRUE(record.closed);
  EXPECT_EQ(record.document_id, "d1");
}

TEST(ContractModel, UndeclaredKeysAreRefusedByName) {
  // ordered_json keeps insertion order, so the message names zeta before alpha, and it leaves out
  // closed, which is declared.
  nlohmann::ordered_json map{{"zeta", 1}, {"closed", true}, {"alpha", 2}};
  try {
    corvane::contract_from_map<Sample>(map);
    FAIL();
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Sample: недопустимые поля ['zeta', 'alpha'].");
  }
  EXPECT_THROW(corvane::require_known_keys(nlohmann::ordered_json::array(), {"a"}, "R"), corvane::ArgumentError);
}
