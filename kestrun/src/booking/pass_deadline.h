// PassDeadline: the booking-request pass's deadline, shared between the pass and the run that waits
// for it (sync_bookings), and PassElement, one element of a polled request (a save, change,
// cancellation or read-back) in the pass.
//
// The pass looks at the deadline only between elements and where an element may be dropped: at the
// patient search of a save, which only reads. An element that has begun, which it does before its
// first write (its transaction, or its result row), runs to its end: the commit, the index upkeep,
// BEHA.LCK and its result row, however long its lock attempts and its result-row attempts take. No
// element begins once the deadline has come. At the deadline the run stops the pass (stop), which
// waits for the element in progress, so that nothing the pass writes is ever cut off by the end of
// the process that follows the upload.
//
// A PassDeadline is a handle: copies share one state, so the run keeps one and hands a copy to the
// pass's thread. Any thread may use it; one element is in progress at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrun {

using Deadline = std::chrono::steady_clock::time_point;

// Whether the deadline has come.
inline bool passed(Deadline deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

class PassDeadline {
 public:
  // A deadline with a state of its own; Deadline::max() never passes. Implicit, so that a plain
  // time point serves wherever nobody else waits for the pass.
  PassDeadline(Deadline at = Deadline::max());

  Deadline at() const { return at_; }
  // Whether no element may begin any more: the deadline has come or the run has stopped the pass.
  bool passed() const;
  // The same deadline for the elements of the polled request `request_id`, which the run names when
  // it waits for one of them.
  PassDeadline for_request(std::int64_t request_id) const;

  // The run's side, once the deadline has come: no element begins from now on. When one is in
  // progress, `on_wait` is called with its request id (none for an element of the pass itself, such
  // as the repair of an interrupted commit before the first request), and stop returns only after
  // it has ended.
  void stop(const std::function<void(std::optional<std::int64_t> request_id)>& on_wait) const;

 private:
  friend class PassElement;
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool stopped = false;
    bool in_progress = false;                     // an element has begun and not yet ended
    std::optional<std::int64_t> in_progress_for;  // the request id of that element, if any
  };
  std::shared_ptr<State> state_;
  Deadline at_;
  std::optional<std::int64_t> request_id_;
};

// One element of the pass, from the check before it to its end (when it is destroyed).
class PassElement {
 public:
  explicit PassElement(const PassDeadline& deadline) : deadline_(deadline) {}
  ~PassElement();
  PassElement(const PassElement&) = delete;
  PassElement& operator=(const PassElement&) = delete;

  // Begins the element before its first write; true when it has begun already. False when the
  // deadline has come or the pass was stopped: the element must then end without writing anything.
  bool begin();

 private:
  PassDeadline deadline_;
  bool begun_ = false;
};

}  // namespace kestrun
