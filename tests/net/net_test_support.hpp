#pragma once
// Test certificates made with the openssl command line, the Python HTTPS servers and CONNECT
// proxies of https_test_server.py, and a guard for proxy variables of the environment.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

extern char** environ;

namespace kv77::test {

namespace fs = std::filesystem;

inline fs::path make_temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kv77-net-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Two certificate authorities made for this run and server certificates issued by them:
//   ca.pem          trusted by the tests
//   localhost.*     by ca.pem for DNS localhost and IP 127.0.0.1
//   otherhost.*     by ca.pem for DNS otherhost only
//   foreign.*       by foreign-ca.pem (never trusted) for localhost and 127.0.0.1
class TestPki {
 public:
  explicit TestPki(fs::path folder) : dir_(std::move(folder)) {
    write_text(dir_ / "pki.cnf",
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = kv77 test\n"
               "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[localhost]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
               "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
               "[otherhost]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
               "subjectAltName = DNS:otherhost\n");
    ok_ = make_ca("ca") && make_ca("foreign-ca") && issue("localhost", "ca", "localhost") &&
          issue("otherhost", "ca", "otherhost") && issue("foreign", "foreign-ca", "localhost");
  }

  bool ok() const { return ok_; }
  fs::path ca() const { return dir_ / "ca.pem"; }
  fs::path cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  bool run(const std::string& command) const {
    const std::string line = "cd '" + dir_.string() + "' && " + command + " >>openssl.log 2>&1";
    const int rc = std::system(line.c_str());
    if (rc != 0) ADD_FAILURE() << "failed: " << command << "\n" << read_text(dir_ / "openssl.log");
    return rc == 0;
  }
  bool make_ca(const std::string& name) const {
    return run("openssl req -x509 -config pki.cnf -extensions ca -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
               " -nodes -days 2 -subj '/CN=kv77 " + name + "' -keyout " + name + ".key -out " + name + ".pem");
  }
  bool issue(const std::string& name, const std::string& ca, const std::string& section) const {
    return run("openssl req -new -config pki.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
               " -subj '/CN=" + section + "' -keyout " + name + ".key -out " + name + ".csr") &&
           run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key" +
               " -CAcreateserial -days 2 -extfile pki.cnf -extensions " + section + " -out " + name + ".pem");
  }

  fs::path dir_;
  bool ok_ = false;
};

// A Python test server as a child process: started with its command line, its ready line (one
// JSON object on standard output, within 20 s) kept; killed when dropped.
class ChildServer {
 public:
  explicit ChildServer(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20'000) > 0) {
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (auto ready = parse_json(line.substr(0, line.find('\n'))); ready && ready->is_object()) ready_ = *ready;
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  const Json& ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  Json ready_;
};

// The command line of a test server script beside this file with the three certificate pairs
// "good" (localhost.*), "otherhost" and "foreign".
inline std::vector<std::string> server_command(const TestPki& pki, const char* script, const char* flag,
                                               std::vector<std::string> extra) {
  std::vector<std::string> args = {"/usr/bin/python3", (fs::path(__FILE__).parent_path() / script).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const std::string name : {"good", "otherhost", "foreign"}) {
    const std::string files = name == "good" ? "localhost" : name;
    args.push_back(flag);
    args.push_back(name + "," + pki.cert(files).string() + "," + pki.key(files).string());
  }
  return args;
}

// https_test_server.py as a child process: HTTPS servers "good" (localhost.*), "otherhost"
// and "foreign", and two CONNECT proxies that log to proxy.log in the folder.
class TestServers {
 public:
  TestServers(const TestPki& pki, const fs::path& folder)
      : log_(folder / "proxy.log"),
        child_(server_command(pki, "https_test_server.py", "--https",
                              {"--proxies", "2", "--log", (folder / "proxy.log").string()})),
        ready_(child_.ready()) {}
  TestServers(const TestServers&) = delete;
  TestServers& operator=(const TestServers&) = delete;

  bool ok() const { return ready_.is_object(); }
  int port(const std::string& name) const { return ready_["https"].value(name, 0); }
  int proxy_port(int index) const { return ready_["proxies"][static_cast<std::size_t>(index)].get<int>(); }
  // "<proxy index> <CONNECT target>" lines so far.
  std::string proxy_log() const { return read_text(log_); }

 private:
  fs::path log_;
  ChildServer child_;
  Json ready_;
};

// Saves the proxy variables, clears them, and puts them back at the end.
class ProxyEnvGuard {
 public:
  static constexpr std::array<const char*, 8> kNames = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                                        "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};
  ProxyEnvGuard() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (const char* v = std::getenv(kNames[i])) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
  }
  ~ProxyEnvGuard() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  ProxyEnvGuard(const ProxyEnvGuard&) = delete;
  ProxyEnvGuard& operator=(const ProxyEnvGuard&) = delete;

 private:
  std::array<std::optional<std::string>, kNames.size()> saved_;
};

}  // namespace kv77::test

namespace kv77::test {

// One set of certificates and servers per test process, made at first use.
class NetWorld {
 public:
  NetWorld() : dir_(make_temp_folder()), pki_(dir_), servers_(pki_, dir_) {}
  ~NetWorld() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  NetWorld(const NetWorld&) = delete;
  NetWorld& operator=(const NetWorld&) = delete;

  bool ok() const { return pki_.ok() && servers_.ok(); }
  const fs::path& dir() const { return dir_; }
  const TestPki& pki() const { return pki_; }
  const TestServers& servers() const { return servers_; }
  std::string url(const std::string& server, const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(servers_.port(server)) + path;
  }

 private:
  fs::path dir_;
  TestPki pki_;
  TestServers servers_;
};

inline NetWorld& net_world() {
  static NetWorld world;
  return world;
}

// Base of the tests that talk to the servers: loopback traffic never goes through a proxy.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(world().ok()) << "test certificates or servers did not start";
  }
  static NetWorld& world() { return net_world(); }
};

}  // namespace kv77::test
