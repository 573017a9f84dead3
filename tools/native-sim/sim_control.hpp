#pragma once
// The test control of the simulated library: the call log (KV77_SIM_LOG) and the control
// folder (KV77_SIM_CONTROL) whose action files override replies and export results and
// change the board. Not thread-safe by itself: the library's lock is held around every call.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_board.hpp"

namespace kv77sim {

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string compact(const Json& value);

// Strict JSON equality: an integer never equals a floating-point number, integers compare by value.
bool strict_equal(const Json& a, const Json& b);

// Appends one line per call to the log file; does nothing without a path.
class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  // Written with one write() before returning, so a reader sees whole lines.
  void line(std::string_view text) const;

 private:
  std::string path_;
};

// A reply given instead of the board's own: a text, or a null pointer.
struct ReplyOverride {
  bool null = false;
  std::string text;
};

class Control {
 public:
  Control(std::string folder, Board& board, const Log& log);

  // Applies and deletes every "*.json" file of the folder, in name order.
  void process();

  // The overriding reply for a runtime request, when a rule matches it (counts one use).
  std::optional<ReplyOverride> reply_for(const Json& request);
  // The overriding result of an export, when a rule names it (counts one use).
  std::optional<Json> export_result(std::string_view name);

  // Logs a control error line.
  void report(const std::string& file, const std::string& reason) const;

 private:
  struct Rule {
    Json match;            // object, or null for none
    ReplyOverride answer;  // for reply rules
    Json result;           // for export rules
    std::uint64_t left = 1;
    bool unlimited = false;
  };

  // A checked action, applied once the whole file has been checked. Returns an error text or "".
  using Action = std::function<std::string()>;

  void process_file(const std::string& name, const std::string& text);
  // Each checks one action and adds what it does to `out`; an error text when it is malformed.
  std::string parse_action(const std::string& file, const std::string& kind, const Json& body,
                           std::vector<Action>& out);
  std::string parse_reply(const Json& body, std::vector<Action>& out);
  std::string parse_export(const Json& body, std::vector<Action>& out);
  std::string parse_camera(const Json& body, std::vector<Action>& out);

  std::string folder_;
  Board& board_;
  const Log& log_;
  std::map<std::string, Rule> replies_;   // by command
  std::map<std::string, Rule> exports_;   // by export name
};

}  // namespace kv77sim
