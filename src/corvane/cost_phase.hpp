// Names the phase of work that a thread is in, so that the cost benchmarks can
// divide a run's automation calls by phase. Nothing listens by default: a
// scope then costs one atomic load.
#pragma once

#include <string_view>

namespace corvane::cost_phase {

// The phases of a document's translation, in their order.
inline constexpr std::string_view OPEN_AND_STYLE = "open and style";
inline constexpr std::string_view BEFORE_REGISTRY = "before registry";
inline constexpr std::string_view PLAN = "plan";
inline constexpr std::string_view WRITES = "writes";
inline constexpr std::string_view SAVE_AND_REOPEN = "save and reopen";
inline constexpr std::string_view AFTER_REGISTRY = "after registry";
inline constexpr std::string_view DIRECT_READ = "direct read";
inline constexpr std::string_view VERIFICATION = "verification";
inline constexpr std::string_view CLOSE = "close";

// Hears every change of the calling thread's phase (entering a scope, and
// leaving it back to the outer phase, "" outside every scope). Phase names are
// string literals.
using Observer = void (*)(std::string_view phase);

// Installs (or, with null, removes) the process's observer.
void set_observer(Observer observer);

// The calling thread's phase ("" when none).
std::string_view current();

// The calling thread's phase for the scope's lifetime; nested scopes restore
// the outer one.
class Scope {
 public:
  explicit Scope(std::string_view phase);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::string_view outer_;
};

}  // namespace corvane::cost_phase
