/*
 * Exercises the dispatch bridge end to end against a widget that lives in another thread's
 * apartment, so the calls cross a real COM boundary. The suite registers a type library and two
 * ProgIDs and starts the server once; each test then initialises the runtime, attaches by ProgID,
 * and lets both go afterwards. The expected values are the constants the widget answers with.
 * Failures are caught as ComError and compared by HRESULT and, where it matters, by argument
 * index, source and description.
 */
#include "platform/win32/win_dispatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "platform/com/com_error.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/win32/com_host.hpp"
#include "platform/win32/type_library.hpp"
#include "platform/win32/widget.hpp"
#include "platform/win32/win_runtime.hpp"

using com::ComError;
using com::Variant;
using com::VarType;
using namespace win32_test;

namespace {

const CLSID kWidgetClass = make_clsid("{7D3C1A52-4E9B-4B8E-9C61-2F0A5B7E3D11}");
// This class gets a ProgID but no server, which gives the tests a name that resolves while nothing
// stands behind it.
const CLSID kIdleClass = make_clsid("{7D3C1A52-4E9B-4B8E-9C61-2F0A5B7E3D12}");
const GUID kLibrary = make_clsid("{7D3C1A52-4E9B-4B8E-9C61-2F0A5B7E3D20}");
const char* kLibraryText = "{7D3C1A52-4E9B-4B8E-9C61-2F0A5B7E3D20}";
const InterfaceNames kInterfaces = {
    {"ITestWidget", make_clsid("{7D3C1A52-4E9B-4B8E-9C61-2F0A5B7E3D21}")},
    {"ITestOther", make_clsid("{7D3C1A52-4E9B-4B8E-9C61-2F0A5B7E3D22}")},
};

// The HRESULT of a failing bridge call, or nothing when it succeeded.
template <class F>
std::optional<ComError> failure(F&& action) {
  // Only ComError is turned into a value. Any other exception passes through and fails the test
  // that made the call.
  try {
    action();
  } catch (const ComError& error) {
    return error;
  }
  return std::nullopt;
}

// A widget served from its own apartment, attached from the test's apartment.
class WinDispatchTest : public ::testing::Test {
 protected:
  // The library and the server are given the same interface table, so a name stands for the same
  // IID on both sides. The registrations are in place before the server starts.
  static void SetUpTestSuite() {
    library_ = std::make_unique<RegisteredTypeLibrary>(std::filesystem::temp_directory_path() / "verlinde-test.tlb",
                                                       kLibrary, kInterfaces);
    widget_id_ = std::make_unique<ProgIdRegistration>("Verlinde.TestWidget", kWidgetClass);
    idle_id_ = std::make_unique<ProgIdRegistration>("Verlinde.TestIdle", kIdleClass);
    server_ = std::make_unique<ServerThread>(
        kWidgetClass, [] { return Widget::make(); }, kInterfaces);
  }
  // Undone in reverse order: the server stops first, while the ProgIDs and the type library are
  // still registered.
  static void TearDownTestSuite() {
    server_.reset();
    idle_id_.reset();
    widget_id_.reset();
    library_.reset();
  }

  // COM must be initialised on this thread before anything can be attached.
  void SetUp() override {
    runtime_.initialise();
    widget_ = runtime_.attach("Verlinde.TestWidget");
  }
  // The widget's proxy belongs to this apartment, so it is dropped before the runtime is released.
  void TearDown() override {
    widget_ = {};
    runtime_.release();
  }

  win32::WinRuntime& runtime_ = win32::win_runtime();
  com::Dispatch widget_;

  static inline std::unique_ptr<RegisteredTypeLibrary> library_;
  static inline std::unique_ptr<ProgIdRegistration> widget_id_;
  static inline std::unique_ptr<ProgIdRegistration> idle_id_;
  static inline std::unique_ptr<ServerThread> server_;
};

TEST_F(WinDispatchTest, RuntimeFailuresKeepTheirHresult) {
  struct Case {
    const char* what;
    std::function<void()> action;
    com::HRESULT expected;
  };
  // The idle ProgID separates the stages of a lookup: its name resolves, so attaching fails
  // because nothing is running and launching fails because no class is registered. An unknown
  // ProgID fails earlier, at the name itself, for both calls.
  const Case cases[] = {
      {"unknown ProgID", [&] { runtime_.attach("Verlinde.NoSuchServer"); }, com::CO_E_CLASSSTRING_},
      {"nothing running", [&] { runtime_.attach("Verlinde.TestIdle"); }, com::MK_E_UNAVAILABLE_},
      {"no local server", [&] { runtime_.start_local_server("Verlinde.TestIdle"); }, com::REGDB_E_CLASSNOTREG_},
      {"unknown launch ProgID", [&] { runtime_.start_local_server("Verlinde.NoSuchServer"); }, com::CO_E_CLASSSTRING_},
      {"type library not registered",
       [&] { runtime_.load_type_library("{7D3C1A52-4E9B-4B8E-9C61-2F0A5B7E3DFF}", 1, 0); },
       com::TYPE_E_LIBNOTREGISTERED_},
  };
  for (const auto& c : cases) {
    auto error = failure(c.action);
    ASSERT_TRUE(error) << c.what;
    // Compared as hex text, so that a mismatch prints readable codes.
    EXPECT_EQ(com::hresult_hex(error->hresult()), com::hresult_hex(c.expected)) << c.what;
  }
}

TEST_F(WinDispatchTest, RegisteredTypeLibraryAnswersItsInterfaces) {
  auto library = runtime_.load_type_library(kLibraryText, 1, 0);
  EXPECT_EQ(library->guid(), kLibraryText);
  EXPECT_TRUE(library->has_interface("ITestWidget"));
  EXPECT_TRUE(library->has_interface("ITestOther"));
  EXPECT_FALSE(library->has_interface("IApplication"));
}

TEST_F(WinDispatchTest, PropertiesArriveInTheirKinds) {
  EXPECT_EQ(widget_.get("Name"), Variant("Втулка"));
  EXPECT_EQ(widget_.get("Count"), Variant(3));
  EXPECT_EQ(widget_.get("Ratio"), Variant(2.5));
  EXPECT_EQ(widget_.get("Big"), Variant::i8(std::int64_t{1} << 40));
  // Null and empty are different variant kinds, so these two are checked by type.
  EXPECT_EQ(widget_.get("Nothing").type(), VarType::null);
  EXPECT_EQ(widget_.get("Blank").type(), VarType::empty);
  EXPECT_EQ(widget_.call("Points"), Variant(std::vector<Variant>{true, 1.5, std::vector<Variant>{10, 20}}));
}

// Echo returns its argument, so each value crosses the boundary twice, once in each direction. The
// list includes a number beyond 32 bits, a double with a whole value, an empty text, an empty
// array and a nested one, and an object reference.
TEST_F(WinDispatchTest, ValuesSurviveTheRoundTrip) {
  const com::Dispatch child = widget_.get("Child").as_dispatch();
  const Variant cases[] = {
      true,
      false,
      0,
      -17,
      Variant::i8(-(std::int64_t{1} << 50)),
      25.0,
      -0.125,
      "",
      "Длина ёмкости «20»",
      Variant::null(),
      std::vector<Variant>{},
      std::vector<Variant>{1, std::vector<Variant>{"x", 2.5}, Variant::null()},
      child,
  };
  for (const auto& value : cases) EXPECT_EQ(widget_.call("Echo", {value}), value) << value.debug();
  // An empty argument travels as an omitted one and comes back empty.
  EXPECT_EQ(widget_.call("Echo", {Variant()}).type(), VarType::empty);
}

// The refusals come from the widget on the far side, so the HRESULT and the argument index have to
// cross back with the error. Index 0 is the value being assigned.
TEST_F(WinDispatchTest, PutWritesAndRefusals) {
  widget_.put("Name", "Фланец");
  EXPECT_EQ(widget_.get("Name"), Variant("Фланец"));

  auto read_only = failure([&] { widget_.put("Count", 4); });
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->hresult(), com::DISP_E_MEMBERNOTFOUND_);
  auto mistyped = failure([&] { widget_.put("Name", 5); });
  ASSERT_TRUE(mistyped);
  EXPECT_EQ(mistyped->hresult(), com::DISP_E_TYPEMISMATCH_);
  EXPECT_EQ(mistyped->arg_index(), 0);
}

// The argument list holds copies of the two variants, so the results are visible here only if a
// copy shares its cell with the original. Measure adds 7 to the first, 5 + 7 = 12, and stores -2
// in the second.
TEST_F(WinDispatchTest, ByReferenceCellsAreWrittenBack) {
  auto first = Variant::byref_i4(5);
  auto second = Variant::byref_i4(0);
  EXPECT_EQ(widget_.call("Measure", {first, second}), Variant(1));
  EXPECT_EQ(*first.as_byref(), 12);
  EXPECT_EQ(*second.as_byref(), -2);
}

TEST_F(WinDispatchTest, FailuresCarryHresultSourceDescriptionAndArgument) {
  struct Case {
    const char* member;
    com::Args args;
    com::HRESULT hresult;
    int arg_index;
  };
  // DISPPARAMS holds arguments last first, so the two Typed cases show that the index is counted
  // from the caller's side: "a" fails at 0 before "b" is looked at, while 1 passes and 2 fails at
  // 1. A wrong count or an unknown name points at no argument, hence -1.
  const Case cases[] = {
      {"Fail", {}, com::hr(0x80041001u), -1},
      {"Typed", {"a", "b"}, com::DISP_E_TYPEMISMATCH_, 0},
      {"Typed", {1, 2}, com::DISP_E_TYPEMISMATCH_, 1},
      {"Measure", {Variant::byref_i4()}, com::DISP_E_BADPARAMCOUNT_, -1},
      {"Vanished", {}, com::DISP_E_UNKNOWNNAME_, -1},
  };
  for (const auto& c : cases) {
    auto error = failure([&] { widget_.call(c.member, c.args); });
    ASSERT_TRUE(error) << c.member;
    EXPECT_EQ(com::hresult_hex(error->hresult()), com::hresult_hex(c.hresult)) << c.member;
    EXPECT_EQ(error->arg_index(), c.arg_index) << c.member;
  }
  auto refused = failure([&] { widget_.call("Fail"); });
  EXPECT_EQ(refused->source(), "ITestWidget");
  EXPECT_EQ(refused->description(), "Fail: the widget refuses");
  EXPECT_EQ(widget_.call("Typed", {4, "M"}), Variant("M4"));

  auto method_read = failure([&] { widget_.get("Measure"); });
  ASSERT_TRUE(method_read);
  EXPECT_EQ(method_read->hresult(), com::DISP_E_MEMBERNOTFOUND_);
}

TEST_F(WinDispatchTest, PresenceFollowsGetIdsOfNames) {
  // The widget gives no type information, so every name it knows is callable.
  EXPECT_TRUE(widget_.is_method("Measure"));
  EXPECT_TRUE(widget_.is_method("_NewEnum"));
  // Count is a property, and the widget's own is_method would deny it. Through the bridge a name
  // counts as callable once it resolves.
  EXPECT_TRUE(widget_.is_method("Count"));
  EXPECT_FALSE(widget_.is_method("Vanished"));
  EXPECT_TRUE(widget_.has_member("Measure"));
  EXPECT_FALSE(widget_.has_member("Vanished"));
}

TEST_F(WinDispatchTest, IdentityAndQueries) {
  (void)runtime_.load_type_library(kLibraryText, 1, 0);
  const com::Dispatch child = widget_.get("Child").as_dispatch();
  // Child is fetched twice here; both replies must be recognised as one object.
  EXPECT_TRUE(com::Dispatch::same_object(child, widget_.get("Child").as_dispatch()));
  EXPECT_FALSE(com::Dispatch::same_object(child, widget_));

  const com::Dispatch typed = widget_.query("ITestWidget");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(com::Dispatch::same_object(typed, widget_));
  EXPECT_EQ(typed.get("Count"), Variant(3));
  EXPECT_TRUE(com::Dispatch::same_object(widget_.query("IUnknown"), widget_));
  // Two kinds of refusal: ITestOther is in the registered library but the widget does not answer
  // it, which gives a null dispatch, while INowhere has no entry there and throws.
  EXPECT_TRUE(widget_.query("ITestOther").is_null());

  auto unknown = failure([&] { widget_.query("INowhere"); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->hresult(), com::TYPE_E_ELEMENTNOTFOUND_);
}

TEST_F(WinDispatchTest, EnumerationIsDrainedIntoAnArray) {
  const Variant items = widget_.call("_NewEnum");
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.as_array().size(), 3u);
  EXPECT_EQ(items.as_array()[0], Variant("a"));
  EXPECT_EQ(items.as_array()[1], Variant(2));
  // The object element is compared by identity with a freshly fetched Child, not by its contents.
  EXPECT_TRUE(com::Dispatch::same_object(items.as_array()[2].as_dispatch(), widget_.get("Child").as_dispatch()));
}

// An interface pointer may be used only in the apartment it belongs to. The widget's pointer is
// therefore packed into a stream on this thread and unpacked on the other, while the direct call
// made there must be refused.
TEST_F(WinDispatchTest, OtherThreadsAreRefusedUnlessMarshalled) {
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, win32::dispatch_pointer(widget_), &stream), S_OK);

  std::optional<ComError> unmarshalled;
  Variant marshalled_count;
  // The thread stores its findings in locals that are judged after the join. Blocking in join is
  // possible because the widget is served from its own thread, so the marshalled call needs no
  // message pumping here.
  std::thread other([&] {
    com::ApartmentScope apartment(win32::win_runtime());
    unmarshalled = failure([&] { widget_.get("Count"); });
    IDispatch* pointer = nullptr;
    // This call also releases the stream, so there is no separate release for it.
    if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&pointer)))) {
      marshalled_count = win32::wrap_dispatch(pointer).get("Count");
      // Gives back the reference obtained by unmarshalling, once the temporary wrapper is gone.
      pointer->Release();
    }
  });
  other.join();
  ASSERT_TRUE(unmarshalled);
  EXPECT_EQ(unmarshalled->hresult(), com::RPC_E_WRONG_THREAD_);
  EXPECT_EQ(marshalled_count, Variant(3));
}

TEST_F(WinDispatchTest, ApartmentsNestAndPumpWithoutBlocking) {
  // Nested initialisation is counted: this one is the fixture's second.
  EXPECT_NO_THROW(runtime_.initialise());
  runtime_.release();
  // Leaves one recognisable message in this thread's own queue. The pump has to take it out, so
  // the filtered peek below finds nothing.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 7, 0, 0);
  runtime_.pump_messages();
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_USER + 7, WM_USER + 7, PM_NOREMOVE));
  runtime_.pump_messages();  // nothing waiting: returns at once
  runtime_.free_unused_libraries();
}

}  // namespace
