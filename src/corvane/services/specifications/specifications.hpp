#pragma once

// The specification service: the vocabulary of specification rows and
// columns, the model inspection of a ".spw" with the names KOMPAS displays
// and an independent API5 readback, and the shared reading functions that
// the specification operations use.

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/audit.hpp"
#include "corvane/com/session.hpp"
#include "corvane/com/worker.hpp"
#include "corvane/services/documents/documents.hpp"
#include "corvane/services/service_frame.hpp"
#include "corvane/services/specifications/display.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services {

namespace assembly {
class AssemblyService;
class PlanCache;
}  // namespace assembly

namespace specification_model {

using Json = nlohmann::ordered_json;

inline constexpr int SPECIFICATION_DOCUMENT_TYPE = 3;

// Column name to KOMPAS ColumnType, and the reverse.
const std::map<std::string, int, std::less<>>& column_types();
const std::map<int, std::string>& column_names();
// KOMPAS ObjectType and State names ("unknown" for any other value or null).
std::string object_type_name(const Json& value);
std::string object_state_name(const Json& value);

struct ColumnAddress {
  int type = 0;
  int type_number = 1;
  int block = 0;
  friend bool operator==(const ColumnAddress&, const ColumnAddress&) = default;
};
// "name" or "name:N:B" (canonical decimals, N >= 1, B >= 0); anything else is
// ArgumentError "Неизвестная колонка: {name}".
ColumnAddress column_address(std::string_view name);
// The same address, or none where column_address would refuse the name.
std::optional<ColumnAddress> find_column_address(std::string_view name);
// The row record's name of a cell: the column name alone for (1, 0), else the
// long form; "column_{type}" for a type outside the table.
std::string column_cell_name(const Json& type, const Json& type_number, const Json& block);

// ---- Shared reading functions (free of side effects on the document) ----
// While one lives on a thread, the tolerant reads below also record every
// failure that is not a missing member (DISP_E_UNKNOWNNAME): they still give
// null, but an inspection can then tell "read as empty" from "not readable".
class ReadFailureLog {
 public:
  ReadFailureLog();
  ~ReadFailureLog();
  ReadFailureLog(const ReadFailureLog&) = delete;
  ReadFailureLog& operator=(const ReadFailureLog&) = delete;
  // Error entries {interface (the member read), errorType, message}.
  const Json& entries() const { return entries_; }
  static void record(const std::string& member, const std::exception_ptr& error);
  // Every failure the log on this thread has seen, missing members too (0 without a log):
  // unchanged across some reads, those reads all succeeded.
  static std::size_t failures();

 private:
  ReadFailureLog* previous_;
  Json entries_ = Json::array();
  std::size_t failures_ = 0;
};
// The non-null members of a collection, a list or nothing; never fails.
std::vector<::com::Dispatch> sequence(const ::com::Variant& collection);
// A member's value (a method called without arguments); null on any failure.
::com::Variant safe_value(const ::com::Dispatch& object, std::string_view name);
std::string safe_str(const ::com::Dispatch& object, std::string_view name);
Json safe_int(const ::com::Dispatch& object, std::string_view name);
Json safe_bool(const ::com::Dispatch& object, std::string_view name);
Json safe_call_int(const ::com::Dispatch& object, std::string_view name);
// The conversions of safe_int, safe_bool and safe_str applied to a value already read.
Json int_of(const ::com::Variant& value);
Json bool_of(const ::com::Variant& value);
std::string str_of(const ::com::Variant& value);
Json read_changed(const ::com::Dispatch& document);
// Plain values as they are, arrays member by member, anything else
// {available: true, type}.
Json json_safe(const ::com::Variant& value);
// Whether a link member's value names something: false for null or an empty list or text.
bool has_link_value(const Json& value);
// The error entry {interface, errorType, message}.
Json error_payload(const std::string& interface_name, const std::exception_ptr& error);
// One Russian sentence naming the first place where two plain values differ.
std::string first_structure_difference(const Json& expected, const Json& actual, const std::string& path);
// The document record {name, path, documentType, changed, readOnly}.
Json document_payload(const ::com::Dispatch& document);

// ---- One reading shared by an inspection and the capture that follows it ----
// What an inspection read of a specification's display rows found, handed to a
// manual capture that follows it in the same operation with nothing written
// between, so that the capture reads none of it again. Only readings that met
// no failure at all are kept: the capture reads anything else itself, strictly.
struct MemberReads {
  ::com::Dispatch object;
  std::vector<std::pair<std::string_view, ::com::Variant>> values;  // by member name (a literal), in reading order
  // The value this member was read with, or null when it was not read.
  const ::com::Variant* find(std::string_view name) const;
  // safe_value of `object`, kept.
  ::com::Variant read(std::string_view name);
};
struct ColumnReads {
  MemberReads column;
  MemberReads text;                // the column's Text, null when it had none
  std::vector<MemberReads> items;  // ColumnItems as listed
};
struct RowReads {
  MemberReads row;                   // its object, listed, always there
  std::vector<ColumnReads> columns;  // Columns as listed
  bool complete = false;             // every member above read without a failure
};
struct DisplayReads {
  // One description, and it and its Objects listed without a failure: only then
  // does `rows` stand for the capture's own listing.
  bool complete = false;
  ::com::Dispatch description;
  std::vector<RowReads> rows;  // one per display object in Objects order
  // The display names' context of the inspection; the capture's own when its product name and marking are the same.
  std::optional<specification_display::DisplayContext> context;
  // What the inspection's API5 control reading answered: the stored texts by
  // (reference, column type, type number, block), as the call was made, and
  // the references ksExistObj confirmed. Only answers that were texts, and
  // confirmations, are kept.
  std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>, std::string> api5_texts;
  std::set<std::int32_t> api5_existing;
};

// ---- Validation of edits (caller's side; RequestError) ----
// Each refusal names `operation` and the key path below `path`, the key the
// map arrived under.
// A deep copy of a columns map of column change values.
Json validate_columns(const Json& columns, const std::string& operation = "update_specification_object",
                      const std::string& path = "columns");
// A deep copy of a change map (draw, sectionNumber, subsectionNumber, columns).
Json validate_changes(const Json& changes, const std::string& operation = "update_specification_object",
                      const std::string& path = "changes");
// The (item index, value) pairs a column change value writes, by index.
std::vector<std::pair<std::size_t, Json>> column_item_changes(const Json& value);

}  // namespace specification_model

// The back-end service for KOMPAS specifications. Its public operations are
// blocking calls from any thread but the COM worker; `_core` steps are
// worker-side.
class SpecificationService {
 public:
  using Json = nlohmann::ordered_json;

  // Registers the model inspection as the document service's
  // specification-copy materializer. The runtime passes no assembly service;
  // without one the assembly operations refuse.
  SpecificationService(com::KompasSession& session, com::KompasWorker& worker, OperationJournal& journal,
                       DocumentService& documents, assembly::AssemblyService* assembly = nullptr);
  SpecificationService(const SpecificationService&) = delete;
  SpecificationService& operator=(const SpecificationService&) = delete;

  // "inspect_specification".
  Json inspect(std::string_view document_scope = "active_readonly");
  // "update_specification_object": one row of the owned specification, after
  // comparing it with `expected_state`; the row is restored on failure.
  Json update_object(const std::string& document_id, const std::string& object_id, const Json& changes,
                     const Json& expected_state);
  // "update_specification_objects": several rows, every expected state checked
  // before the first write, every row restored on failure.
  Json update_objects(const std::string& document_id, const Json& operations);
  // In-process: a new base row in a section of the owned specification with
  // its columns written; the row is deleted again on failure.
  Json add_object(const std::string& document_id, int section_number, const Json& columns, int subsection_number = 0);
  // In-process: deletes one row after comparing it with `expected_state`.
  Json delete_object(const std::string& document_id, const std::string& object_id, const Json& expected_state);
  // "capture_manual_specification": the manual specification snapshot of the owned specification.
  Json capture_manual_copy();
  // "inspect_and_capture_specification": {inspection, manualSpecification} of the owned
  // specification, the answers of "inspect_specification" (scope "owned") and
  // "capture_manual_specification" taken from one reading of its rows.
  Json inspect_and_capture();
  // "populate_manual_specification": writes a snapshot into the owned, new and
  // unsaved specification and proves it by a new capture.
  Json populate_manual_copy(Json snapshot);
  // "list_external_files": the files the owned specification refers to.
  Json list_external_files(bool all_files = false);
  // "apply_manual_specification_column_replacements": whole displayed cells of
  // manual rows, all or nothing.
  Json replace_manual_columns(const Json& replacements);
  // "apply_manual_specification_stamp_replacements": whole stamp cells with
  // their line layout kept, all or nothing.
  Json replace_manual_stamp(const Json& replacements);

  // "detach_specification_links": every row linked to the model replaced by
  // an independent row that shows the same, attachments and source rows
  // deleted, proved by a second inspection (specification_links/). Never
  // saves and never undoes.
  Json detach_links(const std::string& document_id);
  // "stabilize_specification_manual_rows": the visibility, quantities and
  // record-column texts of hand-made rows set again from a frozen list.
  Json stabilize_manual_rows(const std::string& document_id, const Json& rows);

  // ---- Assembly planning (in-process only; assembly/operations.cpp) ---------
  // Without an assembly service each refuses with "assembly_service_unavailable"
  // before any KOMPAS call.
  // "plan_specification_from_assembly": the rows the active assembly's
  // specification should get, read without changing the assembly.
  Json plan_from_assembly(bool include_excluded = false, const Json& max_depth = 100,
                          const Json& max_components = 10000, const Json& section_rules = nullptr);
  // "create_specification_from_assembly": a new specification attached to the
  // plan's owned assembly, generated by KOMPAS and proved against the plan.
  Json create_from_assembly(const std::string& plan_id, const std::string& output_path,
                            bool allow_assembly_association_write = false, bool overwrite = false, bool visible = true,
                            const Json& style_library = nullptr, const Json& style_id = nullptr);
  // "synchronize_specification_with_assembly": KOMPAS's rebuild of the owned,
  // attached specification, proved against the plan again.
  Json synchronize(const std::string& document_id, const std::string& plan_id, const Json& expected_state,
                   bool delete_missing = false);

  // ---- Worker side ----------------------------------------------------------
  // The specification inspection of an API7 document (no readonlyVerification);
  // with `keep`, what it read of the display rows, for a capture that follows.
  Json inspect_core(const ::com::Dispatch& document, specification_model::DisplayReads* keep = nullptr);
  Json detach_links_core(const ::com::Dispatch& document);
  // The handles a row read found: each column by (type, type number, block), a
  // later one replacing an earlier one, with its items. A write that follows the
  // read with nothing between finds its cells here without reading them again.
  struct RowColumns {
    struct Column {
      ::com::Dispatch column;
      std::vector<::com::Dispatch> items;
    };
    std::map<std::tuple<int, int, int>, Column> by_address;
  };
  // The specification row of one object: a model row when `base`, else a display
  // object; with `handles`, what the read found there too.
  static Json row_payload(const ::com::Dispatch& object, bool base, RowColumns* handles = nullptr);
  // The record of a row read through the face its own ObjectType names: a model row when it
  // reads 1, else a display object. The same record, and the same reads in the same order, as
  // row_payload(object, false) followed, for a model row, by add_base_members.
  static Json typed_row_payload(const ::com::Dispatch& object, RowColumns* handles = nullptr);
  // Turns a display object's record into its model row's: the model members
  // read through `object` (the model face), the shared ones kept as read.
  static void add_base_members(Json& row, const ::com::Dispatch& object);
  // A row's object id as its record names it (UniqueNumber and Reference read only).
  static std::string row_object_id(const ::com::Dispatch& object);
  // The description of a style (found, else added), or without a style the
  // active one, else the first. Library and style are given together or not at all.
  static ::com::Dispatch select_description(const ::com::Dispatch& document,
                                            const std::optional<std::string>& style_library,
                                            const std::optional<int>& style_id);
  static ::com::Dispatch active_description(const ::com::Dispatch& document);
  // Creation parameters of a specification object for KOMPAS's active document
  // (which the caller made the specification): Section, Subsection,
  // AttributeNumber 0.0, FillNameByMaterial false.
  ::com::Dispatch create_param(int section_number, int subsection_number);
  // The first base object, then display object, with that object id (null when none).
  static ::com::Dispatch try_find_row(const ::com::Dispatch& description, const std::string& object_id);
  static ::com::Dispatch find_row(const ::com::Dispatch& description, const std::string& object_id);
  // Writes column change values (validated first); items written before a failure stay.
  // With `read`, the cells are those a read of the row just found, else they are read here.
  static void write_columns(const ::com::Dispatch& object, const Json& columns, const RowColumns* read = nullptr);
  static void apply_changes(const ::com::Dispatch& object, const Json& changes, const RowColumns* read = nullptr);
  // From a row's record: its section, subsection, every addressable cell with
  // items, and for a model row Draw, in the shape of a change map.
  static Json snapshot_row(const Json& row, bool base);
  static void restore_row(const ::com::Dispatch& object, const Json& snapshot);
  static void assert_expected(const Json& current, const Json& expected);

  com::KompasSession& session() noexcept { return session_; }
  DocumentService& documents() noexcept { return documents_; }

 private:
  com::KompasSession& session_;
  com::KompasWorker& worker_;
  OperationJournal& journal_;
  DocumentService& documents_;
  assembly::AssemblyService* assembly_;
  // The plans of this runtime (the oldest dropped past 32), used from callers' threads.
  std::shared_ptr<assembly::PlanCache> plans_;
  std::shared_ptr<std::mutex> plans_lock_;
};

}  // namespace corvane::services
