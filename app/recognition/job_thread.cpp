#include "app/recognition/job_thread.h"

#include <utility>

namespace app {

JobThread::JobThread(Body body) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_, body = std::move(body)] {
    try {
      body(shared->abort_requested);
    } catch (...) {
      // The body reports its own failures; nothing may leave a thread.
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
    }
    shared->ended_signal.notify_all();
  });
}

JobThread& JobThread::operator=(JobThread&& other) noexcept {
  if (this != &other) {
    stop(kStopWait);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

JobThread::~JobThread() {
  stop(kStopWait);
}

bool JobThread::running() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return !shared_->ended;
}

void JobThread::request_abort() {
  if (shared_) shared_->abort_requested = true;
}

bool JobThread::stop(std::chrono::milliseconds limit) {
  if (!shared_) return true;
  request_abort();
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    ended = shared_->ended_signal.wait_for(lock, limit, [this] { return shared_->ended; });
  }
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  return ended;
}

void JobThread::wait() {
  if (!shared_) return;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->ended_signal.wait(lock, [this] { return shared_->ended; });
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace app
