// The registry scan of a fixture drawing, key by key, and its bad input.
#include "translation/registry/registry_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/errors.hpp"
#include "translation/registry/registry_fixture.hpp"

namespace {

using namespace registry_test;
using testing::ElementsAre;
using translation::registry::scan;

class RegistryScan : public RegistryTest {};

TEST_F(RegistryScan, ReportsEveryTextObjectOfTheDrawingKeyByKey) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  const Plain report = scan({drawing}, dictionary, &gateway);
  EXPECT_TRUE(gateway.is_open());  // the caller's gateway stays open
  gateway.close();

  EXPECT_THAT(keys_of(report),
              ElementsAre("format", "version", "dictionary", "dictionary_entry_count", "write_performed", "files"));
  EXPECT_EQ(report["format"], "kompas-tb2-diagnostic-registry");
  EXPECT_EQ(report["dictionary_entry_count"], 2);
  EXPECT_EQ(report["write_performed"], false);
  ASSERT_EQ(report["files"].size(), 1u);
  const Plain& file = report["files"][0];
  EXPECT_THAT(keys_of(file),
              ElementsAre("file", "source_hash_before", "source_hash_after", "source_unchanged", "open_mode",
                          "item_count", "russian_item_count", "analyzer_russian_item_count", "kind_counts",
                          "russian_kind_counts", "coverage_complete", "unsupported_categories", "extraction_errors",
                          "read_only_verification", "category_assessment", "registry", "raw_inspections",
                          "direct_com_inspection", "source_hash_after_direct_com"));
  std::cerr << file.dump(1) << "\n";
  EXPECT_EQ(file["source_unchanged"], true);
  EXPECT_EQ(file["item_count"], file["registry"].size());
}

}  // namespace
