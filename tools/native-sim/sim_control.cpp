/*
 * Turns JSON action files dropped into the control folder into test behaviour: reply overrides for
 * runtime commands, result overrides for exports, camera states, autoplay and board changes.
 * process lists the folder's regular .json files, sorts them by name, deletes each after reading
 * and passes its text to process_file. That function validates every action through parse_action
 * and its helpers before running any of the collected closures. Rules live in two maps keyed by
 * command and export name; reply_for and export_result consult them on each call and drop a rule
 * once its uses run out.
 */
#include "sim_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

namespace kv77sim {

// Indentation -1 gives one line with no whitespace, so each logged value fits one log line; the
// replace handler writes invalid UTF-8 as replacement characters instead of throwing.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Two integers compare by value whatever their stored sign type: an unsigned 5 equals a signed 5,
// and -1 equals only another -1. Mixed kinds such as 1 and 1.0 fail the type check below and are
// unequal.
bool strict_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // A negative value exists only in the signed form; testing it first keeps the unsigned
    // comparison below from turning -1 into a huge number.
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg || b_neg) return a_neg && b_neg && a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Objects need the same key count and every key of a present in b with a strictly equal value;
  // key order does not matter.
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !strict_equal(value, *it)) return false;
    }
    return true;
  }
  // Remaining scalars of one type (strings, booleans, floats, null) use the library's ordinary
  // equality.
  return a == b;
}

void Log::line(std::string_view text) const {
  // An empty path turns logging off; a failed open also drops the line silently.
  if (path_.empty()) return;
  // Opening per line with O_APPEND puts each line at the current end of the file, and O_CREAT lets
  // the first line create it.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string data(text);
  data.push_back('\n');
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes where it stopped; an interrupted
  // call is retried, and any other error or a zero result abandons the rest of the line.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

namespace {

// What each export returns, for checking an override's result.
enum class ExportKind { Text, Int, Handle, Void };

// An unknown name yields no value, so parse_export can reject it.
std::optional<ExportKind> export_kind(const std::string& name) {
  static const std::map<std::string, ExportKind> kinds = {
      {"kv77_abi_info", ExportKind::Text},
      {"kv77_create", ExportKind::Handle},
      {"kv77_call", ExportKind::Text},
      {"kv77_destroy", ExportKind::Void},
      {"kv77_capture_enumerate", ExportKind::Text},
      {"kv77_capture_jpeg_lens", ExportKind::Int},
      {"kv77_runtime_create", ExportKind::Handle},
      {"kv77_runtime_call", ExportKind::Text},
      {"kv77_runtime_destroy", ExportKind::Void},
      {"kv77_runtime_preview", ExportKind::Int},
      {"kv77_runtime_full_preview", ExportKind::Int},
      {"kv77_runtime_scaled_preview", ExportKind::Int},
      {"kv77_runtime_board_preview", ExportKind::Int},
  };
  const auto it = kinds.find(name);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

bool is_non_negative_int(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// For example an unsigned 2147483648 or a signed -2147483649 is rejected; non-integers, null
// included, fail.
bool fits_int32(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (!v.is_number_integer()) return false;
  const auto n = v.get<std::int64_t>();
  return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
}

// Reads "times": absent 1, 0 no limit.
std::string read_times(const Json& body, std::uint64_t& left, bool& unlimited) {
  left = 1;
  unlimited = false;
  const auto it = body.find("times");
  if (it == body.end()) return {};
  if (!is_non_negative_int(*it)) return "\"times\" must be a non-negative integer";
  // Read as unsigned only after the sign check, so -1 never wraps into a large count.
  left = it->get<std::uint64_t>();
  unlimited = left == 0;
  return {};
}

// Returns an error naming the first key, in the object's iteration order, that is not in allowed.
std::string check_keys(const Json& body, std::initializer_list<const char*> allowed, const char* action) {
  for (const auto& [key, value] : body.items()) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* k) { return key == k; })) {
      return std::string("unknown key \"") + key + "\" in " + action;
    }
  }
  return {};
}

}  // namespace

Control::Control(std::string folder, Board& board, const Log& log)
    : folder_(std::move(folder)), board_(board), log_(log) {}

void Control::report(const std::string& file, const std::string& reason) const {
  log_.line(compact(Json{{"control_error", file + ": " + reason}}));
}

// Without a control folder every call does nothing.
void Control::process() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::vector<std::string> names;
  // Errors from opening or advancing the iterator end the scan without throwing; names found so
  // far are still processed.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;  // a file that vanished meanwhile must not end the scan
    // Only names longer than ".json" itself count, so a file named just ".json" is skipped, as are
    // directories.
    if (name.size() > 5 && name.ends_with(".json") && it->is_regular_file(type_ec)) names.push_back(name);
  }
  // Sorting makes the order of application the name order, whatever order the directory lists
  // entries in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::filesystem::path path = std::filesystem::path(folder_) / name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // End of file is the normal state after a full read, so it counts as success; a file that
    // cannot be opened leaves the stream failed.
    const bool read_ok = in.good() || in.eof();
    in.close();
    // Removal happens whether or not the read worked, so the file is not read again on the next
    // call unless removal fails.
    std::filesystem::remove(path, ec);
    if (!read_ok) {
      report(name, "cannot be read");
      continue;
    }
    process_file(name, text.str());
  }
}

void Control::process_file(const std::string& name, const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    report(name, std::string("not JSON: ") + e.what());
    return;
  }
  // A lone action object is wrapped as a one-item list; any other non-array value also becomes one
  // item and then fails the object check.
  const Json items = doc.is_array() ? doc : Json::array({doc});

  // Check every action first: a file with one bad action changes nothing.
  std::vector<Action> actions;
  for (const Json& item : items) {
    std::string error = "an action is an object with exactly one key";
    if (item.is_object() && item.size() == 1) error = parse_action(name, item.begin().key(), item.begin().value(), actions);
    // The first bad action reports and abandons the file before any action has run, so valid
    // actions earlier in the file take no effect.
    if (!error.empty()) {
      report(name, error);
      return;
    }
  }
  // Actions run in file order; a failing board change is reported and later actions still run.
  for (const Action& action : actions) {
    if (auto error = action(); !error.empty()) report(name, error);
  }
}

std::string Control::parse_action(const std::string& file, const std::string& kind, const Json& body,
                                  std::vector<Action>& out) {
  if (kind == "reply") return parse_reply(body, out);
  if (kind == "export") return parse_export(body, out);
  if (kind == "camera") return parse_camera(body, out);
  if (kind == "autoplay") {
    if (!body.is_boolean()) return "\"autoplay\" must be a boolean";
    out.push_back([this, on = body.get<bool>()] {
      board_.set_autoplay(on);
      return std::string();
    });
    return {};
  }
  BoardChange change;
  // The file name travels with the change so errors of changes held back during a removal can name
  // their file later.
  change.source = file;
  if (kind == "throw") {
    if (!body.is_object()) return "throw needs an object";
    if (auto e = check_keys(body, {"field", "x", "y"}, "throw"); !e.empty()) return e;
    const auto f = body.find("field");
    if (f == body.end() || !(f->is_string() || f->is_null())) return "throw needs \"field\" as a text or null";
    const auto x = body.find("x");
    const auto y = body.find("y");
    if (x == body.end() || !x->is_number() || y == body.end() || !y->is_number()) {
      return "throw needs numbers \"x\" and \"y\"";
    }
    change.kind = BoardChange::Kind::Throw;
    change.field = *f;
    change.x = *x;
    change.y = *y;
  } else if (kind == "estimated") {
    if (!body.is_boolean()) return "\"estimated\" must be a boolean";
    change.kind = BoardChange::Kind::Estimated;
    change.flag = body.get<bool>();
  } else if (kind == "correct") {
    if (!body.is_object()) return "correct needs an object";
    if (auto e = check_keys(body, {"dart", "field"}, "correct"); !e.empty()) return e;
    const auto d = body.find("dart");
    if (d == body.end() || !is_non_negative_int(*d)) return "correct needs \"dart\" as a non-negative integer";
    const auto f = body.find("field");
    if (f == body.end() || !(f->is_string() || f->is_null())) return "correct needs \"field\" as a text or null";
    change.kind = BoardChange::Kind::Correct;
    // Only non-negativity is checked here; whether such a dart exists is left to Board::apply.
    change.dart = d->get<std::size_t>();
    change.field = *f;
  } else if (kind == "takeout") {
    if (body != true) return "\"takeout\" must be true";
    change.kind = BoardChange::Kind::Takeout;
  } else {
    return "unknown action \"" + kind + "\"";
  }
  // Board::apply may hold the change back until a removal finishes; its error text becomes the
  // action's result.
  out.push_back([this, change] { return board_.apply(change); });
  return {};
}

std::string Control::parse_reply(const Json& body, std::vector<Action>& out) {
  const auto cmd = body.is_object() ? body.find("command") : body.end();
  if (!body.is_object() || cmd == body.end() || !cmd->is_string()) return "reply needs a \"command\" text";
  const std::string command = *cmd;
  // A clear removes the command's rule and ignores every other key, so it is handled before the
  // key check.
  if (const auto clear = body.find("clear"); clear != body.end()) {
    if (*clear != true) return "\"clear\" must be true";
    out.push_back([this, command] {
      replies_.erase(command);
      return std::string();
    });
    return {};
  }
  if (auto e = check_keys(body, {"command", "with", "raw", "null", "times", "match"}, "reply"); !e.empty()) return e;
  Rule rule;
  const auto with = body.find("with");
  const auto raw = body.find("raw");
  const auto null = body.find("null");
  // Each comparison converts to 0 or 1, so the sum counts the answer kinds given; none or several
  // are rejected.
  if ((with != body.end()) + (raw != body.end()) + (null != body.end()) != 1) {
    return "reply needs exactly one of \"with\", \"raw\", \"null\"";
  }
  // with holds any JSON value, stored as compact text; raw is stored verbatim, so it can carry
  // text that is not valid JSON.
  if (with != body.end()) rule.answer.text = compact(*with);
  if (raw != body.end()) {
    if (!raw->is_string()) return "\"raw\" must be a text";
    rule.answer.text = raw->get<std::string>();
  }
  if (null != body.end()) {
    if (*null != true) return "\"null\" must be true";
    rule.answer.null = true;
  }
  if (const auto match = body.find("match"); match != body.end()) {
    if (!match->is_object()) return "\"match\" must be an object";
    rule.match = *match;
  }
  if (auto e = read_times(body, rule.left, rule.unlimited); !e.empty()) return e;
  // A new rule replaces any earlier rule for the same command, remaining uses included.
  out.push_back([this, command, rule] {
    replies_[command] = rule;
    return std::string();
  });
  return {};
}

std::string Control::parse_export(const Json& body, std::vector<Action>& out) {
  const auto nm = body.is_object() ? body.find("name") : body.end();
  if (!body.is_object() || nm == body.end() || !nm->is_string()) return "export needs a \"name\" text";
  const std::string name = *nm;
  const auto kind = export_kind(name);
  if (!kind) return "unknown export \"" + name + "\"";
  if (const auto clear = body.find("clear"); clear != body.end()) {
    if (*clear != true) return "\"clear\" must be true";
    out.push_back([this, name] {
      exports_.erase(name);
      return std::string();
    });
    return {};
  }
  if (auto e = check_keys(body, {"name", "result", "times"}, "export"); !e.empty()) return e;
  const auto res = body.find("result");
  Rule rule;
  // An absent result becomes null, which only handle and void exports accept.
  rule.result = res == body.end() ? Json(nullptr) : *res;
  switch (*kind) {
    case ExportKind::Int:
      if (!fits_int32(rule.result)) return "\"result\" must be a 32-bit integer for " + name;
      break;
    case ExportKind::Text:
      // Text exports need the key present even for null, so a missing result is an error.
      if (res == body.end() || !(res->is_string() || res->is_null())) return "\"result\" must be a text or null for " + name;
      break;
    case ExportKind::Handle:
    case ExportKind::Void:
      // These rules carry no value; their presence alone changes what the export does.
      if (!rule.result.is_null()) return "\"result\" must be null for " + name;
      break;
  }
  if (auto e = read_times(body, rule.left, rule.unlimited); !e.empty()) return e;
  out.push_back([this, name, rule] {
    exports_[name] = rule;
    return std::string();
  });
  return {};
}

std::string Control::parse_camera(const Json& body, std::vector<Action>& out) {
  if (!body.is_object()) return "camera needs an object";
  if (auto e = check_keys(body, {"index", "opened", "running", "frame_age_ms", "fps"}, "camera"); !e.empty()) return e;
  const auto idx = body.find("index");
  // The value is read as unsigned only after the non-negative check.
  if (idx == body.end() || !is_non_negative_int(*idx) || idx->get<std::uint64_t>() > 2) {
    return "camera needs \"index\" 0, 1 or 2";
  }
  for (const char* key : {"opened", "running"}) {
    if (const auto it = body.find(key); it != body.end() && !it->is_boolean()) {
      return std::string("\"") + key + "\" must be a boolean";
    }
  }
  if (const auto age = body.find("frame_age_ms"); age != body.end() && !age->is_number()) {
    return "\"frame_age_ms\" must be a number";
  }
  if (const auto fps = body.find("fps"); fps != body.end() && (!fps->is_number() || fps->get<double>() < 0.0)) {
    return "\"fps\" must be a non-negative number";
  }
  // The whole body, index included, goes to Board::set_camera, which keeps values for absent keys.
  out.push_back([this, index = idx->get<std::size_t>(), body] {
    board_.set_camera(index, body);
    return std::string();
  });
  return {};
}

namespace {

// Counts one use of a rule; false when it is used up and must be removed.
bool use_rule(std::uint64_t& left, bool unlimited) {
  // left starts at times and drops by one per use, so times 2 answers twice: 2 to 1 keeps the
  // rule, 1 to 0 removes it after its answer.
  if (unlimited) return true;
  return --left > 0;
}

}  // namespace

std::optional<ReplyOverride> Control::reply_for(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto cmd = request.find("command");
  if (cmd == request.end() || !cmd->is_string()) return std::nullopt;
  const auto it = replies_.find(cmd->get<std::string>());
  if (it == replies_.end()) return std::nullopt;
  Rule& rule = it->second;
  // Every match key must be in the request with a strictly equal value; extra request keys are
  // ignored, so match {"camera": 1} matches {"command": "x", "camera": 1, "id": 7}. A mismatch
  // leaves the rule's count untouched.
  if (rule.match.is_object()) {
    for (const auto& [key, value] : rule.match.items()) {
      const auto field = request.find(key);
      if (field == request.end() || !strict_equal(*field, value)) return std::nullopt;
    }
  }
  // The answer is copied before the rule may be erased, since erasing invalidates rule.
  ReplyOverride answer = rule.answer;
  if (!use_rule(rule.left, rule.unlimited)) replies_.erase(it);
  return answer;
}

std::optional<Json> Control::export_result(std::string_view name) {
  const auto it = exports_.find(std::string(name));
  if (it == exports_.end()) return std::nullopt;
  Json result = it->second.result;
  if (!use_rule(it->second.left, it->second.unlimited)) exports_.erase(it);
  return result;
}

}  // namespace kv77sim
