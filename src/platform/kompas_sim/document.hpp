#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

enum class DocKind { drawing = 1, fragment = 2, specification = 3, part = 4, assembly = 5, text = 6 };

const char* kind_key(DocKind kind);  // "drawing", ...
std::optional<DocKind> kind_from_key(const std::string& key);
// ".cdw" drawing, ".frw" fragment, ".spw" specification, ".m3d", ".a3d", ".kdw"; case-insensitive.
std::optional<DocKind> kind_from_suffix(const std::filesystem::path& path);
const char* suffix_of(DocKind kind);

// A file that is not a simulator document of the expected kind.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DocumentModel;
using DocumentPtr = std::shared_ptr<DocumentModel>;

// Why a file is refused as a document: `Documents.Open` answers null for all
// of them alike, as KOMPAS does; the reason is what the program tells the user.
enum class FileRefusal {
  none,            // the file loads
  unreadable,      // its bytes cannot be read (`error` holds the system's errno)
  not_a_document,  // not a simulator document of a known kind: another format, text, a byte-order mark
  damaged,         // a simulator document whose content is broken (cut off, wrong keys or kinds)
};

struct LoadedFile {
  DocumentPtr document;  // null when refused
  FileRefusal refusal = FileRefusal::none;
  int error = 0;
};

// The objects of one document that a lookup by reference finds, by reference
// (see find_by_reference).
struct ReferenceIndex {
  struct Entry {
    std::weak_ptr<Node> object;
    std::weak_ptr<Node> life;  // the object whose death makes it unfindable
    bool mortal = false;       // false: found dead or alive
  };
  std::unordered_map<std::int32_t, Entry> entries;
  bool built = false;
  std::uint64_t draws = 0;  // the instance's reference draws when it was built

  void clear() {
    entries.clear();
    built = false;
  }
};

// One top-level key of a document's "content": how it is loaded, saved and
// walked for references. Each node kind registers its part (see README).
struct ContentPart {
  std::string key;
  int walk_order = 0;  // references are drawn in ascending order of parts
  std::vector<DocKind> kinds;
  std::function<void(DocumentModel&, const nlohmann::json&)> load;
  // Adds the part's value to `content` (nothing when it equals its default).
  std::function<void(const DocumentModel&, nlohmann::json& content)> save;
  // Draws references for the part's objects (after load).
  std::function<void(DocumentModel&)> walk;
  // Fills the part of a new document of this kind (`IDocuments.Add`).
  std::function<void(DocumentModel&)> create;
};

void register_content_part(ContentPart part);
const std::vector<ContentPart>& content_parts();

// The document: its API7 node, its stored content and its session state.
class DocumentModel : public Node {
 public:
  DocumentModel(Instance* instance, DocKind kind);

  DocKind kind() const { return kind_; }
  DocumentModel* owner_document() const override { return const_cast<DocumentModel*>(this); }
  bool document_closed() const override { return !open; }
  // Closes the document for its nodes: they answer RPC_E_DISCONNECTED from now on.
  void mark_closed() {
    open = false;
    *closed_ = true;
  }
  std::shared_ptr<const bool> closed_flag() const { return closed_; }
  std::string selector_name() const override;

  // Session state (never stored).
  std::string path_name;  // as passed to Open/SaveAs; "" while never saved
  bool changed = false;
  bool read_only = false;
  bool visible = true;
  bool open = true;
  // Kept in step with the objects' creation (new references) and death; a
  // change outside the members (a test's edit) clears it.
  ReferenceIndex reference_index;

  // Stored.
  std::int64_t next_id = 1;
  std::int64_t saves = 0;
  // Parts of "content" by key, kept as the node kinds put them.
  std::map<std::string, std::shared_ptr<void>> parts;

  template <class T>
  std::shared_ptr<T> part(const std::string& key) const {
    auto it = parts.find(key);
    return it == parts.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Per-document test settings.
  std::string separator = "\n";
  bool keep_trailing_blanks = false;

  std::string name() const;  // file name of path_name, "" when unsaved
  std::int64_t take_id() { return next_id++; }
  void mark_changed() { changed = true; }

  // The API5 node of the document (ksDocument2D, ksSpcDocument or ksDocument3D).
  NodePtr api5_node();
  // A collection or helper node of this document, made once per name.
  NodePtr helper(const std::string& name, std::vector<std::string> interfaces);

  // Canonical file form (keys sorted, compact, non-ASCII kept).
  nlohmann::json to_json() const;
  std::string to_file_text() const;
  static DocumentPtr from_json(Instance* instance, const nlohmann::json& value, std::optional<DocKind> expected);
  static DocumentPtr load_file(Instance* instance, const std::filesystem::path& path);
  // The same reading, with the reason of a refusal.
  static LoadedFile load_file_checked(Instance* instance, const std::filesystem::path& path);
  static DocumentPtr create(Instance* instance, DocKind kind);
  // Writes the document with its "saves" count advanced.
  bool write_file(const std::filesystem::path& path);
  // Draws references for the document and every object (load order walk).
  void draw_references();

 private:
  DocKind kind_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
  NodePtr api5_;
  std::map<std::string, NodePtr> helpers_;
};

// Finding a live object of a document by its reference: each kind of object
// registers a lister, which tells `visit`, in walk order, every object that a
// lookup finds now, with the object whose death makes it unfindable (itself,
// its table; null for one found dead or alive). The first listed wins.
using ReferenceVisit = std::function<void(const NodePtr& object, const NodePtr& life)>;
using ReferenceLister = std::function<void(DocumentModel&, const ReferenceVisit&)>;
void register_reference_lister(ReferenceLister lister);
// Answered from the document's index, so a lookup costs the same however
// many objects the document holds; the index is listed anew when a
// reference was drawn since (an object created) and the reference is not in it.
NodePtr find_by_reference(DocumentModel& document, std::int32_t reference);

// Canonical JSON text of a value: sorted keys, no blanks, non-ASCII kept, -0.0 as 0.0.
std::string canonical_text(const nlohmann::json& value);

// Strict reading helpers for content parts: unknown keys and wrong kinds are FormatError.
void require_keys(const nlohmann::json& object, std::initializer_list<const char*> allowed, const char* where);
void require_kind(const nlohmann::json& value, nlohmann::json::value_t type, const char* where);

}  // namespace kompas_sim
