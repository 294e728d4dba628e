/*
 * Lets every copy of a PassDeadline share one stop flag and one in-progress record through the
 * shared State, so a copy made by for_request stops together with the original. PassElement::begin
 * marks an element as in progress unless the pass is already stopped or past its deadline. stop
 * sets the flag, reports the running element through on_wait and blocks until that element's
 * destructor clears it.
 */
#include "booking/pass_deadline.h"

namespace kestrun {

PassDeadline::PassDeadline(Deadline at) : state_(std::make_shared<State>()), at_(at) {}

bool PassDeadline::passed() const {
  if (kestrun::passed(at_)) return true;
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

PassDeadline PassDeadline::for_request(std::int64_t request_id) const {
  // The copy shares state_; only the request id reported to stop differs.
  PassDeadline copy = *this;
  copy.request_id_ = request_id;
  return copy;
}

void PassDeadline::stop(
    const std::function<void(std::optional<std::int64_t> request_id)>& on_wait) const {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  if (!state_->in_progress) return;
  on_wait(state_->in_progress_for);
  state_->ended.wait(lock, [&] { return !state_->in_progress; });
}

bool PassElement::begin() {
  if (begun_) return true;
  auto& state = *deadline_.state_;
  std::lock_guard lock(state.mutex);
  // The clock is read under the lock: an element the run has not seen begin never begins later.
  if (state.stopped || kestrun::passed(deadline_.at_)) return false;
  state.in_progress = true;
  state.in_progress_for = deadline_.request_id_;
  begun_ = true;
  return true;
}

PassElement::~PassElement() {
  if (!begun_) return;
  auto& state = *deadline_.state_;
  {
    std::lock_guard lock(state.mutex);
    state.in_progress = false;
  }
  state.ended.notify_all();
}

}  // namespace kestrun
