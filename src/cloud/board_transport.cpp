/*
 * Runs one cloud connection of the board transport as a loop of turns. Connection sends the hello
 * and then, on each turn, checks stop and time-outs, pushes state, context requests and pings once
 * granted, reads one frame and dispatches it. Stream commands that arrive before "auth_ok" are
 * held and replayed when the grant comes. After the cloud reports the board connected, one journal
 * event at a time is sent and resent until its "kv77_ack" arrives. The session's shared state is
 * read and written under its mutex, and the peers hand messages to remote commands, board status
 * and media.
 */
#include "cloud/board_transport.hpp"

#include <deque>

#include "cloud/board_command_peers.hpp"
#include "cloud/cloud_events.hpp"
#include "net/websocket_client.hpp"

namespace kv77 {

namespace {

using namespace std::chrono;
using Ended = std::expected<void, CloudCallError>;

// Wraps a plain error as the transport's ending error without the call's optional second part.
std::unexpected<CloudCallError> end_with(Error e) { return std::unexpected(CloudCallError{std::move(e), std::nullopt}); }
std::unexpected<CloudCallError> end_with(std::string text) { return end_with(Error(std::move(text))); }

// Stream commands beyond this many before the grant are dropped, not queued.
constexpr std::size_t kPreGrantQueueLimit = 32;

bool is_stream_command(const std::string& type) {
  return type == "stop_stream" || type == "start_stream" || type == "stop_media_stream" ||
         type == "start_media_stream" || type == "stop_warped_stream" || type == "start_warped_stream";
}

// A valid grant: "boardTransportVersion" the integer 1 and "boardTransportGrant" a non-empty text.
bool valid_grant(const Json& msg) {
  // The integer check comes first, so a value such as 1.0 is refused even if it compares equal to
  // 1.
  auto v = msg.find("boardTransportVersion");
  auto g = msg.find("boardTransportGrant");
  return v != msg.end() && v->is_number_integer() && json_equal(*v, Json(1)) && g != msg.end() && g->is_string() &&
         !g->get_ref<const std::string&>().empty();
}

// What one connection keeps; dropped when it ends.
class Connection {
 public:
  // Takes ownership of the socket; the session and context must outlive the connection.
  Connection(BoardTransportContext& ctx, std::unique_ptr<TransportSocket> socket)
      : ctx_(ctx), s_(ctx.session), socket_(std::move(socket)) {}

  // The media worker is started only by grant, so it is stopped only if that happened.
  ~Connection() {
    if (media_started_ && ctx_.peers.stop_media_worker) ctx_.peers.stop_media_worker();
  }

  Ended run() {
    // The hello goes out before any timer starts; all timers then start at the same instant, so
    // the first context request and ping come one interval later.
    if (auto st = send(transport_hello(s_.check.token, s_.transport_session_id)); !st) return st;
    const MonoTime now = ctx_.clock.now();
    hello_at_ = last_received_ = last_context_request_ = last_ping_ = now;
    while (true) {
      auto turn_result = turn();
      if (!turn_result) return std::unexpected(std::move(turn_result.error()));
      // A turn gives false to go on, true on stop, or an error that ends the connection.
      if (*turn_result) return {};  // stopped
    }
  }

 private:
  Status send_raw(const Json& value) { return socket_->send_text(to_compact(value)); }
  Ended send(const Json& value) {
    if (auto st = send_raw(value); !st) return end_with(st.error());
    return {};
  }

  // One turn; true when the stop flag ended the connection.
  std::expected<bool, CloudCallError> turn() {
    const Clock& clock = ctx_.clock;
    // The stop flag is checked before anything else, so a stopped session sends only a close and
    // ends cleanly.
    if (s_.shared.stop) {
      socket_->send_close();
      return true;
    }
    if (!granted_ && clock.now() - hello_at_ > kGrantTimeout) return end_with("Cloud-Freigabe fehlt");
    if (auto st = poll_session_check(s_.check, s_.shared, clock, s_.start_heartbeat); !st) {
      return std::unexpected(std::move(st.error()));
    }
    if (media_started_ && ctx_.peers.refresh_media_token) ctx_.peers.refresh_media_token(s_.check.token);
    // Measured from when the event was taken, not from its last send, so resends every 1.5 s
    // cannot keep an unacknowledged event alive past 15 s.
    if (in_flight_ && clock.now() - in_flight_->taken_at >= kAckDeadline) {
      return end_with("Cloud bestätigt den Wurf nicht · Verbindung wird erneuert");
    }
    if (granted_) {
      if (auto st = granted_sends(); !st) return std::unexpected(std::move(st.error()));
    }
    // Any frame, including pings, pongs and binary frames, resets this silence timer.
    if (clock.now() - last_received_ > kSilenceLimit) return end_with("Cloud antwortet nicht");

    auto frame = socket_->read();
    if (!frame) return end_with(frame.error());
    switch (frame->kind) {
      case TransportSocket::Kind::Nothing:
        break;
      case TransportSocket::Kind::Closed:
        return end_with(std::string(kCloudClosedText));
      case TransportSocket::Kind::Control:
      case TransportSocket::Kind::Binary:
        last_received_ = clock.now();
        break;
      case TransportSocket::Kind::Text: {
        last_received_ = clock.now();
        auto msg = parse_json(frame->data);
        if (!msg) return end_with(msg.error());
        if (auto st = handle(*msg); !st) return std::unexpected(std::move(st.error()));
        break;
      }
    }
    // Delivery runs after the frame is handled, so an acknowledgement read in this turn frees the
    // slot for the next event right away.
    if (granted_) {
      if (auto st = deliver(); !st) return std::unexpected(std::move(st.error()));
    }
    return false;
  }

  Ended granted_sends() {
    const Clock& clock = ctx_.clock;
    if (ctx_.peers.drain_outbox) {
      if (auto st = ctx_.peers.drain_outbox([this](const Json& m) { return send_raw(m); }); !st) {
        return end_with(st.error());
      }
    }
    // The copy is taken once, so both sends and the remembered pair come from the same snapshot.
    const BoardStatus pair = s_.board_status.copy();
    const bool unchanged = pushed_ && json_equal(pair.board_state, pushed_->board_state) &&
                           json_equal(pair.camera_state, pushed_->camera_state);
    // An unchanged state is still sent once a second; a changed one goes out on the next turn.
    if (!(unchanged && clock.now() - last_push_ < kStatePushInterval)) {
      if (auto st = send(Json{{"data", pair.board_state}, {"type", "state"}}); !st) return st;
      // The camera state goes out only the first time or when it changed, not as a repeat.
      if (!pushed_ || !json_equal(pair.camera_state, pushed_->camera_state)) {
        if (auto st = send(Json{{"data", pair.camera_state}, {"type", "cam_state"}}); !st) return st;
      }
      // Remembered only after the sends succeed; a failed send ends the connection anyway.
      pushed_ = pair;
      last_push_ = clock.now();
    }
    if (clock.now() - last_context_request_ > kContextInterval) {
      if (auto st = send(Json{{"type", "board_transport_context"}}); !st) return st;
      last_context_request_ = clock.now();
    }
    if (clock.now() - last_ping_ > kPingInterval) {
      if (auto st = socket_->send_ping(); !st) return end_with(st.error());
      last_ping_ = clock.now();
    }
    return {};
  }

  Ended handle(const Json& msg) {
    // A message without a text type gets the empty type and goes through the same checks.
    const std::string type = json_string(msg, "type").value_or("");
    // This ends the connection both before and after the grant.
    if (type == "auth_error") {
      const auto reason = json_string(msg, "reason");
      return end_with("Cloud-Freigabe: " + reason.value_or("abgelehnt"));
    }
    // Queued before the auth_ok check, so before the grant stream commands are kept and every
    // other message is ignored.
    if (!granted_ && is_stream_command(type) && pre_grant_.size() < kPreGrantQueueLimit) pre_grant_.push_back(msg);
    if (type == "auth_ok") return grant(msg);
    if (!granted_) return {};

    // Connected is set only here, and delivery waits for it.
    if (type == "board_transport_context") {
      std::lock_guard lock(s_.shared.mutex);
      // A session stopped meanwhile (a revocation) is never marked connected again.
      if (s_.shared.stop) return {};
      CloudState& st = s_.shared.state;
      st.game_session_id = msg.value("gameSessionId", Json());
      st.turn_id = msg.value("turnId", Json());
      st.context_at = ctx_.clock.now();
      st.connected = true;
      // A null game session id, from a missing key or an explicit null, means signed in without a
      // web game.
      st.status = st.game_session_id.is_null() ? "Angemeldet · warte auf Web-Spiel" : "Mit Web-Spiel verbunden";
      return {};
    }
    if (type == "kv77_ack") return acknowledge(msg);

    // After the grant a message is offered to each of the three handlers in turn, so one message
    // can draw more than one answer.
    auto sender = [this](const Json& m) { return send_raw(m); };
    if (ctx_.peers.accept_board_command) {
      if (auto st = ctx_.peers.accept_board_command(msg, s_.owner, sender); !st) return end_with(st.error());
    }
    if (auto answer = s_.board_status.answer(type)) {
      if (auto st = send(*answer); !st) return st;
    }
    if (ctx_.peers.handle_media_command) {
      if (auto ack = ctx_.peers.handle_media_command(msg)) {
        if (auto st = send(*ack); !st) return st;
      }
    }
    return {};
  }

  // granted_ is set only after every send here succeeded; a failure ends the connection without
  // it.
  Ended grant(const Json& msg) {
    if (!valid_grant(msg)) return end_with("Cloud hat diesen Client nicht freigegeben");
    if (ctx_.peers.start_media_worker) {
      Json hello = transport_hello(s_.check.token, s_.transport_session_id);
      // The media worker gets the same hello as the board plus the grant text.
      hello["transportGrant"] = msg["boardTransportGrant"];
      ctx_.peers.start_media_worker(hello);
      media_started_ = true;
    }
    if (auto st = send(Json{{"type", "board_transport_context"}}); !st) return st;
    // Held stream commands are replayed in arrival order, each through the media handler.
    while (!pre_grant_.empty()) {
      const Json queued = std::move(pre_grant_.front());
      pre_grant_.pop_front();
      if (ctx_.peers.handle_media_command) {
        if (auto ack = ctx_.peers.handle_media_command(queued)) {
          if (auto st = send(*ack); !st) return st;
        }
      }
    }
    granted_ = true;
    return {};
  }

  // An acknowledgement with no event in flight, or one that does not match it, is ignored.
  Ended acknowledge(const Json& msg) {
    if (!in_flight_) return {};
    const auto receipt = match_event_ack(in_flight_->event, msg);
    if (!receipt) return {};
    auto stored = acknowledge_event(s_.journal, in_flight_->event, *receipt);
    if (!stored) return end_with(stored.error());
    // A false result means the journal had nothing to match; this ends the connection instead of
    // dropping the event silently.
    if (!*stored) return end_with("Cloud-Bestätigung konnte lokal nicht zugeordnet werden");
    // For example, kind "throw", data event "hit" and receipt "accepted" with reason "late" give
    // "throw hit: accepted (late)".
    std::string text = in_flight_->event.kind + " ";
    const Json& payload = in_flight_->event.payload;
    if (payload.is_object() && payload.contains("data") && payload["data"].is_object()) {
      text += json_string(payload["data"], "event").value_or("");
    }
    text += ": " + *receipt;
    if (auto reason = json_string(msg, "reason")) text += " (" + *reason + ")";
    {
      std::lock_guard lock(s_.shared.mutex);
      s_.shared.state.last_delivery = text;
      // A revoked session keeps its own status text.
      if (*receipt == "rejected" && !s_.shared.revoked) s_.shared.state.status = "Wurf benötigt Prüfung in der Cloud";
    }
    in_flight_.reset();
    return {};
  }

  Ended deliver() {
    bool connected = false;
    {
      std::lock_guard lock(s_.shared.mutex);
      connected = s_.shared.state.connected;
    }
    if (!connected) return {};
    const MonoTime now = ctx_.clock.now();
    // Only one event is in flight; the next is taken from the journal only after the current one
    // has been acknowledged.
    if (!in_flight_) {
      auto next = next_pending_event(s_.journal, s_.owner, s_.hardware_id);
      if (!next) return end_with(next.error());
      if (!*next) return {};
      in_flight_ = InFlight{std::move(**next), now, std::nullopt};
    } else if (in_flight_->sent_at && now - *in_flight_->sent_at < kResendInterval) {
      return {};
    }
    // The send is recorded in the journal after the socket send succeeds, and sent_at moves
    // forward for the next 1.5 s wait.
    if (auto st = send(in_flight_->event.payload); !st) return st;
    if (auto st = record_send_attempt(s_.journal, in_flight_->event); !st) return end_with(st.error());
    in_flight_->sent_at = now;
    return {};
  }

  struct InFlight {
    Event event;
    MonoTime taken_at;
    std::optional<MonoTime> sent_at;
  };

  BoardTransportContext& ctx_;
  TransportSession& s_;
  std::unique_ptr<TransportSocket> socket_;
  bool granted_ = false;
  bool media_started_ = false;
  MonoTime hello_at_{}, last_received_{}, last_context_request_{}, last_ping_{}, last_push_{};
  std::optional<BoardStatus> pushed_;
  std::deque<Json> pre_grant_;
  std::optional<InFlight> in_flight_;
};

// The WebSocket client behind the transport's socket interface.
class WebSocketTransportSocket final : public TransportSocket {
 public:
  // Passes each call through to the cloud socket, mapping each event kind to the frame kind of the
  // same name.
  explicit WebSocketTransportSocket(std::unique_ptr<CloudSocket> socket) : socket_(std::move(socket)) {}
  Result<Frame> read() override {
    auto ev = socket_->read();
    if (!ev) return fail(ev.error());
    Frame f;
    f.data = std::move(ev->data);
    switch (ev->kind) {
      case WsEventKind::Nothing: f.kind = Kind::Nothing; break;
      case WsEventKind::Text: f.kind = Kind::Text; break;
      case WsEventKind::Binary: f.kind = Kind::Binary; break;
      case WsEventKind::Control: f.kind = Kind::Control; break;
      case WsEventKind::Closed: f.kind = Kind::Closed; break;
    }
    return f;
  }
  Status send_text(std::string_view text) override { return socket_->send_text(text); }
  Status send_ping() override { return socket_->send_ping(); }
  void send_close() override { socket_->send_close(); }

 private:
  std::unique_ptr<CloudSocket> socket_;
};

}  // namespace

TransportPeers TransportPeers::none() { return TransportPeers{}; }

// Keys are listed in sorted order; the same hello, with "transportGrant" added, is given to the
// media worker.
Json transport_hello(const std::string& token, const std::string& transport_session_id) {
  return Json{{"appVersion", "0.55.79"},
              {"token", token},
              {"transportCapabilities", Json::array({"board-service-v1", "media-fanout-v1"})},
              {"transportOnly", true},
              {"transportOwner", "board"},
              {"transportSession", transport_session_id},
              {"type", "auth"}};
}

// A failed connect ends with its error before any connection state exists.
std::expected<void, CloudCallError> run_board_transport(BoardTransportContext& context) {
  auto socket = context.connect();
  if (!socket) return end_with(socket.error());
  Connection connection(context, std::move(*socket));
  return connection.run();
}

BoardTransport real_board_transport() { return real_board_transport(TransportPeers::none()); }

BoardTransport real_board_transport(TransportPeers peers) {
  // The peers are captured once; each connection's context gets its own copy, so
  // attach_board_command_peers fills that copy and never the captured peers.
  return [peers = std::move(peers)](TransportSession& session) {
    BoardTransportContext ctx{session, system_clock(),
                              []() -> Result<std::unique_ptr<TransportSocket>> {
                                auto s = connect_cloud_socket("/ws/board");
                                if (!s) return fail(s.error());
                                return std::unique_ptr<TransportSocket>(
                                    std::make_unique<WebSocketTransportSocket>(std::move(*s)));
                              },
                              peers};
    if (session.board_commands != nullptr) attach_board_command_peers(ctx.peers, *session.board_commands, ctx.clock);
    return run_board_transport(ctx);
  };
}

}  // namespace kv77
