// The canonical text of objects on both sides of the room kept on the stack
// for a small object's members: the order and the bytes must not depend on it.
#include "corvane/canonical_json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using json = nlohmann::ordered_json;

TEST(CanonicalJson, ObjectsOfAnySizeSortTheirKeysByCodePoint) {
  for (const int size : {0, 1, 2, 23, 24, 25, 40}) {
    SCOPED_TRACE(size);
    // Keys inserted out of order, some non-ASCII, each value an object of its own.
    json value = json::object();
    std::map<std::string, int> sorted;  // byte order of UTF-8 is code-point order
    for (int i = 0; i < size; ++i) {
      const int n = (i * 17) % (size == 0 ? 1 : size);
      const std::string key = (n % 3 == 0 ? "ключ" : n % 3 == 1 ? "Key" : "key") + std::to_string(n);
      value[key] = json{{"z", n}, {"a", json::array({n, "x"})}};
      sorted[key] = n;
    }
    std::string expected = "{";
    for (const auto& [key, n] : sorted) {
      if (expected.size() > 1) expected += ',';
      expected += '"' + key + "\":{\"a\":[" + std::to_string(n) + ",\"x\"],\"z\":" + std::to_string(n) + '}';
    }
    expected += '}';
    EXPECT_EQ(corvane::canonical_json(value), expected);
    EXPECT_EQ(corvane::canonical_hash(value), corvane::canonical_hash(json::parse(expected)));
  }
}

}  // namespace
