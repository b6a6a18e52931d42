/*
 * Holds the state of one simulated application: open documents, activation history, test actions,
 * looked-up names and the reference counter. Opening a file loads it, sets its path, draws its
 * references and then lists it; closing takes it out of the list and the history and marks it
 * closed. Methods that touch the document lists take one recursive mutex, so they can call each
 * other. Name lookups, action runs and reference drawing take no lock themselves and rely on the
 * caller holding it.
 */
#include "platform/kompas_sim/instance.hpp"

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/paths.hpp"
#include "platform/kompas_sim/roots.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

// "Graphic.kds" in Windows-1251 with CR LF line ends.
void write_default_catalogue(const std::filesystem::path& folder) {
  // Each line is UTF-8 here and converted to Windows-1251 below.
  const char* lines[] = {"; коды документов",        "СБ=Сборочный чертеж",   "ВО=Чертеж общего вида",
                         "ГЧ=Габаритный чертеж",     "МЧ=Монтажный чертеж",   "Э3=Схема электрическая принципиальная",
                         "ПЗ=Пояснительная записка", "ТУ=Технические условия"};
  std::string out;
  for (const char* line : lines) {
    std::string text = line;
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      // Takes a two-byte UTF-8 sequence, so the lines above must hold only ASCII and two-byte
      // characters. Bytes D0 A1 give (0x10 << 6) | 0x21 = 0x421, written below as 0xC0 + 0x11 =
      // 0xD1.
      std::uint32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      i += 2;
      // This range is unbroken in both encodings, so an offset is enough. The letters Ё and ё lie
      // outside it and are mapped singly.
      if (cp >= 0x410 && cp <= 0x44F) {
        out += static_cast<char>(0xC0 + (cp - 0x410));
      } else if (cp == 0x401) {
        out += static_cast<char>(0xA8);
      } else if (cp == 0x451) {
        out += static_cast<char>(0xB8);
      } else {
        out += '?';
      }
    }
    out += "\r\n";
  }
  // Binary mode keeps the CR LF pairs as written; text mode on Windows would expand each LF again.
  std::ofstream file(folder / "Graphic.kds", std::ios::binary);
  file << out;
}

}  // namespace

Instance::Instance(InstanceOptions options, bool launched)
    : options_(std::move(options)),
      launched_(launched),
      visible_(options_.visible),
      hide_message_(options_.hide_message),
      system_folder_(options_.system_folder) {
  // Only a folder created here is marked as owned, and the destructor deletes just that one. A
  // folder given in the options is left in place.
  if (system_folder_.empty()) {
    std::random_device rd;
    auto folder = std::filesystem::temp_directory_path() /
                  ("kompas-sim-system-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(folder);
    write_default_catalogue(folder);
    system_folder_ = folder;
    own_system_folder_ = true;
  }
  api5_root_ = make_api5_root(this);
  api7_root_ = make_api7_root(this);
  documents_node_ = make_documents_node(this);
}

Instance::~Instance() {
  if (own_system_folder_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(system_folder_, ignored);
  }
}

NodePtr Instance::api5_root() { return api5_root_; }
NodePtr Instance::api7_root() { return api7_root_; }
NodePtr Instance::documents_node() { return documents_node_; }

std::vector<DocumentPtr> Instance::documents() const {
  // The caller gets a copy, so it can walk the list after the lock is released while documents
  // open or close.
  std::lock_guard<std::recursive_mutex> guard(const_cast<std::recursive_mutex&>(mutex_));
  return documents_;
}

DocumentPtr Instance::active() const {
  std::lock_guard<std::recursive_mutex> guard(const_cast<std::recursive_mutex&>(mutex_));
  return history_.empty() ? nullptr : history_.back();
}

void Instance::activate(const DocumentPtr& document) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Erasing first keeps a document in the history once. With A, B and C opened in that order,
  // activating A gives B, C, A, and closing A then makes C active again.
  history_.erase(std::remove(history_.begin(), history_.end(), document), history_.end());
  history_.push_back(document);
}

void Instance::add_document(const DocumentPtr& document) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  documents_.push_back(document);
  activate(document);
}

void Instance::remove_document(const DocumentPtr& document) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  documents_.erase(std::remove(documents_.begin(), documents_.end(), document), documents_.end());
  history_.erase(std::remove(history_.begin(), history_.end(), document), history_.end());
  document->mark_closed();
}

DocumentPtr Instance::find_open(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> guard(const_cast<std::recursive_mutex&>(mutex_));
  for (const auto& document : documents_) {
    // A document with an empty path never matches, whatever path is asked for.
    if (!document->path_name.empty() && same_path(document->path_name, path)) return document;
  }
  return nullptr;
}

void Instance::on_call(const std::string& key, Access access, Nth nth, When when, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The trailing 0 is the count of matching accesses, so counting starts when the action is
  // registered.
  actions_.push_back({key, access, nth, when, std::move(action), 0});
}

bool Instance::look_up_name(Node& node, const std::string& name) {
  // Nodes with the same interface list share one set, so a name met on one costs no lookup on the
  // next. The node keeps a pointer into looked_up_names_, so its entries must stay in place while
  // nodes use them.
  if (!node.looked_up_names) node.looked_up_names = &looked_up_names_[node.interfaces()];
  auto& names = *node.looked_up_names;
  if (names.find(name) != names.end()) return false;
  names.insert(name);
  calls_.record_lookup();
  return true;
}

void Instance::run_actions(const std::string& key, Access access, When when) {
  // Collected first: an action may add further actions.
  std::vector<std::function<void()>> due;
  for (auto& a : actions_) {
    if (a.key != key || a.access != access) continue;
    // Counting only in the before pass gives both passes the same number: on the second access
    // seen becomes 2 here and is still 2 in the after pass. An access that throws in between is
    // counted, but its after-actions do not run.
    if (when == When::before) ++a.seen;
    if (a.when == when && a.nth.matches(a.seen)) due.push_back(a.action);
  }
  for (auto& action : due) action();
}

void Instance::stop() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Handle::dispatch tests this flag again once it gets the lock, so a call that waited during the
  // stop reports a disconnect.
  running_ = false;
  for (auto& document : documents_) document->mark_closed();
  documents_.clear();
  history_.clear();
}

void Instance::draw_loaded_references(DocumentModel& document) {
  // The resolved comparison key lets different spellings of a path meet in one entry. If resolving
  // throws, the path text itself serves.
  std::string key;
  try {
    key = os::path_text(os::path_compare_key(os::resolve_path(os::path_from_text(document.path_name))));
  } catch (const std::exception&) {
    key = document.path_name;
  }
  auto first = first_reference_starts_.find(key);
  if (first == first_reference_starts_.end()) {
    // Noted before drawing, as the start a later reopening can go back to.
    first_reference_starts_[key] = reference_counter_;
    document.draw_references();
    return;
  }
  if (!faults_.stable_references_on(document)) {
    document.draw_references();
    return;
  }
  // Rewinds the counter for this drawing only. If the first opening began at 100 and the counter
  // is now 500, drawing 20 references ends at 120 and the maximum restores 500, so later objects
  // do not reuse numbers already given out.
  const auto counter = reference_counter_;
  reference_counter_ = first->second;
  document.draw_references();
  reference_counter_ = std::max(counter, reference_counter_);
}

DocumentPtr UserControls::open(const std::filesystem::path& path, OpenOptions options) {
  std::lock_guard<std::recursive_mutex> guard(instance_.lock());
  // An open file is not loaded twice: its document becomes active and the new options are ignored.
  if (auto existing = instance_.find_open(os::path_text(path))) {
    instance_.activate(existing);
    return existing;
  }
  auto document = DocumentModel::load_file(&instance_, path);
  if (!document) return nullptr;
  document->path_name = os::path_text(path);
  document->read_only = options.read_only;
  document->visible = options.visible;
  // Needs path_name, set above, to find the file's first opening. References are drawn before the
  // document is listed.
  instance_.draw_loaded_references(*document);
  instance_.add_document(document);
  return document;
}

void UserControls::close(const DocumentPtr& document, Save save) {
  std::lock_guard<std::recursive_mutex> guard(instance_.lock());
  // Asking to save a read-only document or one without a path closes it with nothing written and
  // no error. The write comes before the removal marks the document closed.
  if (save == Save::yes && !document->read_only && !document->path_name.empty())
    document->write_file(os::path_from_text(document->path_name));
  instance_.remove_document(document);
}

void UserControls::activate(const DocumentPtr& document) { instance_.activate(document); }

void UserControls::set_visible(bool visible) {
  std::lock_guard<std::recursive_mutex> guard(instance_.lock());
  instance_.set_visible(visible);
}

void UserControls::set_hide_message(int value) {
  std::lock_guard<std::recursive_mutex> guard(instance_.lock());
  instance_.set_hide_message(value);
}

void UserControls::edit(const DocumentPtr& document, const std::function<void(DocumentModel&)>& change) {
  // The lock keeps calls from other threads from seeing the change half done.
  std::lock_guard<std::recursive_mutex> guard(instance_.lock());
  change(*document);
  // The change may add, remove or replace objects behind the members' back.
  document->reference_index.clear();
  document->changed = true;
}

}  // namespace kompas_sim
