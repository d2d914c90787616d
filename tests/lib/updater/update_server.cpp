#include "tests/lib/updater/update_server.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/http_serve.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace tarnwick::test {

UpdateServer::UpdateServer(const Pki& pki)
    : server_(std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())),
      plain_(std::make_unique<httplib::Server>()) {
  if (!server_->is_valid()) throw std::runtime_error("SSLServer");
  serve(*server_);
  serve(*plain_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  plain_port_ = plain_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || plain_port_ <= 0) throw std::runtime_error("bind");
  thread_ = test_support::serve_in_background(*server_);
  plain_thread_ = test_support::serve_in_background(*plain_);
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
  test_support::stop_serving(*server_, thread_);
  test_support::stop_serving(*plain_, plain_thread_);
}

template <class S>
void UpdateServer::serve(S& server) {
  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Route route;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      route = it->second;
    }
    switch (route.kind) {
      case Route::body:
        res.status = route.status;
        res.set_content(route.text, "application/octet-stream");
        return;
      case Route::redirect:
        res.status = 302;
        res.set_header("Location", route.text);
        return;
      case Route::stall:
        res.set_content_provider(1000, "application/octet-stream",
                                 [this](size_t, size_t, httplib::DataSink&) {
                                   wait_for_release();
                                   return false;
                                 });
        return;
    }
  });
}

void UpdateServer::wait_for_release() {
  std::unique_lock lock(mutex_);
  if (!released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; })) {
    stall_ran_out_ = true;
  }
}

bool UpdateServer::stall_ran_out() {
  std::lock_guard lock(mutex_);
  return stall_ran_out_;
}

void UpdateServer::put(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::body, status, std::move(body)};
}

void UpdateServer::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::redirect, 302, std::move(location)};
}

void UpdateServer::stall(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::stall, 200, ""};
}

MinisignKey::MinisignKey(const fs::path& dir, const std::string& name)
    : public_file(dir / (name + ".pub")), secret_file(dir / (name + ".key")) {
  fs::create_directories(dir);
  const auto made = test_support::run(
      {"minisign", "-G", "-W", "-f", "-p", public_file.string(), "-s", secret_file.string()});
  if (made.exit_code != 0) throw std::runtime_error("minisign -G: " + made.err);
}

std::string MinisignKey::public_base64() const { return base64(test_support::read_file(public_file)); }

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy,
                          const std::string& trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S",          "-s", key.secret_file.string(),
                                "-m",       file.string(), "-x", sig.string()};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  const auto signed_ = test_support::run(argv);
  if (signed_.exit_code != 0) throw std::runtime_error("minisign -S: " + signed_.err);
  std::string text = test_support::read_file(sig);
  fs::remove(sig);
  return text;
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace tarnwick::test
