/*
 * A bounded queue of requests for one producer and one consumer, guarded by a single mutex. push
 * blocks while eight items wait, and receive waits up to a timeout. Either side's close wakes the
 * other: closing the receiver drops queued items, while closing the sender lets queued items drain
 * before Closed is returned.
 */
#include "service/request_queue.hpp"

namespace kv77 {

bool RequestQueue::push(Json request) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return items_.size() < kCapacity || receiver_closed_; });
  if (receiver_closed_) return false;
  items_.push_back(std::move(request));
  not_empty_.notify_one();
  return true;
}

void RequestQueue::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  not_empty_.notify_all();
}

RequestQueue::Received RequestQueue::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const bool ready = not_empty_.wait_for(lock, wait, [&] { return !items_.empty() || sender_closed_; });
  if (!ready) return TimedOut{};
  // If the wait ended with nothing queued, the predicate held only because the sender closed.
  if (items_.empty()) return Closed{};
  Json item = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return item;
}

void RequestQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  items_.clear();
  not_full_.notify_all();
}

}  // namespace kv77
