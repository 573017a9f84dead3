#include "diagnostics/secret_redaction.hpp"

#include <gtest/gtest.h>

#include "diagnostics/diagnostics_report.hpp"

namespace kv77 {
namespace {

const std::string kToken = "Qm9hcmQtU2l0enVuZy0xMjM0NTY3ODkw.tok_ABCDEFGHIJ-klmnopqrstuv";

// True when the text holds the token or any piece of it of 8 characters or more, also after the
// report's sanitizers dropped characters from it.
bool leaks(const std::string& text, const std::string& secret) {
  std::string alnum;
  for (char c : secret) {
    if (std::isalnum(static_cast<unsigned char>(c))) alnum.push_back(c);
  }
  for (const std::string& form : {secret, alnum}) {
    for (std::size_t i = 0; i + 8 <= form.size(); ++i) {
      if (text.find(form.substr(i, 8)) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(SecretRedaction, KeysNamingSecrets) {
  for (const char* key : {"token", "session_token", "sessionToken", "Authorization", "password", "Passwort",
                          "client_secret", "X-Api-Key", "cookie", "boardTransportGrant", "private_key",
                          "credentials", "BEARER"}) {
    EXPECT_TRUE(names_secret(key)) << key;
  }
  for (const char* key : {"authenticated", "connected", "transport", "status", "frames", "codec", "engine",
                          "name", "percent_of_one_core", "pending", "ack_p50_ms", "round_reports", "folder"}) {
    EXPECT_FALSE(names_secret(key)) << key;
  }
}

TEST(SecretRedaction, TextsRevealingSecrets) {
  const SecretMatcher m({kToken});
  EXPECT_TRUE(m.reveals_secret(kToken));
  EXPECT_TRUE(m.reveals_secret("x" + kToken.substr(5, 12) + "y"));
  EXPECT_FALSE(m.reveals_secret(kToken.substr(5, 11)));
  // The forms the sanitizers make: without dots, without lower-case letters.
  EXPECT_TRUE(m.reveals_secret("xxkwtokABCDEFGxx"));  // letters and digits only
  EXPECT_TRUE(m.reveals_secret("Y3OD_ABCDEFG"));      // upper-case letters, digits and "_" only
  // Bearer credentials and JSON web tokens, known or not.
  EXPECT_TRUE(m.reveals_secret("Authorization: Bearer abc"));
  EXPECT_TRUE(m.reveals_secret("bearer x"));
  EXPECT_TRUE(m.reveals_secret("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig"));
  EXPECT_FALSE(m.reveals_secret("Kamera aktiv"));
  EXPECT_FALSE(m.reveals_secret("USB 046D:0825"));
  EXPECT_FALSE(m.reveals_secret("Bearer"));
  // A short secret counts whole.
  const SecretMatcher short_secret({"k7x"});
  EXPECT_TRUE(short_secret.reveals_secret("ak7xb"));
  EXPECT_FALSE(short_secret.reveals_secret("k7"));
  // No secrets known: only the shape rules.
  const SecretMatcher none({});
  EXPECT_FALSE(none.reveals_secret(kToken));
}

TEST(SecretRedaction, WalksWholeReport) {
  Json value{{"a", {{"token", 5}, {"nested", {kToken, "fine", Json{{"password", {{"x", 1}}}}}}}},
             {"key-" + kToken, "value"},
             {"count", 3},
             {"text", "ok"}};
  redact_secrets(value, SecretMatcher({kToken}));
  EXPECT_EQ(to_compact(value), R"({"a":{"nested":["[entfernt]","fine",{"password":"[entfernt]"}],"token":"[entfernt]"},)"
                               R"("count":3,"text":"ok"})");
}

// A status reply that carries the session token, a password and a session secret in every place
// the report copies or sanitizes, and in places it ignores.
Json crafted_status(const std::string& token) {
  Json cam{{"running", true},
           {"frame_age_ms", 10},
           {"format_matches_requested", true},
           {"codec", token},
           {"backend", "MF " + token.substr(0, 40)},
           {"direct_fallback", "Bearer " + token},
           {"format_before_retry", token.substr(20)},
           {"exposure_lock", "lock=" + token},
           {"session_token", token},
           {"frames", 3}};
  return Json{{"running", true},
              {"token", token},
              {"password", "hunter2-geheim"},
              {"last_result", {{"status", token}, {"reason", token}, {"entries", Json::array()}}},
              {"cameras", {cam, cam, cam}},
              {"round_reports", {{"folder", "/reports/" + token}, {"password", "hunter2-geheim"}}},
              {"perf", {{"session_secret", "s3cr3t-value"}, {token, 1}, {"note", "Bearer xyz"}}}};
}

TEST(SecretRedaction, CraftedStatusReplyNeverLeaksTheToken) {
  const Json status = crafted_status(kToken);
  const Json config{{"device_bindings", {"vid_046d&pid_0825&" + kToken, kToken, 5}}, {"width", kToken}};
  const Json cloud{{"authenticated", true},
                   {"transport", {{"pending", 0}, {"token", kToken}}},
                   {"media", {{"grant", kToken}, {"connected", true}}}};
  Json report = build_diagnostics_report(status, config, cloud);
  DiagnosticsExtras extras;
  extras.cpu_load = Json{{"threads", {{{"name", kToken}, {"percent_of_one_core", 1.0}}}}};
  extras.ui_cpu = 3;
  extras.last_detection = Json{{"runtime_timing", {{"auth", "Bearer " + kToken}}}};
  extras.remote_commands = Json::array({Json{{"action", "start"}, {"message", kToken}, {"status", "done"}}});
  add_dispatcher_keys(report, status, extras);
  ASSERT_TRUE(leaks(to_pretty(report), kToken));  // the test itself sees the leaks before the pass

  redact_secrets(report, SecretMatcher({kToken}));
  const std::string text = to_pretty(report) + to_compact(report);
  EXPECT_FALSE(leaks(text, kToken)) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("xyz"), std::string::npos);
  // What carries no secret stays as built.
  EXPECT_EQ(report["cameras"][0]["state"], "Kamera aktiv");
  EXPECT_EQ(report["cameras"][0]["frames"], 3);
  EXPECT_EQ(report["cameras"][0]["usb_device"], "USB 046D:0825");
  EXPECT_EQ(report["engine_status"], "[entfernt]");
  EXPECT_EQ(report["load"]["ui_percent_of_one_core"], 3.0);
  EXPECT_EQ(report["media"]["connected"], true);
  EXPECT_EQ(report["remote_commands"][0]["action"], "start");
  EXPECT_EQ(report["remote_commands"][0]["message"], "[entfernt]");
}

TEST(SecretRedaction, TokensOfOtherShapes) {
  // A JSON web token as the session token, and a hex token, each through every sanitized text.
  for (const std::string& token : {std::string("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0NzExIn0.c2lnbmF0dXJl"),
                                  std::string("3f9a0c4e5b6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f")}) {
    Json report = build_diagnostics_report(crafted_status(token), nullptr, Json::object());
    add_dispatcher_keys(report, crafted_status(token), DiagnosticsExtras{});
    redact_secrets(report, SecretMatcher({token}));
    const std::string text = to_pretty(report);
    EXPECT_FALSE(leaks(text, token)) << token << "\n" << text;
  }
}

}  // namespace
}  // namespace kv77
