#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kompas_sim/catalogue.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

class DocumentModel;
using DocumentPtr = std::shared_ptr<DocumentModel>;

enum class Edition { full, lt };

struct Version {
  int major = 21;
  int minor = 0;
  int release = 0;
  int build = 1;
};

struct InstanceOptions {
  Edition edition = Edition::full;
  bool visible = true;
  int hide_message = 0;
  Version version{};
  std::filesystem::path system_folder{};  // empty: a temporary folder with a default "Graphic.kds"
  Catalogue catalogue = Catalogue::standard();
};

enum class When { before, after };
enum class Save { no, yes };

struct OpenOptions {
  bool visible = true;
  bool read_only = false;
};

// One message event: an operation during which KOMPAS may show a message box.
struct MessageEvent {
  std::string operation;
  int hide_message = 0;
};

class Instance;

// What the user does in KOMPAS-3D, without any program call.
class UserControls {
 public:
  explicit UserControls(Instance& instance) : instance_(instance) {}
  DocumentPtr open(const std::filesystem::path& path, OpenOptions options = {});
  void close(const DocumentPtr& document, Save save = Save::no);
  void activate(const DocumentPtr& document);
  void set_visible(bool visible);
  void set_hide_message(int value);
  // Changes the content in code and sets Changed.
  void edit(const DocumentPtr& document, const std::function<void(DocumentModel&)>& change);

 private:
  Instance& instance_;
};

// A running simulated KOMPAS-3D.
class Instance {
 public:
  Instance(InstanceOptions options, bool launched);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Serialises every member call and every test control of the instance.
  std::recursive_mutex& lock() { return mutex_; }

  Edition edition() const { return options_.edition; }
  const Version& version() const { return options_.version; }
  bool launched() const { return launched_; }
  bool running() const { return running_; }
  bool visible() const { return visible_; }
  void set_visible(bool visible) { visible_ = visible; }
  int hide_message() const { return hide_message_; }
  void set_hide_message(int value) { hide_message_ = value; }
  const std::filesystem::path& system_folder() const { return system_folder_; }
  Catalogue& catalogue() { return options_.catalogue; }

  // Roots.
  NodePtr api5_root();
  NodePtr api7_root();
  NodePtr documents_node();

  // The document list in opening order, and the active document (or null).
  std::vector<DocumentPtr> documents() const;
  DocumentPtr active() const;
  void activate(const DocumentPtr& document);
  // Adds a loaded or created document to the list and makes it active.
  void add_document(const DocumentPtr& document);
  // Removes a document from the list; the most recently active remaining one becomes active.
  void remove_document(const DocumentPtr& document);
  // The open document whose file is `path` by the platform's path rule, or null.
  DocumentPtr find_open(const std::string& path) const;

  std::int32_t next_reference() {
    ++reference_draws_;
    return ++reference_counter_;
  }
  // How many references were drawn so far (only grows).
  std::uint64_t reference_draws() const { return reference_draws_; }
  // Draws the references of a document just loaded from its file: anew, or,
  // for a document under stable_references, the ones of its first opening.
  void draw_loaded_references(DocumentModel& document);

  UserControls& user() { return user_; }
  Faults& faults() { return faults_; }
  CallLog& calls() { return calls_; }
  // The client's bridge resolves a name once per kind of object (the node's
  // interface list, its type) and member for the run of the instance, as the
  // Windows bridge caches DISPIDs per type: true, and the lookup counted, the
  // first time; a cached lookup is no round trip. Called inside the instance lock.
  // Called for the instance's own nodes.
  bool look_up_name(Node& node, const std::string& name);
  std::vector<MessageEvent> messages() const { return messages_; }
  void record_message(const std::string& operation) { messages_.push_back({operation, hide_message_}); }

  // An action that runs around the Nth matching access of a member, on the
  // calling thread and inside the instance lock.
  void on_call(const std::string& key, Access access, Nth nth, When when, std::function<void()> action);
  void run_actions(const std::string& key, Access access, When when);

  // Stops the instance: every document closes without saving and every handle disconnects.
  void stop();

 private:
  struct Action {
    std::string key;
    Access access;
    Nth nth;
    When when;
    std::function<void()> action;
    std::int64_t seen = 0;
  };

  InstanceOptions options_;
  bool launched_;
  bool running_ = true;
  bool visible_;
  int hide_message_;
  std::filesystem::path system_folder_;
  bool own_system_folder_ = false;
  std::recursive_mutex mutex_;
  NodePtr api5_root_;
  NodePtr api7_root_;
  NodePtr documents_node_;
  std::vector<DocumentPtr> documents_;
  std::vector<DocumentPtr> history_;  // most recently activated last
  std::int32_t reference_counter_ = 0;
  std::uint64_t reference_draws_ = 0;
  std::map<std::string, std::int32_t> first_reference_starts_;  // by resolved file path
  UserControls user_{*this};
  Faults faults_;
  CallLog calls_;
  std::map<std::vector<std::string>, std::set<std::string, std::less<>>> looked_up_names_;
  std::vector<MessageEvent> messages_;
  std::vector<Action> actions_;
};

}  // namespace kompas_sim
