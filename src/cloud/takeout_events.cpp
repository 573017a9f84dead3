/*
 * Writes a dart removal to the journal as two cloud events of kind kTakeoutKind sharing one
 * takeout id as dart_id: revision 1 when it starts and revision 2 when it ends. The caller keeps
 * the held id between start_takeout and finish_takeout; the finish consults the journal's receipts
 * first, so calling it twice stores one finished event.
 */
#include "cloud/takeout_events.hpp"

#include "cloud/cloud_events.hpp"
#include "journal/takeout.hpp"

namespace kv77 {

namespace {

constexpr std::int64_t kStartedRevision = 1;
constexpr std::int64_t kFinishedRevision = 2;

// The record build_cloud_event reads: only its dart_id and revision matter.
Event takeout_record(const std::string& takeout_id, std::int64_t revision) {
  Event record;
  record.dart_id = takeout_id;
  record.revision = revision;
  return record;
}

}  // namespace

Status start_takeout(Journal& journal, const std::optional<GameContext>& context,
                     std::optional<std::string>& held_takeout_id, const Clock& clock) {
  // Outside a game, or while a removal is held, nothing is stored, so a second start cannot open
  // another removal.
  if (!context || held_takeout_id) return {};
  std::string id = new_takeout_id();
  const Event started = build_cloud_event(takeout_record(id, kStartedRevision), *context,
                                          takeout_payload(id, false), kTakeoutKind, clock);
  if (auto stored = append_events(journal, std::span<const Event>(&started, 1)); !stored) return fail(stored.error());
  held_takeout_id = std::move(id);
  return {};
}

Result<bool> takeout_finished_stored(Journal& journal, const GameContext& context, std::string_view takeout_id) {
  // The lookup key is owner, board, session text, id, revision 2 and kind.
  auto receipt = event_receipt(journal, context.owner, context.board_id, cloud_session_text(context), takeout_id,
                               kFinishedRevision, kTakeoutKind);
  if (!receipt) return fail(receipt.error());
  return receipt->has_value();
}

Status finish_takeout(Journal& journal, const std::optional<GameContext>& context,
                      std::optional<std::string>& held_takeout_id, const Clock& clock) {
  if (!context) return {};
  // A finish without a start still gets an id of its own.
  if (!held_takeout_id) held_takeout_id = new_takeout_id();
  const std::string& id = *held_takeout_id;
  auto stored = takeout_finished_stored(journal, *context, id);
  if (!stored) return fail(stored.error());
  if (*stored) return {};
  const Event finished = build_cloud_event(takeout_record(id, kFinishedRevision), *context,
                                           takeout_payload(id, true), kTakeoutKind, clock);
  if (auto appended = append_events(journal, std::span<const Event>(&finished, 1)); !appended)
    return fail(appended.error());
  return {};
}

Event build_takeout_finished_event(const Event& local_removal, const GameContext& context, const Clock& clock) {
  // The local event's own revision is kept, not kFinishedRevision.
  return build_cloud_event(local_removal, context, takeout_payload(local_removal.dart_id, true), kTakeoutKind, clock);
}

}  // namespace kv77
