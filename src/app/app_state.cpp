#include "app/app_state.h"

namespace bv {

bool AppHandle::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lk(mutex_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> AppHandle::state() const {
  std::lock_guard lk(mutex_);
  return state_;
}

}  // namespace bv
