// The direct COM registry read beside an attached gateway: matching after
// reopening, refusals that leave KOMPAS's documents as they were, and a KOMPAS
// started and quit when none ran.
#include "translation/registry/direct_registry_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "corvane/errors.hpp"
#include "helpers/scoped_trace.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/registry/registry_fixture.hpp"
#include "translation/registry/registry_scan.hpp"

namespace {

using namespace registry_test;
using translation::registry::_direct_com_details;

class DirectRegistryRead : public RegistryTest {
 protected:
  // The registry rows of the gateway reads, the drawing closed again.
  Plain gateway_rows(gateway::KompasGateway& gateway) {
    // Of the scan's result only the registry rows are kept; _direct_com_details takes them and
    // writes its findings into them as "direct_com".
    return translation::registry::_scan_file(gateway, drawing, translation::registry::_dictionary(dictionary),
                                             true)["registry"];
  }
  // Hands out a reference into the rows, so tests can change a row in place before the read and
  // look at it afterwards. The first row with this kind and text wins.
  Plain& row(Plain& rows, const std::string& kind, const std::string& text) {
    for (auto& r : rows)
      if (r["kind"] == kind && r["text"] == text) return r;
    ADD_FAILURE() << "no row";
    // ADD_FAILURE does not stop the test, so a shared null value gives the caller something valid
    // to refer to.
    static Plain none;
    return none;
  }
  // An empty string means the read went through. Only corvane::RuntimeError counts as a refusal;
  // another exception reaches the test framework.
  std::string refusal(Plain& rows) {
    try {
      _direct_com_details(drawing, rows);
    } catch (const corvane::RuntimeError& error) {
      return error.what();
    }
    return "";
  }
};

TEST_F(DirectRegistryRead, FindsTablesByGeometryWithinTheTolerance) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  const Plain rows = gateway_rows(gateway);
  struct Case {
    const char* name;
    double shift;
    const char* expected;
  };
  // The two shifts bracket the tolerance: 5e-8 must still match and 1e-6 must not.
  const Case cases[] = {{"unmoved", 0.0, "view_table_shape_and_cell_id"},
                        {"moved by 5e-8", 5e-8, "view_table_shape_and_cell_id"},
                        {"moved by 1e-6", 1e-6, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read writes into the rows it is given and the shift changes them, so each case starts
    // from a fresh copy.
    Plain copy = rows;
    Plain& cell = row(copy, "table_cell", "Значение");
    // The recorded position is shifted instead of the drawing, which has the same effect on the
    // comparison and needs no second file.
    cell["kompas_raw"]["table"]["position"]["x"] = cell["kompas_raw"]["table"]["position"]["x"].get<double>() + c.shift;
    _direct_com_details(drawing, copy);  // the gateway stays attached meanwhile
    const Plain& direct = row(copy, "table_cell", "Значение")["direct_com"];
    if (c.expected) {
      EXPECT_EQ(direct["match_method"], c.expected);
      EXPECT_EQ(direct["effective_text"]["value"], "Значение");
    } else {
      // Without a matching table the row holds the error and nothing else; no part of a cell text
      // is left beside it.
      EXPECT_EQ(direct, (Plain{{"error", "table_matches=0"}}));
    }
  }
  EXPECT_TRUE(gateway.is_open());
  EXPECT_TRUE(k->documents().empty());
}

TEST_F(DirectRegistryRead, MarksTheRowsOfAViewTheReopenedDrawingLacks) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  Plain rows = gateway_rows(gateway);
  // Whatever its kind: a title is otherwise left as it is.
  const std::pair<const char*, const char*> moved[] = {
      {"drawing_text", "Покрыть эмалью"}, {"table_cell", "Значение"}, {"table_title", "Таблица параметров"}};
  // The drawing has no view 7, so the rows now point at something the reopened file cannot offer.
  for (const auto& [kind, text] : moved) row(rows, kind, text)["view"] = 7;
  // A view that is not found is a finding on its rows, not a failure of the read, which still
  // reports itself available.
  EXPECT_EQ(_direct_com_details(drawing, rows)["available"], true);
  for (const auto& [kind, text] : moved)
    EXPECT_EQ(row(rows, kind, text)["direct_com"], (Plain{{"error", "view_not_found"}}));
  // The rows of the view it has are amended as ever.
  EXPECT_EQ(row(rows, "table_cell", "Общая строка")["direct_com"]["match_method"], "view_table_shape_and_cell_id");
}

TEST_F(DirectRegistryRead, RefusesAFileTheUserHasOpenAndClosesNothing) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  Plain rows = gateway_rows(gateway);
  const fs::path other = folder / "Другой.cdw";
  save_registry_drawing(other);

  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const fs::path link_folder = folder / "ссылка";
  // Each arrangement leaves one user document open, and each must end in the same refusal, reached
  // in a different way: by an equal path, by a path that cannot be compared, and by the identity
  // of the document that Open returns.
  const Case cases[] = {
      {"the drawing itself", [&] { k->user().open(drawing, {.visible = true}); }},
      {"a document whose path can no longer be resolved",
       [&] {
         // The drawing is opened through a link, which is then replaced by a link to itself. The
         // recorded path now ends in a loop and cannot be shown to differ from the requested one,
         // so the read must refuse.
         fs::create_directory_symlink(folder.path(), link_folder);
         k->user().open(link_folder / "Другой.cdw", {.visible = true});
         fs::remove(link_folder);
         fs::create_directory_symlink(link_folder, link_folder);  // a loop: the path cannot be resolved
       }},
      {"a document that Open answers as already open",
       [&] {
         // The user's document has a different path from the one requested, so comparing paths
         // finds no conflict. The first Open call is made to answer Item(0), the only open
         // document, and closing that answer would close the user's work.
         k->user().open(other, {.visible = true});
         // Open answers the user's document itself (same COM identity).
         com::ApartmentScope apartment(kompas_sim::sim_runtime());
         // The apartment scope is declared before these COM pointers, so they are released first,
         // while it is still in force.
         auto api5 = kompas_sim::sim_runtime().attach("KOMPAS.Application.5");
         auto documents = api5.call("ksGetApplication7").as_dispatch().get("Documents").as_dispatch();
         k->faults().answer("IDocuments.Open", kompas_sim::Access::call, kompas_sim::Nth(1),
                            documents.call("Item", {com::Variant::i4(0)}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Both the document list and the active document are recorded, because a refusal must neither
    // close the user's document nor take the focus from it.
    const auto documents = k->documents();
    const auto active = k->active();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(refusal(rows), "Исследуемый CDW уже открыт в КОМПАС.");
    EXPECT_EQ(k->documents(), documents);
    EXPECT_EQ(k->active(), active);
    // The prepared answer is cleared before the next case, which would otherwise inherit it.
    k->faults().clear();
    k->user().close(documents.front());
    // Removing the link does not follow it, so this works for the loop too. The error code keeps
    // the cases that made no link from failing here.
    std::error_code ec;
    fs::remove(link_folder, ec);
  }
}

TEST_F(DirectRegistryRead, StartsKompasWhenNoneRunsAndQuitsIt) {
  Plain rows;
  {
    // The inner scope ends the gateway before the server is stopped, leaving the rows as plain
    // data.
    gateway::KompasGateway gateway(settings());
    gateway.open();
    rows = gateway_rows(gateway);
  }
  kompas_sim::Server::instance().stop_running();
  const Plain inspection = _direct_com_details(drawing, rows);
  EXPECT_EQ(inspection["available"], true);
  // One launch and no running server afterwards together show that the read started KOMPAS itself
  // and quit it again.
  EXPECT_EQ(kompas_sim::Server::instance().launch_count(), 1);
  EXPECT_EQ(kompas_sim::Server::instance().running(), nullptr);

  // With no server running and launching forbidden, neither way to a connection is left.
  kompas_sim::Server::instance().set_launch_allowed(false);
  EXPECT_EQ(refusal(rows), "Не удалось подключиться к КОМПАС.");
}

TEST_F(DirectRegistryRead, RefusalsAfterOpeningCloseTheDrawingAgain) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  Plain rows = gateway_rows(gateway);
  struct Case {
    const char* key;
    com::Variant answer;
    const char* message;
    kompas_sim::Access access = kompas_sim::Access::call;
  };
  // The faults strike at successive points: Open returns nothing, the API5 side has no active
  // document, and the opened document reports another path. PathName is a property, hence the get
  // access in place of the default call.
  const Case cases[] = {
      {"IDocuments.Open", com::Variant::null(), "КОМПАС не открыл CDW для прямой read-only диагностики."},
      {"KompasObject.ActiveDocument2D", com::Variant::null(), "API5 не вернул активный 2D-документ."},
      // The document that Open answers is not the file asked for.
      {"IKompasDocument.PathName", com::Variant((folder / "Другой.cdw").string()),
       "КОМПАС не открыл CDW для прямой read-only диагностики.", kompas_sim::Access::get},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    k->faults().answer(c.key, c.access, kompas_sim::Nth(1), c.answer);
    EXPECT_EQ(refusal(rows), c.message);
    k->faults().clear();
    // Whatever point the refusal came from, no document may stay open; a leftover one would also
    // disturb the next case.
    EXPECT_TRUE(k->documents().empty());
  }
}

}  // namespace

// The read of a cell tells a nested cell from a plain one by its one line's
// type and takes that type into the plain cell's payload: no line member of
// a cell text is read twice, and both kinds of cell keep their line types.
TEST_F(DirectRegistryRead, ReadsEachLineMemberOfACellTextOnce) {
  gateway::KompasGateway gateway(settings());
  gateway.open();
  Plain rows = gateway_rows(gateway);
  std::mutex mutex;
  // Keyed by object and member, so the same member read on two different lines is no repeat.
  std::set<std::pair<std::uint64_t, std::string>> seen;
  std::vector<std::string> repeats;
  test_helpers::ScopedTrace trace(
      k->calls(), [&](const std::string& key, kompas_sim::Access access, std::uint64_t object) {
        std::lock_guard lock(mutex);
        // emplace reports false for a pair already present, which marks the second read. The tests
        // before it keep members of other interfaces and calls out of the set.
        if (access == kompas_sim::Access::get && key.starts_with("ITextLine.") && !seen.emplace(object, key).second)
          repeats.push_back(key);
      });
  _direct_com_details(drawing, rows);
  // The trace writes to local variables through references, so it is stopped before they are read.
  trace.stop();
  EXPECT_EQ(repeats, std::vector<std::string>{});
  EXPECT_FALSE(seen.empty()) << "the trace saw the cells' lines";
  const Plain& plain = row(rows, "table_cell", "Значение")["direct_com"];
  // The key must be present with a null value, not absent: this is a read through a const
  // reference, which may not be used for an absent key.
  EXPECT_EQ(plain["nested_text"], nullptr);
  EXPECT_EQ(plain["effective_text"]["lines"][0]["text_line_type"], 1) << "a text line, not a vertical one";
  const Plain& nested = row(rows, "table_cell", "Вертикально")["direct_com"];
  // For a nested cell the effective text is the nested one, so both must hold the same value.
  EXPECT_EQ(nested["nested_text"]["value"], "Вертикально");
  EXPECT_EQ(nested["effective_text"]["value"], "Вертикально");
}
