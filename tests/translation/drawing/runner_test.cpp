// The drawing runner over the sample assembly drawing on the simulated KOMPAS:
// the published copy differs from the source in exactly the planned texts,
// and every refusal leaves the source as it was and nothing else behind.
#include "translation/drawing/runner.hpp"

#include <gtest/gtest.h>

#include <map>

#include "analysis/drawing_pipeline/drawing_pipeline.hpp"
#include "analysis/text_rules/constants.hpp"
#include "app/database/app_database.hpp"
#include "corvane/errors.hpp"
#include "corvane/log.hpp"
#include "translation/drawing/internal.hpp"
#include "translation/drawing/runner_fixture.hpp"
#include "translation/drawing/working_copy.hpp"
#include "translation/verification/verification.hpp"

namespace {

using namespace runner_test;
using translation::Tb2FullTranslationResult;

// A registry file report of a drawing, read through the test's gateway.
Plain registry_of(const fs::path& path, const fs::path& dictionary, gateway::KompasGateway& gateway) {
  // The whole-drawing scan of the verification code, sent through a gateway that the caller has
  // opened and keeps open. The tests read the report's "registry" rows and its "raw_inspections".
  return translation::verification::_scan_complete_report(path, dictionary, &gateway, "контроль", 1);
}

// A multiset, because a drawing can hold one text several times: when one of two equal texts is
// translated, the count falls from 2 to 1 and the change stays visible. A set would hide it.
std::multiset<std::string> texts_of(const Plain& report) {
  std::multiset<std::string> texts;
  for (const auto& row : report["registry"])
    if (!row["text"].get<std::string>().empty())
      texts.insert(row["text"].get<std::string>());  // the English stamp's empty cells
  return texts;
}

// std::set_difference respects counts and needs both sides sorted, which a multiset is: {A, A, B}
// minus {A, C} gives A, B. The result is sorted as well, so it can be compared with a sorted
// vector directly.
std::vector<std::string> minus(const std::multiset<std::string>& left, const std::multiset<std::string>& right) {
  std::vector<std::string> out;
  std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
  return out;
}

// For failure messages: the brackets show where a text begins and ends, blanks included.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += "[" + text + "] ";
  return out;
}

// A substring search, since a phrase may stand inside a longer text of the registry.
bool contains_text(const std::multiset<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.find(part) != std::string::npos; });
}

// The proof comes from two sides: the result lists what the run says it changed, and two new scans
// after the run show which texts disappeared and which appeared. Both have to agree exactly, so a
// change the run does not report fails the test just as a reported one that did not happen.
TEST_F(RunnerTest, TheSampleAssemblyDrawingChangesInExactlyThePlannedTexts) {
  const auto file = analyse();
  const std::string source_bytes = bytes(source);
  gateway::KompasGateway shared(settings());
  shared.open();
  std::vector<std::pair<std::string, Plain>> reported;
  // The hash that the callback gets is kept and later compared with the output's, which shows that
  // the bytes handed over are the bytes published.
  const auto result =
      run_shared(file, shared, [&](const fs::path& working, const std::string& sha, const Plain& payload) {
        EXPECT_EQ(translation::file_sha256(working), sha);
        EXPECT_EQ(working.parent_path(), output.parent_path());
        EXPECT_FALSE(fs::exists(output)) << "published before the callback returned";
        reported.emplace_back(sha, payload);
      });

  // Files: the source as it was, the output alone in its folder.
  EXPECT_EQ(bytes(source), source_bytes);
  EXPECT_EQ(entries_below(output.parent_path()), std::vector<std::string>{output.filename().string()});
  EXPECT_TRUE(k->documents().empty());

  // The result where the batch and the command line read it.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(result.output_hash, translation::file_sha256(output));
  EXPECT_EQ(result.output_hash, reported[0].first);
  EXPECT_EQ(result.source_hash_before, file.source_sha256);
  EXPECT_EQ(result.source_hash_after, file.source_sha256);
  EXPECT_EQ(result.source_path, source.string());
  EXPECT_EQ(result.output_path, output.string());
  // Lower bounds, so that the sample may gain texts; the exact figure is settled by the registries
  // below.
  EXPECT_GE(result.text_replacement_count, 5);
  EXPECT_EQ(result.replacement_count, result.text_replacement_count + result.stamp_replacement_count);
  EXPECT_GE(result.stamp_replacement_count, 1) << "the stamp's name cell";
  EXPECT_TRUE(result.source_unchanged && result.all_text_readback_verified && result.formatting_verified &&
              result.table_grid_verified && result.stamp_verified && result.reopened_and_verified);
  const Plain payload = reported[0].second;
  EXPECT_EQ(payload["replacement_count"], result.replacement_count);
  EXPECT_EQ(payload["unapplied"], result.unapplied);
  EXPECT_EQ(payload["verification"],
            Plain::parse(R"({"source_unchanged":true,"text_readback":true,"formatting":true,"layout":true,)"
                         R"("table_grid":true,"stamp":true,"reopened":true})"));
  // The caption of the second view ("Схема строповки" and a link to its scale), as the check verified it.
  const auto caption = std::find_if(result.changed_objects.begin(), result.changed_objects.end(),
                                    [](const Plain& change) { return change.value("linked_literals", false); });
  // Changes without the linked_literals key count as false in the search above. The test stops
  // here if no caption is found, since the iterator is dereferenced below.
  ASSERT_NE(caption, result.changed_objects.end());
  ASSERT_EQ(payload["linked_caption_audits"].size(), 1u) << payload["linked_caption_audits"].dump();
  const Plain& audit = payload["linked_caption_audits"][0];
  EXPECT_EQ(audit["viewNumber"], 2);
  EXPECT_EQ(audit["objectRef"], (*caption)["reference"]);
  EXPECT_EQ(audit["sourceRawText"], "Схема строповки 1:2");
  EXPECT_EQ(audit["reopened_verified"], true);
  EXPECT_EQ(audit["conversions"], Plain::array()) << "its links work: nothing recovered";
  EXPECT_EQ(result.link_recoveries, Plain::array());
  const Plain json = result.to_json();
  std::vector<std::string> keys;
  // Plain keeps insertion order, so this fixes the order of the keys and not just their names.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"source_path", "output_path", "source_hash_before", "source_hash_after",
                                      "output_hash", "replacement_count", "text_replacement_count",
                                      "stamp_replacement_count", "changed_objects", "unapplied", "source_unchanged",
                                      "all_text_readback_verified", "formatting_verified", "table_grid_verified",
                                      "stamp_verified", "reopened_and_verified", "table_audit", "link_recoveries"}));
  // Text and stamp changes share this one list, with one entry for each counted replacement.
  EXPECT_EQ(json["changed_objects"].size(), static_cast<std::size_t>(result.replacement_count));

  // The registries: the removed texts are exactly the planned sources, the added ones their targets.
  const Plain before = registry_of(source, dictionary, shared);
  const Plain after = registry_of(output, dictionary, shared);
  const auto removed = minus(texts_of(before), texts_of(after));
  const auto added = minus(texts_of(after), texts_of(before));
  std::vector<std::string> sources, targets;
  for (const auto& change : result.changed_objects) {
    sources.push_back(change["source"]);
    targets.push_back(change["target"]);
  }
  // minus gives sorted texts, so the two lists taken from the result are sorted before they are
  // compared with it.
  std::sort(sources.begin(), sources.end());
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(removed.size(), static_cast<std::size_t>(result.replacement_count)) << joined(removed);
  // If one of two equal texts is changed, `removed` holds it once and `sources` has to name it
  // once. A text listed as changed but still present would be missing from `removed` and break the
  // equality.
  EXPECT_EQ(removed, sources) << joined(removed) << "\n" << joined(sources);
  EXPECT_EQ(added, targets) << joined(added) << "\n" << joined(targets);
  EXPECT_GE(removed.size(), 5u);
  for (const auto& phrase : test_helpers::sample_dictionary_left_out())
    EXPECT_TRUE(contains_text(texts_of(after), phrase)) << phrase << " changed without a target";
  // The no-op entry leaves its text in place and may not be reported as unapplied. It cannot be
  // listed as changed either, because it would then stand in `sources` but not in `removed`.
  EXPECT_TRUE(contains_text(texts_of(after), "ГОСТ 21150-2017")) << "the no-op entry changed its text";
  for (const auto& unapplied : result.unapplied)
    EXPECT_NE(unapplied["source"], "ГОСТ 21150-2017") << "a no-op is no unapplied text";

  // The English layout is in the output, not in the source.
  EXPECT_NO_THROW(analysis::verify_drawing_style_payload(after["raw_inspections"]["stamp"], file.pipeline_metadata));
  // The opposite outcome for the source shows that the check can tell the two layouts apart, so
  // passing on the output means something.
  EXPECT_ANY_THROW(analysis::verify_drawing_style_payload(before["raw_inspections"]["stamp"], file.pipeline_metadata));
  shared.close();
}

// ---- the cases ----------------------------------------------------------------------

struct RunCase {
  // Shown as a trace when a case fails. The name gtest lists comes from case_name below, by
  // position.
  std::string name;
  // Prepares the source, dictionary and analysis; gives the hook of the shared gateway and the callback.
  std::function<void(RunnerTest&, RecordingGateway::Hook&, translation::VerifiedWorkingCallback&)> arrange;
  std::string failure;  // part of the expected message; empty: the run succeeds
  // A success's result, or (null) a failure's, with what the shared gateway was asked.
  std::function<void(RunnerTest&, const Tb2FullTranslationResult*, const std::vector<Recorded>&)> check;
};

// The helpers prepare a case, and the members at the end carry its wishes to the test body: a
// ready analysis, a change to the items, or a run without an analysis. Rewriting the source
// changes its hash, so a case that does so has to analyse afterwards or leave `analysis` empty,
// and the body then analyses the prepared source.
class RunnerCases : public RunnerTest {
 public:
  // The source rewritten with every sheet in the English layout the analysis recorded.
  void make_source_english(const Plain& metadata) {
    // The simulator's drawing is a JSON file, so a sheet can be changed directly. sheet_index is
    // used as the position in the file's list of sheets, so the metadata has to come from an
    // analysis of this same source.
    nlohmann::json document = nlohmann::json::parse(bytes(source));
    for (const auto& sheet : metadata["sheets"]) {
      auto& model = document["content"]["sheets"][sheet["sheet_index"].get<std::size_t>()];
      model["LayoutLibraryFileName"] = sheet["target_layout_library_file_name"];
      model["LayoutStyleNumber"] = sheet["target_layout_style_number"];
    }
    write(source, document.dump());
  }

  void empty_dictionary() {
    // The old database has to go first, so that opening the path again starts one without the
    // sample's entries. It is closed at once, before the run opens the file.
    fs::remove(dictionary);
    app::AppDatabase(dictionary.string()).close();
  }

  // The source with two more free texts of one text in the main view.
  void add_two_free_texts(const std::string& text) {
    nlohmann::json document = nlohmann::json::parse(bytes(source));
    auto& texts = document["content"]["views"][1]["drawing_texts"];
    for (const double y : {-90.0, -100.0}) {
      // Ids are taken from the file's own counter, which is moved on, so that the two new texts
      // differ from each other and from the objects already there.
      const int id = document["next_id"].get<int>();
      document["next_id"] = id + 1;
      // The extents follow y and do not overlap: y = -90 gives 65 to 73, and y = -100 gives 55 to
      // 63.
      texts.push_back({{"X", -40.0},
                       {"Y", y},
                       {"gabarit", {45.0, 155.0 + y, 100.0, 163.0 + y}},
                       {"id", id},
                       {"text", {{"lines", {{{"items", {{{"Str", text}}}}}}}}}});
    }
    write(source, document.dump());
  }

  // The two analysis items of a text and a third one of their key that the live copy lacks.
  void add_item_without_counterpart(const std::string& text) {
    // Only stored here and run later by the test body on its list of items. `text` is captured by
    // value because the argument may be gone by then.
    edit_items = [text](Plain& items) {
      std::vector<Plain> of_key;
      for (const auto& item : items)
        if (item["kind"] == "drawing_text" && item["text"] == text) of_key.push_back(item);
      // Exactly two items of the key, so that the copied third one makes three analysed items
      // against two live ones. A failed assertion leaves only this lambda, not the test.
      ASSERT_EQ(of_key.size(), 2u) << "two live items of the key";
      Plain third = of_key.back();
      // Only the locator changes, to a reference that the live copy does not have. Kind and text
      // stay those of the copied item, so the key still matches and just the number of items is
      // off.
      third["locator"] = "doc:analysed/sheet:1/view:1/drawing_text:999";
      items.push_back(third);
    };
  }

  // The source with a line dimension in the main view whose text under is `text_under` (as KOMPAS-3D 21 can
  // store a number: "@4~25@1~").
  void add_dimension_with_text_under(const std::string& text_under) {
    nlohmann::json document = nlohmann::json::parse(bytes(source));
    const int id = document["next_id"].get<int>();
    document["next_id"] = id + 1;
    // The nominal value stays 25 whatever `text_under` says, so a case can put another number,
    // such as 26, under the same dimension.
    document["content"]["views"][1]["line_dimensions"].push_back(
        {{"NominalValue", 25.0},
         {"Orientation", 1},
         {"X2", 25.0},
         {"X3", 12.0},
         {"Y3", 30.0},
         {"TextUnder", {{"lines", {{{"items", {{{"Str", text_under}}}}}}}}},
         {"dimension_points", {{"1", {0.0, 20.0, 25.0, 20.0}}, {"3", {12.0, 30.0}}}},
         {"id", id},
         {"text_position", {12.0, 32.0}}});
    write(source, document.dump());
  }

  // A whole dimension "25 отв." of that dimension (its field items without the field): the analysis item with
  // the editable text "25", the live item added to the write pass's extraction (the simulator's extraction
  // gives only fields), whose editable text the runner then reads from the dimensions' texts under.
  void add_whole_dimension(const std::string& text_under, RecordingGateway::Hook& hook) {
    // Finds the item of the field that holds `text_under` and turns a copy of it into an item of
    // the whole dimension: a locator ending in "/dimension:line:7/field:TextUnder" is cut to
    // "/dimension:line:7". Gives null when there is no such item, which both users below test with
    // is_object().
    const auto whole_of = [text_under](const Plain& items) -> Plain {
      for (const auto& item : items) {
        const std::string locator = item.value("locator", "");
        if (item.value("kind", "") != "dimension" || item.value("text", "") != text_under ||
            locator.find("/field:TextUnder") == std::string::npos)
          continue;
        Plain whole = item;
        whole["locator"] = locator.substr(0, locator.find("/field:"));
        whole["text"] = "25 отв.";
        whole["segments"] = Plain::array();
        // Stays null in the live item, so that its number has to come from an inspection of the
        // dimensions. The analysed item gets its "25" below.
        whole["editable_text"] = nullptr;
        return whole;
      }
      return Plain();
    };
    edit_items = [whole_of](Plain& items) {
      Plain whole = whole_of(items);
      ASSERT_TRUE(whole.is_object()) << "the analysis has the dimension's text under";
      whole["editable_text"] = "25";
      // rfind finds the colon before the reference, so "/dimension:line:7" becomes
      // "/dimension:line:999". The analysed and the live item then differ in their references, and
      // a match has to come from the rest.
      const std::string locator = whole["locator"];
      whole["locator"] = locator.substr(0, locator.rfind(':') + 1) + "999";  // the analysed copy's reference
      items.push_back(whole);
    };
    // Shared, because copying a std::function copies the lambda with its captures: the flag has to
    // be the same one in every copy of the hook.
    auto editing = std::make_shared<bool>(false);
    hook = [whole_of, editing](const std::string& name, const Plain& arguments,
                               const std::function<Plain(const Plain&)>& forward) {
      // The snapshots open the copy with mode "read" and must stay without the added item. The
      // style pass and the check open for editing too but send no text extraction, so the item
      // reaches the write pass alone.
      if (name == "document_open") *editing = arguments.value("mode", "") == "edit";
      Plain answer = forward(arguments);
      if (name == "kompas_extract_text_items" && *editing) {
        // Built from the real answer's own field item, so its locator carries the live reference.
        // Without such an item the answer passes unchanged.
        const Plain whole = whole_of(answer["items"]);
        if (whole.is_object()) answer["items"].push_back(whole);
      }
      return answer;
    };
  }

  // While this is empty, the test body makes the analysis itself, unless the case runs without
  // one.
  std::optional<analysis::FileAnalysis> analysis;
  std::function<void(Plain&)> edit_items;  // changes the analysis items the run gets
  // The run then gets no items, no hash and no metadata, and the body expects it to fail.
  bool without_analysis = false;
};

// The n-th call of an operation (from 1) on the shared gateway acts once: `act` after forwarding.
RecordingGateway::Hook after_nth(const std::string& operation, int n, std::function<void(const Plain&)> act) {
  // The counter is shared by the copies that std::function makes of the hook. It moves on only for
  // the named operation, since && stops before the increment otherwise, and it equals n once. With
  // n = 3 the first two calls and those after the third pass through without `act`.
  auto seen = std::make_shared<int>(0);
  return [=](const std::string& name, const Plain& arguments, const std::function<Plain(const Plain&)>& forward) {
    Plain answer = forward(arguments);
    if (name == operation && ++*seen == n) act(answer);
    return answer;
  };
}

int count_of(const std::vector<Recorded>& log, const std::string& name) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const Recorded& r) { return r.name == name; }));
}

std::string working_path_of(const std::vector<Recorded>& log) {
  // The first opening for editing is the style pass's, which already works on the copy. An empty
  // answer means that no pass got so far.
  for (const auto& r : log)
    if (r.name == "document_open" && r.arguments.value("mode", "") == "edit") return r.arguments["path"];
  return "";
}

const std::vector<RunCase>& run_cases() {
  // Built once at first use and not changed afterwards. The test parameter is a position in this
  // table, and case_name gives the names by the same position, so a case has to be added, moved or
  // removed in both places together.
  static const std::vector<RunCase> cases = {
      {"no replacement: the English layout is published, the write pass saves nothing",
       [](RunnerTest& t, RecordingGateway::Hook&, translation::VerifiedWorkingCallback&) {
         // Without dictionary entries nothing has a target, which leaves only the change of
         // layout.
         static_cast<RunnerCases&>(t).empty_dictionary();
       },
       "",
       [](RunnerTest& t, const Tb2FullTranslationResult* result, const std::vector<Recorded>& log) {
         EXPECT_EQ(result->replacement_count, 0);
         EXPECT_EQ(count_of(log, "document_save"), 1) << "only the style pass saves";
         EXPECT_EQ(count_of(log, "plan_drawing_text_replacements"), 0);
         // The simulator's file carries its own count of saves, so the single save is confirmed
         // from the published file as well as from the log.
         EXPECT_EQ(nlohmann::json::parse(bytes(t.output))["saves"], 1);
       }},
      {"a layout already English: nothing is saved, the output is the source's bytes",
       [](RunnerTest& t, RecordingGateway::Hook&, translation::VerifiedWorkingCallback&) {
         auto& self = static_cast<RunnerCases&>(t);
         // This first analysis only supplies the target layout. Rewriting the source makes its
         // hash stale, so the run gets a second analysis, made when the source is finished.
         self.make_source_english(self.analyse().pipeline_metadata);
         self.empty_dictionary();
         self.analysis = self.analyse();
       },
       "",
       [](RunnerTest& t, const Tb2FullTranslationResult* result, const std::vector<Recorded>& log) {
         EXPECT_EQ(result->replacement_count, 0);
         EXPECT_EQ(count_of(log, "document_save"), 0);
         // Without a save the output is still a plain copy, so even the bytes agree; a save would
         // show in the file's own count.
         EXPECT_EQ(bytes(t.output), bytes(t.source));
       }},
      {"a raising callback refuses the publication",
       [](RunnerTest&, RecordingGateway::Hook&, translation::VerifiedWorkingCallback& callback) {
         // The copy is published only after the callback returns, so this exception has to end the
         // run with its own message and without an output.
         callback = [](const fs::path&, const std::string&, const Plain&) {
           throw corvane::RuntimeError("Журнал отказал в записи.");
         };
       },
       "Журнал отказал в записи.",
       {}},
      {"a caption the gateway skips stays Russian, unlocated and uncounted",
       [](RunnerTest&, RecordingGateway::Hook& hook, translation::VerifiedWorkingCallback&) {
         hook = [](const std::string& name, const Plain& arguments, const std::function<Plain(const Plain&)>& forward) {
           if (name != "apply_linked_caption_replacements") return forward(arguments);
           Plain kept = arguments;
           // The first replacement is withheld from the gateway and reported as skipped, while the
           // others are sent on. If it was the only one, the list would be empty, so nothing is
           // sent and the answer is one without audits.
           const Plain dropped = kept["replacements"][0];
           kept["replacements"].erase(0);
           Plain answer = kept["replacements"].empty() ? Plain{{"audits", Plain::array()}} : forward(kept);
           answer["skipped"] = Plain::array({Plain{{"replacement", dropped}, {"reason", "Подпись не записана."}}});
           return answer;
         };
       },
       "",
       [](RunnerTest&, const Tb2FullTranslationResult* result, const std::vector<Recorded>&) {
         const auto skipped = std::find_if(result->unapplied.begin(), result->unapplied.end(),
                                           [](const Plain& u) { return u["reason"] == "Подпись не записана."; });
         ASSERT_NE(skipped, result->unapplied.end()) << result->unapplied.dump();
         EXPECT_EQ((*skipped)["locator"], "");
         // The skipped caption has to be missing from the count as well as from the list: a count
         // taken from what was planned would be one too high.
         EXPECT_EQ(result->replacement_count, static_cast<std::int64_t>(result->changed_objects.size()));
         for (const auto& change : result->changed_objects) EXPECT_NE(change["source"], (*skipped)["source"]);
       }},
      {"the copy rewritten during the linked-caption check",
       [](RunnerTest& t, RecordingGateway::Hook& hook, translation::VerifiedWorkingCallback&) {
         // Holds the path of the latest opening, which is the check's own by the time the
         // verification is sent. A shared pointer keeps it alive after this arranging function has
         // returned.
         auto opened = std::make_shared<std::string>();
         kompas_sim::Instance* k = t.k;
         hook = [opened, k](const std::string& name, const Plain& arguments,
                            const std::function<Plain(const Plain&)>& forward) {
           // The simulator's callback is registered just before the verification is forwarded, so
           // the first ActiveDocument read it waits for falls inside the check. It takes the path
           // by value at that moment. The added blank changes the file's hash but leaves the
           // content valid JSON, so what is noticed is the changed file and not an unreadable one.
           if (name == "document_open") *opened = arguments["path"];
           // Someone saves the copy while the check reads it in KOMPAS.
           if (name == "verify_linked_caption_replacements")
             k->on_call("IApplication.ActiveDocument", kompas_sim::Access::get, kompas_sim::Nth{1},
                        kompas_sim::When::after, [path = *opened] { std::ofstream(path, std::ios::app) << " "; });
           return forward(arguments);
         };
       },
       "Проверка ссылок изменила сохранённый CDW.",
       {}},
      {"the linked-caption check fails: no close of it sends `save`",
       [](RunnerTest&, RecordingGateway::Hook& hook, translation::VerifiedWorkingCallback&) {
         hook = [](const std::string& name, const Plain& arguments, const std::function<Plain(const Plain&)>& forward) {
           // Thrown instead of forwarding, so the check does not reach its regular close and the
           // document has to be closed on the way out.
           if (name == "verify_linked_caption_replacements") throw corvane::RuntimeError("Сбой проверки подписей.");
           return forward(arguments);
         };
       },
       "Сбой проверки подписей.",
       [](RunnerTest&, const Tb2FullTranslationResult*, const std::vector<Recorded>& log) {
         // The failed operation is in the log because the gateway records before it calls the
         // hook. The search for the close starts from this entry, since the earlier passes have
         // closed documents too.
         const auto check = std::find_if(
             log.begin(), log.end(), [](const Recorded& r) { return r.name == "verify_linked_caption_replacements"; });
         ASSERT_NE(check, log.end());
         const auto close =
             std::find_if(check, log.end(), [](const Recorded& r) { return r.name == "document_close"; });
         ASSERT_NE(close, log.end()) << "the fallback close";
         EXPECT_EQ(close->arguments, (Plain{{"document_id", close->arguments["document_id"]},
                                            {"discard_changes", true},
                                            {"keepConnected", true}}));
       }},
      {"a before-scan that changes the copy",
       [](RunnerTest&, RecordingGateway::Hook& hook, translation::VerifiedWorkingCallback&) {
         // A run sends this extraction three times: in the before snapshot, the write pass and the
         // after snapshot. The first is thus the before snapshot's. The analysis has run earlier
         // on another gateway and is not counted.
         hook = after_nth("kompas_extract_text_items", 1, [](const Plain& answer) {
           std::ofstream(answer["document_path"].get<std::string>(), std::ios::app) << " ";
         });
       },
       "Read-only снимок изменил оформленную копию CDW.",
       [](RunnerTest&, const Tb2FullTranslationResult*, const std::vector<Recorded>& log) {
         EXPECT_EQ(count_of(log, "plan_drawing_text_replacements"), 0) << "refused before the write pass";
       }},
      {"an after-scan that changes the copy",
       [](RunnerTest&, RecordingGateway::Hook& hook, translation::VerifiedWorkingCallback&) {
         // The third extraction belongs to the after snapshot. The second is the write pass's,
         // which saves the file itself, so a change made there would not test the snapshot.
         hook = after_nth("kompas_extract_text_items", 3, [](const Plain& answer) {
           std::ofstream(answer["document_path"].get<std::string>(), std::ios::app) << " ";
         });
       },
       "Read-only снимок изменил оформленную копию CDW.",
       {}},
      {"two items of one key and a third without counterpart",
       [](RunnerTest& t, RecordingGateway::Hook&, translation::VerifiedWorkingCallback&) {
         auto& self = static_cast<RunnerCases&>(t);
         // The texts have to be in the file before the analysis, while the third item is added
         // only to what the run gets. Three analysed items then face two live ones, and the run
         // has to refuse, naming the one left over.
         self.add_two_free_texts("Острые кромки притупить.");
         self.analysis = self.analyse();
         self.add_item_without_counterpart("Острые кромки притупить.");
       },
       "Временная копия не содержит объект из активного отчёта анализа: "
       "doc:analysed/sheet:1/view:1/drawing_text:999.",
       {}},
      {"two items of one key and a third the plan leaves out, without counterpart: dropped",
       [](RunnerTest& t, RecordingGateway::Hook&, translation::VerifiedWorkingCallback&) {
         auto& self = static_cast<RunnerCases&>(t);
         // The same setup as in the case above with the opposite end: since this text has no
         // translation to write, the missing counterpart costs nothing and the other replacements
         // go on.
         self.add_two_free_texts("Ra 3,2");  // no Russian letter: never translated
         self.analysis = self.analyse();
         self.add_item_without_counterpart("Ra 3,2");
       },
       "",
       [](RunnerTest&, const Tb2FullTranslationResult* result, const std::vector<Recorded>&) {
         EXPECT_GE(result->replacement_count, 5);
         // Dropped also means unreported: neither the changes nor the unapplied texts may mention
         // the item, by its locator or by its text.
         for (const auto& listed : {result->changed_objects, result->unapplied})
           for (const auto& entry : listed) {
             EXPECT_EQ(entry.dump().find("drawing_text:999"), std::string::npos) << entry.dump();
             EXPECT_NE(entry.value("source", ""), "Ra 3,2") << entry.dump();
           }
       }},
      {"an analysed 25 against a live @4~25@1~",
       [](RunnerTest& t, RecordingGateway::Hook& hook, translation::VerifiedWorkingCallback&) {
         auto& self = static_cast<RunnerCases&>(t);
         // The analysis says "25" and the live text is "@4~25@1~". The number inside the wrapping
         // is the same, so the run accepts the two as one dimension. The live item has no editable
         // text, hence the one dimension inspection that the check counts.
         self.add_dimension_with_text_under("@4~25@1~");
         self.analysis = self.analyse();
         self.add_whole_dimension("@4~25@1~", hook);
       },
       "",
       [](RunnerTest&, const Tb2FullTranslationResult* result, const std::vector<Recorded>& log) {
         EXPECT_EQ(count_of(log, "inspect_drawing_dimensions"), 1) << "the live read of the whole dimension";
         EXPECT_GE(result->replacement_count, 5);
       }},
      {"an analysed 25 against a live @4~26@1~",
       [](RunnerTest& t, RecordingGateway::Hook& hook, translation::VerifiedWorkingCallback&) {
         auto& self = static_cast<RunnerCases&>(t);
         // Here the wrapped number is 26 against an analysed 25, so the same comparison has to
         // refuse the run, and to do so before any replacement is planned.
         self.add_dimension_with_text_under("@4~26@1~");
         self.analysis = self.analyse();
         self.add_whole_dimension("@4~26@1~", hook);
       },
       "/dimension:line:999; ожидалось '25', получено '@4~26@1~'.",
       [](RunnerTest&, const Tb2FullTranslationResult*, const std::vector<Recorded>& log) {
         EXPECT_EQ(count_of(log, "plan_drawing_text_replacements"), 0);
       }},
      {"a corrupt source file",
       [](RunnerTest& t, RecordingGateway::Hook&, translation::VerifiedWorkingCallback&) {
         // Overwrites the copy the fixture made. No analysis is attempted, as it would have to
         // read this file. The empty failure text does not mean success here, because the test
         // body looks at without_analysis first.
         write(t.source, "это не чертёж КОМПАС");
         static_cast<RunnerCases&>(t).without_analysis = true;
       },
       "",
       {}},
  };
  return cases;
}

class RunnerCase : public RunnerCases, public ::testing::WithParamInterface<std::size_t> {};

// The order of the steps matters: arranging may rewrite the source, so the analysis and the kept
// bytes come after it, and the gateway takes its hook by value, so it is made only when the hook
// is set.
TEST_P(RunnerCase, EndsAsItShould) {
  {  // one case of the table
    const auto& c = run_cases().at(GetParam());
    SCOPED_TRACE(c.name);
    RecordingGateway::Hook hook;
    translation::VerifiedWorkingCallback callback;
    c.arrange(*this, hook, callback);
    if (!analysis && !without_analysis) analysis = analyse();
    // A separate list, so edit_items changes what the run gets and leaves the analysis with its
    // hash and metadata alone.
    Plain items = analysis ? items_of(*analysis) : Plain::array();
    if (edit_items) edit_items(items);
    const std::string source_bytes = bytes(source);
    auto log = std::make_shared<std::vector<Recorded>>();
    RecordingGateway shared(settings(), log, hook);
    shared.open();
    std::optional<Tb2FullTranslationResult> result;
    std::string failure;
    // The exception is kept as text, so that in either outcome the gateway is closed first and the
    // folder inspected afterwards.
    try {
      result =
          without_analysis
              ? translation::run_tb2_full_translation(source, output, dictionary, std::nullopt, "", std::nullopt,
                                                      std::nullopt, callback, {}, &shared)
              : translation::run_tb2_full_translation(source, output, dictionary, items, analysis->source_sha256,
                                                      analysis->pipeline_metadata, std::nullopt, callback, {}, &shared);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    shared.close();
    if (without_analysis) {
      EXPECT_FALSE(result.has_value());
      // The wording is left open, but the message has to contain a Cyrillic letter: a raw parser
      // error in English would fail here.
      EXPECT_TRUE(analysis::has_cyrillic_letter(failure)) << failure;
      expect_nothing_left(source_bytes);
    } else if (c.failure.empty()) {
      ASSERT_TRUE(result.has_value()) << failure;
      EXPECT_EQ(bytes(source), source_bytes);
      EXPECT_EQ(entries_below(output.parent_path()), std::vector<std::string>{output.filename().string()});
      if (c.check) c.check(*this, &*result, *log);
    } else {
      EXPECT_FALSE(result.has_value());
      // A part is enough, because the table may give only the end of a message: in the case of the
      // refused dimension, the beginning of the locator is left out.
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      expect_nothing_left(source_bytes);
      if (c.check) c.check(*this, nullptr, *log);
    }
    // A run that never opened the copy could pass the checks for missing operations without having
    // shown anything. The corrupt source is excepted, as that run may be refused earlier.
    EXPECT_FALSE(working_path_of(*log).empty() && !without_analysis) << "the working copy was never opened";
  }
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  // In the order of run_cases. gtest accepts only letters, digits and underscores in these names,
  // so the sentences of the table cannot serve. at() throws when a case has no name here.
  static const std::vector<std::string> names = {"NoReplacement",
                                                 "LayoutAlreadyEnglish",
                                                 "RaisingCallback",
                                                 "SkippedCaption",
                                                 "CopyRewrittenDuringLinkCheck",
                                                 "FailedLinkCheckClosesWithoutSave",
                                                 "BeforeScanChangesCopy",
                                                 "AfterScanChangesCopy",
                                                 "ThirdItemOfAKeyWithoutCounterpart",
                                                 "ThirdItemOfAKeyLeftOutByThePlan",
                                                 "AnalysedNumberMatchesItsWrappedForm",
                                                 "AnalysedNumberRefusesAnotherWrappedNumber",
                                                 "CorruptSource"};
  return names.at(info.param);
}

// The range excludes its end, so there is one test for each position in the table.
INSTANTIATE_TEST_SUITE_P(Cases, RunnerCase, ::testing::Range<std::size_t>(0, run_cases().size()), case_name);

// ---- failures the table cannot show ----------------------------------------------------

TEST_F(RunnerTest, AFailingCleanupAfterAFailureKeepsTheFirstFailureAndLogsItsOwn) {
  const auto file = analyse();
  const std::string source_bytes = bytes(source);
  gateway::KompasGateway shared(settings());
  shared.open();
  fs::path blocked;
  // Set up before the run, because the warning is written while the run cleans up after its
  // failure.
  corvane::LogCapture log;
  try {
    run_shared(file, shared, [&](const fs::path& working, const std::string&, const Plain&) {
      // A folder where KOMPAS keeps its backup cannot be deleted as a file.
      blocked = translation::backup_sibling(working);
      fs::remove(blocked);  // the backup of the write pass's save
      // The folder has to hold something: an empty one could be removed just like a file, and the
      // cleanup would succeed.
      fs::create_directories(blocked / "inside");
      throw corvane::RuntimeError("Журнал отказал в записи.");
    });
    ADD_FAILURE() << "published";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Журнал отказал в записи.");
  }
  shared.close();
  // The failure of the cleanup reaches the log alone, as a warning with the path that could not be
  // deleted, while the caller gets the callback's message.
  EXPECT_TRUE(log.contains(corvane::LogLevel::warning,
                           "Рабочий CDW не удалён после сбоя перевода: Не удалось удалить "
                           "рабочий CDW " +
                               blocked.string()))
      << (log.records().empty() ? "" : log.records().back().message);
  EXPECT_EQ(bytes(source), source_bytes);
  EXPECT_FALSE(fs::exists(output));
  // stem() drops only the last extension, so a backup "a.cdw.bak" gives "a.cdw". The blocked
  // backup may not keep the cleanup from deleting the copy beside it.
  EXPECT_FALSE(fs::exists(blocked.parent_path() / blocked.stem())) << "the working copy itself is gone";
  EXPECT_TRUE(k->documents().empty());
}

TEST_F(RunnerTest, AWorkingCopyChangedAfterTheAfterSnapshotIsNotHandedOn) {
  // The run's last step before the callback, after the after snapshot of a prepared copy.
  const auto copy = translation::CdwWorkingCopy::prepare(source, output);
  gateway::KompasGateway shared(settings());
  shared.open();
  // The report stands for the copy as it was when scanned; the changes made below are measured
  // against it.
  const Plain after = translation::verification::_scan_complete_report(copy.working, dictionary, &shared,
                                                                       translation::verification::PHASE_AFTER);
  shared.close();
  // The unchanged state has to pass first, so that the refusals below come from the changed file
  // and not from the preparation.
  const auto hashes = translation::drawing_detail::handed_on_hashes(copy, after);
  EXPECT_EQ(hashes.working_hash, translation::file_sha256(copy.working));
  EXPECT_EQ(hashes.source_hash_after, copy.source_hash_before);

  struct Case {
    std::string name;
    fs::path changed;
    std::string message;
  };
  for (const auto& c : {Case{"the copy", copy.working, "Read-only снимок изменил оформленную копию CDW."},
                        Case{"the source", source, "Контрольная сумма исходного CDW изменилась."}}) {
    SCOPED_TRACE(c.name + " changed");
    const std::string kept = bytes(c.changed);
    // One blank at the end is enough to change the hash.
    std::ofstream(c.changed, std::ios::app) << " ";
    try {
      translation::drawing_detail::handed_on_hashes(copy, after);
      ADD_FAILURE() << "handed on";
    } catch (const corvane::RuntimeError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // Restored before the next case: otherwise the changed copy would still be there when the
    // source is tested, and the run could be refused with the first message instead of the second.
    write(c.changed, kept);
  }
  // No run owns this copy, so the test has to remove it.
  copy.cleanup();
}

TEST_F(RunnerTest, AGatewayThatGivesNoTypedPlanIdFailsTheRunAndLeavesNothing) {
  const auto file = analyse();
  const std::string source_bytes = bytes(source);
  auto log = std::make_shared<std::vector<Recorded>>();
  // The gateways made here write into one log, so the entries of successive passes follow one
  // another and the end of the log is the end of the whole run.
  const translation::GatewayFactory factory = [&](const gateway::SettingsMap& settings) {
    return std::make_unique<RecordingGateway>(
        own_pass_settings(settings), log,
        [](const std::string& name, const Plain& arguments, const std::function<Plain(const Plain&)>& forward) {
          Plain answer = forward(arguments);
          // Only the answer loses its id, after the real gateway has made the plan, so the failure
          // lies in what the runner reads and not in the planning.
          if (name == "plan_drawing_text_replacements") answer.erase("plan_id");
          return answer;
        });
  };
  try {
    translation::run_tb2_full_translation(source, output, dictionary, items_of(file), file.source_sha256,
                                          file.pipeline_metadata, std::nullopt, {}, factory);
    ADD_FAILURE() << "published";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "КОМПАС не вернул идентификатор typed-плана текста.");
  }
  expect_nothing_left(source_bytes);
  std::vector<std::string> tail;
  // The last three entries: once the plan's id is missing, nothing is applied and nothing is
  // saved; the document is closed and then the gateway.
  for (std::size_t i = log->size() - 3; i < log->size(); ++i) tail.push_back((*log)[i].name);
  EXPECT_EQ(tail, (std::vector<std::string>{"plan_drawing_text_replacements", "document_close", "close"}));
  EXPECT_EQ(log->back().name, "close");
  // The last entry but one is the closing of the document. It discards changes, and it does not
  // keep the connection because the gateway belongs to this pass alone.
  const Plain close = (*log)[log->size() - 2].arguments;
  EXPECT_EQ(close, (Plain{{"document_id", close["document_id"]},
                          {"save", false},
                          {"discard_changes", true},
                          {"keepConnected", false}}));
}

}  // namespace
