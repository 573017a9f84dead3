#pragma once
// Delivery times of the journal turned into the JSON objects shown to the desktop and in reports.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "journal/journal.hpp"

namespace kv77 {

// {"attempts","cloud_ack_ms","queue_ms","waiting_ms"} of one event, or null when it was never stored.
using DeliveryTiming = Json;
// {"ack_p50_ms","ack_p95_ms","oldest_pending_ms","pending","samples"} of one owner and board.
using OutboxStats = Json;

Result<DeliveryTiming> event_delivery_timing(Journal& journal, std::string_view owner, std::string_view board,
                                             std::string_view session, std::string_view dart_id,
                                             std::int64_t revision, std::string_view kind);

Result<OutboxStats> outbox_stats(Journal& journal, std::string_view owner, std::string_view board);

// Nearest-rank percentile `p` (1..100) of values sorted ascending; nullopt when there are none.
std::optional<std::int64_t> nearest_rank_percentile(std::span<const std::int64_t> sorted, int p);

}  // namespace kv77
