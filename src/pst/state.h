// The PST part of the application state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pst/registry.h"

namespace bv {

struct PstState {
  PstArchiveRegistry registry;
  // Held around each registry change of an open or a close together with its
  // load-modify-save of the mounted list, so the two never lose each other's change.
  std::mutex mounted_list_lock;
  // A migration run is active: raised only by acquire_migration_run's compare-and-set.
  std::shared_ptr<std::atomic<bool>> migration_running = std::make_shared<std::atomic<bool>>(false);
  // The user asked the active run to stop; cleared when a run starts.
  std::shared_ptr<std::atomic<bool>> migration_cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace bv
