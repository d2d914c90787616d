#pragma once
// What the updater tests share: a real local HTTPS server (and a plain-HTTP twin on another port)
// answering by path as told, and minisign keys and signatures made by Debian's minisign tool.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/client/api/support.hpp"

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace tarnwick::test {

class UpdateServer {
 public:
  explicit UpdateServer(const Pki& pki);
  ~UpdateServer();

  void put(const std::string& path, std::string body, int status = 200);
  void redirect(const std::string& path, std::string location);
  // The head goes out, then nothing until the server ends, or for 30 seconds at most.
  void stall(const std::string& path);
  // Whether a stalled reply ran out its 30 seconds (its client had not given up before).
  bool stall_ran_out();

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string plain_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
  }

 private:
  struct Route {
    enum Kind { body, redirect, stall } kind = body;
    int status = 200;
    std::string text;  // the body or the location
  };
  template <class S>
  void serve(S& server);
  void wait_for_release();

  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<httplib::Server> plain_;
  std::jthread thread_, plain_thread_;
  int port_ = 0, plain_port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool stall_ran_out_ = false;
  std::map<std::string, Route> routes_;
};

// A minisign key pair made by the tool in `dir` (no password).
struct MinisignKey {
  MinisignKey(const std::filesystem::path& dir, const std::string& name);
  std::filesystem::path public_file, secret_file;
  std::string public_base64() const;  // the form the updater's settings hold
};

// The .minisig file the tool writes for `file` (prehashed, or the legacy form).
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "");

std::string base64(const std::string& bytes);

}  // namespace tarnwick::test
