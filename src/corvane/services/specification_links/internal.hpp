#pragma once

// The worker-side steps of link detaching and row stabilisation: snapshots of
// source rows and the writes that give a new row what a snapshot holds.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/services/specification_links/specification_links.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services::specification_links {

// ---- Calls ------------------------------------------------------------------
// Whether a member is present on the object (a method or a property).
bool has(const ::com::Dispatch& object, const std::string& name);
// Update(), Delete(), SetSection() and SetAttributeNumber() fail only when
// they give exactly false.
bool gave_false(const ::com::Variant& result);
// A plain value as the variant KOMPAS takes (null: empty).
::com::Variant variant_of(const Json& value);
// The members of a collection member of `object`, listed afresh.
std::vector<::com::Dispatch> listing(const ::com::Dispatch& object, const std::string& collection);
// SetSpcUsed(kind, flag) when the row has it.
void set_spc_used(const ::com::Dispatch& row, int kind, bool flag);
// A row's Update(); exactly false raises CorvaneError(code, message).
void update_or_fail(const ::com::Dispatch& object, const char* code, const char* message);

// ---- Snapshots --------------------------------------------------------------
// The materialized row snapshot of a source base row, and the independent one
// (attribute number 0.0, both usage kinds true).
Json materialized_base_snapshot(const ::com::Dispatch& row);
Json independent_base_snapshot(const ::com::Dispatch& row);
Json materialized_column_snapshot(const ::com::Variant& collection);
Json materialized_summary_quantity(const ::com::Dispatch& row);
Json spc_used(const ::com::Dispatch& row, int kind);

// ---- Writes -----------------------------------------------------------------
// Creates and fills one independent row in the description; deletes it again
// when a later step fails.
::com::Dispatch add_materialized_base(const ::com::Dispatch& description, const Json& snapshot);
bool reset_materialized_record_columns(const ::com::Variant& collection, const Json& snapshots);
void write_materialized_columns(const ::com::Variant& collection, const Json& snapshots);
void write_visible_materialized_summary_quantity(const ::com::Dispatch& row, const Json& snapshot);
void restore_materialized_base_state(const ::com::Dispatch& row, const Json& snapshot);
void apply_materialized_base_state(const ::com::Dispatch& row, const Json& snapshot);
// Deletes every attachment of a collection, last first; the number deleted.
std::size_t delete_attachments(const ::com::Variant& collection);

}  // namespace corvane::services::specification_links
