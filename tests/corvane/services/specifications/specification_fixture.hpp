#pragma once

// A specification file for the specification service tests and a fixture
// that drives it.

#include <fstream>
#include <string>

#include "corvane/document_fixture.hpp"
#include "corvane/services/specifications/specifications.hpp"

namespace corvane_test {

// A two-sheet specification: a documentation row of the product, a row with
// a format footnote, a second note, an attachment and an attached comment,
// and a row with a column of an unknown type that starts the second sheet.
inline const char* SPECIFICATION =
    R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":200,
"content":{
 "descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[
  {"Section":5,"UniqueNumber":101,"columns":[{"ColumnType":1,"items":[{"Value":"А4"}]},
    {"ColumnType":4,"items":[{"Value":"АБВГ.123456.001СБ"}]},
    {"ColumnType":5,"items":[{"Value":"Вал приводной. Сборочный чертеж"}]}]},
  {"Section":20,"UniqueNumber":102,"columns":[{"ColumnType":1,"footnote":true,"items":[{"Value":"А3, А4"}]},
    {"ColumnType":3,"items":[{"Value":"1"}]},{"ColumnType":4,"items":[{"Value":"АБВГ.123456.002"}]},
    {"ColumnType":5,"items":[{"Value":"Корпус"},{"Value":"сталь","prefix":" (","suffix":")"}]},
    {"ColumnType":6,"items":[{"Value":"2"}]},{"ColumnType":7,"ColumnTypeNumber":2,"items":[{"Value":"Прим."}]}],
   "attachments":[{"Name":"Корпус.cdw","Marking":"АБВГ.123456.002","Transmit":true}]},
  {"ObjectType":2,"Section":20,"UniqueNumber":103,"parent":102,
   "columns":[{"ColumnType":5,"items":[{"Value":"Допускается замена материала"}]}]},
  {"Section":20,"UniqueNumber":104,"FirstOnSheet":true,
   "columns":[{"ColumnType":5,"items":[{"Value":"Крышка"}]},{"ColumnType":99,"items":[{"Value":"x"}]}]}]}],
 "stamps":[{"sheet":1,"cells":{"1":{"lines":[{"items":[{"Str":"Вал приводной","font":{"Bold":true}}]}]},
                               "2":{"lines":[{"items":[{"Str":"АБВГ.123456.001"}]}]}}}],
 "attachments":[{"Name":"Вал.a3d","Marking":"АБВГ.123456.001"}]}})spw";

class SpecificationFixture : public corvane_test::DocumentFixture {
 protected:
  std::filesystem::path write_specification() {
    auto path = out() / "Вал.spw";
    std::ofstream(path, std::ios::binary) << SPECIFICATION;
    return path;
  }
  corvane::services::SpecificationService specifications{session, worker, journal, documents};
};

using SpecificationInspection = SpecificationFixture;

}  // namespace corvane_test
