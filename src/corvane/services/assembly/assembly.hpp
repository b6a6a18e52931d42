#pragma once

// Assembly-based specification planning: the small interface of the two
// components that walk a 3D assembly (which this program does not contain;
// the runtime passes none), and the pure planning and reconciliation that
// SpecificationService's plan_from_assembly, create_from_assembly and
// synchronize build on.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/com/dispatch.hpp"

namespace corvane::services::assembly {

using Json = nlohmann::ordered_json;

// Called per walked item with (component object, scope, locator); its map is
// merged into the item's record.
using ComponentEnricher =
    std::function<Json(const ::com::Dispatch& object, const std::string& scope, const Json& locator)>;

// What one dependency inspection is asked for.
struct DependencyRequest {
  bool include_variables = false;
  bool include_properties = true;
  bool include_external_links = true;
  bool include_product_attachments = true;
  bool resolve_file_status = true;
  std::int64_t max_depth = 100;
  std::int64_t max_components = 10000;
  ComponentEnricher enricher;
};

// A dependency inspection of one assembly, run once: {components: [...],
// diagnostics: [...]}; each component holds componentPath, parentPath, depth,
// excluded, detail, current_embodiment, normalized_source_path, is_local,
// uniqueMetaObjectKey, name, marking, source_metadata, cachedMass,
// cachedMaterial, external_links, with the enricher's keys merged in.
class AssemblyDependencyInspector {
 public:
  virtual ~AssemblyDependencyInspector() = default;
  virtual Json inspect() = 0;
};

// The assembly service: makes the dependency inspector of an assembly
// document. Runs on the COM worker.
class AssemblyService {
 public:
  virtual ~AssemblyService() = default;
  virtual std::unique_ptr<AssemblyDependencyInspector> dependency_inspector(const ::com::Dispatch& assembly,
                                                                            const DependencyRequest& request) = 0;
};

// ---- Pure planning ----------------------------------------------------------
inline constexpr std::size_t PLAN_CACHE_LIMIT = 32;

// The plan of the dependency inspection's components (without planId,
// sourceAssembly and readonlyVerification, which the operation adds).
Json build_plan(const Json& dependency, bool include_excluded, const Json& section_rules);
// Each non-empty attachment name of the components' external links once
// (case-folded comparison, first spelling kept) as {name, transmit false}.
Json planned_attachments(const Json& components);
// Numbers within 1e-9 (a generated value that is no number is unequal);
// other values by plain equality.
bool values_equal(const Json& expected, const Json& actual);
// The reconciliation record of a plan against the display rows of a
// specification inspection; each row's key is its baseObject's first base
// link record's uniqueMetaObjectKey.
Json reconcile_generated_rows(const Json& plan, const Json& generated_rows);

// The process-local plans: at most 32, the oldest dropped first. Copies in,
// copies out; not thread-safe (the service uses it from its caller threads
// under its own lock).
class PlanCache {
 public:
  void remember(const Json& plan);
  // CorvaneError "stale_plan_id" or "specification_plan_invalid".
  Json require(const std::string& plan_id) const;
  std::size_t size() const { return plans_.size(); }

 private:
  std::deque<std::pair<std::string, Json>> plans_;
};

}  // namespace corvane::services::assembly
