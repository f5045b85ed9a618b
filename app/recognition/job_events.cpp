#include "app/recognition/job_events.h"

#include <utility>

namespace app {

void EventQueue::push(JobEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::optional<JobEvent> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  JobEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace app
