/*
 * Checks a scope guard that puts a message mode on the application while it lives and puts the
 * found value back when it ends. The simulator k holds the value: a test may set it first, then
 * runs the guard inside on_worker and reads k again afterwards. Failing puts are picked by their
 * count, so the guard's order of one put for the mode and one for the restore matters here.
 */
#include "corvane/com/hide_message.hpp"

#include <gtest/gtest.h>

#include "corvane/document_fixture.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"

using corvane::com::HideMessageScope;
using corvane::com::KOMPAS_HIDE_MESSAGES_NO;
using kompas_sim::Access;
using kompas_sim::Nth;

namespace {

class HideMessage : public corvane_test::DocumentFixture {};

}  // namespace

TEST_F(HideMessage, HoldsTheModeWhileItLivesAndPutsTheFoundValueBack) {
  k->set_hide_message(1);
  int during = -1;
  on_worker([&] {
    HideMessageScope scope(session.application(), KOMPAS_HIDE_MESSAGES_NO);
    during = k->hide_message();
  });
  EXPECT_EQ(during, KOMPAS_HIDE_MESSAGES_NO);
  EXPECT_EQ(k->hide_message(), 1);
}

TEST_F(HideMessage, RestoresWhenTheGuardedCallFails) {
  k->set_hide_message(1);
  // The exception leaves through the scope, so its destructor has to do the restore, and the error
  // must still come out of on_worker with its type.
  EXPECT_THROW(on_worker([&] {
                 HideMessageScope scope(session.application(), KOMPAS_HIDE_MESSAGES_NO);
                 throw corvane::RuntimeError("the guarded call failed");
               }),
               corvane::RuntimeError);
  EXPECT_EQ(k->hide_message(), 1);
}

TEST_F(HideMessage, AFailedRestoreIsGivenToTheCallerOnceAndNeverThrownByTheGuard) {
  // The first put (the mode) passes, the second (the restore) fails.
  k->faults().fail("IApplication.HideMessage", Access::put, Nth(2));
  bool failed = false, second_failed = true;
  EXPECT_NO_THROW(on_worker([&] {
    HideMessageScope scope(session.application(), KOMPAS_HIDE_MESSAGES_NO);
    // This call meets the failing second put and hands the error over; the next call has nothing
    // left to report and gives null.
    failed = scope.restore() != nullptr;
    second_failed = scope.restore() != nullptr;
  }));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(second_failed);
  EXPECT_EQ(k->hide_message(), KOMPAS_HIDE_MESSAGES_NO);

  // Failing in the destructor as well (each fault counts from its own entry): swallowed there.
  k->faults().fail("IApplication.HideMessage", Access::put, Nth(2));
  EXPECT_NO_THROW(on_worker([&] { HideMessageScope scope(session.application(), 0); }));
  EXPECT_EQ(k->hide_message(), 0);
}
