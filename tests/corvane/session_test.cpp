/*
 * Checks how a KompasSession attaches to KOMPAS-3D or launches it, and what it gives back on
 * close, against the simulated Server. A test sets up the server first, by starting an instance or
 * planting faults, then builds a session from the fixture's worker and lock and calls connect().
 * Results are read from both sides: what the session reports, and what the simulated instance and
 * the ControllerLock show afterwards. The Server is one object for the whole process, so its state
 * must be reset between tests. A failed connect() must leave the lock free, just as close() does.
 */
#include "corvane/com/session.hpp"

#include <gtest/gtest.h>

#include <random>

#include "corvane/errors.hpp"
#include "helpers/failures.hpp"
#include "platform/kompas_sim/server.hpp"

using corvane::CorvaneError;
using corvane::com::KompasSession;
using corvane::com::KompasSessionOptions;
using corvane::com::KompasWorker;
using corvane::safety::ControllerLock;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::Server;

namespace {

// Lock names unique per test: tests of this program run in parallel processes.
std::string unique_lock_name() {
  // The name matters because it ties together separate ControllerLock objects:
  // SecondRuntimeInTheSameProcessIsBusy builds a second lock from lock.name() to provoke a
  // conflict. A fixed name here would let unrelated tests collide in the same way.
  std::random_device rd;
  return "Local\\Verlinde.Test." + std::to_string(rd()) + std::to_string(rd());
}

// Holds the worker and lock that sessions from make() use. Sessions are locals of the test bodies,
// so they are destroyed before these members, which keeps the lock pointer they were given valid
// for their whole life.
class Session : public ::testing::Test {
 protected:
  // Resetting before as well as after means that a test does not depend on how the previous one
  // ended, and leaves no running instance, fault or launch ban behind.
  void SetUp() override { Server::instance().reset(); }
  void TearDown() override { Server::instance().reset(); }

  // Builds a session that is not connected yet. It gets the address of the fixture's lock, so a
  // test can watch lock.is_owned() from outside. Launching is off by default, so a test that
  // forgets to start an instance gets connection_failed and no launch.
  KompasSession make(bool allow_launch = false, bool visible = true) {
    KompasSessionOptions options;
    options.allow_launch = allow_launch;
    options.visible_on_connect = visible;
    options.controller_lock = &lock;
    return KompasSession(worker, options, kompas_sim::sim_runtime());
  }

  // Turns a thrown CorvaneError into its code, or "" when the action succeeds. The full text goes
  // to last_error as a side effect. That field is not cleared on success, so read it only after a
  // call that returned a code.
  std::string code_of(const std::function<void()>& action) {
    auto error = test_helpers::failure_of<CorvaneError>(action);
    if (!error) return "";
    last_error = error->text();
    return error->code();
  }

  KompasWorker worker{25, kompas_sim::sim_runtime()};
  ControllerLock lock{unique_lock_name()};
  std::string last_error;
};

}  // namespace

TEST_F(Session, AttachesSetsVisibilityAndGivesItBack) {
  // The four version numbers are split on connect: the first three form "21.0.2" and the fourth
  // becomes build_number 345. The window starts hidden, so that both the change to visible and the
  // return to hidden on close can be seen.
  auto& k = Server::instance().start_running({.visible = false, .version = {21, 0, 2, 345}});
  auto session = make(false, true);
  auto info = session.connect();
  EXPECT_EQ(info.prog_id, "KOMPAS.Application.5");
  EXPECT_FALSE(info.was_launched);
  EXPECT_EQ(info.version, "21.0.2");
  EXPECT_EQ(info.build_number, 345);
  EXPECT_EQ(info.edition, "Full");
  EXPECT_TRUE(k.visible());
  EXPECT_TRUE(lock.is_owned());
  EXPECT_TRUE(session.is_connected());

  session.close();
  EXPECT_FALSE(k.visible());
  EXPECT_FALSE(lock.is_owned());
  EXPECT_FALSE(session.is_connected());
  // application() is called through worker.invoke, the same way as on a connected session, so the
  // refusal comes from the closed state.
  EXPECT_EQ(code_of([&] { worker.invoke([&] { session.application(); }); }), "not_connected");
}

TEST_F(Session, UserVisibilityChangeSurvivesRelease) {
  auto& k = Server::instance().start_running({.visible = true});
  auto session = make(false, false);
  session.connect();
  EXPECT_FALSE(k.visible());
  k.user().set_visible(true);  // the user shows the window again
  session.close();
  EXPECT_TRUE(k.visible());
}

TEST_F(Session, VisibilityIsAppliedOnlyWhenAsked) {
  auto& k = Server::instance().start_running({.visible = true});
  auto session = make(false, true);
  session.connect();
  k.user().set_visible(false);
  session.connect();  // already connected: leaves the window alone
  EXPECT_FALSE(k.visible());
  // An explicit argument applies visibility even on a session that is already connected, while the
  // plain connect() above does not.
  session.connect(true);
  EXPECT_TRUE(k.visible());
  session.close();
}

TEST_F(Session, HideMessageComesBackOnRelease) {
  auto& k = Server::instance().start_running({.hide_message = 0});
  auto session = make();
  // No connect() comes first: set_hide_message has to reach the running instance by itself. The
  // value 0 found there is what close() puts back.
  session.set_hide_message(1);
  EXPECT_EQ(k.hide_message(), 1);
  EXPECT_THROW(session.set_hide_message(3), corvane::ArgumentError);
  session.close();
  EXPECT_EQ(k.hide_message(), 0);
}

TEST_F(Session, NothingRunningWithoutLaunching) {
  auto session = make(false);
  EXPECT_EQ(code_of([&] { session.connect(); }), "connection_failed");
  EXPECT_EQ(last_error,
            "[connection_failed] Не удалось подключиться к КОМПАС. Запустите КОМПАС-3D вручную или включите "
            "CORVANE_ALLOW_LAUNCH=1. (HRESULT 0x800401E3)");
  EXPECT_FALSE(lock.is_owned());
  EXPECT_FALSE(session.is_connected());
}

TEST_F(Session, LaunchesWhenAllowedAndLeavesTheInstanceRunning) {
  auto session = make(true, true);
  auto info = session.connect();
  EXPECT_TRUE(info.was_launched);
  EXPECT_EQ(Server::instance().launch_count(), 1);
  // ASSERT and not EXPECT, because running() is dereferenced next and a null pointer would crash
  // the test program.
  ASSERT_NE(Server::instance().running(), nullptr);
  EXPECT_TRUE(Server::instance().running()->visible());
  session.close();
  // A KOMPAS-3D that the session started is never asked to quit.
  ASSERT_NE(Server::instance().running(), nullptr);
  // The launched instance is shown on connect and hidden again on close, so the visibility it had
  // after launch is given back just as for an instance that was already running.
  EXPECT_FALSE(Server::instance().running()->visible());
}

TEST_F(Session, LaunchFailureNamesTheInstallHint) {
  // The session may launch but the server refuses, so this failure takes another path than
  // NothingRunningWithoutLaunching: the code is the same, the hint and HRESULT differ.
  Server::instance().set_launch_allowed(false);
  auto session = make(true);
  EXPECT_EQ(code_of([&] { session.connect(); }), "connection_failed");
  EXPECT_NE(last_error.find("Убедитесь, что КОМПАС-3D v21 x64 установлен"), std::string::npos);
  EXPECT_NE(last_error.find("(HRESULT 0x80080005)"), std::string::npos);
}

TEST_F(Session, AttachesToTheLtEdition) {
  Server::instance().start_running({.edition = kompas_sim::Edition::lt});
  auto session = make();
  auto info = session.connect();
  EXPECT_EQ(info.prog_id, "KOMPASLT.Application.5");
  EXPECT_EQ(info.edition, "Home/LT");
  session.close();
}

TEST_F(Session, UnreadableVisibleRefusesAndReleases) {
  auto& k = Server::instance().start_running({.visible = false});
  // Only reading Visible fails, and it fails every time. The session asks for a visible window, so
  // a write made despite the failed read would show up in k.visible().
  k.faults().fail("IApplication.Visible", Access::get, Nth::every());
  auto session = make(false, true);
  EXPECT_EQ(code_of([&] { session.connect(); }), "visible_state_unknown");
  EXPECT_FALSE(k.visible());  // nothing changed without a value to give back
  EXPECT_FALSE(lock.is_owned());
  EXPECT_FALSE(session.is_connected());
}

TEST_F(Session, MissingApi7AndFailingApi7Call) {
  auto& k = Server::instance().start_running();
  // The faults are counted per call: the first ksGetApplication7 returns null, the second fails
  // with an error, and the third has no fault. The three connect() calls below meet them in that
  // order, so an extra call inside one connect() would shift the results.
  k.faults().answer("KompasObject.ksGetApplication7", Access::call, Nth(1), com::Variant::null());
  k.faults().fail("KompasObject.ksGetApplication7", Access::call, Nth(2), com::E_FAIL_, "no API7");
  auto session = make();
  EXPECT_EQ(code_of([&] { session.connect(); }), "api7_unavailable");
  EXPECT_FALSE(lock.is_owned());
  EXPECT_EQ(code_of([&] { session.connect(); }), "com_error");
  EXPECT_NE(last_error.find("«получение API7»"), std::string::npos);
  EXPECT_FALSE(lock.is_owned());
  session.connect();  // a later attempt starts clean
  session.close();
}

TEST_F(Session, Api7PresentedAsAProperty) {
  auto& k = Server::instance().start_running();
  // The same member now appears as a property where the other tests reach it as a method;
  // connect() must obtain API7 either way.
  k.faults().present_as_property("KompasObject.ksGetApplication7");
  auto session = make();
  session.connect();
  EXPECT_TRUE(session.is_connected());
  session.close();
}

TEST_F(Session, UnreadableVersionDoesNotFailTheConnection) {
  auto& k = Server::instance().start_running();
  // The version is only informative, so a failed read falls back to "0.0.0" and build 0, and the
  // connection stands.
  k.faults().fail("KompasObject.ksGetSystemVersion", Access::call, Nth::every());
  auto session = make();
  auto info = session.connect();
  EXPECT_EQ(info.version, "0.0.0");
  EXPECT_EQ(info.build_number, 0);
  session.close();
}

TEST_F(Session, SecondRuntimeInTheSameProcessIsBusy) {
  Server::instance().start_running();
  auto first = make();
  first.connect();
  KompasWorker other_worker{25, kompas_sim::sim_runtime()};
  // A second lock object with the same name, together with its own worker, plays the other
  // runtime. The conflict must be found by name, since the two sessions share no lock object.
  ControllerLock other_lock{lock.name()};
  KompasSessionOptions options;
  options.controller_lock = &other_lock;
  KompasSession second(other_worker, options, kompas_sim::sim_runtime());
  try {
    second.connect();
    FAIL() << "the second runtime connected";
  } catch (const CorvaneError& error) {
    EXPECT_EQ(error.code(), "controller_busy");
    EXPECT_TRUE(error.retriable());
    EXPECT_EQ(error.message(), "Другой Runtime в этом процессе уже управляет КОМПАС-3D.");
  }
  first.close();
  // Closing the first session frees the name, which is why the error above is marked retriable:
  // the same second session now connects without being rebuilt.
  second.connect();
  second.close();
  other_worker.shutdown();
}

TEST_F(Session, AConnectedSessionAnswersAgainAsItWasAndAReleasedOneAttachesAnew) {
  auto& k = Server::instance().start_running({.version = {21, 0, 2, 345}});
  auto session = make();
  const auto first = session.connect();
  // The call count is taken after the first connect(). An equal count after the second one shows
  // that the answer came from what the session kept, with no call to the instance.
  const auto connected_calls = k.calls().object_total();
  const auto again = session.connect();
  EXPECT_EQ(again.version, first.version);
  EXPECT_EQ(again.prog_id, first.prog_id);
  EXPECT_EQ(again.build_number, first.build_number);
  EXPECT_EQ(k.calls().object_total(), connected_calls);
  // Still refused on the worker's own thread.
  EXPECT_THROW(worker.invoke([&] { session.connect(); }), corvane::RuntimeError);

  session.close();
  EXPECT_FALSE(session.is_connected());
  const auto released_calls = k.calls().object_total();
  EXPECT_EQ(session.connect().build_number, 345);
  EXPECT_TRUE(session.is_connected());
  EXPECT_GT(k.calls().object_total(), released_calls);  // attached again, not answered from before
  EXPECT_NO_THROW(worker.invoke([&] { return session.application().get("Visible"); }));
  session.close();
}
