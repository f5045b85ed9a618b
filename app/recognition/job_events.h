#pragma once
// What the recognition job tells the window, and the queue that carries it there.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transcriber_core/transcript.h"

namespace app {

// `duration`: the container's overall duration in seconds, 0 when it reports none.
struct DurationEvent {
  double seconds = 0.0;
};

// `notice`: something the user should know about the run that does not stop it (the speech
// detector standing in for the unavailable network). At most once, before the first `progress`.
struct NoticeEvent {
  std::string message;
};

// `progress`: sent after every recognised segment.
struct ProgressEvent {
  int percent = 0;        // 0..99
  double position = 0.0;  // end of the newest segment, seconds
  double total = 0.0;     // the recognizer's duration, 0 when unknown
  int count = 0;          // segments so far, at least 1
};

// `done`: the last event of a successful job.
struct DoneEvent {
  std::vector<transcriber_core::TranscriptSegment> segments;
  double total = 0.0;
  // Damaged parts of the file's audio that were left out.
  int64_t skipped_damaged = 0;
};

// `error`: the last event of a failed job.
struct ErrorEvent {
  std::string message;
  std::string details;
};

using JobEvent = std::variant<DurationEvent, NoticeEvent, ProgressEvent, DoneEvent, ErrorEvent>;

// Unbounded first-in first-out queue between one writer thread and the UI thread. Neither side
// ever waits for the other beyond the short critical section of a push or a pop.
class EventQueue {
 public:
  void push(JobEvent event);
  std::optional<JobEvent> try_pop();

 private:
  std::mutex mutex_;
  std::deque<JobEvent> events_;
};

}  // namespace app
