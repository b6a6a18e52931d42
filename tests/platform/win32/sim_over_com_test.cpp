// The simulator's application driven through real IDispatch calls: every
// outcome must be the one the simulator's own handles give for the same calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/win32/com_host.hpp"
#include "platform/win32/type_library.hpp"
#include "platform/win32/win_runtime.hpp"

using com::Variant;
using namespace win32_test;

namespace {

// Runs one fixed list of calls twice, first on the simulator's own handles and then through the
// Windows runtime against the same simulator served by a ServerThread, and compares the two traces
// line by line. Trace turns each result, error and object into text that does not depend on
// pointers, which makes the runs comparable. The type libraries and the ProgID are registered once
// for the suite, while the simulator's single server is reset around each test and between the two
// runs. The last test compares which interface names the loaded type libraries know.
const CLSID kKompasClass = make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F01}");
const char* kApi5 = "{0422828C-F174-495E-AC5D-D31014DBBE87}";
const char* kApi7 = "{69AC2981-37C0-4379-84FD-5DD2F3C0A520}";
// Interface ids made up for the test's type libraries.
const InterfaceNames kApi5Interfaces = {
    {"KompasObject", make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F11}")},
    {"ksDocumentParam", make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F12}")},
};
const InterfaceNames kApi7Interfaces = {
    {"IApplication", make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F21}")},
    {"IDocuments", make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F22}")},
    {"IKompasDocument", make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F23}")},
};

InterfaceNames all_interfaces() {
  InterfaceNames names = kApi5Interfaces;
  names.insert(kApi7Interfaces.begin(), kApi7Interfaces.end());
  return names;
}

// Decides how much of an error is compared: for these five codes the source and description are
// left out of the trace, for the rest they must match too.
bool dispatch_level(com::HRESULT code) {
  return code == com::DISP_E_UNKNOWNNAME_ || code == com::DISP_E_MEMBERNOTFOUND_ ||
         code == com::DISP_E_BADPARAMCOUNT_ || code == com::DISP_E_TYPEMISMATCH_ || code == com::DISP_E_PARAMNOTFOUND_;
}

// Outcomes as text; objects are numbered in order of first appearance, so
// identity is compared as well.
class Trace {
 public:
  // Adds one line per step whether the action answers or throws a ComError, so the same index
  // means the same step in both runs. Any other exception leaves the drive and fails the test.
  void record(const std::string& step, const std::function<Variant()>& action) {
    std::string text;
    try {
      text = render(action());
    } catch (const com::ComError& error) {
      text = "error " + com::hresult_hex(error.hresult());
      const auto code = error.hresult();
      // Invoke names a rejected argument only for these two codes.
      if (code == com::DISP_E_TYPEMISMATCH_ || code == com::DISP_E_PARAMNOTFOUND_)
        text += " arg=" + std::to_string(error.arg_index());
      // Dispatch-level refusals are bare HRESULTs in COM; every other failure
      // travels as exception information with its source and description.
      if (!dispatch_level(code)) text += " source='" + error.source() + "' description='" + error.description() + "'";
    }
    lines.push_back(step + " -> " + text);
  }
  std::string render(const Variant& value) {
    if (value.is_dispatch()) {
      const auto handle = value.as_dispatch();
      if (!handle) return "<null dispatch>";
      // An object seen before gets its old number: the root, recorded first, is <object 0>, and a
      // later handle to it must print the same. A new object takes the next number.
      for (std::size_t i = 0; i < objects_.size(); ++i) {
        if (com::Dispatch::same_object(objects_[i], handle)) return "<object " + std::to_string(i) + ">";
      }
      // Keeping the handle holds the object alive as long as the trace, so its identity cannot
      // pass to a newer object and confuse the numbers.
      objects_.push_back(handle);
      return "<object " + std::to_string(objects_.size() - 1) + ">";
    }
    if (value.is_array()) {
      std::string text = "[";
      // Elements are rendered by the same rules, nested arrays and objects included. The separator
      // also follows the last one, which is why the expected text in the test ends in ", ]".
      for (const auto& item : value.as_array()) text += render(item) + ", ";
      return text + "]";
    }
    return std::string(com::var_type_name(value.type())) + " " + value.debug();
  }
  std::vector<std::string> lines;

 private:
  std::vector<com::Dispatch> objects_;
};

// The calls the back-end makes while connecting, with their refusals.
std::vector<std::string> drive(com::ComRuntime& runtime, const com::Dispatch& kompas) {
  Trace t;
  t.record("KompasObject", [&] { return Variant(kompas); });
  std::vector<Variant> cells = {Variant::byref_i4(), Variant::byref_i4(), Variant::byref_i4(), Variant::byref_i4(9)};
  t.record("ksGetSystemVersion", [&] { return kompas.call("ksGetSystemVersion", cells); });
  // This must remain the third step: WindowsDispatchAnswersAsTheSimulator checks index 2 of the
  // trace for the values written back.
  t.record("ksGetSystemVersion cells", [&] { return Variant(std::vector<Variant>(cells.begin(), cells.end())); });
  t.record("ksGetSystemVersion by value", [&] { return kompas.call("ksGetSystemVersion", {1, 2, 3, 4}); });
  t.record("GetParamStruct(12)", [&] { return kompas.call("GetParamStruct", {12}); });
  t.record("GetParamStruct(1, 2)", [&] { return kompas.call("GetParamStruct", {1, 2}); });
  com::Dispatch app;
  t.record("ksGetApplication7", [&] {
    app = kompas.call("ksGetApplication7").as_dispatch();
    return Variant(app);
  });
  t.record("ksGetApplication7 again", [&] { return kompas.call("ksGetApplication7"); });
  t.record("Visible", [&] { return app.get("Visible"); });
  // Reading back after the put compares the value that results; if the put is refused, the read is
  // not reached and the error becomes the line.
  t.record("Visible = 0", [&] {
    app.put("Visible", 0);
    return app.get("Visible");
  });
  t.record("HideMessage = 3", [&] {
    app.put("HideMessage", 3);
    return app.get("HideMessage");
  });
  t.record("HideMessage = 1", [&] {
    app.put("HideMessage", 1);
    return app.get("HideMessage");
  });
  t.record("NoSuchMember", [&] { return app.get("NoSuchMember"); });
  t.record("get Quit", [&] { return app.get("Quit"); });
  t.record("call Visible", [&] { return app.call("Visible"); });
  t.record("put Documents", [&] {
    app.put("Documents", 1);
    return Variant();
  });
  for (const char* name : {"Documents", "Quit", "NoSuchMember", "Visible"})
    t.record(std::string("has ") + name, [&] { return Variant(app.has_member(name)); });
  t.record("is_method ksGetApplication7", [&] { return Variant(kompas.is_method("ksGetApplication7")); });
  t.record("is_method NoSuchMember", [&] { return Variant(kompas.is_method("NoSuchMember")); });
  com::Dispatch documents;
  t.record("Documents", [&] {
    documents = app.get("Documents").as_dispatch();
    return Variant(documents);
  });
  t.record("Documents.Count", [&] { return documents.get("Count"); });
  t.record("Documents._NewEnum", [&] { return documents.call("_NewEnum"); });
  t.record("Documents.Item(0)", [&] { return documents.call("Item", {0}); });
  for (const char* name : {"IApplication", "IKompasDocument", "IUnknown"})
    t.record(std::string("query ") + name, [&] { return Variant(app.query(name)); });
  t.record("query KompasObject on the API5 root", [&] { return Variant(kompas.query("KompasObject")); });
  // Uses a handle obtained on this thread from a thread with its own apartment. A ComError is
  // turned into text inside that thread, because an exception leaving a std::thread's function
  // ends the program; join comes before `answer` is read.
  t.record("from another thread", [&] {
    Variant answer;
    std::thread other([&] {
      com::ApartmentScope apartment(runtime);
      try {
        answer = app.get("Visible");
      } catch (const com::ComError& error) {
        answer = Variant("error " + com::hresult_hex(error.hresult()));
      }
    });
    other.join();
    return answer;
  });
  return t.lines;
}

// Members with out-values on a server that gives no type information: the
// bridge passes by-reference cells and must answer the simulator's own tuple.
std::vector<std::string> drive_out_values(const com::Dispatch& kompas, const std::string& path) {
  Trace t;
  // Opening the document and finding the sheet and view are not recorded: a failure there throws
  // out of the function instead of becoming a line that could match in both runs.
  auto app = kompas.call("ksGetApplication7").as_dispatch();
  auto document =
      app.get("Documents").as_dispatch().call("Open", {Variant(path), Variant(false), Variant(false)}).as_dispatch();
  auto sheet = document.get("LayoutSheets").as_dispatch().call("Item", {0}).as_dispatch();
  t.record("GetPlaceInsideFrames", [&] { return sheet.call("GetPlaceInsideFrames"); });
  auto view =
      document.get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch().call("View", {1}).as_dispatch();
  t.record("TransformPointToSheet", [&] {
    return view.call("TransformPointToSheet", {Variant::r8(10.0), Variant::r8(-4.0)});
  });
  // Here the out-slots are present but empty, while TransformPointToSheet above leaves them off,
  // so both ways of calling are covered.
  t.record("TransformPointFromSheet", [&] {
    return view.call("TransformPointFromSheet", {Variant::r8(110.0), Variant::r8(46.0), Variant(), Variant()});
  });
  document.call("Close", {0});
  return t.lines;
}

class SimOverCom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto folder = std::filesystem::temp_directory_path();
    api5_ = std::make_unique<RegisteredTypeLibrary>(folder / "verlinde-api5.tlb", make_clsid(kApi5), kApi5Interfaces);
    api7_ = std::make_unique<RegisteredTypeLibrary>(folder / "verlinde-api7.tlb", make_clsid(kApi7), kApi7Interfaces);
    // The simulator's own runtime attaches by this same ProgID, so the two runs differ only in the
    // runtime they use.
    prog_id_ = std::make_unique<ProgIdRegistration>(kompas_sim::kProgIdFull, kKompasClass);
  }
  // Static members would otherwise keep the registrations until the program ends; they are undone
  // in the reverse order of SetUpTestSuite.
  static void TearDownTestSuite() {
    prog_id_.reset();
    api7_.reset();
    api5_.reset();
  }
  void SetUp() override { kompas_sim::Server::instance().reset(); }
  void TearDown() override { kompas_sim::Server::instance().reset(); }

  static inline std::unique_ptr<RegisteredTypeLibrary> api5_;
  static inline std::unique_ptr<RegisteredTypeLibrary> api7_;
  static inline std::unique_ptr<ProgIdRegistration> prog_id_;
};

TEST_F(SimOverCom, WindowsDispatchAnswersAsTheSimulator) {
  auto& sim = kompas_sim::sim_runtime();
  std::vector<std::string> direct;
  {
    kompas_sim::Server::instance().start_running();
    com::ApartmentScope apartment(sim);
    direct = drive(sim, sim.attach(kompas_sim::kProgIdFull));
  }

  // The first drive put values into Visible and HideMessage, so the second needs a fresh server to
  // start from the same state.
  kompas_sim::Server::instance().reset();
  kompas_sim::Server::instance().start_running();
  auto& windows = win32::win_runtime();
  std::vector<std::string> over_com;
  {
    // Declared before the apartment, the server is destroyed after it, so the client side is left
    // while the server still exists.
    ServerThread server(
        kKompasClass,
        [&sim] {
          sim.initialise();
          return sim.attach(kompas_sim::kProgIdFull);
        },
        all_interfaces());
    com::ApartmentScope apartment(windows);
    for (const char* library : {kApi5, kApi7}) (void)windows.load_type_library(library, 1, 0);
    over_com = drive(windows, windows.attach(kompas_sim::kProgIdFull));
    // By now drive has returned and its handles are gone, the trace's included, so the release
    // that matches the initialise above comes after the client's last call.
    server.run([&sim] { sim.release(); });
  }
  // The loop indexes both traces by the first one's length, so a length mismatch has to end the
  // test here.
  ASSERT_EQ(direct.size(), over_com.size());
  for (std::size_t i = 0; i < direct.size(); ++i) EXPECT_EQ(over_com[i], direct[i]);
  // The four out-cells were written back through VT_BYREF|VT_I4.
  EXPECT_EQ(over_com[2],
            "ksGetSystemVersion cells -> [VT_BYREF|VT_I4 <byref 21>, VT_BYREF|VT_I4 <byref 0>, "
            "VT_BYREF|VT_I4 <byref 0>, VT_BYREF|VT_I4 <byref 1>, ]");
}

TEST_F(SimOverCom, OutValuesWithoutTypeInformationAnswerAsTheSimulator) {
  const auto file = std::filesystem::temp_directory_path() / "verlinde-out-values.cdw";
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::DrawingObjectsBuilder drawing(sheets.to_json());
  drawing.view(1, {{"X", 100.0}, {"Y", 50.0}, {"Scale", 0.5}});
  drawing.save(file);
  auto& sim = kompas_sim::sim_runtime();
  std::vector<std::string> direct;
  {
    kompas_sim::Server::instance().start_running();
    com::ApartmentScope apartment(sim);
    direct = drive_out_values(sim.attach(kompas_sim::kProgIdFull), file.string());
  }
  kompas_sim::Server::instance().reset();
  kompas_sim::Server::instance().start_running();
  auto& windows = win32::win_runtime();
  std::vector<std::string> over_com;
  {
    ServerThread server(
        kKompasClass,
        [&sim] {
          sim.initialise();
          return sim.attach(kompas_sim::kProgIdFull);
        },
        all_interfaces());
    com::ApartmentScope apartment(windows);
    const auto filled_before = filled_out_cells();
    over_com = drive_out_values(windows.attach(kompas_sim::kProgIdFull), file.string());
    // The values travelled in by-reference cells (four, two and two), as KOMPAS gives them.
    EXPECT_EQ(filled_out_cells() - filled_before, 8u);
    server.run([&sim] { sim.release(); });
  }
  // Removed before the checks, since a failing ASSERT leaves the test at once.
  std::filesystem::remove(file);
  ASSERT_EQ(direct.size(), 3u);
  ASSERT_EQ(over_com.size(), direct.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    // Two runs that fail alike would compare as equal, so the simulator's own lines are first
    // required to hold no error.
    EXPECT_EQ(direct[i].find("error"), std::string::npos) << direct[i];
    EXPECT_EQ(over_com[i], direct[i]);
  }
}

TEST_F(SimOverCom, TypeLibrariesAnswerTheSameNames) {
  auto& windows = win32::win_runtime();
  com::ApartmentScope apartment(windows);
  auto& sim = kompas_sim::sim_runtime();
  com::ApartmentScope simulated_apartment(sim);
  for (const char* library : {kApi5, kApi7}) {
    auto over_com = windows.load_type_library(library, 1, 0);
    auto simulated = sim.load_type_library(library, 1, 0);
    for (const char* name : {"KompasObject", "ksDocumentParam", "IApplication", "IDocuments", "IKompasDocument"}) {
      // The test's libraries hold only the interfaces listed for them, while the simulator is
      // expected to know all five names under either id. For kApi5 and IApplication the Windows
      // side must answer false and the simulator true.
      const bool in_test_library = (std::string(library) == kApi5 ? kApi5Interfaces : kApi7Interfaces).count(name);
      EXPECT_EQ(over_com->has_interface(name), in_test_library) << library << " " << name;
      EXPECT_TRUE(simulated->has_interface(name)) << name;
    }
  }
}

}  // namespace
