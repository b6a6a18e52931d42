/*
 * Wraps com::Dispatch handles as COM automation objects that a client drives through IDispatch.
 * expose finds or creates the Adapter for a handle's identity in a map kept per thread.
 * GetIDsOfNames turns a member name into a number shared by the whole process; Invoke turns it
 * back, converts the arguments, calls the handle and converts the answer. Objects inside values
 * pass through mapping, which calls expose again for outgoing handles and unwraps adapters that
 * come in. A ComError thrown by the handle leaves as an HRESULT, with its details in EXCEPINFO
 * when the failure is not a dispatch-level one.
 */
#include "platform/win32/com_adapter.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/com/com_error.hpp"
#include "platform/win32/com_ptr.hpp"
#include "platform/win32/variant_conversion.hpp"
#include "platform/win32/wide_text.hpp"

namespace win32_test {

namespace {

// Atomic, since adapters on several threads add to these process-wide counters.
std::atomic<std::size_t> out_cells_filled{0};
std::atomic<std::size_t> name_lookups_asked{0};

// One DISPID per member name for every exposed object, as a server's fixed
// dispatch tables give: a client may use a DISPID that one object gave with
// another object of its kind. Adapters of several apartments share it.
class MemberIds {
 public:
  // An id is the name's index plus one, so the first name gets 1 and 0, COM's DISPID_VALUE, is
  // never given out. Names are only ever appended, which keeps an id valid for the rest of the
  // process. The comparison is exact: names differing in case get different ids.
  DISPID id_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<DISPID>(i + 1);
    }
    names_.push_back(name);
    return static_cast<DISPID>(names_.size());
  }
  // Empty for ids outside 1 to the number of names, the negative reserved ids included. Returns a
  // copy, because another thread's push_back may move the strings once the lock is released.
  std::optional<std::string> name_of(DISPID id) {
    std::lock_guard lock(mutex_);
    if (id < 1 || static_cast<std::size_t>(id) > names_.size()) return std::nullopt;
    return names_[static_cast<std::size_t>(id - 1)];
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

MemberIds& member_ids() {
  static MemberIds ids;
  return ids;
}

class Adapter;

// The adapters of this apartment by wrapped identity. Adapters live on the
// thread that created them; COM marshals every other caller there.
std::map<const void*, Adapter*>& adapters() {
  // One map per thread needs no lock. The pointers hold no reference; an Adapter's destructor
  // takes its own entry out.
  static thread_local std::map<const void*, Adapter*> map;
  return map;
}

// A private IID through which an adapter recognises its own objects in arguments.
const IID kAdapterIid = {0x5b1f0c7e, 0x8a41, 0x4f0e, {0x9d, 0x2b, 0x61, 0x3c, 0x77, 0x10, 0xa4, 0x5e}};

// Declared ahead because both classes below convert values with it, while its definition needs the
// complete Adapter.
win32::DispatchMapping mapping(const InterfaceNames& interfaces);

// Walks a fixed copy of the items. They stay com::Variant until Next converts them, so an object
// among them gets its adapter only when it is reached. The initial single reference belongs to
// whoever receives the pointer.
class Enumerator final : public IEnumVARIANT {
 public:
  explicit Enumerator(std::vector<com::Variant> items, const InterfaceNames& interfaces)
      : items_(std::move(items)), interfaces_(interfaces) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IEnumVARIANT)) {
      *out = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because the member is gone after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG wanted, VARIANT* out, ULONG* fetched) override {
    ULONG given = 0;
    try {
      for (; given < wanted && position_ < items_.size(); ++given, ++position_) {
        // The caller's slots may be uninitialised, so each becomes a valid empty VARIANT before it
        // is written.
        VariantInit(&out[given]);
        win32::to_variant(items_[position_], out[given], mapping(interfaces_));
      }
    } catch (const com::ComError& error) {
      return static_cast<HRESULT>(error.hresult());
    }
    if (fetched) *fetched = given;
    // With 3 items left and 5 wanted, 3 are given and S_FALSE marks the end of the sequence; it is
    // not a failure code.
    return given == wanted ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    position_ = std::min(items_.size(), position_ + count);
    return position_ < items_.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** out) override {
    if (out == nullptr) return E_POINTER;
    auto* copy = new Enumerator(items_, interfaces_);
    // The clone goes on from the same item; after that the two advance independently.
    copy->position_ = position_;
    *out = copy;
    return S_OK;
  }

 private:
  std::vector<com::Variant> items_;
  InterfaceNames interfaces_;
  std::size_t position_ = 0;
  ULONG references_ = 1;
};

// The COM face of one wrapped object on one thread: the constructor enters it in the thread's map
// and the destructor removes it. The first reference goes to the caller of expose. A plain counter
// is enough because calls arrive on the thread that created the object.
class Adapter final : public IDispatch {
 public:
  Adapter(com::Dispatch handle, InterfaceNames interfaces)
      : handle_(std::move(handle)), interfaces_(std::move(interfaces)) {
    adapters()[handle_.identity()] = this;
  }
  ~Adapter() { adapters().erase(handle_.identity()); }

  const com::Dispatch& handle() const { return handle_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The void pointer is an Adapter*, not an interface pointer, so the asker must cast it back to
    // exactly that type and must not release it.
    if (IsEqualIID(iid, kAdapterIid)) {
      *out = this;  // no reference: only for recognising arguments
      return S_OK;
    }
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) return give(out);
    for (const auto& [name, known] : interfaces_) {
      if (!IsEqualIID(iid, known)) continue;
      try {
        // The wrapped handle decides by name whether it has the interface, but the pointer given
        // is still this IDispatch. Interfaces in the map must therefore be ones that clients use
        // through IDispatch alone.
        return handle_.query(name) ? give(out) : E_NOINTERFACE;
      } catch (const com::ComError& error) {
        return static_cast<HRESULT>(error.hresult());
      }
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // Announcing no type information leaves clients with GetIDsOfNames and Invoke.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
  }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    ++name_lookups_asked;
    // Only the first name is a member; any further ones would name arguments. Those keep
    // DISPID_UNKNOWN and make the call return DISP_E_UNKNOWNNAME, even though ids[0] is filled in.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const std::string name = win32::narrow(names[0], wcslen(names[0]));
    // This member has a reserved id of its own, so it is never entered in member_ids.
    if (name == "_NewEnum") {
      if (!present(name)) return DISP_E_UNKNOWNNAME;
      ids[0] = DISPID_NEWENUM;
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    if (!present(name)) return DISP_E_UNKNOWNNAME;
    ids[0] = member_ids().id_of(name);
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;  // no named arguments
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                   EXCEPINFO* exception, UINT* arg_error) override {
    std::string name;
    if (id == DISPID_NEWENUM) {
      name = "_NewEnum";
    } else if (auto known = member_ids().name_of(id)) {
      name = std::move(*known);
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
    if (parameters == nullptr) return E_INVALIDARG;
    const bool putting = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    // A property put carries its new value as one named argument, so one is allowed there and none
    // elsewhere.
    if (parameters->cNamedArgs > (putting ? 1u : 0u)) return DISP_E_NONAMEDARGS;

    const UINT count = parameters->cArgs;
    com::Args args;
    std::vector<std::pair<com::Int32Cell, LONG*>> cells;
    // Other by-reference cells are out-parameters, as a server without type
    // information receives them: the simulator answers their values in its tuple.
    std::vector<VARIANT*> outs;
    try {
      for (UINT i = 0; i < count; ++i) {
        // rgvarg holds the arguments last first. With three of them, i = 0 reads rgvarg[2], so
        // args ends up in call order.
        VARIANT& arg = parameters->rgvarg[count - 1 - i];
        if (arg.vt == (VT_BYREF | VT_I4)) {
          // The handle works on this shared cell, and the caller's integer is written only after
          // the call has succeeded. A null pointer reads as 0 and is passed over on the way back.
          auto cell = std::make_shared<std::int32_t>(arg.plVal ? *arg.plVal : 0);
          cells.emplace_back(cell, arg.plVal);
          args.push_back(com::Variant::byref(cell));
        } else if (arg.vt & VT_BYREF) {
          outs.push_back(&arg);
          args.push_back(com::Variant());
        } else {
          args.push_back(win32::from_variant(arg, mapping(interfaces_)));
        }
      }
      // Trailing out-slots go: the simulator's short form.
      std::size_t trailing = 0;
      // Walking outs backwards meets the last argument first, which is rgvarg[0]. For (a, out1,
      // out2) both slots are dropped and args is just a. For (out1, a) the last argument is not an
      // out-cell, so nothing is dropped and out1 stays as an empty placeholder.
      for (auto it = outs.rbegin(); it != outs.rend() && args.size() > 0; ++it) {
        if (*it != &parameters->rgvarg[trailing]) break;
        args.pop_back();
        ++trailing;
      }
      com::Variant answer;
      if (putting) {
        // Only the new value may be passed; a property put with an index is refused.
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        handle_.put(name, args[0]);
      } else if (name == "_NewEnum") {
        answer = handle_.call(name, args);
        if (result) {
          result->vt = VT_UNKNOWN;
          // The enumerator's initial reference passes to the caller with the result.
          result->punkVal = new Enumerator(answer.as_array(), interfaces_);
        }
        return S_OK;
      } else if ((flags & DISPATCH_METHOD) || !args.empty()) {
        // Arguments lead to a call even when the flags ask only for a property get; handle_.get
        // serves reads without any.
        answer = handle_.call(name, args);
      } else {
        answer = handle_.get(name);
      }
      // Reached only when the handle did not throw, so a failed call leaves the caller's integers
      // as they were.
      for (auto& [cell, storage] : cells) {
        if (storage) *storage = *cell;
      }
      if (!outs.empty()) {
        // The answer must hold the return value followed by one value per out-cell, in call order:
        // two out-cells need an array of three. Slots dropped from args above still count here.
        if (!answer.is_array() || answer.as_array().size() != outs.size() + 1) return DISP_E_TYPEMISMATCH;
        // A copy, because answer is overwritten below with an element of this array.
        auto tuple = answer.as_array();
        for (std::size_t k = 0; k < outs.size(); ++k) fill_out_cell(*outs[k], tuple[k + 1]);
        out_cells_filled += outs.size();
        answer = tuple[0];
      }
      if (result) {
        VariantInit(result);
        win32::to_variant(answer, *result, mapping(interfaces_));
      }
      return S_OK;
    } catch (const com::ComError& error) {
      const HRESULT code = static_cast<HRESULT>(error.hresult());
      // arg_index counts in call order while the client expects a position in rgvarg, so it is
      // mirrored: with three arguments, index 0 is reported as 2.
      if ((code == DISP_E_TYPEMISMATCH || code == DISP_E_PARAMNOTFOUND) && error.arg_index() >= 0 &&
          static_cast<UINT>(error.arg_index()) < count) {
        if (arg_error) *arg_error = count - 1 - static_cast<UINT>(error.arg_index());
        return code;
      }
      // A type mismatch without a usable argument index is not among these codes, so it goes out
      // as DISP_E_EXCEPTION.
      if (code == DISP_E_MEMBERNOTFOUND || code == DISP_E_BADPARAMCOUNT || code == DISP_E_UNKNOWNNAME) return code;
      if (exception) {
        *exception = EXCEPINFO{};
        exception->scode = code;
        // Under COM's rules the client frees these strings.
        exception->bstrSource = win32::to_bstr(error.source());
        exception->bstrDescription = win32::to_bstr(error.description());
      }
      return DISP_E_EXCEPTION;
    }
  }

 private:
  // Writes through the pointer for the cell's own type. A ComError thrown here is caught in Invoke
  // and becomes its HRESULT.
  void fill_out_cell(VARIANT& cell, const com::Variant& value) {
    switch (cell.vt & ~VT_BYREF) {
      case VT_R8: *cell.pdblVal = value.as_r8(); break;
      case VT_BOOL: *cell.pboolVal = value.as_bool() ? VARIANT_TRUE : VARIANT_FALSE; break;
      case VT_BSTR: *cell.pbstrVal = win32::to_bstr(value.as_string()); break;
      case VT_VARIANT: win32::to_variant(value, *cell.pvarVal, mapping(interfaces_)); break;
      default:
        throw com::ComError(static_cast<com::HRESULT>(DISP_E_TYPEMISMATCH), "adapter",
                            "an out-cell of an unexpected kind");
    }
  }
  // An object that fails to answer counts as lacking the member, so the client gets
  // DISP_E_UNKNOWNNAME and not the handle's own error.
  bool present(const std::string& name) {
    try {
      return handle_.has_member(name);
    } catch (const com::ComError&) {
      return false;
    }
  }
  HRESULT give(void** out) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }

  com::Dispatch handle_;
  InterfaceNames interfaces_;
  ULONG references_ = 1;
};

// The first function turns a handle into a pointer carrying a reference, or nullptr for a null
// handle; the second turns a pointer back into the handle it wraps. The interfaces are captured by
// value, so the mapping may outlive the argument.
win32::DispatchMapping mapping(const InterfaceNames& interfaces) {
  return {
      [interfaces](const com::Dispatch& handle) -> IDispatch* { return handle ? expose(handle, interfaces) : nullptr; },
      [](IDispatch* pointer) -> com::Dispatch {
        void* own = nullptr;
        if (pointer && SUCCEEDED(pointer->QueryInterface(kAdapterIid, &own)))
          return static_cast<Adapter*>(own)->handle();
        // A null pointer ends here as well as a foreign object.
        throw com::ComError(com::E_INVALIDARG_, "Adapter", "an object of another server");
      }};
}

}  // namespace

// Gives the caller one reference either way: a known adapter is counted up, a new one starts at
// one. The interfaces matter only for a new adapter; an existing one keeps those it was created
// with.
IDispatch* expose(const com::Dispatch& handle, const InterfaceNames& interfaces) {
  auto it = adapters().find(handle.identity());
  if (it != adapters().end()) {
    it->second->AddRef();
    return it->second;
  }
  return new Adapter(handle, interfaces);
}

std::size_t filled_out_cells() { return out_cells_filled.load(); }

std::size_t name_lookups() { return name_lookups_asked.load(); }

}  // namespace win32_test
