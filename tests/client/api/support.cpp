#include "tests/client/api/support.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "platform/dpapi/dpapi.hpp"
#include "protocol/profile.hpp"
#include "tests/support/http_serve.hpp"

namespace fs = std::filesystem;

namespace tarnwick::test {
namespace {

// The proxy variables libcurl reads in this process; the places are handed in instead.
const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                       "http_proxy",  "HTTP_PROXY",  "no_proxy",  "NO_PROXY"};

// Turns any failed setup step into an exception naming that step, so a broken fixture stops the
// test during construction.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Each call makes a fresh P-256 key; the caller owns it and frees it with EVP_PKEY_free, as Pki's
// constructor does.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  X509_set_version(cert, 2);
  // One counter for the whole process, so the CA, its leaf and the certificates of later Pki
  // objects all get different serial numbers.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuing certificate for the extensions; in the self-signed case that is
  // the certificate itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // Each extension is built from its config text, appended at the end and then freed, since
  // X509_add_ext stores its own copy.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because any field changed afterwards would not be covered by the signature.
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// `data` points into the BIO's own buffer, so the bytes are copied into the string before the BIO
// is freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The key is written with no cipher and no passphrase, so the server loads it from the file
  // without a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Profile::Profile() {
  // mkdtemp rewrites the X's in place, so the pattern must be a writable array rather than a
  // string literal.
  char pattern[] = "/tmp/tw-api-XXXXXX";
  check(mkdtemp(pattern) != nullptr, "mkdtemp");
  root_ = pattern;
  // Each variable is saved whether set or not, so the destructor can restore either its value or
  // its absence.
  for (const char* name : kProxyVariables) {
    const char* value = getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    unsetenv(name);
  }
  // Starts from the real places so any field not overridden below keeps its usual value.
  places_ = platform::places_from_environment();
  places_.appdata = root_ / "appdata";
  places_.data_home = root_ / "data";
  places_.config_home = root_ / "config";
  places_.cache_home = root_ / "cache";
  // The request token goes to the profile of the account, here under the private folder too.
  places_.users = root_ / "users";
}

Profile::~Profile() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Only the data folder changes; the protection key lives under it, so the result is the same paths
// under another key.
platform::Places Profile::places_with_data(const fs::path& data_home) const {
  auto places = places_;
  places.data_home = data_home;
  return places;
}

// Protects with a key kept under root/other-user, a folder no other part of the profile uses, so
// the profile's own key cannot open the result.
std::string Profile::blob_of_another_user(const std::string& plain) const {
  return platform::dpapi_protect(places_with_data(root_ / "other-user"), tarnwick::profile::kProductName,
                                 plain)
      .value();
}

// Only the CA certificate is kept, as PEM in memory for the client's trust roots; the CA key is
// freed here, so nothing more can be signed by it.
Pki::Pki(const fs::path& dir) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Tarnwick Test CA", nullptr, nullptr, true);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, false);
  ca_pem = pem_of(ca);
  fs::create_directories(dir);
  cert_file = dir / "server.pem";
  key_file = dir / "server.key";
  write_file(cert_file, pem_of(cert));
  write_file(key_file, pem_of(key));
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

Server::Server(const Pki& pki)
    : server_(std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())) {
  // is_valid is false when the server's SSL setup failed, as when the PEM files could not be
  // loaded.
  check(server_->is_valid(), "SSLServer");
  // Runs on a server thread for each request; recording and copying the answer happen under the
  // mutex, so the test thread can change answers while requests are served.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.action = req.has_param("action") ? req.get_param_value("action") : "";
    r.body = req.body;
    r.remote_addr = req.remote_addr;
    r.remote_port = req.remote_port;
    // Names are lower-cased so lookups in Recorded ignore the client's capitalisation; the
    // multimap keeps repeated headers.
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    int status;
    std::string body, type;
    std::optional<std::pair<std::uint64_t, bool>> streamed;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
      streamed = streamed_;
      status = status_;
      body = body_;
      type = content_type_;
      // A per-action answer replaces the common status, body and type; a streamed setting still
      // replaces the body, since it is checked first below.
      if (auto it = by_action_.find(requests_.back().action); it != by_action_.end()) {
        status = it->second.first;
        body = it->second.second;
        type = "application/json";
      }
    }
    // stall_head blocks before the status is set, so the client gets no response until release or
    // the 30-second limit.
    const Mode mode = mode_;
    if (mode == Mode::stall_head) wait_for_release();
    res.status = status;
    if (streamed) {
      stream(res, streamed->first, streamed->second);
      return;
    }
    if (mode == Mode::stall_body) {
      // The head and a little of the body go out, then nothing more until the test ends.
      res.set_content_provider(body.size() + 100, type,
                               [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body.data(), body.size());
                                 wait_for_release();
                                 return false;
                               });
      return;
    }
    res.set_content(body, type.c_str());
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // Binds a free port on loopback only; the port must be known before base() builds the client's
  // URL.
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "bind");
  thread_ = test_support::serve_in_background(*server_);
}

Server::~Server() {
  // Releasing first lets any stalled handler return, so none stays blocked for up to 30 seconds
  // while the server stops.
  release();
  test_support::stop_serving(*server_, thread_);
}

void Server::release() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so a waiter cannot test the flag and then miss the notify; it is never
    // reset, so later stalls pass straight through.
    released_ = true;
  }
  released_cv_.notify_all();
}

void Server::stream(httplib::Response& res, std::uint64_t length, bool chunked) {
  // Each call hands over the next piece; the same spaces every time, so nothing grows.
  auto next_piece = [this, length](std::uint64_t offset, httplib::DataSink& sink) {
    static const std::string spaces(64 * 1024, ' ');
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(spaces.size(), length - offset));
    if (size == 0) {
      sink.done();
      return true;
    }
    if (!sink.write(spaces.data(), size)) return false;
    streamed_bytes_ += size;
    return true;
  };
  // The chunked form sends no Content-Length and its offset counts the bytes already sent; the
  // other form announces `length` up front.
  if (chunked) {
    res.set_chunked_content_provider(
        "application/json",
        [next_piece](std::size_t offset, httplib::DataSink& sink) { return next_piece(offset, sink); });
  } else {
    res.set_content_provider(static_cast<std::size_t>(length), "application/json",
                             [next_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return next_piece(offset, sink);
                             });
  }
}

void Server::wait_for_release() {
  std::unique_lock lock(mutex_);
  // The 30-second cap lets a test that never releases still end; the predicate also covers a
  // release that came before the wait.
  released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
}

void Server::answer(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void Server::answer_action(std::string action, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // A repeated action replaces its earlier answer; requests without an action parameter match the
  // key "".
  by_action_[std::move(action)] = {status, std::move(body)};
}

void Server::answer_streamed(std::uint64_t length, bool chunked) {
  std::lock_guard lock(mutex_);
  // Nothing clears this, so it stays on for the rest of the server's life.
  streamed_ = {length, chunked};
}

std::vector<Recorded> Server::requests() {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can read while new requests keep arriving.
  return requests_;
}

}  // namespace tarnwick::test
