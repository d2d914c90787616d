/*
 * Runs each HTTPS exchange on a fresh curl easy handle, which is joined to the client's share
 * handle when one was made, so pooled connections, TLS sessions and resolved names carry over
 * between exchanges. curl's global initialisation runs once, at first use, and its outcome is
 * cached for every later call. Both callbacks work on one Transfer record. The body callback
 * passes each piece to the request's sink or appends it to the reply's body. The header callback
 * notes when the final response's head has ended, so a failed exchange can say whether a reply had
 * begun.
 */
#include "lib/https/http.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace tarnwick::https {
namespace {

bool global_ready() {
  // A function-local static is initialised once even under concurrent first calls; a failed init
  // is remembered, so every later call sees false.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  CURL* handle = nullptr;
  // Null means the body is collected into `body`; otherwise it points at the request's sink, which
  // lives as long as the exchange call.
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::string body;
  bool head_complete = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Answering any count other than size * count makes curl abort the transfer, so a sink's false
  // becomes 0 and the exchange fails.
  if (t->sink != nullptr) return (*t->sink)(std::string_view(data, size * count)) ? size * count : 0;
  t->body.append(data, size * count);
  return size * count;
}

// The head is complete at the blank line that ends the headers of a final (non-1xx) response.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // curl calls this once per header line. An interim 1xx head ends with a blank line too: after
  // 100 Continue then 200 OK, only the second blank line sets the flag.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->head_complete = true;
  }
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& header) {
    // On failure curl_slist_append returns null and leaves the list as it was, so the old pointer
    // is kept for the destructor to free.
    curl_slist* grown = curl_slist_append(list, header.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

}  // namespace

// Connections, TLS sessions and resolved names shared by every easy handle of one client;
// curl asks for the lock of each kind of data around every use.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data; the access mode curl passes is
  // ignored, so every lock is exclusive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[data].unlock();
  }

  bool init() {
    handle = curl_share_init();
    // The share's own address goes to curl as user data, so a Share must not move once init has
    // run; the chain stops at the first failing call, and the destructor still frees the handle.
    return handle != nullptr && curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
           curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
           curl_share_setopt(handle, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
           curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
           curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
           curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  }
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  auto share = std::make_unique<Share>();
  // If either step fails, the Share is destroyed here and share_ stays null, so exchanges run
  // without CURLOPT_SHARE.
  if (global_ready() && share->init()) {
    share_ = std::move(share);
  } else {
    // With 0, exchange sets no CURLOPT_TIMEOUT_MS at all.
    settings_.timeout_ms = 0;
  }
}

HttpClient::~HttpClient() = default;

std::expected<HttpReply, HttpFailure> HttpClient::exchange(const HttpRequest& request) const {
  const auto fail = [](std::string description, bool head_received = false) {
    return std::unexpected(HttpFailure{head_received, std::move(description)});
  };
  if (!global_ready()) return fail("curl_global_init");
  Transfer t;
  if (request.sink) t.sink = &request.sink;
  t.handle = curl_easy_init();
  if (t.handle == nullptr) return fail("curl_easy_init");
  // Frees the easy handle on every return after this point, the setopt failure included.
  struct Cleanup {
    CURL* h;
    ~Cleanup() { curl_easy_cleanup(h); }
  } cleanup{t.handle};

  HeaderList headers;
  bool ok = true;
  // Each step runs only while `ok` holds, so the first failure skips the rest and the single check
  // below reports it.
  if (request.post) ok = ok && headers.add("Content-Type: application/json");
  if (request.bearer) ok = ok && headers.add("Authorization: Bearer " + *request.bearer);

  // Zeroed, so an empty buffer after a failure means curl wrote no detail and curl_easy_strerror
  // is used instead.
  char error[CURL_ERROR_SIZE] = {};
  // With CURL_BLOB_NOCOPY curl reads settings_.ca_pem in place, so those bytes must stay unchanged
  // while the handle is in use.
  curl_blob roots{const_cast<char*>(settings_.ca_pem.data()), settings_.ca_pem.size(), CURL_BLOB_NOCOPY};
  CURL* h = t.handle;
  // Only the embedded roots: no CA file or folder of the system is consulted.
  ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  // Without a share, each exchange opens its own connections and TLS sessions.
  if (share_) ok = ok && curl_easy_setopt(h, CURLOPT_SHARE, share_->handle) == CURLE_OK;
  if (settings_.timeout_ms > 0)
    ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, settings_.timeout_ms) == CURLE_OK;
  // Fails the transfer once the rate stays below 1 byte a second for stall_seconds seconds.
  if (request.stall_seconds > 0)
    ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.stall_seconds) == CURLE_OK;
  if (request.follow_https_redirects) {
    // The protocol list restricts the first request as well as every redirect target.
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
  }
  if (request.post) {
    // The size is given, so curl does not measure the body with strlen and a NUL byte inside it
    // does not cut it short.
    ok = ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str()) == CURLE_OK;
  }
  if (!ok) return fail("curl_easy_setopt");

  const CURLcode code = curl_easy_perform(h);
  // head_complete tells the caller whether the failure came after the final head, for example a
  // sink refusing a piece or a stalled body.
  if (code != CURLE_OK) return fail(error[0] != '\0' ? error : curl_easy_strerror(code), t.head_complete);
  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // With a sink, t.body was never filled, so the reply's body is empty.
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace tarnwick::https
