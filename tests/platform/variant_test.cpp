/*
 * Checks that a Variant keeps the kind it was built with, that an as_ reader throws on a value of
 * another kind where a to_ reader converts, and that using an empty Dispatch raises a ComError.
 */
#include "platform/com/variant.hpp"

#include <gtest/gtest.h>

#include "platform/com/com_error.hpp"
#include "platform/com/dispatch.hpp"

using com::ComError;
using com::Variant;
using com::VarType;

TEST(Variant, KindsStayApart) {
  EXPECT_EQ(Variant(25).type(), VarType::i4);
  EXPECT_EQ(Variant(25.0).type(), VarType::r8);
  EXPECT_EQ(Variant::i8(5).type(), VarType::i8);
  EXPECT_EQ(Variant("x").type(), VarType::bstr);
  EXPECT_EQ(Variant().type(), VarType::empty);
  EXPECT_EQ(Variant::null().type(), VarType::null);
  // Equality compares the kind as well as the number.
  EXPECT_FALSE(Variant(25) == Variant(25.0));
  EXPECT_TRUE(Variant::null() == Variant::null());
  EXPECT_FALSE(Variant::null() == Variant());
  EXPECT_TRUE(Variant(std::vector<Variant>{1, "a"}) == Variant(std::vector<Variant>{1, "a"}));
}

TEST(Variant, StrictReadersRefuseOtherKinds) {
  try {
    (void)Variant(1).as_string();
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const ComError& e) {
    EXPECT_EQ(e.hresult(), com::DISP_E_TYPEMISMATCH_);
  }
  EXPECT_THROW((void)Variant("1").as_i4(), ComError);
}

TEST(Variant, CoercionFollowsVariantRules) {
  // COM's VARIANT_TRUE is -1, so true converts to -1 and not to 1.
  EXPECT_EQ(Variant(true).to_i4(), -1);
  // Rounded, not cut off: truncation would give 2.
  EXPECT_EQ(Variant(2.6).to_i4(), 3);
  // A decimal comma is read as the separator.
  EXPECT_EQ(Variant("12,5").to_r8(), 12.5);
  EXPECT_TRUE(Variant(7).to_bool());
  EXPECT_EQ(Variant::byref_i4(9).to_i4(), 9);
  EXPECT_THROW((void)Variant("abc").to_i4(), ComError);
  EXPECT_THROW((void)Variant::null().to_i4(), ComError);
}

TEST(Dispatch, NullHandleRaisesPointerError) {
  com::Dispatch d;
  EXPECT_TRUE(d.is_null());
  try {
    d.get("Visible");
    FAIL();
  } catch (const ComError& e) {
    EXPECT_EQ(e.hresult(), com::E_POINTER_);
    EXPECT_EQ(com::hresult_hex(e.hresult()), "0x80004003");
  }
}
