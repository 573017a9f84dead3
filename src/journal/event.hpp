#pragma once
// The event record: one observed dart or removal, as stored in the journal and shown to the desktop.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// Owner and board of every local event (never delivered to the cloud).
inline constexpr std::string_view kLocalOwner = "UNASSIGNED_LOCAL";
inline constexpr std::string_view kLocalBoard = "local-preview";

// Fields in their stored order. owner..kind form the event key.
struct Event {
  std::string owner;
  std::string board;
  std::string session;
  std::string dart_id;
  std::int64_t revision = 0;
  std::string kind;
  Json payload;

  // Field by field; the payload by strict JSON equality (1 and 1.0 differ).
  friend bool operator==(const Event& a, const Event& b);
};

// The object form for the desktop line: the seven keys in byte order.
Json event_to_json(const Event& event);

// The stored body: compact JSON with the keys in field order (owner ... payload) and the
// payload in the compact writer's form. Deterministic: the same Event always gives the same bytes.
std::string event_body(const Event& event);

// Reads a stored body (object with keys in any order, or a seven-element array) back.
// Errors carry the reader's message followed by " at line L column C".
Result<Event> deserialize_event(std::string_view text);

}  // namespace kv77
