// rt/abort.hpp: the handle that stops an abortable task (rt/task.hpp), for
// code that keeps and uses handles without seeing Asio.
//
//   rt::AbortHandle stop = task.abort_handle();
//   stop.abort();   // from any thread; the task stops at its next await
//
// Copies share one task. An empty handle does nothing. Dropping a handle
// never stops its task.
#pragma once
#include <memory>

namespace rt {

enum class TaskEnd { Finished, Failed, Aborted };

namespace detail {
class TaskCore;
}

class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  // Asks the task to stop; nothing when it has already ended.
  void abort() const;
  // Whether the task has ended, however it ended.
  bool finished() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

}  // namespace rt
