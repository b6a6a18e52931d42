// Out-parameters that a member's type information declares: WinDispatch
// passes by-reference cells of the declared kinds and answers the tuple that
// the simulator gives.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "platform/com/com_runtime.hpp"
#include "platform/win32/com_ptr.hpp"
#include "platform/win32/wide_text.hpp"
#include "platform/win32/win_dispatch.hpp"
#include "platform/win32/win_runtime.hpp"

using com::Variant;

namespace {

// Drives a hand-written COM object through the handle that wrap_dispatch gives, with a type
// library built on disk as the object's description. A call on the handle ends in the object's
// Invoke, which refuses out-values that are not in by-reference cells of the declared kinds, so a
// correct tuple shows that the bridge built those cells. GetIDsOfNames and GetTypeInfo add to two
// counters shared by every object of the run, and the caching test compares their differences. The
// runtime is initialised before the library and objects are made, and released after the test's
// handles are gone.
const GUID kOutLibrary = {0x7d3c1a52, 0x4e9b, 0x4b8e, {0x9c, 0x61, 0x2f, 0x0a, 0x5b, 0x7e, 0x3d, 0x40}};
const GUID kOutInterface = {0x7d3c1a52, 0x4e9b, 0x4b8e, {0x9c, 0x61, 0x2f, 0x0a, 0x5b, 0x7e, 0x3d, 0x41}};

void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw std::runtime_error(std::string(what) + " failed");
}

// A dispinterface "ITestOutParameters" with TransformPointToSheet([in] x,
// [in] y, [out] x_out, [out] y_out) -> VARIANT_BOOL and GetBranchParam([in]
// index, five [out] reals and an [out] flag) -> VARIANT_BOOL, as KOMPAS
// declares such members.
win32::ComPtr<ITypeInfo> out_parameter_type_info(const std::filesystem::path& file) {
  using win32::ComPtr;
  const std::wstring path = file.wstring();
  ComPtr<ICreateTypeLib2> creator;
  check(CreateTypeLib2(SYS_WIN64, path.c_str(), creator.put()), "CreateTypeLib2");
  check(creator->SetGuid(kOutLibrary), "SetGuid");
  check(creator->SetVersion(1, 0), "SetVersion");
  check(creator->SetLcid(LOCALE_NEUTRAL), "SetLcid");
  ComPtr<ITypeLib> standard;
  ComPtr<ITypeInfo> dispatch_info;
  // A dispinterface has to derive from IDispatch, whose description lives in the registered stdole
  // 2.0 library; the new library only refers to it.
  check(LoadRegTypeLib(IID_StdOle, 2, 0, LOCALE_NEUTRAL, standard.put()), "LoadRegTypeLib(stdole)");
  check(standard->GetTypeInfoOfGuid(IID_IDispatch, dispatch_info.put()), "GetTypeInfoOfGuid(IDispatch)");
  ComPtr<ICreateTypeInfo> info;
  check(creator->CreateTypeInfo(const_cast<LPOLESTR>(L"ITestOutParameters"), TKIND_DISPATCH, info.put()),
        "CreateTypeInfo");
  check(info->SetGuid(kOutInterface), "SetGuid");
  HREFTYPE base = 0;
  check(info->AddRefTypeInfo(dispatch_info.get(), &base), "AddRefTypeInfo");
  check(info->AddImplType(0, base), "AddImplType");

  TYPEDESC real{};
  real.vt = VT_R8;
  TYPEDESC flag{};
  flag.vt = VT_BOOL;
  auto in_param = [](VARTYPE type) {
    ELEMDESC e{};
    e.tdesc.vt = type;
    e.paramdesc.wParamFlags = PARAMFLAG_FIN;
    return e;
  };
  // Only the address of the pointee is kept, so `real` and `flag` must outlive the calls of `add`.
  // An [out] parameter is declared as a pointer, which tells the caller to pass VT_BYREF with the
  // pointee's kind.
  auto out_param = [](TYPEDESC* pointee) {
    ELEMDESC e{};
    e.tdesc.vt = VT_PTR;
    e.tdesc.lptdesc = pointee;
    e.paramdesc.wParamFlags = PARAMFLAG_FOUT;
    return e;
  };
  // `index` is the position in the type description, `id` the DISPID that Invoke receives. `names`
  // starts with the member's own name, so it is one longer than `params`: five names for the four
  // parameters of TransformPointToSheet.
  auto add = [&](UINT index, MEMBERID id, std::vector<ELEMDESC> params, std::vector<const wchar_t*> names) {
    FUNCDESC function{};
    function.memid = id;
    function.funckind = FUNC_DISPATCH;
    function.invkind = INVOKE_FUNC;
    function.callconv = CC_STDCALL;
    function.cParams = static_cast<SHORT>(params.size());
    function.lprgelemdescParam = params.data();
    function.elemdescFunc.tdesc.vt = VT_BOOL;
    check(info->AddFuncDesc(index, &function), "AddFuncDesc");
    check(info->SetFuncAndParamNames(index, const_cast<LPOLESTR*>(names.data()), static_cast<UINT>(names.size())),
          "SetFuncAndParamNames");
  };
  add(0, 1, {in_param(VT_R8), in_param(VT_R8), out_param(&real), out_param(&real)},
      {L"TransformPointToSheet", L"x", L"y", L"xOut", L"yOut"});
  add(1, 2, {in_param(VT_I4), out_param(&real), out_param(&real), out_param(&real), out_param(&real), out_param(&flag)},
      {L"GetBranchParam", L"index", L"xc", L"yc", L"angle1", L"angle2", L"direction"});
  check(info->LayOut(), "LayOut");
  check(creator->SaveAllChanges(), "SaveAllChanges");
  // The writing interfaces are dropped before the saved file is opened, so the answer comes from
  // the library as stored and not from the one being built.
  creator.reset();
  info.reset();
  ComPtr<ITypeLib> loaded;
  check(LoadTypeLibEx(path.c_str(), REGKIND_NONE, loaded.put()), "LoadTypeLibEx");
  ComPtr<ITypeInfo> answer;
  check(loaded->GetTypeInfoOfGuid(kOutInterface, answer.put()), "GetTypeInfoOfGuid");
  return answer;
}

// Running totals over the whole test program, failed lookups included; a test must compare
// differences, as earlier tests may have added to them.
std::atomic<int> typed_lookups{0};
std::atomic<int> type_info_asked{0};

// An object that fills its out-parameters only through by-reference cells of
// the declared kinds, as a typed server does.
class OutParameterObject final : public IDispatch {
 public:
  explicit OutParameterObject(win32::ComPtr<ITypeInfo> info) : info_(std::move(info)) {}
  virtual ~OutParameterObject() = default;

  // An interface other than these two is refused with a null pointer, because *out is cleared
  // before the check.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (index != 0) return DISP_E_BADINDEX;
    ++type_info_asked;
    // The caller owns the pointer it gets and will release it, so a reference is added on its
    // behalf; info_ keeps its own.
    info_->AddRef();
    *info = info_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    ++typed_lookups;
    return DispGetIDsOfNames(info_.get(), names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT* result, EXCEPINFO*,
                                   UINT* arg_error) override {
    const UINT n = parameters->cArgs;
    // COM passes arguments last to first, so arg(i) turns the index round: with n = 4, arg(0) is
    // rgvarg[3] and arg(3) is rgvarg[0].
    auto arg = [&](UINT i) -> VARIANT& { return parameters->rgvarg[n - 1 - i]; };
    // Null stands for a cell of any other kind, so the code below can check and write through the
    // same helper.
    auto real_cell = [&](UINT i) { return arg(i).vt == (VT_BYREF | VT_R8) ? arg(i).pdblVal : nullptr; };
    if (id == 1) {
      if (n != 4 || arg(0).vt != VT_R8 || arg(1).vt != VT_R8) return DISP_E_BADPARAMCOUNT;
      for (UINT i : {2u, 3u}) {
        if (!real_cell(i)) {
          // The reported position counts in rgvarg order: a wrong xOut, arg(2) of 4, is reported
          // as 1.
          if (arg_error) *arg_error = n - 1 - i;
          return DISP_E_TYPEMISMATCH;
        }
      }
      *real_cell(2) = arg(0).dblVal + 100.0;
      *real_cell(3) = arg(1).dblVal + 200.0;
    } else if (id == 2) {
      if (n != 6 || arg(0).vt != VT_I4 || arg(5).vt != (VT_BYREF | VT_BOOL)) return DISP_E_BADPARAMCOUNT;
      // For index 3 the cells get 31, 32, 33 and 34, so each value carries its own position and
      // swapped cells would show.
      for (UINT i = 1; i <= 4; ++i) {
        if (!real_cell(i)) return DISP_E_TYPEMISMATCH;
        *real_cell(i) = arg(0).lVal * 10.0 + i;
      }
      *arg(5).pboolVal = VARIANT_TRUE;
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
    if (result) {
      VariantInit(result);
      result->vt = VT_BOOL;
      result->boolVal = VARIANT_TRUE;
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  win32::ComPtr<ITypeInfo> info_;
};

class OutParameters : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.initialise(); }
  void TearDown() override { runtime_.release(); }
  win32::WinRuntime& runtime_ = win32::win_runtime();
};

TEST_F(OutParameters, DeclaredOutParametersAnswerTheSimulatorsTuple) {
  auto object = new OutParameterObject(
      out_parameter_type_info(std::filesystem::temp_directory_path() / "verlinde-out-parameters.tlb"));
  com::Dispatch handle = win32::wrap_dispatch(object);
  // Gives up the reference that the object was created with; from here the handle keeps it alive.
  object->Release();
  struct Case {
    const char* name;
    const char* member;
    com::Args args;
    Variant expected;
  };
  // The tuple is the return value followed by the out-values in declared order: 1.5 + 100 and 2.5
  // + 200 for the point; for the branch, 3 * 10 plus 1 to 4, then the flag.
  const Variant point(std::vector<Variant>{Variant(true), Variant::r8(101.5), Variant::r8(202.5)});
  const Variant branch(std::vector<Variant>{Variant(true), Variant::r8(31.0), Variant::r8(32.0), Variant::r8(33.0),
                                            Variant::r8(34.0), Variant(true)});
  // Invoke takes exactly four arguments for the point, so the short form works only if the bridge
  // adds the two missing cells, and the longer forms only if it puts cells in place of the values
  // given.
  for (const auto& c :
       std::vector<Case>{{"short form", "TransformPointToSheet", {Variant::r8(1.5), Variant::r8(2.5)}, point},
                         {"out-slots passed empty",
                          "TransformPointToSheet",
                          {Variant::r8(1.5), Variant::r8(2.5), Variant(), Variant()},
                          point},
                         {"out-slots passed as reals",
                          "TransformPointToSheet",
                          {Variant::r8(1.5), Variant::r8(2.5), Variant::r8(0.0), Variant::r8(0.0)},
                          point},
                         {"a flag among the out-values", "GetBranchParam", {Variant::i4(3)}, branch}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle.call(c.member, c.args), c.expected);
  }
}

// Every lookup is a round trip to KOMPAS: a member's DISPID is asked once per
// interface for the whole run, and a new handle only asks for its type information.
TEST_F(OutParameters, HandlesOfOneInterfaceLookNamesUpOnce) {
  // Both objects share one type description and so one interface id, under which the second handle
  // can reuse what the first one learned.
  auto info = out_parameter_type_info(std::filesystem::temp_directory_path() / "verlinde-name-lookups.tlb");
  auto first_object = new OutParameterObject(info);
  auto second_object = new OutParameterObject(info);
  com::Dispatch first = win32::wrap_dispatch(first_object);
  com::Dispatch second = win32::wrap_dispatch(second_object);
  first_object->Release();
  second_object->Release();
  const Variant point(std::vector<Variant>{Variant(true), Variant::r8(101.5), Variant::r8(202.5)});
  const int lookups_before = typed_lookups.load();
  EXPECT_EQ(first.call("TransformPointToSheet", {Variant::r8(1.5), Variant::r8(2.5)}), point);
  EXPECT_TRUE(first.is_method("GetBranchParam"));
  // At most one lookup per member (none when an earlier case of this run asked it).
  EXPECT_LE(typed_lookups.load() - lookups_before, 2);
  const int lookups_after_first = typed_lookups.load();
  const int infos_before_second = type_info_asked.load();
  // Nine uses of the second handle: the two known members need no lookup, and the unknown one may
  // cost a lookup in the first round only, so a refusal has to be remembered too.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(second.call("TransformPointToSheet", {Variant::r8(1.5), Variant::r8(2.5)}), point);
    EXPECT_TRUE(second.is_method("GetBranchParam"));
    EXPECT_FALSE(second.is_method("NoSuchMember"));
  }
  EXPECT_EQ(typed_lookups.load() - lookups_after_first, 1);  // NoSuchMember, once
  EXPECT_EQ(type_info_asked.load() - infos_before_second, 1);
}

}  // namespace
