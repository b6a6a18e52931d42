/*
 * Turns documents into canonical file text and back, creates new ones and finds their objects by
 * reference. Content is divided into registered parts, and loading, saving, creating and drawing
 * references each run through the parts that list the document's kind, in walk order, calling the
 * matching hook where there is one. load_file_checked narrows a file down from suffix to bytes to
 * JSON before from_json builds the document, and reports a failed check as a refusal. The registry
 * and the listers are shared by the whole process and filled on first use, so code should reach
 * the parts through content_parts.
 */
#include "platform/kompas_sim/document.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/parts.hpp"
#include "platform/kompas_sim/roots.hpp"
#include "platform/os/json_nesting.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

// A function-local static is built on first use, so a part can be registered during static
// initialisation whatever the order of the source files.
std::vector<ContentPart>& parts_registry() {
  static std::vector<ContentPart> parts;
  return parts;
}

void register_builtin_parts();  // below, once

std::once_flag builtin_once;
// Code run inside this call must not use content_parts, which would enter the same std::call_once
// while it is still active.
void ensure_parts() {
  std::call_once(builtin_once, [] { register_builtin_parts(); });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Negative zero compares equal to 0.0, so it comes back as plain 0.0; otherwise two equal values
// could be written as "-0.0" and "0.0". Integers and other values pass through unchanged.
nlohmann::json normalised_zero(const nlohmann::json& value) {
  if (value.is_number_float() && value.get<double>() == 0.0) return 0.0;
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = normalised_zero(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(normalised_zero(item));
    return out;
  }
  return value;
}

}  // namespace

void register_content_part(ContentPart part) {
  auto& parts = parts_registry();
  parts.push_back(std::move(part));
  // The sort is stable, so parts with equal walk_order keep their order of registration.
  // Registering moves elements and must not happen while a loop runs over content_parts.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const ContentPart& a, const ContentPart& b) { return a.walk_order < b.walk_order; });
}

const std::vector<ContentPart>& content_parts() {
  ensure_parts();
  return parts_registry();
}

// These words are written to files as "kind" and read back by kind_from_key, so changing one makes
// existing files unreadable. A new kind also has to join the lists in kind_from_key and
// kind_from_suffix.
const char* kind_key(DocKind kind) {
  switch (kind) {
    case DocKind::drawing: return "drawing";
    case DocKind::fragment: return "fragment";
    case DocKind::specification: return "specification";
    case DocKind::part: return "part";
    case DocKind::assembly: return "assembly";
    case DocKind::text: return "text";
  }
  return "?";
}

std::optional<DocKind> kind_from_key(const std::string& key) {
  for (auto kind :
       {DocKind::drawing, DocKind::fragment, DocKind::specification, DocKind::part, DocKind::assembly, DocKind::text}) {
    if (key == kind_key(kind)) return kind;
  }
  return std::nullopt;
}

const char* suffix_of(DocKind kind) {
  switch (kind) {
    case DocKind::drawing: return ".cdw";
    case DocKind::fragment: return ".frw";
    case DocKind::specification: return ".spw";
    case DocKind::part: return ".m3d";
    case DocKind::assembly: return ".a3d";
    case DocKind::text: return ".kdw";
  }
  return "";
}

std::optional<DocKind> kind_from_suffix(const std::filesystem::path& path) {
  // Lowering the extension makes the match independent of case: "A.CDW" is a drawing.
  std::string suffix = lower(os::path_text(path.extension()));
  for (auto kind :
       {DocKind::drawing, DocKind::fragment, DocKind::specification, DocKind::part, DocKind::assembly, DocKind::text}) {
    if (suffix == suffix_of(kind)) return kind;
  }
  return std::nullopt;
}

static std::vector<std::string> document_interfaces(DocKind kind) {
  std::vector<std::string> interfaces = {"IKompasDocument", "IKompasDocument1"};
  if (kind == DocKind::drawing || kind == DocKind::fragment) interfaces.push_back("IKompasDocument2D");
  if (kind == DocKind::drawing) interfaces.push_back("IDrawingDocument");
  if (kind == DocKind::specification) interfaces.push_back("ISpecificationDocument");
  if (kind == DocKind::part || kind == DocKind::assembly) interfaces.push_back("IKompasDocument3D");
  return interfaces;
}

DocumentModel::DocumentModel(Instance* instance, DocKind kind)
    : Node(instance, document_interfaces(kind)), kind_(kind) {}

std::string DocumentModel::selector_name() const { return name(); }

std::string DocumentModel::name() const {
  if (path_name.empty()) return "";
  // Whichever separator comes last counts, so "C:\work/a.cdw" gives "a.cdw". A document without a
  // path has an empty name.
  auto slash = path_name.find_last_of("/\\");
  return slash == std::string::npos ? path_name : path_name.substr(slash + 1);
}

NodePtr DocumentModel::api5_node() {
  // Made on first request and then kept, so later calls answer the same node. shared_from_this
  // needs the document to be held by a shared_ptr already.
  if (!api5_) api5_ = make_api5_document(instance(), std::static_pointer_cast<DocumentModel>(shared_from_this()));
  return api5_;
}

// One node per name: the interface list counts only in the call that creates the node, and later
// calls get that node whatever list they pass.
NodePtr DocumentModel::helper(const std::string& name, std::vector<std::string> interfaces) {
  auto& node = helpers_[name];
  if (!node) {
    node = std::make_shared<CollectionNode>(instance(), std::move(interfaces));
    node->set_owner(this);
  }
  return node;
}

namespace {

std::vector<ReferenceLister>& listers() {
  static std::vector<ReferenceLister> list;
  return list;
}

void build_reference_index(DocumentModel& document) {
  ReferenceIndex& index = document.reference_index;
  index.entries.clear();
  // The draw count is noted before the listing, so a reference drawn while the listers run makes
  // the index count as outdated instead of complete.
  index.draws = document.instance()->reference_draws();
  for (const auto& lister : listers()) {
    lister(document, [&index](const NodePtr& object, const NodePtr& life) {
      // Objects without a reference yet are left out. The last field records whether a life was
      // given at all, because an expired weak pointer looks the same as one that was never set.
      if (object->reference > 0) index.entries.emplace(object->reference, ReferenceIndex::Entry{object, life, !!life});
    });
  }
  index.built = true;
}

// The indexed object, while it still has the reference and lives; null when
// the index has no entry for the reference.
NodePtr indexed_object(const ReferenceIndex& index, std::int32_t reference, bool& listed) {
  auto it = index.entries.find(reference);
  listed = it != index.entries.end();
  if (!listed) return nullptr;
  auto object = it->second.object.lock();
  // The object may have been given a new reference since the listing; the old number then no
  // longer finds it.
  if (!object || object->reference != reference) return nullptr;
  if (it->second.mortal) {
    auto life = it->second.life.lock();
    // An object with a life counts as gone once that other node is released or no longer alive,
    // even if the object itself is still held somewhere.
    if (!life || !life->alive()) return nullptr;
  }
  return object;
}

}  // namespace

void register_reference_lister(ReferenceLister lister) { listers().push_back(std::move(lister)); }

// Costs a full listing only when it can help. If the index was built at 40 draws and the count is
// still 40, an unlisted reference answers null at once; at 41 the index is rebuilt and asked once
// more.
NodePtr find_by_reference(DocumentModel& document, std::int32_t reference) {
  content_parts();  // listers register with the content parts
  if (reference <= 0) return nullptr;
  ReferenceIndex& index = document.reference_index;
  bool listed = false;
  if (index.built) {
    auto object = indexed_object(index, reference, listed);
    // An object that died stays dead and a reference is never drawn twice:
    // only an object created since the index was listed can be missing.
    if (object || listed || index.draws == document.instance()->reference_draws()) return object;
  }
  build_reference_index(document);
  return indexed_object(index, reference, listed);
}

// Refuses extra keys but does not ask for missing ones; callers check the keys they need
// themselves.
void require_keys(const nlohmann::json& object, std::initializer_list<const char*> allowed, const char* where) {
  if (!object.is_object()) throw FormatError(std::string(where) + ": an object is expected");
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* key) { return it.key() == key; });
    if (!known) throw FormatError(std::string(where) + ": unknown key '" + it.key() + "'");
  }
}

void require_kind(const nlohmann::json& value, nlohmann::json::value_t type, const char* where) {
  // The JSON parser stores a non-negative integer such as 5 as unsigned, so a request for an
  // integer has to accept that kind too.
  bool ok = value.type() == type || (type == nlohmann::json::value_t::number_integer && value.is_number_unsigned());
  if (!ok) throw FormatError(std::string(where) + ": wrong value kind");
}

nlohmann::json DocumentModel::to_json() const {
  nlohmann::json content = nlohmann::json::object();
  for (const auto& part : content_parts()) {
    if (std::find(part.kinds.begin(), part.kinds.end(), kind_) == part.kinds.end()) continue;
    // A part is written only if the document holds it and the part has a save hook.
    if (parts.count(part.key) && part.save) part.save(*this, content);
  }
  nlohmann::json out = nlohmann::json::object();
  out["format"] = "verlinde-kompas-sim";
  out["version"] = 1;
  out["kind"] = kind_key(kind_);
  out["next_id"] = next_id;
  // Left out while it is 0; from_json accepts a document without the key.
  if (saves > 0) out["saves"] = saves;
  out["content"] = content;
  return out;
}

// Writes one line without indentation and keeps non-ASCII characters as they are. The strict
// handler throws on text that is not valid UTF-8 instead of replacing bytes.
std::string canonical_text(const nlohmann::json& value) {
  // nlohmann::json keeps object keys in a sorted std::map: canonical order.
  return normalised_zero(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string DocumentModel::to_file_text() const { return canonical_text(to_json()); }

namespace {

void collect_ids(const nlohmann::json& value, std::set<std::int64_t>& ids) {
  if (value.is_array()) {
    for (const auto& element : value) collect_ids(element, ids);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Any integer under the key "id" counts, at whatever depth. An "id" of another kind is
    // searched like any other member.
    if (it.key() == "id" && it->is_number_integer()) {
      if (!ids.insert(it->get<std::int64_t>()).second)
        throw FormatError("content: persistent id " + it->dump() + " appears twice");
    } else {
      collect_ids(*it, ids);
    }
  }
}

// Persistent ids name objects for faults and links: each once, and all below next_id.
void require_unique_ids(const nlohmann::json& content, std::int64_t next_id) {
  std::set<std::int64_t> ids;
  collect_ids(content, ids);
  // The set is sorted, so its last element is the largest id: ids 1 and 2 need a next_id of at
  // least 3. Content without ids passes with any next_id.
  if (!ids.empty() && next_id <= *ids.rbegin()) throw FormatError("document: next_id is not above every id");
}

}  // namespace

DocumentPtr DocumentModel::from_json(Instance* instance, const nlohmann::json& value, std::optional<DocKind> expected) {
  if (!value.is_object()) throw FormatError("document: an object is expected");
  auto format = value.find("format");
  if (format == value.end() || *format != "verlinde-kompas-sim") throw FormatError("not a simulator document");
  // Checked before the keys, so a document of another version is reported as such and not as
  // having an unknown key.
  auto version = value.find("version");
  if (version == value.end() || !version->is_number_integer() || *version != 1)
    throw FormatError("unsupported document version");
  require_keys(value, {"format", "version", "kind", "next_id", "saves", "content"}, "document");
  if (!value.contains("kind") || !value.at("kind").is_string()) throw FormatError("document: kind missing");
  auto kind = kind_from_key(value.at("kind").get<std::string>());
  if (!kind) throw FormatError("document: unknown kind");
  if (expected && *expected != *kind) throw FormatError("document: kind does not match the suffix");
  auto document = std::make_shared<DocumentModel>(instance, *kind);
  if (value.contains("next_id")) {
    require_kind(value.at("next_id"), nlohmann::json::value_t::number_integer, "next_id");
    document->next_id = value.at("next_id").get<std::int64_t>();
  }
  if (value.contains("saves")) {
    require_kind(value.at("saves"), nlohmann::json::value_t::number_integer, "saves");
    document->saves = value.at("saves").get<std::int64_t>();
  }
  nlohmann::json content = value.value("content", nlohmann::json::object());
  if (!content.is_object()) throw FormatError("content: an object is expected");
  // Needs the next_id read above, and runs before a part builds anything from the content.
  require_unique_ids(content, document->next_id);
  // Every key is matched before the first part loads. A key registered only for other kinds is as
  // unknown here as one never registered.
  for (auto it = content.begin(); it != content.end(); ++it) {
    const auto& registered = content_parts();
    auto part = std::find_if(registered.begin(), registered.end(), [&](const ContentPart& p) {
      return p.key == it.key() && std::find(p.kinds.begin(), p.kinds.end(), *kind) != p.kinds.end();
    });
    if (part == registered.end()) throw FormatError("content: unknown key '" + it.key() + "'");
  }
  for (const auto& part : content_parts()) {
    if (std::find(part.kinds.begin(), part.kinds.end(), *kind) == part.kinds.end()) continue;
    auto it = content.find(part.key);
    // The hook also runs when the content lacks its key; it then gets a null value and has to cope
    // with that.
    if (part.load) part.load(*document, it == content.end() ? nlohmann::json() : *it);
  }
  return document;
}

// Drops the reason for a refusal; callers that must tell a damaged file from a foreign one use
// load_file_checked.
DocumentPtr DocumentModel::load_file(Instance* instance, const std::filesystem::path& path) {
  return load_file_checked(instance, path).document;
}

LoadedFile DocumentModel::load_file_checked(Instance* instance, const std::filesystem::path& path) {
  LoadedFile loaded;
  auto expected = kind_from_suffix(path);
  if (!expected) {
    loaded.refusal = FileRefusal::not_a_document;
    return loaded;
  }
  // Cleared so that the error reported below cannot be a leftover from an earlier call.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    loaded.refusal = FileRefusal::unreadable;
    loaded.error = errno;
    return loaded;
  }
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  // Bytes that do not even parse: a broken simulator document still names its
  // format, or begins as a canonical file does (its keys sorted, "content" first).
  const bool looks_like_ours =
      text.find("\"verlinde-kompas-sim\"") != std::string::npos || text.rfind("{\"content\":", 0) == 0;
  // A canonical file cut off after {"content":{ is thus damaged, while unparsable bytes with
  // neither sign are not a document.
  const FileRefusal unparsable = looks_like_ours ? FileRefusal::damaged : FileRefusal::not_a_document;
  // Canonical files start with "{": a byte-order mark is another file.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    loaded.refusal = FileRefusal::not_a_document;
    return loaded;
  }
  // Nesting is measured on the raw text, before there is a value that recursive walks such as
  // collect_ids would follow level by level.
  if (!valid_utf8(text) || os::json_nesting_depth(text) > os::MAX_JSON_NESTING) {
    loaded.refusal = unparsable;
    return loaded;
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    loaded.refusal = unparsable;
    return loaded;
  }
  auto format = value.is_object() ? value.find("format") : value.end();
  if (!value.is_object() || format == value.end() || *format != "verlinde-kompas-sim") {
    loaded.refusal = FileRefusal::not_a_document;
    return loaded;
  }
  // A document of another kind under this suffix is intact, only not this kind of document.
  auto kind = value.find("kind");
  // Only a known but different kind is refused here. A missing or unknown kind goes on to
  // from_json, whose FormatError makes the file damaged.
  if (kind != value.end() && kind->is_string() && kind_from_key(kind->get<std::string>()) &&
      kind_from_key(kind->get<std::string>()) != expected) {
    loaded.refusal = FileRefusal::not_a_document;
    return loaded;
  }
  // From here on the file claims to be a simulator document, so a wrong member or value kind means
  // damaged. Exceptions of other types pass through to the caller.
  try {
    loaded.document = from_json(instance, value, expected);
  } catch (const nlohmann::json::exception&) {
    loaded.refusal = FileRefusal::damaged;
  } catch (const FormatError&) {
    loaded.refusal = FileRefusal::damaged;
  }
  return loaded;
}

DocumentPtr DocumentModel::create(Instance* instance, DocKind kind) {
  auto document = std::make_shared<DocumentModel>(instance, kind);
  for (const auto& part : content_parts()) {
    if (std::find(part.kinds.begin(), part.kinds.end(), kind) == part.kinds.end()) continue;
    if (part.create) part.create(*document);
  }
  // Drawn only after every part has been created, so the walk meets the complete document.
  // from_json makes no such call itself.
  document->draw_references();
  return document;
}

bool DocumentModel::write_file(const std::filesystem::path& path) {
  std::int64_t before = saves;
  // Raised before the text is made, because the text contains the count: a document at 2 is
  // written with 3, and a failed write sets it back to 2.
  ++saves;
  std::string text = to_file_text();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file << text;
  // Closing flushes what is still buffered, so the test after it also catches a write that fails
  // only at the end.
  file.close();
  if (!file) {
    saves = before;
    return false;
  }
  return true;
}

// The document takes its own reference first, then the parts are walked in walk order. A second
// call gives the document a new number, and the index no longer accepts the old one for it.
void DocumentModel::draw_references() {
  reference = instance()->next_reference();
  for (const auto& part : content_parts()) {
    if (std::find(part.kinds.begin(), part.kinds.end(), kind_) == part.kinds.end()) continue;
    if (parts.count(part.key) && part.walk) part.walk(*this);
  }
}

namespace {
void register_builtin_parts() { register_document_parts(); }
}  // namespace

}  // namespace kompas_sim
