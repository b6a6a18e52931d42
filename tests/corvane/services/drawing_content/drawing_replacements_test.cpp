// The guarded text writes of DrawingContentService on owned simulated drawings and fragments.
#include <gtest/gtest.h>

#include "corvane/document_fixture.hpp"
#include "corvane/services/drawing_content/drawing_content.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/text.hpp"

using corvane::ArgumentError;
using corvane::services::DrawingContentService;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::TextBuilder;
using Json = nlohmann::ordered_json;

namespace {

// A text item's stored Str changed to `value` by the fault that receives it.
kompas_sim::AlterFn store_str(std::string value) {
  // The put's own value is the unnamed third parameter and is ignored, so the item ends up holding
  // `value` whatever the caller wrote. The service's readback then differs from newText, which is
  // how the tests below provoke a failed confirmation.
  return
      [value](kompas_sim::DocumentModel&, kompas_sim::Node& item, const com::Variant&) { item.props["Str"] = value; };
}

// open_drawing() saves a drawing, opens it and caches the references of its objects; item() builds
// requests from those cached references, and live_texts() reads the resulting state from the open
// document. Requests therefore have to be built after open_drawing() or reopen(), and ones built
// before a reopen() must not be used after it.
class DrawingReplacements : public corvane_test::DocumentFixture {
 protected:
  // View 1 "Вид спереди" with a free text, a hypertext caption, a table, a
  // simple leader and a line dimension; the technical requirements.
  void open_drawing() {
    // The order in which the texts are added matters: references() finds the plain text at index 0
    // and the hypertext caption at index 1.
    kompas_sim::DrawingObjectsBuilder objects;
    objects.view(1, {{"Name", "Вид спереди"}, {"ViewType", 1}});
    auto view = objects.id();
    objects.text(TextBuilder().lit("Острые кромки притупить"));
    objects.text(TextBuilder().link(6, view, "Вид спереди"));
    objects.table(2, 2);
    objects.cell(0, 0, TextBuilder().lit("Параметр"));
    objects.cell(0, 1, TextBuilder().lit("Значение"));
    objects.technical_demand(TextBuilder().lit("1. Размеры для справок."), {{"IsCreated", true}});
    // The second builder starts from the JSON of the first, so the view and the objects above must
    // be in place before this step.
    kompas_sim::AnnotationBuilder annotations(objects.to_json());
    annotations.view(1).leader(20).text("TextOnShelf", "Поз. 1");
    annotations.dimension("line").text("TextUnder", "Длина");
    path = out() / "replacements.cdw";
    annotations.save(path);
    documents.open(path, false);
    references();
  }

  // The session references of view 1's objects.
  void references() {
    // The references exist only in an opened document, so this runs after each opening and
    // overwrites the values of the previous one.
    on_worker([&] {
      auto document = session.application().get("ActiveDocument").as_dispatch();
      for (const auto& view : content.drawing_views(document)) {
        if (view.get("Number").to_i8() != 1) continue;
        // Gets an object in three steps: the view is queried for the container interface, the
        // container gives the collection, and the accessor picks the item. For example, the
        // caption is DrawingText(1) of DrawingTexts in IDrawingContainer; without an index the
        // first item is taken.
        auto first = [&](const char* container, const char* collection, const char* accessor, int index = 0) {
          auto list = view.query(container).get(collection).as_dispatch();
          return list.call(accessor, {index}).as_dispatch().get("Reference").to_i8();
        };
        text_ref = first("IDrawingContainer", "DrawingTexts", "DrawingText");
        caption_ref = first("IDrawingContainer", "DrawingTexts", "DrawingText", 1);
        table_ref = first("ISymbols2DContainer", "DrawingTables", "DrawingTable");
        leader_ref = first("ISymbols2DContainer", "Leaders", "Leader");
        dimension_ref = first("ISymbols2DContainer", "LineDimensions", "LineDimension");
      }
    });
  }

  // The drawing as it is on disk again.
  void reopen() {
    // Unsaved text changes go with the closed document. The cached references go stale too, which
    // is why references() follows the opening.
    documents.close(false, true);
    documents.open(path, false);
    references();
  }

  // Adds just the address fields a kind needs. The technical requirements belong to the document
  // and get no view number; a view name needs nothing beyond it. A dimension item carries no
  // field, so the service's default is used.
  Json item(const std::string& kind, const std::string& expected, const std::string& new_text) const {
    Json out{{"kind", kind}, {"expectedText", expected}, {"newText", new_text}};
    if (kind != "technical_demand") out["viewNumber"] = 1;
    if (kind == "drawing_text") out["objectRef"] = text_ref;
    if (kind == "leader_text") out.update(Json{{"objectRef", leader_ref}, {"field", "text_on_shelf"}});
    if (kind == "dimension_text") out.update(Json{{"objectRef", dimension_ref}, {"dimensionKind", "line"}});
    // Cell 1 is the one at row 0, column 0, whose text is "Параметр".
    if (kind == "table_cell") out.update(Json{{"objectRef", table_ref}, {"cellId", 1}});
    return out;
  }
  // The order is part of the contract: tests index the results by it, live_texts() returns its
  // strings in it, and the rollback test expects the restores in its reverse.
  Json every_kind() const {
    return Json::array({item("view_name", "Вид спереди", "Front view"),
                        item("drawing_text", "Острые кромки притупить", "Break sharp edges"),
                        item("leader_text", "Поз. 1", "Item 1"), item("dimension_text", "Длина", "Length"),
                        item("table_cell", "Параметр", "Parameter"),
                        item("technical_demand", "1. Размеры для справок.", "1. Dimensions for reference.")});
  }
  // The live texts of the six targets, in the order of every_kind().
  std::vector<std::string> live_texts() {
    std::vector<std::string> out;
    on_worker([&] {
      auto document = session.application().get("ActiveDocument").as_dispatch();
      auto str = [](const com::Variant& text) { return text.as_dispatch().get("Str").to_string(); };
      // Five strings come from the view numbered 1. A drawing with two such views would add them
      // twice, so this helper suits drawings where that number is unique.
      for (const auto& view : content.drawing_views(document)) {
        if (view.get("Number").to_i8() != 1) continue;
        out.push_back(view.get("Name").to_string());
        auto texts = view.query("IDrawingContainer").get("DrawingTexts").as_dispatch();
        out.push_back(texts.call("DrawingText", {0}).as_dispatch().get("Str").to_string());
        auto symbols = view.query("ISymbols2DContainer");
        auto leader = symbols.get("Leaders").as_dispatch().call("Leader", {0}).as_dispatch().query("ILeader");
        out.push_back(str(leader.get("TextOnShelf")));
        auto dimension = symbols.get("LineDimensions").as_dispatch().call("LineDimension", {0}).as_dispatch();
        out.push_back(str(dimension.query("IDimensionText").get("TextUnder")));
        auto table = symbols.get("DrawingTables").as_dispatch().call("DrawingTable", {0}).as_dispatch();
        out.push_back(str(table.query("ITable").call("CellById", {1}).as_dispatch().get("Text")));
      }
      // Read from the document after the loop, so it lands in sixth place, where every_kind() has
      // the technical requirements.
      auto demand = document.query("IDrawingDocument").get("TechnicalDemand").as_dispatch();
      out.push_back(str(demand.get("Text")));
    });
    return out;
  }
  // View names are put through IView.Name and the other texts through ITextItem.Str. The counts
  // run on through the whole test, so callers compare a reading taken before an action with one
  // taken after it.
  std::int64_t writes() const {
    return k->calls().count("ITextItem.Str", Access::put) + k->calls().count("IView.Name", Access::put);
  }

  // Built from members of the base fixture, which exist before the members of this class are
  // initialized.
  DrawingContentService content{session, worker, journal, documents};
  std::filesystem::path path;
  // Zero until references() has run. The service refuses an objectRef of 0, so a batch item built
  // too early fails as an argument error instead of hitting some other object.
  std::int64_t text_ref = 0, caption_ref = 0, table_ref = 0, leader_ref = 0, dimension_ref = 0;
};

}  // namespace

// Runs one batch over the six kinds of target and checks both the report and the live document,
// since a correct report alone would not show that the texts were written.
TEST_F(DrawingReplacements, ABatchOfEveryKindWritesEachTargetAndNeverSaves) {
  open_drawing();
  auto before = live_texts();
  auto result = content.apply_text_replacements(every_kind());
  EXPECT_EQ(result["replacement_count"], 6);
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(result["mutation_performed"], true);
  EXPECT_EQ(result["whole_string_setters_used"], false);
  EXPECT_EQ(result["changed_before"], false);
  EXPECT_EQ(result["changed_after"], true);
  EXPECT_EQ(result["document_scope"], "owned");
  // The comparison covers the whole object, so an added or missing key fails it. Json is an
  // ordered type, so the order of the keys counts as well.
  const auto& leader = result["replacements"][2];
  EXPECT_EQ(leader, (Json{{"kind", "leader_text"},
                          {"view_number", 1},
                          {"object_ref", leader_ref},
                          {"field", "text_on_shelf"},
                          {"before", "Поз. 1"},
                          {"after", "Item 1"},
                          {"updated", true}}));
  // The request named no field, so this is the default: text_under.
  const auto& dimension = result["replacements"][3];
  EXPECT_EQ(dimension["field"], "text_under");
  EXPECT_EQ(dimension["dimension_kind"], "line");
  EXPECT_EQ(result["replacements"][4]["cell_id"], 1);
  EXPECT_EQ(result["replacements"][5], (Json{{"kind", "technical_demand"},
                                             {"before", "1. Размеры для справок."},
                                             {"after", "1. Dimensions for reference."},
                                             {"updated", true}}));
  std::vector<std::string> written;
  // The expected texts are taken from the requests themselves, which works because live_texts()
  // uses the same order.
  for (const auto& replacement : every_kind()) written.push_back(replacement["newText"]);
  EXPECT_EQ(live_texts(), written);
  EXPECT_NE(before, written);
  // The view's Update recomputed the caption that shows the view's name.
  auto texts = content.inspect_texts("owned");
  // Index 1 is the caption. No item of the batch addressed it, so its new value can only follow
  // from the renamed view.
  EXPECT_EQ(texts["free_texts"][1]["text"]["value"], "Front view");
  EXPECT_EQ(k->documents().front()->changed, true) << "nothing saved";
}

// Breaks the batch at its third item and checks that the two items already confirmed are taken
// back as well, last written first.
TEST_F(DrawingReplacements, AFailedReadbackOfTheThirdItemRestoresThreeTwoAndOne) {
  open_drawing();
  auto before = live_texts();
  std::vector<std::string> puts;
  // Records the value passed to the put and leaves the node alone. The put itself still takes
  // effect, since the first two items pass their readback.
  auto record = [&puts](kompas_sim::DocumentModel&, kompas_sim::Node&, const com::Variant& value) {
    puts.push_back(value.as_string());
  };
  k->faults().alter_put("IView.Name", record).alter_put("ITextItem.Str", record);
  // The view name goes through another member and is not counted here: put 1 of ITextItem.Str is
  // the free text, put 2 the leader.
  k->faults().alter_put("ITextItem.Str", store_str("искажено"), Nth(2));  // the leader's write
  EXPECT_EQ(code_of([&] { content.apply_text_replacements(every_kind()); }), "drawing_replacement_readback_failed");
  EXPECT_EQ(last_error["message"],
            "leader_text[1:" + std::to_string(leader_ref) +
                ":text_on_shelf]: readback не подтвердил newText; expected='Item 1'; actual='искажено'.");
  // Three writes, then their restores in reverse. "Item 1" appears although other text was stored,
  // because the list holds what the service sent. Items four to six are absent: the batch stopped
  // before them.
  EXPECT_EQ(puts, (std::vector<std::string>{"Front view", "Break sharp edges", "Item 1", "Поз. 1",
                                            "Острые кромки притупить", "Вид спереди"}));
  // Cleared first so that reading the drawing back is not affected by the faults.
  k->faults().clear();
  EXPECT_EQ(live_texts(), before);
}

// Checks the shape of the requests alone. The counter of automation calls must stand still over
// all the cases, so validation has to finish for the whole list before the document is looked at.
TEST_F(DrawingReplacements, ArgumentsAreRefusedBeforeAnyKompasCall) {
  open_drawing();
  // The drawing has no text "a"; that does not matter, because these cases are refused before
  // expectedText is compared with anything.
  auto valid = item("drawing_text", "a", "b");
  // Starts from a fresh copy of `valid` each time. A null removes the key and other values replace
  // it, so {"expectedText", null} yields an item without expectedText.
  auto with = [&](Json changes) {
    Json out = valid;
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null())
        out.erase(key);
      else
        out[key] = value;
    }
    return out;
  };
  Json too_many = Json::array();
  // One more than the 1000 elements the error message allows.
  for (int i = 0; i < 1001; ++i) too_many.push_back(valid);
  std::string long_text(100001, 'x');
  struct Case {
    const char* name;
    Json replacements;
    std::string message;
  };
  // The truth values check that JSON true is not taken for the integer 1. The last case puts two
  // well-formed items before the broken one, and the message must name index 2.
  const std::vector<Case> cases{
      {"not a list", Json::object(), "replacements должен быть непустым списком."},
      {"empty", Json::array(), "replacements должен быть непустым списком."},
      {"1001 items", too_many, "replacements не должен содержать более 1000 элементов."},
      {"an element that is no map", Json::array({valid, 5}), "replacements[1] должен быть объектом."},
      {"unknown kind", Json::array({with({{"kind", "stamp"}})}),
       "replacements[0].kind должен быть одним из ['dimension_text', 'drawing_text', 'leader_text', 'table_cell', "
       "'technical_demand', 'view_name']."},
      {"texts that are no strings", Json::array({with({{"newText", 5}})}),
       "replacements[0] требует строки expectedText и newText."},
      {"a text too long", Json::array({with({{"newText", long_text}})}),
       "replacements[0] содержит слишком длинный текст."},
      {"the same text", Json::array({with({{"newText", "a"}})}), "replacements[0].newText совпадает с expectedText."},
      {"viewNumber a truth value", Json::array({with({{"viewNumber", true}})}),
       "replacements[0].viewNumber должен быть целым >= 0."},
      {"viewNumber negative", Json::array({with({{"viewNumber", -1}})}),
       "replacements[0].viewNumber должен быть целым >= 0."},
      {"objectRef zero", Json::array({with({{"objectRef", 0}})}), "replacements[0].objectRef должен быть целым > 0."},
      {"objectRef a real", Json::array({with({{"objectRef", 2.5}})}),
       "replacements[0].objectRef должен быть целым > 0."},
      {"leader field", Json::array({with({{"kind", "leader_text"}, {"field", "TextOnShelf"}})}),
       "replacements[0].field для leader_text недопустим."},
      {"dimension kind", Json::array({with({{"kind", "dimension_text"}, {"dimensionKind", "chain"}})}),
       "replacements[0].dimensionKind недопустим."},
      {"cellId a truth value", Json::array({with({{"kind", "table_cell"}, {"cellId", true}})}),
       "replacements[0].cellId должен быть целым >= 1."},
      {"only the last item malformed", Json::array({valid, valid, with({{"expectedText", nullptr}})}),
       "replacements[2] требует строки expectedText и newText."},
  };
  // Taken after open_drawing(), whose own calls would otherwise be counted.
  auto calls = k->calls().object_total();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      content.apply_text_replacements(c.replacements);
      // Marks the test as failed without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()), "[invalid_argument] " + c.message);
    }
  }
  EXPECT_EQ(k->calls().object_total(), calls);
  // Keys a kind does not need are carried along unread.
  auto demand = item("technical_demand", "1. Размеры для справок.", "1. Dimensions.");
  // The same value was refused above for a drawing text; for the technical requirements it is not
  // looked at.
  demand["viewNumber"] = true;
  demand["lineMappings"] = Json::array();
  EXPECT_EQ(content.apply_text_replacements(Json::array({demand}))["replacement_count"], 1);
}

// These requests are well formed and can be refused only by looking at the drawing, so calls do
// happen here, but no text may be put.
TEST_F(DrawingReplacements, RefusalsWhileResolvingWriteNothing) {
  open_drawing();
  // The base is taken by value and stays reusable. Unlike the helper of the previous test, this
  // one stores a null instead of removing the key.
  auto with = [&](Json base, Json changes) {
    for (const auto& [key, value] : changes.items()) base[key] = value;
    return base;
  };
  auto text = item("drawing_text", "Острые кромки притупить", "Break sharp edges");
  struct Case {
    const char* name;
    Json replacements;
    std::string code;  // "" for an argument error
  };
  // The hypertext case gives the caption's true text, so the refusal is due to the hypertext and
  // not to a mismatch. In the duplicate case the first item is valid by itself; that it is not
  // written either shows that the whole list is resolved before the first write.
  const std::vector<Case> cases{
      {"a view that does not exist", Json::array({with(text, {{"viewNumber", 7}})}), "drawing_view_not_found"},
      {"an object that does not exist", Json::array({with(text, {{"objectRef", 999999}})}), "drawing_object_not_found"},
      {"a cell that does not exist", Json::array({with(item("table_cell", "Параметр", "P"), {{"cellId", 40}})}),
       "drawing_table_cell_not_found"},
      {"a text with hypertext",
       Json::array({with(text, {{"objectRef", caption_ref}, {"expectedText", "Вид спереди"}})}),
       "hypertext_replacement_forbidden"},
      {"a drawing text that changed", Json::array({with(text, {{"expectedText", "Кромки"}})}),
       "structured_text_precondition_failed"},
      {"a view name that changed", Json::array({item("view_name", "Вид сбоку", "Side view")}),
       "drawing_replacement_precondition_failed"},
      {"one field named twice", Json::array({text, with(text, {{"newText", "Other"}})}),
       "duplicate_drawing_replacement"},
      {"a dimension field other than TextUnder",
       Json::array({with(item("dimension_text", "Длина", "Length"), {{"field", "Prefix"}})}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = writes();
    if (c.code.empty()) {
      EXPECT_THROW(content.apply_text_replacements(c.replacements), ArgumentError);
    } else {
      EXPECT_EQ(code_of([&] { content.apply_text_replacements(c.replacements); }), c.code);
    }
    EXPECT_EQ(writes(), before);
  }
  // Even the changed flag stays unset, so the refused batches left no mark on the document.
  EXPECT_EQ(k->documents().front()->changed, false);
}

TEST_F(DrawingReplacements, AReflowedTechnicalRequirementsTextCountsAsConfirmed) {
  open_drawing();
  // "1. Dimensions for" has 17 characters and " reference" would bring it to 27, past the width of
  // 20, so the line breaks there.
  k->faults().tt_wrap(path.filename().string(), 20);
  auto result = content.apply_text_replacements(
      Json::array({item("technical_demand", "1. Размеры для справок.", "1. Dimensions for reference only.")}));
  // The text read back has a line break where newText has a space. This still counts as confirmed,
  // and the result reports the text as the drawing holds it.
  EXPECT_EQ(result["replacements"][0]["after"], "1. Dimensions for\nreference only.");
}

// Restores that KOMPAS accepts without effect, and an undo Update answering
// false, are failed rollbacks.
TEST_F(DrawingReplacements, EveryUndoIsExamined) {
  // Each case needs two faults: one that makes a readback fail and so starts the undo, and one
  // that spoils a step of the undo.
  open_drawing();
  // Built per case: references change when the drawing is opened again.
  auto failing_pair = [&] {
    return Json::array(
        {item("drawing_text", "Острые кромки притупить", "Break sharp edges"), item("table_cell", "Параметр", "P")});
  };
  struct Case {
    const char* name;
    std::function<Json()> replacements;
    std::function<void()> faults;
    std::string undo_error;
  };
  const std::vector<Case> cases{
      {"a view name restore without effect",
       [&] {
         return Json::array({item("view_name", "Вид спереди", "Front view"),
                             item("drawing_text", "Острые кромки притупить", "Break sharp edges")});
       },
       [&] {
         // Put 1 of the name is the write and put 2 its restore. The corrupted free text is the
         // second item of the batch, so by then the name has been written and has to be taken
         // back.
         k->faults().ignore_put("IView.Name", Nth(2));
         k->faults().alter_put("ITextItem.Str", store_str("искажено"), Nth(1));
       },
       "view_name[1]: readback отката IView.Name не совпал"},
      {"a text restore without effect", failing_pair,
       [&] {
         // Puts 1 and 2 write the text and the cell, the second one corrupted. The undo runs
         // backwards: put 3 restores the cell and put 4 the text, and it is put 4 that gets
         // ignored.
         k->faults().alter_put("ITextItem.Str", store_str("искажено"), Nth(2));
         k->faults().ignore_put("ITextItem.Str", Nth(4));
       },
       "readback отката ITextItem.Str не совпал"},
      {"an undo Update answering false", failing_pair,
       [&] {
         k->faults().alter_put("ITextItem.Str", store_str("искажено"), Nth(2));
         // The fourth Update falls in the undo, so the restored string alone is not enough: the
         // answer of Update counts too.
         k->faults().answer("IDrawingObject.Update", Access::call, Nth(4), com::Variant(false));
       },
       "]: Update() вернул FALSE."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed right before the batch. The positions count from here and not from the start of the
    // test, so the puts of earlier cases do not shift them.
    c.faults();
    EXPECT_EQ(code_of([&] { content.apply_text_replacements(c.replacements()); }),
              "drawing_replacements_rollback_failed");
    auto message = last_error["message"].get<std::string>();
    // The message opens with the failure that started the undo; the undo's own error follows, so
    // neither hides the other.
    EXPECT_TRUE(message.starts_with("Ошибка пакета: [drawing_replacement_readback_failed]")) << message;
    EXPECT_NE(message.find(c.undo_error), std::string::npos) << message;
    // The faults go before the reopening, so that it runs undisturbed.
    k->faults().clear();
    reopen();  // the drawing as it was, for the next case
  }
}

// A failure injected into each automation call of a batch in turn: a run that
// reports success wrote everything, one that reports a plain failure left
// every text as it was.
TEST_F(DrawingReplacements, AFailureAtEveryCallNeverClaimsWhatDidNotHappen) {
  // A clean run first measures how many calls a batch makes; the loop then repeats the batch with
  // a different one of those calls failing each time.
  open_drawing();
  auto batch = [&] {
    return Json::array({item("view_name", "Вид спереди", "Front view"),
                        item("technical_demand", "1. Размеры для справок.", "1. Dimensions for reference.")});
  };
  auto before = live_texts();
  // Read between the two calls of live_texts(), so that the calls made for reading are not counted
  // as part of the batch.
  auto start = k->calls().object_total();
  content.apply_text_replacements(batch());
  const auto total = k->calls().object_total() - start;
  auto written = live_texts();
  // If both states were equal, the comparisons in the loop would prove nothing, so the test stops
  // here.
  ASSERT_NE(written, before);
  int failures = 0;
  reopen();
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    // The fault takes an absolute call number, hence the calls made so far plus n. With 500 calls
    // behind it and n = 3, call 503 fails.
    k->faults().fail_call_number(k->calls().object_total() + n);
    bool succeeded = false;
    std::string code;
    try {
      // A run may succeed despite the injected failure if the service can do without that call; it
      // must then have written both texts.
      content.apply_text_replacements(batch());
      succeeded = true;
    } catch (const corvane::CorvaneError& error) {
      code = error.code();
    }
    // A run can end before reaching its failing call. Without this the fault would stay armed and
    // hit live_texts().
    k->faults().clear();
    auto now = live_texts();
    if (succeeded) {
      EXPECT_EQ(now, written);
    } else {
      ++failures;
      EXPECT_FALSE(code.empty());
      // A failed rollback admits that the drawing may be in a mixed state, so its texts are not
      // checked. Any other error code promises that nothing changed.
      if (!code.ends_with("_rollback_failed")) {
        EXPECT_EQ(now, before) << code;
      }
    }
    if (now != before) reopen();  // a run that changed nothing leaves a drawing fit for the next
  }
  // Guards against a loop in which no injected failure ever surfaced and the checks of the error
  // branch never ran.
  EXPECT_GT(failures, 0);
  RecordProperty("calls", static_cast<int>(total));
}

// Covers the single write: first the refusals, which leave the text alone and can share one
// drawing, then the one successful write.
TEST_F(DrawingReplacements, ReplaceTextWritesOneFreeTextOrRefusesUntouched) {
  open_drawing();
  struct Refusal {
    const char* name;
    // Held as Json so that a case can pass a value of the wrong type, such as true for the view
    // number.
    Json view, ref, expected, new_text;
    std::string code;     // "" for an argument error
    std::string message;  // of an argument error
  };
  const Json text = "Острые кромки притупить";
  // The caption case again gives the true text, so that the hypertext is the reason for the
  // refusal.
  const std::vector<Refusal> refusals{
      {"viewNumber a truth value", true, text_ref, text, "x", "", "viewNumber должен быть неотрицательным целым."},
      {"viewNumber negative", -1, text_ref, text, "x", "", "viewNumber должен быть неотрицательным целым."},
      {"textRef zero", 1, 0, text, "x", "", "textRef должен быть положительным целым."},
      {"a text that is no string", 1, text_ref, 5, "x", "", "expectedText и newText должны быть строками."},
      {"expectedText too long", 1, text_ref, std::string(100001, 'x'), "x", "", "expectedText слишком длинный."},
      {"newText too long", 1, text_ref, text, std::string(100001, 'x'), "", "newText слишком длинный."},
      {"the same text", 1, text_ref, text, text, "", "newText совпадает с expectedText."},
      {"a view that does not exist", 7, text_ref, text, "x", "drawing_view_not_found", ""},
      {"a text that does not exist", 1, 999999, text, "x", "drawing_text_not_found", ""},
      {"a text with hypertext", 1, caption_ref, "Вид спереди", "x", "hypertext_replacement_forbidden", ""},
      {"a text that changed", 1, text_ref, "Кромки", "x", "drawing_text_changed", ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto before = writes();
    if (c.code.empty()) {
      try {
        content.replace_text(c.view, c.ref, c.expected, c.new_text);
        ADD_FAILURE() << "accepted";
      } catch (const ArgumentError& error) {
        // Here the message stands without the "[invalid_argument]" prefix that the batch puts in
        // front of it.
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    } else {
      EXPECT_EQ(code_of([&] { content.replace_text(c.view, c.ref, c.expected, c.new_text); }), c.code);
    }
    EXPECT_EQ(writes(), before);
  }
  auto result = content.replace_text(1, text_ref, text, "Break sharp edges");
  EXPECT_EQ(result["before"], text);
  EXPECT_EQ(result["after"], "Break sharp edges");
  EXPECT_EQ(result["view_name"], "Вид спереди");
  EXPECT_EQ(result["write_strategy"], "typed ITextItem literal rewrite");
  EXPECT_EQ(result["whole_string_setters_used"], false);
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(live_texts()[1], "Break sharp edges");
  // The fragment write refuses a drawing.
  EXPECT_EQ(code_of([&] { content.replace_fragment_text(1, text_ref, "Break sharp edges", "x"); }),
            "fragment_document_required");
}

// Put 1 is the write, stored corrupted; put 2 is its restore, which is ignored. The error must
// then carry both the failed verification and the failed undo.
TEST_F(DrawingReplacements, AReplaceTextRestoreWithoutEffectIsAFailedRollback) {
  open_drawing();
  k->faults().alter_put("ITextItem.Str", store_str("искажено"), Nth(1));
  k->faults().ignore_put("ITextItem.Str", Nth(2));
  EXPECT_EQ(code_of([&] { content.replace_text(1, text_ref, "Острые кромки притупить", "Break sharp edges"); }),
            "drawing_text_rollback_failed");
  auto message = last_error["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Ошибка замены: [drawing_text_verification_failed]")) << message;
  EXPECT_NE(message.find("откат тоже не удался: [structured_text_item_rollback_failed]"), std::string::npos) << message;
}

namespace {

// Opens a fragment in place of the drawing. The references of the base class stay 0 here; these
// tests use plain_ref and complex_ref.
class FragmentReplacements : public DrawingReplacements {
 protected:
  // View 1 of a fragment: a plain two-line text, and one whose second line
  // has a glyph before its literal.
  void open_fragment() {
    kompas_sim::DrawingObjectsBuilder b(kompas_sim::DrawingObjectsBuilder::fragment());
    b.view(1, {{"Name", "Фрагмент"}});
    b.text(TextBuilder().lit("Один").line().lit("Два"));
    // The second line reads as "Ø20" but consists of two items, a glyph and the literal "20".
    b.text(TextBuilder().lit("Первая").line().glyph(19, "Ø").lit("20"));
    path = out() / "texts.frw";
    b.save(path);
    documents.open(path, false);
    on_worker([&] {
      auto document = session.application().get("ActiveDocument").as_dispatch();
      for (const auto& view : content.drawing_views(document, true)) {
        if (view.get("Number").to_i8() != 1) continue;
        auto texts = view.query("IDrawingContainer").get("DrawingTexts").as_dispatch();
        plain_ref = texts.call("DrawingText", {0}).as_dispatch().get("Reference").to_i8();
        complex_ref = texts.call("DrawingText", {1}).as_dispatch().get("Reference").to_i8();
      }
    });
  }
  // Looks through the two texts made by open_fragment() and returns an empty string if neither has
  // the reference.
  std::string fragment_text(std::int64_t reference) {
    std::string out;
    on_worker([&] {
      auto document = session.application().get("ActiveDocument").as_dispatch();
      for (const auto& view : content.drawing_views(document, true)) {
        if (view.get("Number").to_i8() != 1) continue;
        auto texts = view.query("IDrawingContainer").get("DrawingTexts").as_dispatch();
        for (int i = 0; i < 2; ++i) {
          auto text = texts.call("DrawingText", {i}).as_dispatch();
          if (text.get("Reference").to_i8() == reference) out = text.get("Str").to_string();
        }
      }
    });
    return out;
  }
  // Counted from the start of the test, so the expected numbers below hold for a freshly opened
  // fragment with nothing written before.
  std::int64_t line_writes() const { return k->calls().count("ksDocument2D.ksSetObjParam", Access::call); }
  std::int64_t plain_ref = 0, complex_ref = 0;
};

}  // namespace

TEST_F(FragmentReplacements, FragmentLinesAreWrittenThroughApi5) {
  open_fragment();
  auto result = content.replace_fragment_text(1, plain_ref, "Один\nДва", "One\nTwo");
  EXPECT_EQ(result["after"], "One\nTwo");
  EXPECT_EQ(result["write_strategy"], "API5 line records");
  EXPECT_FALSE(result.contains("whole_string_setters_used"));
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(fragment_text(plain_ref), "One\nTwo");
  // One record is written for each of the two lines.
  EXPECT_EQ(line_writes(), 2);

  // Another number of lines is refused before any API5 call.
  try {
    // The expected text is what the fragment now holds, so the refusal comes from going from two
    // lines to one.
    content.replace_fragment_text(1, plain_ref, "One\nTwo", "One");
    ADD_FAILURE() << "accepted";
  } catch (const corvane::CorvaneError& error) {
    EXPECT_EQ(error.code(), "fragment_text_line_count_change_unsupported");
  }
  // Both calls belong to the first replacement; the refused one added none.
  EXPECT_EQ(k->calls().count("ksDocument2D.ksGetObjParam", Access::call), 2);
}

TEST_F(FragmentReplacements, AComplexSecondLineRestoresTheFirst) {
  open_fragment();
  EXPECT_EQ(code_of([&] { content.replace_fragment_text(1, complex_ref, "Первая\nØ20", "First\nØ25"); }),
            "complex_fragment_text_unsupported");
  EXPECT_EQ(fragment_text(complex_ref), "Первая\nØ20");
  EXPECT_EQ(line_writes(), 2) << "line 1 written and restored";
}

TEST_F(FragmentReplacements, AFragmentRestoreWithoutEffectIsAFailedRollback) {
  open_fragment();
  // Line 2's write fails; the restore of line 1 is answered 1 but not carried out.
  k->faults().fail("ksDocument2D.ksSetObjParam", Access::call, Nth(2));
  k->faults().answer("ksDocument2D.ksSetObjParam", Access::call, Nth(4), com::Variant::i4(1));
  EXPECT_EQ(code_of([&] { content.replace_fragment_text(1, plain_ref, "Один\nДва", "One\nTwo"); }),
            "fragment_text_rollback_failed");
  auto message = last_error["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Ошибка замены: ")) << message;
  // The answer 1 reports success, so only reading the text back reveals that the restore had no
  // effect.
  EXPECT_NE(message.find("readback отката API5 не совпал с expectedText"), std::string::npos) << message;
}

TEST_F(DrawingReplacements, TwoViewsWithOneNumber) {
  kompas_sim::DrawingObjectsBuilder objects;
  objects.view(1, {{"Name", "Первый"}});
  objects.view(2, {{"Name", "Второй"}});
  auto drawing = objects.to_json();
  // The second added view sits at index 2, since another entry comes before the two made here.
  drawing["content"]["views"][2]["Number"] = 1;  // views may repeat a number
  path = out() / "twins.cdw";
  // Written by hand because the JSON was edited after leaving the builder. The stream is a
  // temporary, so the file is closed at the end of this statement, before it is opened below.
  std::ofstream(path, std::ios::binary) << drawing.dump();
  // references() is not called, so the cached references stay 0; a view name item does not use
  // them.
  documents.open(path, false);
  // The batch takes the later view of that number.
  auto result = content.apply_text_replacements(Json::array({item("view_name", "Второй", "Second")}));
  EXPECT_EQ(result["replacements"][0]["before"], "Второй");
  // The single write refuses an ambiguous number.
  EXPECT_EQ(code_of([&] { content.replace_text(1, 5, "x", "y"); }), "drawing_view_not_found");
  EXPECT_EQ(last_error["message"], "Вид с номером 1 не найден однозначно.");
}
