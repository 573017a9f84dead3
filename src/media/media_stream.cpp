/*
 * Runs the media stream thread. It opens the native engine once, then loops: connect, send the
 * hello, wait for the grant, and stream JPEG pictures of the six slots in turn until the stop flag
 * rises or the cloud closes. After an error it waits before reconnecting. The thread shares three
 * things with the rest of the program: SharedMediaState under its lock, the hello under its own
 * lock so the token can be refreshed, and an atomic stop flag held by the MediaHandle.
 * MediaStreamEnv supplies sleeping, connecting and the engine, so other environments can replace
 * them.
 */
#include "media/media_stream.hpp"

#include <array>
#include <system_error>
#include <thread>

#include "net/websocket_client.hpp"
#include "platform/thread_names.hpp"

namespace kv77 {

namespace {

using namespace std::chrono;

// The grant on the media connection: "auth_ok", the integer version 1 and any grant that is not null.
bool is_media_grant(const Json& msg) {
  if (!msg.is_object() || json_string(msg, "type") != std::optional<std::string>("auth_ok")) return false;
  auto v = msg.find("boardTransportVersion");
  auto g = msg.find("boardTransportGrant");
  // Checking is_number_integer first means a floating 1.0 does not count as version 1.
  return v != msg.end() && v->is_number_integer() && json_equal(*v, Json(1)) && g != msg.end() && !g->is_null();
}

double elapsed_ms(MonoTime from, MonoTime to) { return duration<double, std::milli>(to - from).count(); }

// One connection: nothing when the stop flag or the cloud's Close ended it, else its error.
class MediaConnection {
 public:
  // A MediaConnection lives for one connection only; every reference it takes must outlive run().
  MediaConnection(const MediaStreamEnv& env, MediaEngine& engine, const std::atomic<bool>& stop, MediaHello& hello,
                  SharedMediaState& media)
      : env_(env), clock_(*env.clock), engine_(engine), stop_(stop), hello_(hello), media_(media) {}

  Status run() {
    auto connected = env_.connect();
    if (!connected) return fail(connected.error());
    socket_ = std::move(*connected);
    {
      std::lock_guard lock(hello_.mutex);
      // The hello is sent under its lock, so a token refresh cannot change it halfway through;
      // each new connection sends the newest token.
      if (auto st = socket_->send_text(to_compact(hello_.value)); !st) return st;
    }
    if (auto st = wait_for_grant(); !st) return st;
    // The read and write timeouts are set only after the grant, for the streaming loop.
    if (auto st = socket_->set_timeouts(kMediaReadTimeout, kMediaWriteTimeout); !st) return st;
    // The stop flag is raised before stop_media_worker takes this lock to clear the state, so
    // checking it under the lock never sets "connected" after that clearing.
    bool stopping = false;
    {
      std::lock_guard lock(media_.mutex);
      stopping = stop_;
      if (!stopping) media_.state.connected = true;
    }
    if (stopping) return stopped();
    const MonoTime now = clock_.now();
    // Setting the last send one second back makes every slot whose interval is at most a second
    // due at once, for example 0.05 s at 20 fps.
    last_send_.fill(now - seconds(1));
    last_sent_frame_.fill(std::nullopt);
    capture_failed_.fill(false);
    rotation_ = 0;
    return stream();
  }

 private:
  Status wait_for_grant() {
    const MonoTime start = clock_.now();
    while (true) {
      // The wait is measured in whole seconds, so it ends only when elapsed time exceeds
      // kMediaGrantWait by a full second. Text that is not the grant is skipped, but text that is
      // not JSON ends the connection.
      if (stop_ || duration_cast<seconds>(clock_.now() - start) > kMediaGrantWait) return fail("MEDIA_GRANT_MISSING");
      auto frame = socket_->read();
      if (!frame) return fail(frame.error());
      switch (frame->kind) {
        case MediaSocket::Kind::Nothing:
        case MediaSocket::Kind::Other:
          break;
        case MediaSocket::Kind::Closed:
          return fail("WebSocket connection closed");
        case MediaSocket::Kind::Text: {
          auto msg = parse_json(frame->data);
          if (!msg) return fail(msg.error());
          if (is_media_grant(*msg)) return {};
          break;
        }
      }
    }
  }

  struct Plan {
    bool due = false;
    bool requested = false;
    std::uint64_t serial = 0;
    bool surround = false;
    std::shared_ptr<const CameraFrame> frame;
  };

  // The plan is a snapshot taken under the lock. The shared pointer keeps the frame alive even if
  // the main loop replaces it during encoding.
  Plan plan(std::size_t slot) {
    Plan p;
    const MonoTime now = clock_.now();
    std::lock_guard lock(media_.mutex);
    const MediaState& s = media_.state;
    p.requested = s.requested(slot);
    p.serial = s.request_serial[slot];
    const std::uint32_t fps = s.fps[slot];
    const SlotStats& st = s.stats[slot];
    const bool interval_passed = duration<double>(now - last_send_[slot]).count() >=
                                 stream_frame_interval(fps, s.active_streams(), st.encode_ms, st.send_ms);
    // A request is due at once, unless the slot's last capture failed: then it waits for the
    // slot's interval like a stream does.
    p.due = p.requested ? (!capture_failed_[slot] || interval_passed) : (fps != 0 && interval_passed);
    if (p.due) p.frame = s.frames[slot_camera(slot)];
    p.surround = s.surround[slot_camera(slot)];
    return p;
  }

  // Ends the connection on the stop flag: a Close frame, then the socket is dropped.
  Status stopped() {
    socket_->send_close();
    return {};
  }

  // Each round starts one slot later than the one before, so no slot always goes first. The loop
  // pauses 1 ms after any picture is sent and 5 ms otherwise. It reads one incoming frame per
  // round and reacts only to Close.
  Status stream() {
    while (true) {
      if (stop_) return stopped();
      auto pause = milliseconds(5);
      for (std::size_t k = 0; k < kMediaSlots; ++k) {
        const std::size_t slot = (rotation_ + k) % kMediaSlots;
        auto sent = serve_slot(slot);
        if (!sent) return fail(sent.error());
        if (*sent == Served::Stopped) return stopped();
        if (*sent == Served::Sent) pause = milliseconds(1);
      }
      rotation_ = (rotation_ + 1) % kMediaSlots;
      auto in = socket_->read();
      if (!in) return fail(in.error());
      // A Close from the cloud ends the connection without an error, so run_media_stream
      // reconnects without waiting.
      if (in->kind == MediaSocket::Kind::Closed) return {};
      env_.sleep(pause);
    }
  }

  enum class Served { Nothing, Sent, Stopped };

  Result<Served> serve_slot(std::size_t slot) {
    const Plan p = plan(slot);
    // A frame older than kMediaFrameMaxAge is never sent. A stream skips a frame it already sent,
    // but a one-shot request gets a picture even of the same frame.
    if (!p.due || !p.frame) return Served::Nothing;
    const CameraFrame& frame = *p.frame;
    if (clock_.now() - frame.captured_at > kMediaFrameMaxAge) return Served::Nothing;
    if (!p.requested && last_sent_frame_[slot] == frame.captured_at) return Served::Nothing;

    const bool warped = slot_is_warped(slot);
    JpegRequest request;
    request.camera = slot_camera(slot);
    request.frame_number = static_cast<std::int32_t>(frame.number);
    request.width = frame.width;
    request.height = frame.height;
    request.timestamp = frame.timestamp;
    if (warped) {
      request.matrix = frame.matrix;
      request.lens = frame.lens;
    }
    // Raw slots get no matrix and no lens model; the view extent is 300 for the surround profile
    // and 255 otherwise.
    request.view_extent = p.surround ? 300.0 : 255.0;
    const MonoTime encode_start = clock_.now();
    auto jpeg = engine_.capture_jpeg(request);
    if (!jpeg || !*jpeg) {
      // No picture this time, or a failure: the slot waits for its next interval, a request stays.
      last_send_[slot] = clock_.now();
      capture_failed_[slot] = true;
      return Served::Nothing;
    }
    capture_failed_[slot] = false;
    const double encode_ms = elapsed_ms(encode_start, clock_.now());
    // Encoding can take time, so the stop flag is checked again before the send.
    if (stop_) return Served::Stopped;

    const std::vector<std::uint8_t>& data = **jpeg;
    message_.resize(data.size() + 1);
    // Each message is one header byte for the slot followed by the JPEG. The buffer is reused
    // across pictures.
    message_[0] = static_cast<char>(picture_header(slot));
    std::copy(data.begin(), data.end(), message_.begin() + 1);
    const MonoTime send_start = clock_.now();
    // A failed send ends the whole connection, not just this slot.
    if (auto st = socket_->send_binary(message_); !st) return fail(st.error());
    const MonoTime sent_at = clock_.now();
    const double send_ms = elapsed_ms(send_start, sent_at);
    last_send_[slot] = sent_at;
    last_sent_frame_[slot] = frame.captured_at;
    {
      std::lock_guard lock(media_.mutex);
      MediaState& s = media_.state;
      record_sent_picture(s.stats[slot], encode_ms, send_ms, data.size(), sent_at);
      // A request that came while this picture was made stays for the next round.
      if (p.requested && s.request_serial[slot] == p.serial) s.set_request(slot, false);
    }
    return Served::Sent;
  }

  const MediaStreamEnv& env_;
  const Clock& clock_;
  MediaEngine& engine_;
  const std::atomic<bool>& stop_;
  MediaHello& hello_;
  SharedMediaState& media_;
  std::unique_ptr<MediaSocket> socket_;
  std::array<MonoTime, kMediaSlots> last_send_{};
  std::array<std::optional<MonoTime>, kMediaSlots> last_sent_frame_{};
  std::array<bool, kMediaSlots> capture_failed_{};  // the slot's last capture gave no picture
  std::size_t rotation_ = 0;
  std::string message_;
};

// The WebSocket client behind the media socket interface.
class CloudMediaSocket final : public MediaSocket {
 public:
  explicit CloudMediaSocket(std::unique_ptr<CloudSocket> socket) : socket_(std::move(socket)) {}
  // Binary and control frames map to Other, which both the grant wait and the streaming loop
  // ignore.
  Result<Frame> read() override {
    auto ev = socket_->read();
    if (!ev) return fail(ev.error());
    switch (ev->kind) {
      case WsEventKind::Nothing: return Frame{};
      case WsEventKind::Text: return Frame{Kind::Text, std::move(ev->data)};
      case WsEventKind::Binary:
      case WsEventKind::Control: return Frame{Kind::Other, {}};
      case WsEventKind::Closed: return Frame{Kind::Closed, {}};
    }
    return Frame{};
  }
  Status send_text(std::string_view text) override { return socket_->send_text(text); }
  Status send_binary(std::string_view bytes) override { return socket_->send_binary(bytes); }
  void send_close() override { socket_->send_close(); }
  Status set_timeouts(milliseconds read, milliseconds write) override { return socket_->set_timeouts(read, write); }

 private:
  std::unique_ptr<CloudSocket> socket_;
};

class NativeMediaEngine final : public MediaEngine {
 public:
  explicit NativeMediaEngine(NativeEngine engine) : engine_(std::move(engine)) {}
  Result<std::optional<std::vector<std::uint8_t>>> capture_jpeg(const JpegRequest& request) override {
    return engine_.capture_jpeg_lens(request);
  }

 private:
  NativeEngine engine_;
};

}  // namespace

MediaStreamEnv MediaStreamEnv::real() {
  MediaStreamEnv env;
  env.sleep = [](nanoseconds d) { std::this_thread::sleep_for(d); };
  env.connect = []() -> Result<std::unique_ptr<MediaSocket>> {
    // Each connection opens a new socket to the "/ws/board-media" path.
    auto socket = connect_cloud_socket("/ws/board-media");
    if (!socket) return fail(socket.error());
    return std::unique_ptr<MediaSocket>(std::make_unique<CloudMediaSocket>(std::move(*socket)));
  };
  env.open_engine = [](const std::filesystem::path& library) -> Result<std::unique_ptr<MediaEngine>> {
    auto engine = open_native_engine(library);
    if (!engine) return fail(engine.error());
    return std::unique_ptr<MediaEngine>(std::make_unique<NativeMediaEngine>(std::move(*engine)));
  };
  return env;
}

void run_media_stream(const std::filesystem::path& library, const std::shared_ptr<std::atomic<bool>>& stop,
                      const std::shared_ptr<MediaHello>& hello, const std::shared_ptr<SharedMediaState>& media,
                      const MediaStreamEnv& env) {
  // The engine is opened once and used by every connection.
  auto engine = env.open_engine(library);
  if (!engine) return;  // the stream ends silently; the status stays not connected
  while (!*stop) {
    // The connection (and its socket) is gone before the wait.
    const Status ended = MediaConnection(env, **engine, *stop, *hello, *media).run();
    // On stop, stop_media_worker clears the state under the lock instead.
    if (!*stop) {
      std::lock_guard lock(media->mutex);
      media->state.connected = false;
    }
    if (!ended) {
      // Only an error waits; the wait is split into steps, each checking the stop flag, so a stop
      // is delayed by at most one step.
      for (int i = 0; i < kMediaReconnectSteps && !*stop; ++i) env.sleep(kMediaReconnectStep);
    }
  }
}

std::unique_ptr<MediaHandle> start_media_worker(std::shared_ptr<SharedMediaState> media, std::filesystem::path library,
                                                Json hello, MediaStreamEnv env) {
  auto shared_hello = std::make_shared<MediaHello>();
  shared_hello->value = std::move(hello);
  auto handle = std::make_unique<MediaHandle>(media, shared_hello);
  try {
    // The thread holds its own copies of the shared pointers, so the state and hello outlive the
    // handle; the thread is detached and never joined.
    std::thread([library = std::move(library), stop = handle->stop_flag(), shared_hello, media,
                 env = std::move(env)] {
      set_thread_name("kv77-internetbild");
      run_media_stream(library, stop, shared_hello, media, env);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the stream never connects; the media status shows it as not connected.
  }
  return handle;
}

void stop_media_worker(MediaHandle& handle) {
  // The flag is raised before the lock is taken, which is the order run() relies on so that
  // "connected" is not set again after this clearing.
  handle.stop_flag()->store(true);
  std::lock_guard lock(handle.media()->mutex);
  reset_media_requests(handle.media()->state);
}

// Destroying the handle stops the worker, but it does not wait for the thread to end.
MediaHandle::~MediaHandle() { stop_media_worker(*this); }

void refresh_media_token(MediaHandle& handle, const std::string& token) {
  std::lock_guard lock(handle.hello()->mutex);
  Json& hello = handle.hello()->value;
  auto it = hello.find("token");
  // An unchanged token leaves the hello as it is; a new token is used only by the next
  // connection's hello.
  if (it != hello.end() && it->is_string() && it->get_ref<const std::string&>() == token) return;
  hello["token"] = token;
}

}  // namespace kv77
