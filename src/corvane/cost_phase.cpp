/*
 * Keeps a phase per thread and one observer per process; a scope's entry and exit both store the
 * phase, then call the observer on that thread.
 */
#include "corvane/cost_phase.hpp"

#include <atomic>

namespace corvane::cost_phase {

namespace {

std::atomic<Observer> observer{nullptr};
thread_local std::string_view phase_of_thread;

void change(std::string_view phase) {
  phase_of_thread = phase;
  if (const Observer listening = observer.load(std::memory_order_acquire)) listening(phase);
}

}  // namespace

void set_observer(Observer listening) { observer.store(listening, std::memory_order_release); }

std::string_view current() { return phase_of_thread; }

// The outer phase is saved before change() overwrites it.
Scope::Scope(std::string_view phase) : outer_(phase_of_thread) { change(phase); }

Scope::~Scope() { change(outer_); }

}  // namespace corvane::cost_phase
