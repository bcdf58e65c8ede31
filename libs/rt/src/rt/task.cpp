#include "rt/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace rt {

void AbortHandle::abort() const {
  if (core_) core_->abort();
}

bool AbortHandle::finished() const { return core_ && core_->finished(); }

}  // namespace rt

namespace rt::detail {

namespace asio = boost::asio;

void TaskCore::abort() {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    abort_asked_ = true;
  }
  // The signal is not thread-safe: it is emitted on the task's own strand,
  // between two of its steps.
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->done_) return;
    }
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void TaskCore::finish(std::exception_ptr error) {
  TaskEnd end = TaskEnd::Finished;
  std::string failure;
  if (error) {
    bool asked;
    {
      std::lock_guard lock(mutex_);
      asked = abort_asked_;
    }
    end = TaskEnd::Failed;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (asked && e.code() == asio::error::operation_aborted) {
        end = TaskEnd::Aborted;
      } else {
        failure = e.what();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an exception that is not a std::exception";
    }
  }
  std::move_only_function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    end_ = end;
    failure_ = std::move(failure);
    waiter = std::move(waiter_);
  }
  if (waiter) waiter();
}

void TaskCore::on_end(std::move_only_function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (abandoned_) {
    lock.unlock();
    return;  // `fn` goes here, uncalled
  }
  if (!done_) {
    waiter_ = std::move(fn);
    return;
  }
  lock.unlock();
  fn();
}

void TaskCore::abandon() {
  std::move_only_function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    abandoned_ = true;
    waiter = std::move(waiter_);
  }
  // The waiter goes here, outside the lock, uncalled: what it holds (the
  // watcher's coroutine) is destroyed with it.
}

TaskEnd TaskCore::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::string TaskCore::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::shared_ptr<TaskCore::Strand> strand_of(Runtime& runtime) {
  return std::make_shared<TaskCore::Strand>(asio::make_strand(executor(runtime)));
}

}  // namespace rt::detail
