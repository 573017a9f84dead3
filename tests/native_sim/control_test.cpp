// The control folder of the simulated library: reply rules, export rules and control errors.
#include <gtest/gtest.h>

#include "sim_test_support.hpp"

namespace kv77::simtest {
namespace {

// A reply rule with times 2 answers the first two matching requests itself. The third start
// reaches the board, which then reports running.
TEST(NativeSimControl, ReplyRuleCountsTimesAndReplacesTheBoardsAnswer) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  // The test calls straight after act and expects the rule to hold, so a written control file is
  // in effect by the next request.
  sim.act(Json{{"reply", {{"command", "start"}, {"with", {{"error", "CAMERA_BUSY"}}}, {"times", 2}}}});
  // The rule's "with" object comes back as its compact JSON text.
  EXPECT_EQ(lib.call_text(R"({"command":"start","config":{}})"), R"({"error":"CAMERA_BUSY"})");
  EXPECT_EQ(lib.call_text(R"({"command":"start","config":{}})"), R"({"error":"CAMERA_BUSY"})");
  // The overridden starts were not carried out.
  EXPECT_EQ(lib.status()["running"], false);
  // Used up: the board answers again.
  EXPECT_FALSE(lib.call(Json{{"command", "start"}, {"config", Json::object()}}).contains("error"));
  EXPECT_EQ(lib.status()["running"], true);
}

TEST(NativeSimControl, ReplyRuleForms) {
  struct Case {
    const char* name;
    Json rule;                  // the "reply" object
    std::vector<Json> requests;
    std::vector<std::string> expected;  // "" = the board's own answer, "<null>" = null pointer
  };
  const Json status = Json{{"command", "status"}};
  const Json status_7 = Json{{"command", "status"}, {"id", 7}};
  const Json status_7f = Json{{"command", "status"}, {"id", 7.0}};
  // Worked cases: times 0 never runs out, so all three requests get X. Without times, a rule
  // answers once and then the board answers again. In the match case, the first request lacks an
  // id and the second has 7.0, so both miss. The third has 7 and uses the single answer, so the
  // fourth falls back to the board.
  const std::vector<Case> cases = {
      {"raw text, not JSON", {{"command", "status"}, {"raw", "not { json"}}, {status, status}, {"not { json", ""}},
      {"null pointer", {{"command", "status"}, {"null", true}}, {status, status}, {"<null>", ""}},
      {"no limit", {{"command", "status"}, {"raw", "X"}, {"times", 0}}, {status, status, status}, {"X", "X", "X"}},
      {"match on id, strict numbers",
       {{"command", "status"}, {"raw", "M"}, {"match", {{"id", 7}}}},
       {status, status_7f, status_7, status_7},
       {"", "", "M", ""}},
      {"other command untouched", {{"command", "poll"}, {"raw", "P"}}, {status}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ControlledSim per case gives it its own folder, library copy and log, so no rule
    // survives into the next case.
    ControlledSim sim;
    sim.act(Json{{"reply", c.rule}});
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const std::string reply = sim.lib->call_text(to_compact(c.requests[i]));
      // An empty expectation means the board answered; a board status reply is recognised by its
      // "cameras" key rather than by exact text.
      if (c.expected[i].empty()) {
        auto parsed = parse_json(reply);
        ASSERT_TRUE(parsed.has_value()) << reply;
        EXPECT_TRUE(parsed->contains("cameras")) << reply;
      } else {
        EXPECT_EQ(reply, c.expected[i]) << i;
      }
    }
    // Every rule here is valid, so no control_error line may appear in the log.
    EXPECT_TRUE(sim.control_errors().empty());
  }
}

// Rules are kept per command. A second status rule replaces the first instead of waiting behind
// it, and clear removes it so the board answers.
TEST(NativeSimControl, NewRuleReplacesOldAndClearRemovesIt) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  sim.act(Json{{"reply", {{"command", "status"}, {"raw", "old"}, {"times", 0}}}});
  EXPECT_EQ(lib.call_text(R"({"command":"status"})"), "old");
  sim.act(Json{{"reply", {{"command", "status"}, {"raw", "new"}, {"times", 0}}}});
  EXPECT_EQ(lib.call_text(R"({"command":"status"})"), "new");
  sim.act(Json{{"reply", {{"command", "status"}, {"clear", true}}}});
  // status() parses the reply as JSON and would throw on the raw text, so reaching cameras shows
  // the rule is gone.
  EXPECT_TRUE(lib.status().contains("cameras"));
  // Overridden requests are logged like any other.
  const auto lines = sim.log_lines();
  // Three status requests went out (answered "old", "new" and by the board), and each is logged as
  // sent.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"command":"status"})"), 3);
}

// An export rule stands in for a whole exported function. The preview returns the rule's number
// without touching the buffer, text exports return the rule's text or a null pointer, and the
// create export returns null.
TEST(NativeSimControl, ExportRuleReturnsItsResultWithoutDoingTheWork) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  void* rt = lib.runtime();
  auto preview = lib.fn<PreviewFn>("kv77_runtime_preview");
  // Four actions in one array form one control file.
  sim.act(Json::array({Json{{"export", {{"name", "kv77_runtime_preview"}, {"result", 2}, {"times", 2}}}},
                       Json{{"export", {{"name", "kv77_capture_enumerate"}, {"result", "[]"}}}},
                       Json{{"export", {{"name", "kv77_abi_info"}, {"result", nullptr}}}},
                       Json{{"export", {{"name", "kv77_create"}, {"result", nullptr}}}}}));
  std::vector<std::uint8_t> buf(30, 0);
  EXPECT_EQ(preview(rt, 0, buf.data(), buf.size()), 2);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 30);  // not drawn
  EXPECT_EQ(preview(rt, 0, buf.data(), buf.size()), 2);
  // The rule had times 2, so the third call reaches the library's own preview, which returns 1.
  EXPECT_EQ(preview(rt, 0, buf.data(), buf.size()), 1);
  EXPECT_EQ(std::string(lib.fn<TextFn>("kv77_capture_enumerate")()), "[]");
  // The enumerate rule had no times and so applied once; the second call gets the default device
  // list.
  EXPECT_NE(std::string(lib.fn<TextFn>("kv77_capture_enumerate")()), "[]");
  EXPECT_EQ(lib.fn<TextFn>("kv77_abi_info")(), nullptr);
  EXPECT_EQ(lib.fn<CreateFn>("kv77_create")(), nullptr);

  // Overriding kv77_runtime_call answers every runtime request, whatever its command, until the
  // rule is cleared.
  sim.act(Json{{"export", {{"name", "kv77_runtime_call"}, {"result", "R"}, {"times", 0}}}});
  EXPECT_EQ(lib.call_text(R"({"command":"status"})"), "R");
  EXPECT_EQ(lib.call_text(R"({"command":"status"})"), "R");
  sim.act(Json{{"export", {{"name", "kv77_runtime_call"}, {"clear", true}}}});
  EXPECT_TRUE(lib.status().contains("cameras"));
  EXPECT_TRUE(sim.control_errors().empty());
}

// Each bad file is removed and logged as one control_error line, in name order, and none of its
// actions take effect.
TEST(NativeSimControl, BadFilesAreDeletedAndLoggedWithoutEffect) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  // Truncated JSON: the text after the file name comes from the parser, so only the prefix is
  // checked.
  write_control(sim.control, "a-broken", std::string("{\"reply\":"));
  write_control(sim.control, "b-unknown", Json{{"explode", true}});
  // One bad action spoils the whole file: the valid rule before it is not applied either.
  write_control(sim.control, "c-mixed",
                Json::array({Json{{"reply", {{"command", "status"}, {"raw", "X"}}}},
                             Json{{"camera", {{"index", 5}}}}}));
  // kv77_nothing is not one of the library's exports.
  write_control(sim.control, "d-export", Json{{"export", {{"name", "kv77_nothing"}, {"result", 1}}}});
  // kv77_runtime_preview returns a number, so a text result is rejected.
  write_control(sim.control, "e-type", Json{{"export", {{"name", "kv77_runtime_preview"}, {"result", "1"}}}});
  // Not a control file: left alone.
  { std::ofstream(sim.control / "pending.tmp") << "{}"; }

  // Status is still the board's answer, so the reply rule in c-mixed was dropped along with its
  // bad camera action.
  EXPECT_TRUE(lib.status().contains("cameras"));
  const auto errors = sim.control_errors();
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_TRUE(errors[0].starts_with("a-broken.json: ")) << errors[0];
  EXPECT_EQ(errors[1], "b-unknown.json: unknown action \"explode\"");
  EXPECT_EQ(errors[2], "c-mixed.json: camera needs \"index\" 0, 1 or 2");
  EXPECT_EQ(errors[3], "d-export.json: unknown export \"kv77_nothing\"");
  EXPECT_TRUE(errors[4].starts_with("e-type.json: ")) << errors[4];
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(sim.control)) left.push_back(e.path().filename().string());
  // Every .json file is gone, good or bad, while the .tmp file was not read or removed.
  EXPECT_EQ(left, std::vector<std::string>{"pending.tmp"});
}

// Although 20 is written first, 10 is applied before it. The later rule for the same command
// replaces the earlier one, so the answer is "second".
TEST(NativeSimControl, FilesApplyInNameOrder) {
  ControlledSim sim;
  write_control(sim.control, "20", Json{{"reply", {{"command", "status"}, {"raw", "second"}}}});
  write_control(sim.control, "10", Json{{"reply", {{"command", "status"}, {"raw", "first"}}}});
  EXPECT_EQ(sim.lib->call_text(R"({"command":"status"})"), "second");
}

}  // namespace
}  // namespace kv77::simtest
