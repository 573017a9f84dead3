/*
 * Builds the list of up to three darts for the status reply, from the last detection and the dart
 * memory kept by the pipeline. Each entry's key and revision are the ones the pipeline used when
 * it stored the dart, so the journal lookups find the stored events. Receipt and delivery timing
 * are read from the journal only for darts with a decided game context.
 */
#include "service/dart_list.hpp"

#include <algorithm>

#include "cloud/cloud_events.hpp"
#include "journal/delivery_stats.hpp"
#include "service/dart_pipeline.hpp"

namespace kv77 {

namespace {

// Entries beyond the third are not listed.
constexpr std::size_t kListedDarts = 3;

const Json& member(const Json& obj, const char* key) {
  static const Json kNull = nullptr;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

Json build_throw_observation(const Json& entry) {
  // The observation describes a dart exactly as its signature does.
  return dart_signature(entry);
}

Result<Json> build_dart_list(Journal& journal, const Json& last_detection, const std::string& session_text,
                             const std::map<std::string, DartMemory::Signed>& signatures,
                             const std::map<std::string, std::optional<GameContext>>& contexts, bool local_test,
                             const Json& current_owner) {
  Json list = Json::array();
  const Json& entries = member(last_detection, "entries");
  // A detection without an "entries" array yields an empty list, not a failure.
  if (!entries.is_array()) return list;

  const std::size_t count = std::min(entries.size(), kListedDarts);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& entry = entries[i];
    const std::string key = dart_key(session_text, entry);
    const auto known = signatures.find(key);
    // A dart not yet in the signatures is shown as revision 1; revision 2, for example, looks up
    // the kv77.throw.correction event.
    const std::int64_t revision = known != signatures.end() ? known->second.revision : 1;
    const char* kind = revision == 1 ? "kv77.throw" : "kv77.throw.correction";

    const auto decided = contexts.find(key);
    // The context is null both for an undecided key and for one decided as outside a game; such
    // darts stay "unassigned" with null timing.
    const GameContext* context =
        decided != contexts.end() && decided->second.has_value() ? &*decided->second : nullptr;

    std::string status = "unassigned";
    Json timing = nullptr;
    if (context) {
      const std::string session = cloud_session_text(*context);
      // The receipt is read only for games of the current owner and outside local test; an empty
      // receipt keeps "unassigned".
      if (!local_test && current_owner.is_string() && current_owner.get_ref<const std::string&>() == context->owner) {
        auto receipt = event_receipt(journal, context->owner, context->board_id, session, key, revision, kind);
        if (!receipt) return fail(receipt.error());
        if (*receipt) status = **receipt;
      }
      // Timing is read for every decided context, in local test too.
      auto delivery = event_delivery_timing(journal, context->owner, context->board_id, session, key, revision, kind);
      if (!delivery) return fail(delivery.error());
      timing = std::move(*delivery);
    }
    if (local_test) status = "local";

    list.push_back(Json{{"dart", member(entry, "id")},
                        {"event", member(entry, "event")},
                        {"observation", build_throw_observation(entry)},
                        {"revision", revision},
                        {"round", member(entry, "round")},
                        {"status", std::move(status)},
                        {"timing", std::move(timing)}});
  }
  return list;
}

}  // namespace kv77
