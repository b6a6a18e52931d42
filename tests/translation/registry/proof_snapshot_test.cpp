// A proof snapshot is the registry report without what only that report shows, and proves as much.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "helpers/fixtures.hpp"
#include "translation/registry/registry_fixture.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/verification/verification.hpp"

namespace {

using namespace registry_test;
using translation::registry::ScanKeeps;

// A report with its document's session id left out of the locators: every open of a drawing has its own.
Plain without_document_id(const Plain& file) {
  static const std::regex id("doc:[0-9a-f-]{36}/");
  return Plain::parse(std::regex_replace(file.dump(), id, "doc:/"));
}

// The registry report as a proof snapshot carries it.
Plain without_registry_keys(Plain file) {
  for (const char* key : {"russian_item_count", "analyzer_russian_item_count", "kind_counts", "russian_kind_counts",
                          "category_assessment"})
    file.erase(key);
  file["raw_inspections"].erase("texts");
  file["raw_inspections"].erase("tables");
  for (auto& row : file["registry"])
    for (const char* key : {"has_russian", "analysis_included", "dictionary_normalized_key", "dictionary_translation",
                            "dictionary_match_complete", "dictionary_untranslated_parts"})
      row.erase(key);
  return file;
}

class ProofSnapshot : public RegistryTest {
 protected:
  // One file report of a fresh instance, so that both scans of a drawing see the same references.
  Plain scanned(const fs::path& path, ScanKeeps keeps) {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    const auto snapshot = translation::registry::_dictionary_snapshot(dictionary);
    gateway::KompasGateway gateway(settings());
    gateway.open();
    Plain file = std::move(
        translation::registry::scan({path}, *snapshot, &gateway, ::com::default_runtime(), keeps)["files"][0]);
    gateway.close();
    return file;
  }
};

TEST_F(ProofSnapshot, CarriesTheRegistryReportLessItsCountsLanguageFieldsAndRawTextAndTableInspections) {
  struct Case {
    const char* name;
    fs::path path;
    bool complete;  // a complete snapshot is verified as well
  };
  const std::vector<Case> cases{
      {"texts, a table with merged and nested cells, a dimension, a stamp", drawing, true},
      {"annotations", test_helpers::sim_fixture_path("annotations.cdw"), true},
      {"a text on two sheets' seam", test_helpers::sim_fixture_path("drawing_texts.cdw"), false},
      {"two sheets", test_helpers::sim_fixture_path("two_sheets.cdw"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.path == drawing ? drawing : folder / c.path.filename();
    if (path != drawing) fs::copy_file(c.path, path, fs::copy_options::overwrite_existing);

    const Plain full = scanned(path, ScanKeeps::registry);
    const Plain proof = scanned(path, ScanKeeps::proof);
    ASSERT_FALSE(full["registry"].empty());
    ASSERT_NE(full["registry"][0]["locator"], proof["registry"][0]["locator"]) << "the ids are left out below";
    EXPECT_EQ(without_document_id(proof), without_document_id(without_registry_keys(full)));

    // Both prove the same: the same problems, and for a complete snapshot the same verification.
    const Plain problems = translation::verification::_snapshot_problems(full);
    EXPECT_EQ(translation::verification::_snapshot_problems(proof), problems);
    ASSERT_EQ(problems.empty(), c.complete) << problems.dump();
    if (c.complete) {
      const translation::verification::Tb2PointPlan plan;
      EXPECT_EQ(translation::verification::_verify_reports(proof, proof, plan),
                translation::verification::_verify_reports(full, full, plan));
    }
  }
}

}  // namespace
