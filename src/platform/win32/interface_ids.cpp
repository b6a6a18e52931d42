/*
 * Keeps a process-wide table from interface name to IID, filled from COM type libraries and read
 * by name. Registration skips a library whose key is already recorded, collects the interfaces
 * into a local map without holding the lock, and merges them under it at the end. Lookups answer
 * the two base interfaces directly and take the same mutex for the others.
 */
#include "platform/win32/interface_ids.hpp"

#include <map>
#include <mutex>
#include <set>

#include "platform/win32/com_ptr.hpp"
#include "platform/win32/wide_text.hpp"

namespace win32 {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, InterfaceId, std::less<>> names;
  std::set<std::string> libraries;  // by "guid/major.minor/lcid"
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Returns "" when the attributes cannot be read; such a library is never recorded as loaded, so it
// is read again at each registration.
std::string library_key(ITypeLib* library) {
  TLIBATTR* attributes = nullptr;
  if (FAILED(library->GetLibAttr(&attributes))) return {};
  wchar_t text[40] = {};
  StringFromGUID2(attributes->guid, text, 40);
  std::string key = narrow(text) + "/" + std::to_string(attributes->wMajorVerNum) + "." +
                    std::to_string(attributes->wMinorVerNum) + "/" + std::to_string(attributes->lcid);
  library->ReleaseTLibAttr(attributes);
  return key;
}

}  // namespace

std::string type_name(ITypeInfo* info) {
  BSTR name = nullptr;
  if (info == nullptr || FAILED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr))) return {};
  std::string result = from_bstr(name);
  SysFreeString(name);
  return result;
}

void register_type_library(ITypeLib* library) {
  if (library == nullptr) return;
  const std::string key = library_key(library);
  {
    // The lock is dropped while the library is read. Two threads may then both read it, and the
    // later merge simply overwrites the same names.
    std::lock_guard lock(registry().mutex);
    if (!key.empty() && registry().libraries.count(key)) return;
  }
  std::map<std::string, InterfaceId> found;
  const UINT count = library->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ComPtr<ITypeInfo> info;
    if (FAILED(library->GetTypeInfo(i, info.put()))) continue;
    TYPEATTR* attributes = nullptr;
    if (FAILED(info->GetTypeAttr(&attributes))) continue;
    const bool is_dispatch = attributes->typekind == TKIND_DISPATCH;
    const bool is_interface = attributes->typekind == TKIND_INTERFACE;
    const bool dual = (attributes->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE)) != 0;
    const IID iid = attributes->guid;
    // The fields needed later are copied out first, since the attributes may not be used after
    // this release.
    info->ReleaseTypeAttr(attributes);
    if (!is_dispatch && !is_interface) continue;
    const std::string name = type_name(info.get());
    if (name.empty()) continue;
    auto [it, inserted] = found.emplace(name, InterfaceId{iid, is_dispatch || dual});
    // A name met twice in one library keeps its first IID and is dispatchable if either entry was.
    if (!inserted) it->second.dispatchable = it->second.dispatchable || is_dispatch || dual;
  }
  std::lock_guard lock(registry().mutex);
  // Across libraries the last one registered wins a shared name.
  for (auto& [name, id] : found) registry().names.insert_or_assign(name, id);
  if (!key.empty()) registry().libraries.insert(key);
}

std::optional<InterfaceId> find_interface(std::string_view name) {
  if (name == "IUnknown") return InterfaceId{IID_IUnknown, false};
  if (name == "IDispatch") return InterfaceId{IID_IDispatch, true};
  std::lock_guard lock(registry().mutex);
  auto it = registry().names.find(name);
  if (it == registry().names.end()) return std::nullopt;
  return it->second;
}

}  // namespace win32
