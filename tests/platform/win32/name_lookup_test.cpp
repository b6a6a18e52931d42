// Name lookups of the Windows bridge on a server without type information:
// every GetIDsOfNames is a round trip to KOMPAS, so a member's DISPID is asked
// once per kind of object, not once per handle, from whichever thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/win32/com_host.hpp"
#include "platform/win32/win_runtime.hpp"

using com::Variant;
using namespace win32_test;

namespace {

const CLSID kLookupClass = make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F31}");

// The free texts of the first view of the active document.
com::Dispatch texts_of(const com::Dispatch& kompas) {
  auto document = kompas.call("ksGetApplication7").as_dispatch().get("ActiveDocument").as_dispatch();
  auto views = document.get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
  return views.call("View", {1}).as_dispatch().get("DrawingTexts").as_dispatch();
}

// Reads a text as the read path does; answers its string.
std::string read_text(const com::Dispatch& texts, int index) {
  auto text = texts.call("DrawingText", {index}).as_dispatch();
  for (const char* name : {"X", "Y", "Height"}) (void)text.get(name);
  return text.get("Str").as_string();
}

class NameLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    kompas_sim::Server::instance().reset();
    kompas_sim::Server::instance().start_running();
    file_ = std::filesystem::temp_directory_path() / "verlinde-name-lookups.cdw";
    kompas_sim::DrawingObjectsBuilder drawing;
    drawing.view(1);
    for (const char* text : {"Втулка", "Корпус", "Крышка"}) drawing.text(kompas_sim::TextBuilder().lit(text));
    drawing.save(file_);
  }
  void TearDown() override {
    std::filesystem::remove(file_);
    kompas_sim::Server::instance().reset();
  }
  std::filesystem::path file_;
  ProgIdRegistration prog_id_{"Verlinde.LookupKompas", kLookupClass};
};

TEST_F(NameLookups, AnotherHandleOfOneKindAsksNoNameAgain) {
  auto& sim = kompas_sim::sim_runtime();
  auto& windows = win32::win_runtime();
  ServerThread server(kLookupClass,
                      [&sim] {
                        sim.initialise();
                        return sim.attach(kompas_sim::kProgIdFull);
                      },
                      {});
  {
    com::ApartmentScope apartment(windows);
    auto kompas = windows.attach("Verlinde.LookupKompas");
    kompas.call("ksGetApplication7")
        .as_dispatch()
        .get("Documents")
        .as_dispatch()
        .call("Open", {Variant(file_.string()), Variant(false), Variant(false)});
    auto texts = texts_of(kompas);

    const auto before_first = name_lookups();
    EXPECT_EQ(read_text(texts, 0), "Втулка");
    // DrawingText on the collection, then X, Y, Height and Str on the text.
    EXPECT_EQ(name_lookups() - before_first, 5u);

    const auto before_others = name_lookups();
    EXPECT_EQ(read_text(texts, 1), "Корпус");
    EXPECT_EQ(read_text(texts, 2), "Крышка");
    EXPECT_EQ(name_lookups() - before_others, 0u);

    // Another apartment's handles of the same kinds, from the root on, use the same DISPIDs.
    const auto before_thread = name_lookups();
    std::string answer;
    std::thread other([&] {
      com::ApartmentScope other_apartment(windows);
      answer = read_text(texts_of(windows.attach("Verlinde.LookupKompas")), 1);
    });
    other.join();
    EXPECT_EQ(answer, "Корпус");
    EXPECT_EQ(name_lookups() - before_thread, 0u);

    // A name that one object lacks is still refused as before, and found on its own kind again.
    auto text = texts.call("DrawingText", {0}).as_dispatch();
    try {
      (void)text.get("NoSuchMember");
      ADD_FAILURE() << "an unknown member was answered";
    } catch (const com::ComError& error) {
      EXPECT_EQ(error.hresult(), com::DISP_E_UNKNOWNNAME_);
    }
    EXPECT_FALSE(text.is_method("NoSuchMember"));
    EXPECT_EQ(text.get("Str").as_string(), "Втулка");
  }
  server.run([&sim] { sim.release(); });
}

// A holder whose Item answers objects of two kinds: a text (Str) and a
// document (Name), as a mixed collection does.
class Part final : public com::DispatchImpl {
 public:
  explicit Part(std::string kind) : kind_(std::move(kind)) {}
  com::Variant get(std::string_view member) override {
    const std::string name(member);
    if (kind_ == "text" && name == "Str") return Variant("Втулка");
    if (kind_ == "document" && name == "Name") return Variant("Чертёж");
    if (kind_ == "holder" && name == "Item") throw com::ComError(com::DISP_E_BADPARAMCOUNT_, "Part", "Item(index)");
    throw com::ComError(com::DISP_E_UNKNOWNNAME_, "Part", "unknown member '" + name + "'");
  }
  void put(std::string_view member, const Variant&) override {
    throw com::ComError(com::DISP_E_MEMBERNOTFOUND_, "Part", std::string(member) + " is read-only");
  }
  com::Variant call(std::string_view name, const com::Args& args) override {
    if (kind_ != "holder" || name != "Item") return get(name);
    return Variant(com::Dispatch(std::make_shared<Part>(args.at(0).as_i4() == 0 ? "text" : "document")));
  }
  com::Dispatch query(std::string_view) override { return {}; }
  bool is_method(std::string_view name) override { return kind_ == "holder" && name == "Item"; }
  const void* identity() const override { return this; }

 private:
  std::string kind_;
};

TEST(NameLookupsOfMixedKinds, AnObjectOfAnotherKindAmongOneMembersAnswersAsAlone) {
  const CLSID holder_class = make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F32}");
  ProgIdRegistration prog_id("Verlinde.LookupHolder", holder_class);
  auto& windows = win32::win_runtime();
  ServerThread server(holder_class, [] { return com::Dispatch(std::make_shared<Part>("holder")); }, {});
  com::ApartmentScope apartment(windows);
  auto holder = windows.attach("Verlinde.LookupHolder");
  EXPECT_EQ(holder.call("Item", {0}).as_dispatch().get("Str").as_string(), "Втулка");
  // The document is reached through the same member: the text's DISPID of
  // Str is tried, refused, and the document's own lookup refuses the name.
  auto document = holder.call("Item", {1}).as_dispatch();
  try {
    (void)document.get("Str");
    ADD_FAILURE() << "a member of another kind was answered";
  } catch (const com::ComError& error) {
    EXPECT_EQ(error.hresult(), com::DISP_E_UNKNOWNNAME_);
    EXPECT_EQ(error.description(), "unknown member 'Str'");
  }
  EXPECT_FALSE(document.is_method("Str"));
  EXPECT_EQ(document.get("Name").as_string(), "Чертёж");
  // A second text still needs no lookup of Str.
  const auto before = name_lookups();
  EXPECT_EQ(holder.call("Item", {0}).as_dispatch().get("Str").as_string(), "Втулка");
  EXPECT_EQ(name_lookups() - before, 0u);
}

}  // namespace
