// Fuzz target for the line reader and the request handling: standard input is fed through the
// real stdin reader into the main loop, which answers every request against a native library
// that echoes requests. Any crash, sanitizer report or hang is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../service/service_fixture.hpp"
#include "service/main_loop.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: request_fuzz <echoing-native-library> < input\n");
    return 2;
  }
  std::string input;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) input.append(buf, static_cast<std::size_t>(n));

  using namespace kv77;
  const int devnull = ::open("/dev/null", O_WRONLY);
  LineWriter out(devnull);
  ManualClock clock;
  auto state = testing::make_state(argv[1], out, clock);
  if (!state) return 2;
  // The first byte chooses whether the board runs and whether an account is signed in,
  // so the gates and the poll path are both reached.
  const unsigned char mode = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  if (mode & 1) state->cloud = testing::signed_in_cloud(mode & 2 ? "10001" : "4711");
  state->board_active = (mode & 4) != 0;
  if (mode & 8) state->remote_command = RunningRemoteCommand{};
  state->update_preparation = (mode & 16) != 0;

  int fds[2];
  if (::pipe(fds) != 0) return 2;
  auto queue = std::make_shared<RequestQueue>();
  std::thread reader(read_stdin_requests, fds[0], queue);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t w = ::write(fds[1], input.data() + done, input.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(fds[1]);
  });
  while (true) {
    clock.advance(std::chrono::milliseconds(300));
    auto outcome = run_turn(*state, *queue);
    if (!outcome || *outcome == RequestOutcome::Shutdown) break;
  }
  queue->close_receiver();
  writer.join();
  reader.join();
  ::close(fds[0]);
  return 0;
}
