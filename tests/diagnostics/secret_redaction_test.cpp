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
  for (const char* key : {"token", "session_token", "sessionToken", "access_token", "SESSIONTOKEN", "Authorization",
                          "password", "Passwort", "client_secret", "X-Api-Key", "api_key", "apiKey", "APIKEY",
                          "secret_key", "cookie", "boardTransportGrant", "private_key", "credentials", "BEARER"}) {
    EXPECT_TRUE(names_secret(key)) << key;
  }
  for (const char* key : {"authenticated", "connected", "transport", "status", "frames", "codec", "engine", "name",
                          "percent_of_one_core", "pending", "ack_p50_ms", "round_reports", "folder", "token_budget",
                          "max_tokens", "token_count", "session", "key", "keyframes", "grant_expires", "", "_"}) {
    EXPECT_FALSE(names_secret(key)) << key;
  }
}

TEST(SecretRedaction, BearerCredentials) {
  for (const char* text : {"Bearer 9f8e7d6c5b4a", "Authorization: bearer abcDEFghij", "BEARER\tdGVzdC10b2tlbg==",
                           "x(Bearer a.b-c_d~e+f/1)"}) {
    EXPECT_TRUE(holds_bearer_credential(text)) << text;
  }
  for (const char* text : {"Bearer of bad news", "Bearer information.", "Bearer Information", "Bearer", "Bearer ",
                           "Bearer abc1", "Cardbearer 9f8e7d6c5b4a", "Bearer:9f8e7d6c5b4a", "Bearer abcdefghijkl"}) {
    EXPECT_FALSE(holds_bearer_credential(text)) << text;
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
  EXPECT_TRUE(m.reveals_secret("Authorization: Bearer abc123def456"));
  EXPECT_TRUE(m.reveals_secret("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig"));
  EXPECT_FALSE(m.reveals_secret("Kamera aktiv"));
  EXPECT_FALSE(m.reveals_secret("USB 046D:0825"));
  // A secret of 8 to 12 characters counts whole, anywhere.
  const SecretMatcher eight({"k7x9q2w4"});
  EXPECT_TRUE(eight.reveals_secret("ak7x9q2w4b"));
  EXPECT_FALSE(eight.reveals_secret("k7x9q2w"));
  // A shorter one only as a whole value.
  const SecretMatcher short_secret({"k7x"});
  EXPECT_TRUE(short_secret.value_carries_secret("k7x"));
  EXPECT_FALSE(short_secret.value_carries_secret("ak7xb"));
  EXPECT_FALSE(short_secret.reveals_secret("k7x"));
  // No secrets known: only the shape rules.
  const SecretMatcher none({});
  EXPECT_FALSE(none.reveals_secret(kToken));
}

// Values and keys through the whole pass: only values carrying a secret change, no key goes.
TEST(SecretRedaction, ReplacesValuesNeverKeys) {
  const std::string piece = kToken.substr(7, 12);
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    Json in;
    Json out;
  };
  const std::vector<Case> cases{
      {"short token: whole values only", {"e"},
       Json{{"e", "e"}, {"state", "Kamera aktiv"}, {"nested", {{"e", 1}, {"list", {"e", "ee", " e"}}}}},
       Json{{"e", "[entfernt]"}, {"state", "Kamera aktiv"}, {"nested", {{"e", 1}, {"list", {"[entfernt]", "ee", " e"}}}}}},
      {"long token and a piece of it inside text", {kToken},
       Json{{"codec", kToken}, {"folder", "/reports/" + piece + "/x"}, {"short", kToken.substr(7, 11)}},
       Json{{"codec", "[entfernt]"}, {"folder", "[entfernt]"}, {"short", kToken.substr(7, 11)}}},
      {"bearer credential, not a bearer of news", {kToken},
       Json{{"header", "Authorization: Bearer 9f8e7d6c5b4a3f2e"}, {"engine_status", "Bearer of bad news"}},
       Json{{"header", "[entfernt]"}, {"engine_status", "Bearer of bad news"}}},
      {"JSON web token", {},
       Json{{"note", "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"}},
       Json{{"note", "[entfernt]"}}},
      {"secret-named keys", {},
       Json{{"password", "hunter2"}, {"access_token", 5}, {"token_budget", 4096}, {"x", {{"secret", {{"a", 1}}}}}},
       Json{{"password", "[entfernt]"}, {"access_token", "[entfernt]"}, {"token_budget", 4096},
            {"x", {{"secret", "[entfernt]"}}}}},
      {"token in a key of a copied object", {kToken},
       Json{{"perf", {{"polls", 2}, {"k-" + kToken, 1}}}, {"list", {Json{{piece, true}}, "fine"}}},
       Json{{"perf", "[entfernt]"}, {"list", {"[entfernt]", "fine"}}}},
      {"a web token where \"eyJ\" starts a word", {},
       Json{{"engine_status", "greyJpegEncoder.compressFrame failed"},
            {"perf", {{"greyJpegEncoder.compressFrame", 12}, {"x1eyJhbGciOiJIUzI1NiJ9.c2lnbmF0dXJlcw", 3}}},
            {"after", {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", "token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0",
                       "\"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0\"", "jwt:eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0",
                       "jwt_eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"}}},
       Json{{"engine_status", "greyJpegEncoder.compressFrame failed"},
            {"perf", {{"greyJpegEncoder.compressFrame", 12}, {"x1eyJhbGciOiJIUzI1NiJ9.c2lnbmF0dXJlcw", 3}}},
            {"after", {"[entfernt]", "[entfernt]", "[entfernt]", "[entfernt]", "[entfernt]"}}}},
      // A camera text "token:eyJ…" after the cleaner dropped the ":": glued, with claims that begin
      // with "eyJ" as the header does, it is a token, also cut before its signature.
      {"a web token glued to the word before it", {},
       Json{{"cameras", {{{"codec", "tokeneyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fw"}},
                         {{"codec", "autheyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"}},
                         {{"codec", "greyJpegEncoder.compressFrame failed"}}}},
            {"perf", {{"x1eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", 3}}},
            {"timing", {{"greyJpegEncoder.compressFrame", 12}}}},
       Json{{"cameras", {{{"codec", "[entfernt]"}}, {{"codec", "[entfernt]"}}, {{"codec", "greyJpegEncoder.compressFrame failed"}}}},
            {"perf", "[entfernt]"},
            {"timing", {{"greyJpegEncoder.compressFrame", 12}}}}},
      {"a sanitized form of the token of exactly 12 characters", {"Ab1.Cd2.Ef3.Gh4"},
       Json{{"codec", "Ab1Cd2Ef3Gh4"}, {"backend", "MF Ab1Cd2Ef3Gh4"}, {"format", "Ab1Cd2Ef3Gh"}},
       Json{{"codec", "[entfernt]"}, {"backend", "[entfernt]"}, {"format", "Ab1Cd2Ef3Gh"}}},
      {"null and booleans under secret-named keys carry nothing", {},
       Json{{"password", false}, {"token", nullptr}, {"x", {{"session_token", true}, {"apiKey", 0}}}},
       Json{{"password", false}, {"token", nullptr}, {"x", {{"session_token", true}, {"apiKey", "[entfernt]"}}}}},
  };
  for (const auto& c : cases) {
    Json value = c.in;
    redact_secrets(value, SecretMatcher(c.secrets));
    EXPECT_EQ(to_compact(value), to_compact(c.out)) << c.name;
  }
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Runtime texts of 600 kB made of rule beginnings: the pass still finds what is there, and only that.
TEST(SecretRedaction, LongRuntimeTexts) {
  const std::string eyj = repeated("eyJ", 200'000);
  const std::string sig = ".abcdefghijk";
  const std::vector<std::pair<std::string, bool>> cases{
      {eyj, false},
      {eyj + sig, true},
      {"x" + eyj + sig, false},
      {repeated("-eyJ", 150'000) + sig, true},
      {"x" + eyj + ".eyJ" + sig.substr(1), true},
      {repeated("xeyJhbGciOiJIUzI1.", 35'000), false},
      {repeated("xeyJhbGciOiJIUzI1.", 35'000) + "eyJzdWIiOiIx", true},
      {repeated("Bearer ", 90'000) + "of bad news", false},
      {repeated("bearer/", 90'000) + "bearer 9f8e7d6c5b4a", true},
      {repeated(kToken.substr(0, 11) + "!", 50'000), false},
      {repeated(kToken.substr(0, 11) + "!", 50'000) + kToken.substr(30, 12), true},
  };
  for (const auto& [text, secret] : cases) {
    Json value{{"engine_status", text}, {"load", {{"engine", {{text, 1}}}}}};
    redact_secrets(value, SecretMatcher({kToken}));
    const Json kept{{"engine_status", text}, {"load", {{"engine", {{text, 1}}}}}};
    const Json removed{{"engine_status", "[entfernt]"}, {"load", {{"engine", "[entfernt]"}}}};
    EXPECT_TRUE(value == (secret ? removed : kept)) << text.substr(0, 40) << "... of " << text.size();
  }
}

// A whole report under the short session token "e": every key stays, only values equal to "e" go.
TEST(SecretRedaction, ShortTokenKeepsTheReport) {
  const Json cam{{"running", true}, {"frame_age_ms", 10}, {"format_matches_requested", true}, {"codec", "MJPG"},
                 {"backend", "e"}, {"frames", 3}};
  const Json status{
      {"running", true},
      {"last_result", {{"status", "Bearer of bad news"}, {"reason", "NO_DARTS"}, {"entries", Json::array()}}},
      {"cameras", {cam, cam, cam}},
      {"round_reports", {{"enabled", true}, {"folder", "e"}}},
      {"perf", {{"polls", 4}, {"token_budget", 2048}}}};
  const Json config{{"device_bindings", {"usb#vid_046d&pid_0825#1", "index:1", "e"}}, {"width", 1280}};
  const Json cloud{{"authenticated", true}, {"connected", true}, {"transport", {{"pending", 0}}},
                   {"media", {{"connected", false}}}};
  Json report = build_diagnostics_report(status, config, cloud);
  DiagnosticsExtras extras;
  extras.cpu_load = Json{{"threads", {{{"name", "kv77-dienst"}, {"percent_of_one_core", 1.0}}}}};
  extras.remote_commands = Json::array({Json{{"action", "start"}, {"message", "e"}, {"status", "done"}}});
  add_dispatcher_keys(report, status, extras);

  Json expected = report;
  expected["round_reports"]["folder"] = "[entfernt]";
  expected["remote_commands"][0]["message"] = "[entfernt]";
  for (auto& c : expected["cameras"]) c["backend"] = "[entfernt]";
  redact_secrets(report, SecretMatcher({"e"}));
  EXPECT_EQ(to_pretty(report), to_pretty(expected));
  EXPECT_EQ(report["engine_status"], "Bearer of bad news");
  EXPECT_EQ(report["load"]["engine"]["token_budget"], 2048);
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
              {"round_reports", {{"folder", "/reports/" + token}, {"password", "hunter2-geheim"}, {token, 1}}},
              {"perf", {{"session_secret", "s3cr3t-value"}, {"note", "Bearer xyz-4711-abcd"}}}};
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
