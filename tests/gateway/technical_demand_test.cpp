/*
 * Changes the technical requirements of a saved drawing through refresh_cdw_display_cache, with a
 * simulated KOMPAS server as the application. The fixture saves a two-point drawing and starts a
 * server instance for each of its tests. A test passes JSON patches to refresh, then checks the
 * result through reopen, the raw file bytes or the server's call counters. A rebuild replaces the
 * lines by mapping new ones to source lines, while the other patch kind edits single items in
 * place. The last test calls the comparison helpers directly and starts no server.
 */
#include <gtest/gtest.h>

#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/display_cache_support.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/sim_test_support.hpp"

namespace {

namespace dc = gateway::display_cache;
namespace fs = std::filesystem;
using com::Variant;
using display_cache_test::failure;
using display_cache_test::file_bytes;
using kompas_sim::Access;
using kompas_sim::Server;
using kompas_sim::TextBuilder;
using Plain = nlohmann::ordered_json;

// Must equal the two literals that SetUp saves, joined by a newline, because patches carry it as
// expectedText and a differing text is refused.
const char* kSource = "1. Неуказанные предельные отклонения размеров H14, h14.\n2. Острые кромки притупить.";

// Technical requirements of two numbered points with fonts of their own.
class TechnicalDemand : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::instance().reset();
    kompas_sim::DrawingObjectsBuilder drawing;
    // Only the first point is bold, so a test can tell which source line gave a rebuilt line its
    // font.
    drawing.technical_demand(TextBuilder()
                                 .props({{"Numbering", 1}, {"LeftEdge", 2.0}})
                                 .lit("1. Неуказанные предельные отклонения размеров H14, h14.")
                                 .font({{"Height", 5.0}, {"Bold", true}})
                                 .line()
                                 .props({{"Numbering", 1}, {"LeftEdge", 2.0}})
                                 .lit("2. Острые кромки притупить.")
                                 .font({{"Height", 5.0}}),
                             {{"IsCreated", true}, {"BlocksGabarits", {20.0, 80.0, 185.0, 40.0}}});
    drawing.save(path);
    Server::instance().start_running({});
  }
  void TearDown() override { Server::instance().reset(); }

  // Entry i of mappings names the source line that serves as template for line i of text. The two
  // must have the same length: "a\nb" with a single mapping is refused.
  static Plain rebuild(const std::string& expected, const std::string& text, Plain mappings) {
    return {{"kind", "technical_demand_rebuild"},
            {"expectedText", expected},
            {"newText", text},
            {"lineMappings", mappings}};
  }
  // template_index counts source lines from zero, so 0 and 1 are the valid values here. A
  // continuation belongs to the point above it: mapping(1, true) gives "All around." numbering 0.
  static Plain mapping(int template_index, bool continuation = false) {
    return {{"templateIndex", template_index}, {"continuation", continuation}};
  }
  // The patches travel in the last list and the other three stay empty. An exception from the
  // second thread has to reach the caller, since failure() wraps this call to read the message.
  void refresh(const Plain& patches) {
    display_cache_test::on_second_thread([&] {
      dc::refresh_cdw_display_cache(path, Plain::array(), Plain::array(), Plain::array(), patches,
                                    kompas_sim::sim_runtime());
    });
  }
  // (Str, Numbering, NewLine of the first item, Bold of the first item) per line of the saved requirements.
  struct Line {
    std::string str;
    std::int64_t numbering;
    bool new_line;
    bool bold;
  };
  std::vector<Line> reopen() {
    auto& runtime = kompas_sim::sim_runtime();
    // Declared before the COM objects so that it is destroyed after them.
    com::ApartmentScope apartment(runtime);
    auto app = dc::_application7(runtime.attach("KOMPAS.Application.5"));
    auto document = app.get("Documents")
                        .as_dispatch()
                        .call("Open", {Variant(os::path_text(path)), Variant(false), Variant(true)})
                        .as_dispatch();
    std::vector<Line> out;
    {
      // The inner scope releases the text and line objects before the document is closed.
      auto text = document.get("TechnicalDemand").as_dispatch().get("Text").as_dispatch();
      for (auto& [line, items] : dc::_text_line_items(text)) {
        // A line without items has no items[0] to ask, so both flags are reported as false.
        auto state = items.empty() ? Plain{{"NewLine", false}, {"font", {{"Bold", false}}}}
                                   : dc::_api7_text_item_state(items[0]);
        out.push_back({line.get("Str").to_string(), line.get("Numbering").to_i8(), state["NewLine"].get<bool>(),
                       state["font"]["Bold"].get<bool>()});
      }
    }
    document.call("Close", {Variant::i4(0)});
    return out;
  }

  // Members are initialised in declaration order, so dir has to come before path, which is built
  // from it.
  sim_test::TempDir dir;
  fs::path path = dir / "ТТ.cdw";
};

TEST_F(TechnicalDemand, RebuildsThePointsWithTheirPropertiesFontsAndKompasReflow) {
  display_cache_test::AttachedGateway attached(dir / "out");
  auto& faults = Server::instance().running()->faults();
  // With a wrap at 40, the first point breaks after "of": up to there it has 34 characters, and
  // "dimensions" would make it 45. The second point has 29 and stays whole.
  faults.tt_wrap("any", 40);
  faults.tt_trailing_empty_line("any");
  refresh(Plain::array({rebuild(kSource,
                                "1. Unspecified limit deviations of dimensions H14, h14.\n2. Blunt sharp edges & "
                                "burrs.\nAll around.",
                                Plain::array({mapping(0), mapping(1), mapping(1, true)}))}));
  auto lines = reopen();
  // KOMPAS wrapped the long first point (its continuation starts no paragraph) and added an empty line.
  ASSERT_EQ(lines.size(), 5u);
  // Three new lines become five: two from the first point, one for the second, one continuation
  // and the empty one.
  EXPECT_EQ(lines[0].str, "1. Unspecified limit deviations of");
  EXPECT_EQ(lines[1].str, "dimensions H14, h14.");
  EXPECT_FALSE(lines[1].new_line);
  EXPECT_EQ(lines[2].str, "2. Blunt sharp edges & burrs.");
  EXPECT_TRUE(lines[2].new_line);
  EXPECT_EQ(lines[3].str, "All around.");
  EXPECT_EQ(lines[3].numbering, 0);
  EXPECT_EQ(lines[4].str, "");
  EXPECT_TRUE(lines[0].bold);
  EXPECT_FALSE(lines[2].bold);
}

TEST_F(TechnicalDemand, PatchesOneLiteralItemInPlaceAndClosesTheRequirementAlways) {
  // newText is the whole text after the change and must keep the line count; patches names the
  // single item that differs, here the first item of the second line.
  Plain patch{{"kind", "technical_demand"},
              {"expectedText", kSource},
              {"newText", "1. Неуказанные предельные отклонения размеров H14, h14.\n2. Blunt sharp edges."},
              {"patches", Plain::array({{{"lineIndex", 1},
                                         {"itemIndex", 0},
                                         {"expectedItemType", 0},
                                         {"expectedText", "2. Острые кромки притупить."},
                                         {"newText", "2. Blunt sharp edges."}}})}};
  refresh(Plain::array({patch}));
  auto& k = *Server::instance().running();
  EXPECT_EQ(k.calls().count("ksDocument2D.ksOpenTechnicalDemand", Access::call), 1);
  EXPECT_EQ(k.calls().count("ksDocument2D.ksCloseTechnicalDemand", Access::call), 1);
  EXPECT_EQ(reopen()[1].str, "2. Blunt sharp edges.");

  // A stale item: the requirement is still closed again, and the file stays as it was.
  const auto before = file_bytes(path);
  // Only the whole text is brought up to date. The item entry still expects the Russian literal,
  // so the patch passes the first comparison and fails at the item, after the requirement was
  // opened.
  patch["expectedText"] = "1. Неуказанные предельные отклонения размеров H14, h14.\n2. Blunt sharp edges.";
  EXPECT_EQ(failure([&] { refresh(Plain::array({patch})); }), "Структура ITextItem API5 не совпала с typed-планом.");
  // The counter runs on: one close from the first refresh and one from the refused patch.
  EXPECT_EQ(k.calls().count("ksDocument2D.ksCloseTechnicalDemand", Access::call), 2);
  EXPECT_EQ(file_bytes(path), before);
}

TEST_F(TechnicalDemand, RefusesBeforeWritingWhatNoLongerMatches) {
  const auto before = file_bytes(path);
  struct Case {
    const char* name;
    Plain element;
    std::string message;
  };
  Plain other_count{
      {"kind", "technical_demand"}, {"expectedText", kSource}, {"newText", "one line"}, {"patches", Plain::array()}};
  const std::vector<Case> cases{
      {"another text",
       rebuild("1. Другое.\n2. Острые кромки притупить.", "a\nb", Plain::array({mapping(0), mapping(1)})),
       "Технические требования изменились перед перестройкой: ожидалось '1. Другое.\\n2. Острые кромки притупить.', "
       "получено '1. Неуказанные предельные отклонения размеров H14, h14.\\n2. Острые кромки притупить.'."},
      {"a mapping missing", rebuild(kSource, "a\nb", Plain::array({mapping(0)})),
       "Перестройка ТТ не получила соответствие для каждой целевой строки."},
      {"a template outside the lines", rebuild(kSource, "a", Plain::array({mapping(5)})),
       "Соответствие ТТ ссылается за пределы исходных строк."},
      {"a patch with another line count", other_count,
       "API5-патч технических требований требует одинакового числа строк."},
      {"an unknown kind",
       {{"kind", "stamp"}},
       "[invalid_argument] structured_text_patches[0].kind: неизвестный API5 structural patch 'stamp'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { refresh(Plain::array({c.element})); }), c.message);
    EXPECT_EQ(file_bytes(path), before);
  }
  // Zero over all five cases: the refusal comes before the requirement is even opened, not just
  // before saving.
  EXPECT_EQ(Server::instance().running()->calls().count("ksDocument2D.ksOpenTechnicalDemand", Access::call), 0);
}

TEST_F(TechnicalDemand, AFailureInAnyCallLeavesTheFileAsItWasOrWritesItWhole) {
  display_cache_test::expect_whole_or_nothing(path, [&] {
    // Expects kSource, so it applies only while the file holds the starting text; after a
    // successful write, a second run would be refused.
    refresh(Plain::array({rebuild(kSource, "1. Unspecified deviations H14, h14.\n2. Blunt sharp edges.",
                                  Plain::array({mapping(0), mapping(1)}))}));
  });
}

TEST(TechnicalDemandForms, WhitespaceEquivalenceKeepsCommandsAndFontsMatchInsideIndexes) {
  EXPECT_TRUE(dc::_technical_demand_source_matches("1. Покрыть\r\nэмалью  ", " 1. Покрыть эмалью"));
  // Between the dollar signs white space counts, so a blank and a newline differ, unlike in the
  // plain text above.
  EXPECT_FALSE(dc::_technical_demand_source_matches("Размер $(a b)$", "Размер $(a\nb)$"));
  // Each ampersand is doubled by itself: one becomes two, and a pair becomes four.
  EXPECT_EQ(dc::_technical_demand_setter_text("A & B && C"), "A && B &&&& C");
  const Plain expected{{"Height", 5.25}, {"Bold", false}};
  // Bold agrees here, so height alone decides: 3.5 against 5.25 passes with the index flag set and
  // fails without it.
  EXPECT_TRUE(dc::_technical_font_matches({{"Height", 3.5}, {"Bold", false}}, expected, true));
  EXPECT_FALSE(dc::_technical_font_matches({{"Height", 3.5}, {"Bold", false}}, expected, false));
  EXPECT_FALSE(dc::_technical_font_matches({{"Height", 5.25}, {"Bold", true}}, expected, false));
}

}  // namespace
