#pragma once
// Jobs on real threads that wait at their start until the test lets them run, so a test decides
// what the window sees before, between and after a job's events, and the thread hand-over is the
// real one (ThreadSanitizer watches it).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/recognition/job_thread.h"

namespace zt::test {

class GatedJobs {
 public:
  // The start_job of a RunEnvironment.
  std::function<app::JobThread(app::JobThread::Body)> starter() {
    return [this](app::JobThread::Body body) {
      auto gate = std::make_shared<Gate>();
      gates_.push_back(gate);
      return app::JobThread([gate, body = std::move(body)](const app::AbortFlag& abort_requested) {
        if (gate->wait_until_open(abort_requested)) body(abort_requested);
        gate->finish();
      });
    };
  }

  // Jobs started and not yet let run.
  std::size_t pending() const {
    std::size_t count = 0;
    for (const auto& gate : gates_) count += gate->is_open() ? 0 : 1;
    return count;
  }

  // Lets every job started so far run, and waits until each has finished its body.
  void run_all() {
    for (const auto& gate : gates_) gate->open();
    for (const auto& gate : gates_) gate->wait_finished();
  }

  // Whether every job started so far has returned from its body (or skipped it when aborted).
  bool all_finished() const {
    for (const auto& gate : gates_) {
      if (!gate->is_finished()) return false;
    }
    return true;
  }

  // Lets the jobs run without waiting for them.
  void release_all() {
    for (const auto& gate : gates_) gate->open();
  }

 private:
  class Gate {
   public:
    // True once opened; false when the job was asked to stop before that (its body is skipped).
    bool wait_until_open(const app::AbortFlag& abort_requested) {
      std::unique_lock lock(mutex_);
      while (!open_) {
        if (abort_requested.load()) return false;
        // The abort flag signals nobody; look at it again every millisecond.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
      }
      return true;
    }
    void open() {
      std::lock_guard lock(mutex_);
      open_ = true;
      changed_.notify_all();
    }
    bool is_open() const {
      std::lock_guard lock(mutex_);
      return open_;
    }
    bool is_finished() const {
      std::lock_guard lock(mutex_);
      return finished_;
    }
    void finish() {
      std::lock_guard lock(mutex_);
      finished_ = true;
      changed_.notify_all();
    }
    void wait_finished() {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return finished_; });
    }

   private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool finished_ = false;
  };

  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace zt::test
