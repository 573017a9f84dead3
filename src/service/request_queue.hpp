#pragma once
// The bounded queue between the stdin reader (one producer) and the main thread (one consumer).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "common/json.hpp"

namespace kv77 {

class RequestQueue {
 public:
  static constexpr std::size_t kCapacity = 8;

  struct TimedOut {};
  struct Closed {};
  using Received = std::variant<Json, TimedOut, Closed>;

  // Producer: waits while the queue is full; false when the consumer has gone.
  bool push(Json request);
  // Producer's end: the consumer sees Closed once everything queued is taken.
  void close_sender();

  // Consumer: a request, TimedOut after `wait`, or Closed.
  Received receive(std::chrono::milliseconds wait);
  // Consumer's end: a producer waiting on a full queue returns false.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Json> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace kv77
