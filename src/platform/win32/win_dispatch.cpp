#include "platform/win32/win_dispatch.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "platform/com/com_error.hpp"
#include "platform/win32/interface_ids.hpp"
#include "platform/win32/wide_text.hpp"

namespace win32 {

namespace {

constexpr DISPID kUnknownName = DISPID_UNKNOWN;

// DISPIDs by name, shared by every handle of one interface.
struct NameCache {
  std::mutex mutex;
  NameIds ids;
};

std::shared_ptr<NameCache> shared_cache(const IID& iid) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<NameCache>> caches;
  wchar_t text[40] = {};
  StringFromGUID2(iid, text, 40);
  std::lock_guard lock(mutex);
  auto& cache = caches[narrow(text)];
  if (!cache) cache = std::make_shared<NameCache>();
  return cache;
}

std::string describe(HRESULT result) {
  std::string text = system_message(result);
  return text.empty() ? "failed" : text;
}

// Whether a member of `info` (or of the interfaces it derives from) with this
// DISPID is a method or a parameterised property; nullopt when none matches.
std::optional<bool> member_is_method(ITypeInfo* info, DISPID id, int depth = 0) {
  if (info == nullptr || depth > 16) return std::nullopt;
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes))) return std::nullopt;
  const WORD functions = attributes->cFuncs;
  const WORD variables = attributes->cVars;
  const WORD bases = attributes->cImplTypes;
  info->ReleaseTypeAttr(attributes);

  std::optional<bool> answer;
  for (WORD i = 0; i < functions; ++i) {
    FUNCDESC* function = nullptr;
    if (FAILED(info->GetFuncDesc(i, &function))) continue;
    if (function->memid == id) {
      int parameters = 0;
      for (SHORT p = 0; p < function->cParams; ++p) {
        const USHORT flags = function->lprgelemdescParam[p].paramdesc.wParamFlags;
        if (!(flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID))) ++parameters;
      }
      const bool method =
          function->invkind == INVOKE_FUNC || (function->invkind == INVOKE_PROPERTYGET && parameters > 0);
      answer = answer.value_or(false) || method;
    }
    info->ReleaseFuncDesc(function);
  }
  if (answer) return answer;
  for (WORD i = 0; i < variables; ++i) {
    VARDESC* variable = nullptr;
    if (FAILED(info->GetVarDesc(i, &variable))) continue;
    const bool match = variable->memid == id;
    info->ReleaseVarDesc(variable);
    if (match) return false;
  }
  for (WORD i = 0; i < bases; ++i) {
    HREFTYPE reference = 0;
    ComPtr<ITypeInfo> base;
    if (FAILED(info->GetRefTypeOfImplType(i, &reference)) || FAILED(info->GetRefTypeInfo(reference, base.put())))
      continue;
    if (auto found = member_is_method(base.get(), id, depth + 1)) return found;
  }
  return std::nullopt;
}

// The by-reference kind that carries an out-parameter of a declared type.
VARTYPE cell_type(const TYPEDESC& declared) {
  const TYPEDESC& pointee = declared.vt == VT_PTR && declared.lptdesc ? *declared.lptdesc : declared;
  switch (pointee.vt) {
    case VT_R8:
    case VT_R4:
    case VT_I4:
    case VT_I2:
    case VT_INT:
    case VT_UI4:
    case VT_BOOL:
    case VT_BSTR:
    case VT_DISPATCH: return pointee.vt;
    case VT_USERDEFINED: return VT_I4;  // enumerations
    default: return VT_VARIANT;
  }
}

// The pure out-parameters (position among the arguments, cell kind) that the
// type information declares for the method with this DISPID; empty when none
// or when the member is not described.
std::vector<OutParameter> declared_out_parameters(ITypeInfo* info, DISPID id, int depth = 0) {
  std::vector<OutParameter> out;
  if (info == nullptr || depth > 16) return out;
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes))) return out;
  const WORD functions = attributes->cFuncs;
  const WORD bases = attributes->cImplTypes;
  info->ReleaseTypeAttr(attributes);
  for (WORD i = 0; i < functions && out.empty(); ++i) {
    FUNCDESC* function = nullptr;
    if (FAILED(info->GetFuncDesc(i, &function))) continue;
    if (function->memid == id && (function->invkind == INVOKE_FUNC || function->invkind == INVOKE_PROPERTYGET)) {
      UINT position = 0;
      for (SHORT p = 0; p < function->cParams; ++p) {
        const ELEMDESC& element = function->lprgelemdescParam[p];
        const USHORT flags = element.paramdesc.wParamFlags;
        if (flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID)) continue;
        if ((flags & PARAMFLAG_FOUT) && !(flags & PARAMFLAG_FIN))
          out.push_back(OutParameter{position, cell_type(element.tdesc)});
        ++position;
      }
    }
    info->ReleaseFuncDesc(function);
  }
  for (WORD i = 0; i < bases && out.empty(); ++i) {
    HREFTYPE reference = 0;
    ComPtr<ITypeInfo> base;
    if (FAILED(info->GetRefTypeOfImplType(i, &reference)) || FAILED(info->GetRefTypeInfo(reference, base.put())))
      continue;
    out = declared_out_parameters(base.get(), id, depth + 1);
  }
  return out;
}

// The out-parameters of the members whose out-values the program decodes, as
// KOMPAS declares them: used for a server that gives no type information, so
// that those members answer the same tuple as with it.
const std::vector<OutParameter>* known_out_parameters(std::string_view name) {
  using Outs = std::vector<OutParameter>;
  auto reals = [](UINT first, UINT count) {
    Outs out;
    for (UINT k = 0; k < count; ++k) out.push_back(OutParameter{first + k, VT_R8});
    return out;
  };
  static const std::unordered_map<std::string, Outs, NameHash, std::equal_to<>> table{
      {"GetPlaceInsideFrames", reals(0, 4)},
      {"TransformPointToSheet", reals(2, 2)},
      {"TransformPointFromSheet", reals(2, 2)},
      {"GetTextPosition", reals(0, 2)},
      {"GetDimensionPoint", reals(2, 2)},
      {"GetBranchTextPosition", reals(0, 2)},
      {"ksGetShelfPoint", reals(2, 2)},
      {"GetBranchParam",
       [&] {
         auto out = reals(1, 4);
         out.push_back(OutParameter{5, VT_BOOL});
         return out;
       }()},
      {"GetExternalFilesNamesEx", Outs{{1, VT_VARIANT}, {2, VT_VARIANT}}},
      {"GetCutParams", Outs{{1, VT_BSTR}, {2, VT_I4}, {3, VT_BOOL}}},
      {"GetCutPlanePosition", reals(1, 2)},
      {"GetBreakLinePosition", reals(1, 4)},
      {"GetBreakLineParams", Outs{{1, VT_R8}, {2, VT_R8}, {3, VT_I4}, {4, VT_R8}, {5, VT_R8}}},
  };
  auto found = table.find(name);
  return found == table.end() ? nullptr : &found->second;
}

// The cells of out-parameters for one call, cleared on drop.
class OutCells {
 public:
  explicit OutCells(const std::vector<OutParameter>& parameters) : parameters_(parameters), cells_(parameters.size()) {
    for (std::size_t k = 0; k < cells_.size(); ++k) {
      VariantInit(&cells_[k]);
      if (parameters_[k].type != VT_VARIANT) cells_[k].vt = parameters_[k].type;
    }
  }
  ~OutCells() {
    for (auto& cell : cells_) VariantClear(&cell);
  }
  OutCells(const OutCells&) = delete;
  OutCells& operator=(const OutCells&) = delete;

  // Points the argument slots of the out-parameters at the cells.
  void bind(VARIANT* slots, UINT count) {
    for (std::size_t k = 0; k < cells_.size(); ++k) {
      VARIANT& slot = slots[count - 1 - parameters_[k].position];
      VariantClear(&slot);
      slot.vt = static_cast<VARTYPE>(VT_BYREF | parameters_[k].type);
      // The union of a VARIANT starts at one address whatever its kind.
      slot.byref = parameters_[k].type == VT_VARIANT ? static_cast<void*>(&cells_[k]) : &cells_[k].llVal;
    }
  }
  std::vector<com::Variant> values(const DispatchMapping& mapping) const {
    std::vector<com::Variant> out;
    for (const auto& cell : cells_) out.push_back(from_variant(cell, mapping));
    return out;
  }

 private:
  std::vector<OutParameter> parameters_;
  std::vector<VARIANT> cells_;
};

}  // namespace

struct TypeFacts {
  ComPtr<ITypeInfo> info;  // null when the object gives none
  std::string name;        // the interface's name, or "IDispatch"
  std::shared_ptr<NameCache> names;
  // Read from the type information once per member.
  std::mutex mutex;
  std::unordered_map<DISPID, std::optional<bool>> methods;
  std::unordered_map<DISPID, std::vector<OutParameter>> outs;
};

struct ObjectKind {
  std::mutex mutex;
  NameIds ids;  // names found only
  // The kinds of its members' objects.
  std::unordered_map<std::string, std::shared_ptr<ObjectKind>, NameHash, std::equal_to<>> answers;
  std::optional<bool> typed;  // whether its first object gave type information

  std::shared_ptr<ObjectKind> answer_of(std::string_view member) {
    std::lock_guard lock(mutex);
    auto it = answers.find(member);
    if (it == answers.end()) it = answers.emplace(std::string(member), std::make_shared<ObjectKind>()).first;
    return it->second;
  }
};

namespace {

// Roots of one ProgID and casts to one interface, by name; never destroyed,
// as handles may still be made while the process ends.
std::shared_ptr<ObjectKind> named_kind(const std::string& name) {
  static std::mutex mutex;
  static auto* kinds = new std::map<std::string, std::shared_ptr<ObjectKind>>();
  std::lock_guard lock(mutex);
  auto& kind = (*kinds)[name];
  if (!kind) kind = std::make_shared<ObjectKind>();
  return kind;
}

const std::shared_ptr<TypeFacts>& untyped_facts() {
  static const auto* facts = new std::shared_ptr<TypeFacts>([] {
    auto facts = std::make_shared<TypeFacts>();
    facts->name = "IDispatch";
    return facts;
  }());
  return *facts;
}

// The facts of one type information, read once per ITypeInfo (by its COM
// identity); never destroyed, as the proxies they hold must not be released
// after the apartments end.
std::shared_ptr<TypeFacts> typed_facts(ComPtr<ITypeInfo> info) {
  static std::mutex mutex;
  static auto* known = new std::unordered_map<const void*, std::shared_ptr<TypeFacts>>();
  ComPtr<IUnknown> identity;
  if (FAILED(info->QueryInterface(IID_IUnknown, identity.put_void()))) identity = ComPtr<IUnknown>::share(info.get());
  {
    std::lock_guard lock(mutex);
    auto it = known->find(identity.get());
    if (it != known->end()) return it->second;
  }
  // Read outside the lock: a call to another apartment may dispatch incoming
  // calls on this thread while it waits.
  auto facts = std::make_shared<TypeFacts>();
  facts->name = type_name(info.get());
  TYPEATTR* attributes = nullptr;
  if (SUCCEEDED(info->GetTypeAttr(&attributes))) {
    facts->names = shared_cache(attributes->guid);
    info->ReleaseTypeAttr(attributes);
  }
  // Interfaces of the object's own type library can then be queried by name.
  ComPtr<ITypeLib> library;
  UINT index = 0;
  if (SUCCEEDED(info->GetContainingTypeLib(library.put(), &index))) register_type_library(library.get());
  if (facts->name.empty()) facts->name = "IDispatch";
  if (!facts->names) facts->names = std::make_shared<NameCache>();
  facts->info = std::move(info);
  std::lock_guard lock(mutex);
  // The facts hold the type information alive, so the key's address is never reused.
  return known->emplace(identity.get(), facts).first->second;
}

}  // namespace

WinDispatch::WinDispatch(ComPtr<IDispatch> dispatch, std::shared_ptr<ObjectKind> kind)
    : dispatch_(std::move(dispatch)), kind_(kind ? std::move(kind) : std::make_shared<ObjectKind>()) {
  if (!dispatch_ || FAILED(dispatch_->QueryInterface(IID_IUnknown, identity_.put_void())))
    identity_ = ComPtr<IUnknown>::share(dispatch_.get());
}

TypeFacts& WinDispatch::facts() {
  {
    std::lock_guard lock(mutex_);
    if (facts_) return *facts_;
  }
  bool ask = true;
  {
    std::lock_guard lock(kind_->mutex);
    ask = kind_->typed.value_or(true);
  }
  // Asked outside the lock (see typed_facts). GetTypeInfo alone: it fails for
  // an object without type information, so the count need not be asked first;
  // a kind whose first object had none is not asked again.
  std::shared_ptr<TypeFacts> facts = untyped_facts();
  ComPtr<ITypeInfo> info;
  if (ask && SUCCEEDED(dispatch_->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put())) && info)
    facts = typed_facts(std::move(info));
  {
    std::lock_guard lock(kind_->mutex);
    if (!kind_->typed) kind_->typed = static_cast<bool>(facts->info);
  }
  std::lock_guard lock(mutex_);
  if (!facts_) facts_ = facts;
  return *facts_;
}

std::string WinDispatch::source() { return facts().name; }

// This object's GetIDsOfNames: nullopt for a name it does not know.
std::optional<DISPID> WinDispatch::ask_dispid(std::string_view name) {
  std::wstring wide = widen(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = kUnknownName;
  const HRESULT result = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (result == DISP_E_UNKNOWNNAME || (SUCCEEDED(result) && id == kUnknownName)) return std::nullopt;
  if (FAILED(result))
    throw com::ComError(static_cast<com::HRESULT>(result), source(),
                        "'" + std::string(name) + "': " + describe(result));
  return id;
}

// Without type information: this object's own lookup, kept for the handle,
// and for its kind when found.
std::optional<WinDispatch::Lookup> WinDispatch::own_dispid(std::string_view name) {
  const auto id = ask_dispid(name);
  {
    std::lock_guard lock(mutex_);
    own_ids_.insert_or_assign(std::string(name), id.value_or(kUnknownName));
  }
  if (!id) return std::nullopt;
  {
    std::lock_guard lock(kind_->mutex);
    if (kind_->ids.find(name) == kind_->ids.end()) kind_->ids.emplace(std::string(name), *id);
  }
  return Lookup{*id, true};
}

std::optional<WinDispatch::Lookup> WinDispatch::find_dispid(std::string_view name) {
  const TypeFacts& type = facts();
  if (type.info) {
    NameCache& cache = *type.names;
    {
      std::lock_guard lock(cache.mutex);
      auto it = cache.ids.find(name);
      if (it != cache.ids.end()) {
        if (it->second == kUnknownName) return std::nullopt;
        return Lookup{it->second, true};
      }
    }
    const auto id = ask_dispid(name);
    std::lock_guard lock(cache.mutex);
    cache.ids.insert_or_assign(std::string(name), id.value_or(kUnknownName));
    if (!id) return std::nullopt;
    return Lookup{*id, true};
  }
  {
    std::lock_guard lock(mutex_);
    auto it = own_ids_.find(name);
    if (it != own_ids_.end()) {
      if (it->second == kUnknownName) return std::nullopt;
      return Lookup{it->second, true};
    }
  }
  {
    std::lock_guard lock(kind_->mutex);
    auto it = kind_->ids.find(name);
    if (it != kind_->ids.end()) return Lookup{it->second, false};
  }
  return own_dispid(name);
}

com::ComError WinDispatch::unknown_member(std::string_view name) {
  return com::ComError(com::DISP_E_UNKNOWNNAME_, source(), "unknown member '" + std::string(name) + "'");
}

com::ComError invoke_error(HRESULT result, EXCEPINFO& info, UINT arg_error, UINT arg_count, const std::string& source,
                           std::string_view member_name) {
  const std::string member(member_name);
  int arg_index = -1;
  if ((result == DISP_E_TYPEMISMATCH || result == DISP_E_PARAMNOTFOUND) && arg_error < arg_count)
    arg_index = static_cast<int>(arg_count - 1 - arg_error);
  if (result != DISP_E_EXCEPTION)
    return com::ComError(static_cast<com::HRESULT>(result), source, "'" + member + "': " + describe(result), arg_index);

  if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
  const HRESULT code = info.scode != 0 ? info.scode : DISP_E_EXCEPTION;
  std::string reported_source = from_bstr(info.bstrSource);
  std::string description = from_bstr(info.bstrDescription);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  info.bstrSource = info.bstrDescription = info.bstrHelpFile = nullptr;
  if (reported_source.empty()) reported_source = source;
  if (description.empty()) description = "'" + member + "': " + describe(code);
  return com::ComError(static_cast<com::HRESULT>(code), reported_source, description, arg_index);
}

com::Variant WinDispatch::invoke_with_out_parameters(DISPID id, std::string_view name,
                                                     const std::vector<OutParameter>& outs, const com::Args& args,
                                                     const DispatchMapping& mapping) {
  // Out-slots the caller passed (empty or values of the declared kind) are replaced by cells.
  com::Args in = args;
  std::size_t count = in.size();
  for (const auto& parameter : outs) count = std::max<std::size_t>(count, parameter.position + 1);
  in.resize(count);
  for (const auto& parameter : outs) in[parameter.position] = com::Variant();
  ArgumentBlock block(in, ArgumentBlock::Empty::omitted);
  OutCells cells(outs);
  cells.bind(block.data(), block.count());
  DISPPARAMS parameters{block.data(), nullptr, block.count(), 0};
  ScopedVariant result;
  EXCEPINFO info{};
  UINT arg_error = static_cast<UINT>(-1);
  const HRESULT status = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                           &parameters, result.get(), &info, &arg_error);
  if (FAILED(status)) throw invoke_error(status, info, arg_error, block.count(), source(), name);
  block.write_back();
  // The contract's one shape: the member's result, then the out-values in declaration order.
  std::vector<com::Variant> tuple{from_variant(*result, mapping)};
  for (auto& value : cells.values(mapping)) tuple.push_back(std::move(value));
  return com::Variant(std::move(tuple));
}

// The objects a member answers are wrapped as its kind of object.
DispatchMapping WinDispatch::answers_of(std::string_view member) {
  return {bridge_mapping().to_com, [this, member](IDispatch* pointer) -> com::Dispatch {
            if (pointer == nullptr) return {};
            return com::Dispatch(
                std::make_shared<WinDispatch>(ComPtr<IDispatch>::share(pointer), kind_->answer_of(member)));
          }};
}

com::Variant WinDispatch::invoke(std::string_view name, WORD flags, const com::Args& args) {
  const auto found = find_dispid(name);
  if (!found) throw unknown_member(name);
  if (found->own) return invoke_id(found->id, name, flags, args);
  try {
    return invoke_id(found->id, name, flags, args);
  } catch (const com::ComError& error) {
    // The kind's DISPID is not this object's: its own lookup decides.
    if (error.hresult() != com::DISP_E_MEMBERNOTFOUND_ && error.hresult() != com::DISP_E_UNKNOWNNAME_) throw;
    const auto own = own_dispid(name);
    if (!own) throw unknown_member(name);
    if (own->id == found->id) throw;
    return invoke_id(own->id, name, flags, args);
  }
}

com::Variant WinDispatch::invoke_id(DISPID id, std::string_view name, WORD flags, const com::Args& args) {
  const DispatchMapping mapping = answers_of(name);
  if (flags & DISPATCH_METHOD) {
    TypeFacts& type = facts();
    if (type.info) {
      std::optional<std::vector<OutParameter>> outs;
      {
        std::lock_guard lock(type.mutex);
        auto it = type.outs.find(id);
        if (it != type.outs.end()) outs = it->second;
      }
      if (!outs) {
        outs = declared_out_parameters(type.info.get(), id);
        std::lock_guard lock(type.mutex);
        type.outs.emplace(id, *outs);
      }
      if (!outs->empty()) return invoke_with_out_parameters(id, name, *outs, args, mapping);
    } else if (const auto* outs = known_out_parameters(name)) {
      return invoke_with_out_parameters(id, name, *outs, args, mapping);
    }
  }
  ArgumentBlock block(args,
                      flags == DISPATCH_PROPERTYPUT ? ArgumentBlock::Empty::value : ArgumentBlock::Empty::omitted);
  DISPID put_id = DISPID_PROPERTYPUT;
  DISPPARAMS parameters{block.data(), nullptr, block.count(), 0};
  if (flags == DISPATCH_PROPERTYPUT) {
    parameters.rgdispidNamedArgs = &put_id;
    parameters.cNamedArgs = 1;
  }
  ScopedVariant result;
  EXCEPINFO info{};
  UINT arg_error = static_cast<UINT>(-1);
  const HRESULT status = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters,
                                           flags == DISPATCH_PROPERTYPUT ? nullptr : result.get(), &info, &arg_error);
  if (FAILED(status)) throw invoke_error(status, info, arg_error, block.count(), source(), name);
  block.write_back();
  if (name == "_NewEnum") return enumerate(*result, mapping);
  return from_variant(*result, mapping);
}

com::Variant WinDispatch::enumerate(const VARIANT& enumerator, const DispatchMapping& mapping) {
  IUnknown* unknown = enumerator.vt == VT_UNKNOWN    ? enumerator.punkVal
                      : enumerator.vt == VT_DISPATCH ? enumerator.pdispVal
                                                     : nullptr;
  ComPtr<IEnumVARIANT> items;
  HRESULT status = unknown ? unknown->QueryInterface(IID_IEnumVARIANT, items.put_void()) : E_NOINTERFACE;
  if (FAILED(status))
    throw com::ComError(static_cast<com::HRESULT>(status), source(), "'_NewEnum' answered no IEnumVARIANT");
  std::vector<com::Variant> elements;
  for (;;) {
    VARIANT batch[16];
    for (auto& value : batch) VariantInit(&value);
    ULONG fetched = 0;
    status = items->Next(16, batch, &fetched);
    std::optional<com::ComError> failure;
    for (ULONG i = 0; i < fetched && i < 16; ++i) {
      try {
        if (!failure) elements.push_back(from_variant(batch[i], mapping));
      } catch (const com::ComError& error) {
        failure = error;
      }
      VariantClear(&batch[i]);
    }
    if (failure) throw *failure;
    if (FAILED(status))
      throw com::ComError(static_cast<com::HRESULT>(status), source(), "'_NewEnum': " + describe(status));
    if (status != S_OK || fetched == 0) break;
  }
  return com::Variant(std::move(elements));
}

com::Variant WinDispatch::get(std::string_view name) { return invoke(name, DISPATCH_PROPERTYGET, {}); }

void WinDispatch::put(std::string_view name, const com::Variant& value) { invoke(name, DISPATCH_PROPERTYPUT, {value}); }

com::Variant WinDispatch::call(std::string_view name, const com::Args& args) {
  return invoke(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args);
}

com::Dispatch WinDispatch::query(std::string_view interface_name) {
  auto id = find_interface(interface_name);
  if (!id) {
    (void)facts();  // registers the object's own type library
    id = find_interface(interface_name);
  }
  if (!id)
    throw com::ComError(com::TYPE_E_ELEMENTNOTFOUND_, source(),
                        "interface '" + std::string(interface_name) + "' is in no loaded type library");
  ComPtr<IUnknown> answer;
  const HRESULT status = dispatch_->QueryInterface(id->iid, answer.put_void());
  if (status == E_NOINTERFACE) return {};
  if (FAILED(status))
    throw com::ComError(static_cast<com::HRESULT>(status), source(),
                        "QueryInterface for '" + std::string(interface_name) + "': " + describe(status));
  ComPtr<IDispatch> dispatch;
  // A cast to a dispatch interface is a kind of its own; otherwise it reaches the object's own IDispatch.
  std::shared_ptr<ObjectKind> kind = kind_;
  if (id->dispatchable) {
    dispatch = ComPtr<IDispatch>::adopt(static_cast<IDispatch*>(static_cast<void*>(answer.detach())));
    if (interface_name != "IDispatch") kind = named_kind("interface " + std::string(interface_name));
  } else if (FAILED(answer->QueryInterface(IID_IDispatch, dispatch.put_void()))) {
    return {};
  }
  return com::Dispatch(std::make_shared<WinDispatch>(std::move(dispatch), std::move(kind)));
}

bool WinDispatch::is_method(std::string_view name) {
  TypeFacts& type = facts();
  if (!type.info) {
    // Whether this object itself finds the name, not only its kind.
    {
      std::lock_guard lock(mutex_);
      auto it = own_ids_.find(name);
      if (it != own_ids_.end()) return it->second != kUnknownName;
    }
    return own_dispid(name).has_value();
  }
  const auto id = find_dispid(name);
  if (!id) return false;
  // Enumeration is a method of the bridge, whatever the type library says.
  if (name == "_NewEnum") return true;
  {
    std::lock_guard lock(type.mutex);
    auto it = type.methods.find(id->id);
    if (it != type.methods.end()) return it->second.value_or(true);
  }
  const auto method = member_is_method(type.info.get(), id->id);
  std::lock_guard lock(type.mutex);
  type.methods.emplace(id->id, method);
  return method.value_or(true);
}

com::Dispatch wrap_dispatch(IDispatch* dispatch) {
  if (dispatch == nullptr) return {};
  return com::Dispatch(std::make_shared<WinDispatch>(ComPtr<IDispatch>::share(dispatch)));
}

com::Dispatch wrap_dispatch(IDispatch* dispatch, const std::string& origin) {
  if (dispatch == nullptr) return {};
  return com::Dispatch(std::make_shared<WinDispatch>(ComPtr<IDispatch>::share(dispatch), named_kind("root " + origin)));
}

IDispatch* dispatch_pointer(const com::Dispatch& handle) {
  auto* impl = dynamic_cast<WinDispatch*>(handle.impl().get());
  return impl ? impl->pointer() : nullptr;
}

}  // namespace win32
