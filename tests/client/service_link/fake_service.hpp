#pragma once
// A stand-in for the service on 127.0.0.1:48921 of the calling thread's network namespace: it
// records each request line and answers with a fixed reply, or stays silent, or closes at once.
// Connections that send nothing and close (the service check's probes) are only counted.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

class FakeService {
 public:
  enum class Mode {
    reply,   // sends `reply` as it is (with or without a line feed) and closes
    silent,  // reads the line and then sends nothing until the client goes
    close,   // reads the line and closes without a byte
  };

  explicit FakeService(std::string reply, Mode mode = Mode::reply);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::vector<std::string> lines() const;  // the request lines received, line feeds included
  int probes() const { return probes_; }
  // For each request line, the probes counted before it arrived.
  std::vector<int> probes_before_lines() const;

 private:
  void serve(std::stop_token stop);
  void answer(int fd, std::stop_token stop);

  std::string reply_;
  Mode mode_;
  int listener_ = -1;
  std::atomic<int> probes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> probes_before_lines_;
  std::jthread thread_;
};

}  // namespace tarnwick::test
