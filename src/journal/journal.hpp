#pragma once
// The journal: the SQLite file that keeps every event once and serves as the cloud outbox.
// A Journal is one connection, used by one thread only and never shared between threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "journal/event.hpp"

namespace kv77 {

// Most pending cloud events (receipt NULL) the whole file may hold; local events never count.
inline constexpr std::int64_t OUTBOX_LIMIT = 10'000;

namespace journal_detail {
struct Connection;
}

class Journal {
 public:
  explicit Journal(std::unique_ptr<journal_detail::Connection> connection);
  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // For the journal module's own files.
  journal_detail::Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<journal_detail::Connection> connection_;
};

// Opens (creating when missing) the journal file: WAL, synchronous FULL, 3 s busy timeout,
// tables and indexes created, local rows without a receipt marked 'local'. A path beginning with
// "file:" is an SQLite URI. `clock` stamps the delivery times and must outlive the Journal.
Result<Journal> open_journal(const std::filesystem::path& path, const Clock& clock = system_clock());

// Stores the events in one transaction, all or nothing. True when at least one row was
// inserted, false when every event was already stored with the same body.
Result<bool> append_events(Journal& journal, std::span<const Event> events);

// The oldest pending cloud event ("kv77." kinds) of this owner and board.
Result<std::optional<Event>> next_pending_event(Journal& journal, std::string_view owner, std::string_view board);

// Counts one send of a pending event; an event that is no longer pending is left alone.
Status record_send_attempt(Journal& journal, const Event& event);

// Stores a final receipt ("applied", "rejected", "duplicate", "board_only") for a pending event
// equal to `event`. False when there was nothing to acknowledge.
Result<bool> acknowledge_event(Journal& journal, const Event& event, std::string_view receipt);

// The stored receipt ("pending" while none), or nullopt when the event is unknown.
Result<std::optional<std::string>> event_receipt(Journal& journal, std::string_view owner, std::string_view board,
                                                 std::string_view session, std::string_view dart_id,
                                                 std::int64_t revision, std::string_view kind);

}  // namespace kv77
