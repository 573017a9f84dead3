// The diagnostics report's last pass (redact_secrets) over one long runtime text, placed both as
// the report's "engine_status" value and as a key of the copied engine timing map. The argument
// is the text's length in bytes; the time should grow linearly with it.
//   BM_Repeated/<name>: the text is one short piece repeated (web-token starts, glued to a word
//     or not, bearer words, a near miss of the session token's first 12 characters).
//   BM_TokenFragments: the session token's 12-character pieces, each with one character changed,
//     checked against a 1 KiB session token.
//   BM_PlainText: ordinary library text, the floor the others are compared with.
#include <benchmark/benchmark.h>

#include <string>

#include "diagnostics/secret_redaction.hpp"

namespace {

using namespace kv77;

std::string repeat_to(std::string_view piece, std::size_t length) {
  std::string text;
  text.reserve(length + piece.size());
  while (text.size() < length) text += piece;
  text.resize(length);
  return text;
}

// A token of `length` Base64url characters in three dot-separated parts.
std::string long_token(std::size_t length) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  unsigned state = 12345;
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    token.push_back((i + 1) % 97 == 0 ? '.' : kChars[(state >> 16) % kChars.size()]);
  }
  return token;
}

void run_pass(benchmark::State& state, const std::string& text, const SecretMatcher& matcher) {
  const Json report{{"engine_status", text}, {"load", {{"engine", {{text, 1}, {"polls", 2}}}}}};
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = report;
    state.ResumeTiming();
    redact_secrets(copy, matcher);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * text.size()));
}

const std::string kToken = "Qm9hcmQtU2l0enVuZy0xMjM0NTY3ODkw.tok_ABCDEFGHIJ-klmnopqrstuv";

void BM_Repeated(benchmark::State& state, std::string_view piece) {
  run_pass(state, repeat_to(piece, static_cast<std::size_t>(state.range(0))), SecretMatcher({kToken}));
}

void BM_TokenFragments(benchmark::State& state) {
  const std::string token = long_token(1024);
  std::string text;
  for (std::size_t i = 0; text.size() < static_cast<std::size_t>(state.range(0)); i = (i + 5) % (token.size() - 12)) {
    std::string piece = token.substr(i, 12);
    piece[11] = piece[11] == '~' ? '!' : '~';
    text += piece;
  }
  text.resize(static_cast<std::size_t>(state.range(0)));
  run_pass(state, text, SecretMatcher({token}));
}

void BM_PlainText(benchmark::State& state) {
  run_pass(state, repeat_to("Kamera 2: Bild verworfen (Belichtung), retry=3; ", static_cast<std::size_t>(state.range(0))),
           SecretMatcher({kToken}));
}

#define KV77_SIZES ->Arg(75'000)->Arg(150'000)->Arg(300'000)->Arg(600'000)->Unit(benchmark::kMillisecond)

BENCHMARK_CAPTURE(BM_Repeated, eyJ, std::string_view("eyJ")) KV77_SIZES;
BENCHMARK_CAPTURE(BM_Repeated, eyJ_dash, std::string_view("-eyJ")) KV77_SIZES;
BENCHMARK_CAPTURE(BM_Repeated, eyJ_dot, std::string_view("eyJaaaaaaaaaa.")) KV77_SIZES;
BENCHMARK_CAPTURE(BM_Repeated, eyJ_glued, std::string_view("xeyJhbGciOiJIUzI1.")) KV77_SIZES;
BENCHMARK_CAPTURE(BM_Repeated, bearer_blank, std::string_view("Bearer ")) KV77_SIZES;
BENCHMARK_CAPTURE(BM_Repeated, bearer_slash, std::string_view("bearer/")) KV77_SIZES;
BENCHMARK_CAPTURE(BM_Repeated, token_near_miss, std::string_view("Qm9hcmQtU2lx")) KV77_SIZES;
BENCHMARK(BM_TokenFragments) KV77_SIZES;
BENCHMARK(BM_PlainText) KV77_SIZES;

}  // namespace

BENCHMARK_MAIN();
