#pragma once
// The thread of one recognition job, owned by whoever started it, together with the flag that
// asks the job to stop. Nothing global keeps count of jobs: the owner knows whether its job is
// still running and decides what its own end means for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace app {

// Set once by the job's owner; the job reads it between its units of work.
using AbortFlag = std::atomic<bool>;

class JobThread {
 public:
  using Body = std::function<void(const AbortFlag& abort_requested)>;

  // How long closing the window or dropping the handle waits for a job that was asked to stop.
  static constexpr std::chrono::milliseconds kStopWait{1000};

  JobThread() = default;
  // Runs `body` on a new thread (std::system_error when none can be started). The body must own
  // everything it uses, since a job that ignores the abort flag may outlive this handle.
  explicit JobThread(Body body);
  JobThread(JobThread&& other) noexcept = default;
  // Stops the job this handle held before (as the destructor does) and takes over `other`'s.
  JobThread& operator=(JobThread&& other) noexcept;
  // Stops the job with stop(kStopWait).
  ~JobThread();

  // Whether a job was started and its body has not returned yet.
  bool running() const;

  void request_abort();

  // Asks the job to stop and waits up to `limit` for its body to return. True when the job has
  // ended and its thread is joined; false when it still runs, in which case its thread is left
  // to finish on its own and running() keeps telling whether it has.
  bool stop(std::chrono::milliseconds limit);

  // Waits, without asking the job to stop, until its body has returned, and joins the thread.
  void wait();

 private:
  struct Shared {
    AbortFlag abort_requested{false};
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
  };

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace app
