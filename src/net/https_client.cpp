#include "net/https_client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/sockets.hpp"

namespace kv77 {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What one transfer collects while libcurl runs it.
struct Transfer {
  CURL* handle = nullptr;
  curl_off_t body_size = 0;             // request body bytes to send
  std::vector<curl_socket_t> sockets;  // discard_body: the connection's sockets while open
  const TlsTrust* trust = nullptr;
  std::size_t max_body = 0;
  bool discard_body = false;
  HttpReply reply;
  long block_status = 0;      // status of the header block being read
  bool headers_done = false;  // the final (non-1xx) reply's headers are complete
  bool too_large = false;
  std::optional<Error> trust_error;
  const HttpBodySink* sink = nullptr;
  bool head_delivered = false;
  std::optional<Error> sink_error;  // the sink refused the reply or a block
  bool ended_after_head = false;    // discard_body: the transfer was ended without the reply body
};

// The whole request body went out and the peer acknowledged every byte of it. Only then may a
// call end without reading the reply body: closing a connection with unread reply bytes resets
// it, and a reset drops what is still queued for sending.
bool body_delivered(const Transfer& t) {
  curl_off_t sent = 0;
  if (curl_easy_getinfo(t.handle, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK || sent < t.body_size) return false;
  return std::ranges::all_of(t.sockets, [](curl_socket_t fd) { return unacknowledged_bytes(fd) == 0; });
}

// discard_body: the transfer may end once the final head is there and it is an error status or
// the whole body was delivered (a 2xx reply that came early still expects the rest of the body).
bool done_with_head(const Transfer& t) {
  return t.discard_body && t.headers_done && (t.block_status >= 300 || body_delivered(t));
}

std::uint16_t status_code(long status) { return static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)); }

// Hands the final reply's head to the sink once; false when the sink refuses it.
bool deliver_head(Transfer& t) {
  if (t.sink == nullptr || t.head_delivered) return true;
  t.head_delivered = true;
  t.reply.status = status_code(t.block_status);
  if (t.sink->head) {
    if (auto st = t.sink->head(t.reply); !st) {
      t.sink_error = st.error();
      return false;
    }
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a 1xx one): only the last one's headers count.
    t.reply.headers.clear();
    t.headers_done = false;
    t.block_status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      t.block_status = code;
    }
    return n;
  }
  if (trim(line).empty()) {
    if (t.block_status >= 200 && !t.headers_done) {
      t.headers_done = true;
      if (!deliver_head(t)) return 0;  // a short count aborts the transfer
      if (done_with_head(t)) {
        t.ended_after_head = true;
        return 0;
      }
    }
    return n;
  }
  if (t.headers_done) return n;  // trailers after the body
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t') {
    t.reply.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.discard_body) return n;
  if (t.sink != nullptr) {
    if (!deliver_head(t)) return 0;
    for (std::size_t done = 0; done < n;) {
      const std::size_t part = std::min(n - done, kStreamBlockSize);
      if (t.sink->block) {
        if (auto st = t.sink->block(std::string_view(data + done, part)); !st) {
          t.sink_error = st.error();
          return 0;
        }
      }
      done += part;
    }
    return n;
  }
  if (n > t.max_body - t.reply.body.size()) {
    t.too_large = true;
    return 0;  // any short count makes libcurl abort the transfer
  }
  t.reply.body.append(data, n);
  return n;
}

// Called while the transfer runs (also when it waits): ends a discard_body call whose 2xx head
// came before the end of the request body once that body was delivered.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!done_with_head(t)) return 0;
  t.ended_after_head = true;
  return 1;  // non-zero aborts the transfer
}

int on_socket_open(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Transfer*>(user)->sockets;
  std::erase(sockets, fd);
  return close_socket(fd);
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (auto st = install_trust(static_cast<ssl_ctx_st*>(ssl_ctx), *t.trust); !st) {
    t.trust_error = st.error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::unexpected<HttpCallError> call_error(bool got_reply, Error error) {
  return std::unexpected(HttpCallError{got_reply, std::move(error)});
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Status https_global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(Error("cannot initialise libcurl", {curl_easy_strerror(rc)}));
  return {};
}

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {
  (void)https_global_init();  // a failure shows at the first call
}

std::expected<HttpReply, HttpCallError> HttpsClient::send(const HttpRequest& request) const {
  if (auto st = https_global_init(); !st) return call_error(false, st.error());

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || !header_text_ok(h.name) ||
        !header_text_ok(h.value)) {
      return call_error(false, Error("invalid request header"));
    }
    // libcurl sends "Name;" as a header with an empty value; "Name:" would remove the header.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return call_error(false, Error("out of memory"));
    }
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (request.method == HttpMethod::Post && !add_header("Expect:")) return call_error(false, Error("out of memory"));

  // Declared before the handle: libcurl may close the connection's socket only when the handle
  // goes, and that calls back into the transfer.
  Transfer transfer;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return call_error(false, Error("cannot create a libcurl handle"));
  CURL* h = easy.get();

  transfer.handle = h;
  transfer.trust = &options_.trust;
  transfer.max_body = request.max_body;
  transfer.discard_body = request.discard_body;
  transfer.sink = request.sink;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURLcode rc = CURLE_OK;
  auto set = [&rc, h](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_MAXREDIRS, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  // The proxy is always set explicitly: an empty text means none and keeps libcurl from
  // looking at the environment by its own rules.
  set(CURLOPT_PROXY, options_.proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, options_.proxy.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Trust comes only from install_trust, called for each new TLS context.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HTTPHEADER, headers.get());
  if (request.sink != nullptr) set(CURLOPT_BUFFERSIZE, kStreamReceiveBuffer);
  if (request.discard_body) {
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_open);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&transfer));
    set(CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&transfer));
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  switch (request.method) {
    case HttpMethod::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
      transfer.body_size = static_cast<curl_off_t>(request.body.size());
      break;
  }
  if (rc != CURLE_OK) return call_error(false, Error("cannot set up the request", {curl_easy_strerror(rc)}));

  rc = curl_easy_perform(h);
  if (rc != CURLE_OK && transfer.ended_after_head) {
    transfer.reply.status = status_code(transfer.block_status);
    return std::move(transfer.reply);
  }
  if (rc != CURLE_OK) {
    if (transfer.sink_error) return call_error(true, *transfer.sink_error);
    if (transfer.too_large) {
      return call_error(true, Error("reply body longer than " + std::to_string(request.max_body) + " bytes"));
    }
    if (transfer.trust_error) return call_error(false, *transfer.trust_error);
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    auto failed = call_error(transfer.headers_done, Error(std::move(text)));
    failed.error().timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    return failed;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.reply.status = status_code(status);
  // libcurl stops sending when a complete reply that closes the connection comes early; a 2xx
  // status then does not mean the server got the request.
  curl_off_t sent = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  if (status >= 200 && status < 300 && sent < transfer.body_size) {
    return call_error(true, Error("request body cut short: " + std::to_string(sent) + " of " +
                                  std::to_string(transfer.body_size) + " bytes sent before the reply ended it"));
  }
  // A reply without a body (HEAD, 204) still shows its head to the sink.
  if (!deliver_head(transfer)) return call_error(true, *transfer.sink_error);
  return std::move(transfer.reply);
}

}  // namespace kv77
