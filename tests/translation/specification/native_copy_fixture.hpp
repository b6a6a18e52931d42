// The native-copy route's tests on the simulated KOMPAS: a small source
// specification, KOMPAS's own copy of it made by the back-end's native copy,
// and a simulated KOMPAS that rewrites values of the copy while it saves it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/specification_rows.hpp"
#include "translation/specification/native_copy.hpp"
#include "translation/specification/writer_fixture.hpp"

namespace specification_test {

// Three rows in one section: a housing whose name is two items, and two equal
// covers (a run) whose quantities KOMPAS may share out otherwise.
inline constexpr const char* NATIVE_SOURCE =
    R"j({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":200,"content":{)j"
    R"j("descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"tuning":{"ShowSectionName":false},)j"
    R"j("objects":[)j"
    R"j({"Section":20,"UniqueNumber":101,"columns":[{"ColumnType":3,"items":[{"Value":"1"}]},)j"
    R"j({"ColumnType":4,"items":[{"Value":"АБ-1"}]},)j"
    R"j({"ColumnType":5,"items":[{"Value":"Корпус"},{"Value":"сталь","prefix":" (","suffix":")"}]},)j"
    R"j({"ColumnType":6,"items":[{"Value":"1"}]}]},)j"
    R"j({"Section":20,"UniqueNumber":102,"columns":[{"ColumnType":4,"items":[{"Value":"АБ-2"}]},)j"
    R"j({"ColumnType":5,"items":[{"Value":"Крышка"}]},{"ColumnType":6,"items":[{"Value":"2"}]}]},)j"
    R"j({"Section":20,"UniqueNumber":103,"columns":[{"ColumnType":4,"items":[{"Value":"АБ-2"}]},)j"
    R"j({"ColumnType":5,"items":[{"Value":"Крышка"}]},{"ColumnType":6,"items":[{"Value":"3"}]}]}]}],)j"
    R"j("stamps":[{"id":1,"sheet":1,"cells":{"1":{"lines":[{"items":[{"Str":"Редуктор"}]}]}}}]}})j";

// The column (type, 1, 0) of a simulated row.
inline kompas_sim::SpecColumnNode& sim_column(const kompas_sim::SpecRow& row, int type) {
  for (const auto& column : row.columns) {
    if (column->type() == type && column->type_number() == 1 && column->block() == 0) return *column;
  }
  throw std::runtime_error("no column " + std::to_string(type));
}

// What KOMPAS rewrote in its copy: the housing's material and position, and the covers' quantities shared out.
inline void rewrite_values(kompas_sim::DocumentModel& document) {
  for (const auto& row : kompas_sim::rows_of(*kompas_sim::descriptions_of(document)->items[0]).rows) {
    if (row->unique_number() == 101) {
      kompas_sim::write_item_value(*sim_column(*row, 5).items[1], "чугун");
      kompas_sim::write_item_value(*sim_column(*row, 3).items[0], "7");
    } else if (row->unique_number() == 102) {
      kompas_sim::write_item_value(*sim_column(*row, 6).items[0], "3");
    } else if (row->unique_number() == 103) {
      kompas_sim::write_item_value(*sim_column(*row, 6).items[0], "2");
    }
  }
}

class NativeCopyTest : public WriterTest {
 public:
  void SetUp() override {
    WriterTest::SetUp();
    source = root / "src" / "Редуктор.spw";
    std::ofstream(source, std::ios::binary) << NATIVE_SOURCE;
    fs::create_directories(working.parent_path());
    source_snapshot = read_snapshot(source);
  }

  // Before the Nth matching access of `member`, KOMPAS changes the document it is saving.
  void rewrite_on(const std::string& member, kompas_sim::Nth nth,
                  std::function<void(kompas_sim::DocumentModel&)> change = rewrite_values) {
    k->on_call(member, kompas_sim::Access::call, nth, kompas_sim::When::before, [this, change] {
      for (const auto& document : k->documents()) {
        if (fs::path(document->path_name).parent_path() == working.parent_path()) k->user().edit(document, change);
      }
    });
  }

  // KOMPAS's own copy of the source, held for writing: its document id.
  std::string native_copy() {
    const Json cloned = gw.call("document_clone_specification_data_owned",
                                Json{{"sourcePath", source.string()}, {"outputPath", working.string()}});
    return cloned["document"]["document_id"].get<std::string>();
  }

  // The snapshot of the held document.
  Json owned_snapshot() {
    const Json inspection = gw.call("inspect_specification", Json{{"documentScope", "owned"}});
    Json cells = Json::array();
    for (const int id : analysis::SPECIFICATION_STAMP_CELL_IDS) cells.push_back(id);
    const Json stamp = gw.call("inspect_specification_stamp", Json{{"documentScope", "owned"}, {"cellIds", cells}});
    return analysis::specification_semantic_snapshot(inspection, stamp);
  }

  void close_held(const std::string& id) {
    gw.call("document_close", Json{{"document_id", id}, {"save", false}, {"keepConnected", true}});
  }

  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& call : gw.calls) names.push_back(call.name);
    return names;
  }

  fs::path working = root / "copy" / "Редуктор.native.spw";
  Json source_snapshot;
};

}  // namespace specification_test
