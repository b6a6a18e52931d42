#pragma once

// The drawing fixtures of tests/fixtures/kompas_sim/ as their builders make
// them; the simulator's tests check that each file equals its builder's output
// and its own re-serialisation, the service tests read the files.

#include <filesystem>
#include <string>

#include "helpers/fixtures.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"

namespace sim_test {

inline std::filesystem::path drawing_fixture_path(const std::string& name) {
  return test_helpers::sim_fixture_path(name);
}

// "drawing_texts.cdw": two sheets (work areas x 20..205 and 270..455); view 1
// with a caption linked to the view (its designation), a plain text, a text
// without gabarit, and a table with a title, a merged and a vertical cell;
// view 2 with a text that touches both work areas; technical requirements
// whose block metadata disagree (two starts, one rectangle) with duplicate and
// broken numbering, its last two lines in block 1 by their own
// block index; an unspecified roughness sign.
inline kompas_sim::DrawingObjectsBuilder drawing_texts_fixture() {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(2, "АБВГ.123456.002").sheet("graphic.lyt", 3);
  kompas_sim::DrawingObjectsBuilder b(sheets.to_json());
  b.view(1, {{"Name", "Вид спереди"}, {"Scale", 0.5}, {"ViewType", 1}, {"X", 60.0}, {"Y", 150.0}});
  auto view = b.id();
  b.text(TextBuilder().link(6, view, "(Вид спереди)", {{"Brackets", true}}).lit(" ").link(1, view, "1:2"),
         {{"X", 10.0}, {"Y", 5.0}, {"gabarit", {65.0, 150.0, 95.0, 158.0}}});
  b.designation(b.id(), {{"ShowName", true}, {"ShowScale", true}});
  b.text(TextBuilder().lit("Острые кромки").line().lit("притупить").font({{"Height", 7.0}}),
         {{"X", -20.0}, {"Y", -30.0}, {"gabarit", {40.0, 120.0, 80.0, 131.0}}});
  b.text(TextBuilder().lit("Без габарита"), {{"X", 4.0}, {"Y", 8.0}});
  b.table(3, 2, {{"X", 30.0}, {"Y", 50.0}, {"gabarit", {30.0, 20.0, 90.0, 50.0}}});
  b.title(TextBuilder().lit("Таблица параметров"));
  b.cell(0, 0, TextBuilder().lit("Параметр"));
  b.cell(0, 1, TextBuilder().lit("Значение"));
  b.cell(1, 0, TextBuilder().lit("Общая строка"), 1, 2);
  b.cell(2, 0, TextBuilder().vertical(TextBuilder().lit("Вертикально")));
  b.cell(2, 1, TextBuilder().lit("m = ").index("+0,1", "-0,2"));
  b.view(2, {{"Name", "Вид сверху"}, {"X", 320.0}, {"Y", 150.0}});
  b.text(TextBuilder().lit("На стыке листов"), {{"gabarit", {200.0, 100.0, 270.0, 110.0}}});
  b.technical_demand(
      TextBuilder()
          .props({{"Numbering", 1}})
          .lit("1. Размеры для справок.")
          .line()
          .props({{"Numbering", 1}})
          .lit("2. Неуказанные предельные отклонения H14, h14.")
          .line()
          .props({{"Numbering", 1}})
          .lit("2. Покрыть эмалью ПФ-115.")
          .line()
          .props({{"Numbering", 1}, {"BlockIndex", 1}})
          .lit("4. Маркировать шрифтом 5.")
          .line()
          .props({{"BlockIndex", 1}})
          .lit("   "),
      {{"IsCreated", true}, {"BlocksStartLineNumbers", {0, 3}}, {"BlocksGabarits", {20.0, 80.0, 185.0, 40.0}}});
  b.spec_rough({{"IsCreated", true}, {"Text", "Ra 6,3"}, {"SignType", 1}, {"X", 190.0}, {"Y", 285.0}});
  return b;
}

// "fragment_texts.frw": a fragment whose view 1 holds two free texts.
inline kompas_sim::DrawingObjectsBuilder fragment_texts_fixture() {
  using kompas_sim::TextBuilder;
  kompas_sim::DrawingObjectsBuilder b(kompas_sim::DrawingObjectsBuilder::fragment());
  b.view(1, {{"Name", "Фрагмент"}});
  b.text(TextBuilder().lit("Надпись фрагмента"), {{"X", 1.0}, {"Y", 2.0}});
  b.text(TextBuilder().lit("Вторая надпись"), {{"X", 1.0}, {"Y", 12.0}});
  return b;
}

}  // namespace sim_test
