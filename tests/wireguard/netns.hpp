// Test-only helpers for network namespaces: running commands, creating and always removing a
// namespace, and opening sockets or TUN devices inside one.
#pragma once

#include <string>

namespace tarnwick::wireguard::test {

// Runs a shell command line built from our own fixed names; true when it exits with 0.
bool run(const std::string& command);

// A named network namespace that exists for the lifetime of the object.
class Namespace {
public:
    explicit Namespace(std::string name);
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    const std::string& name() const { return name_; }
    bool ok() const { return ok_; }
    // Prefix for a command to run inside the namespace.
    std::string exec() const { return "ip netns exec " + name_ + " "; }

    // Runs `make` with the calling thread inside the namespace, so the descriptors it opens
    // (sockets, TUN devices) belong there; returns its result.
    template <typename F>
    auto inside(F make) const {
        const int saved = enter();
        auto result = make();
        leave(saved);
        return result;
    }

private:
    int enter() const;
    void leave(int saved) const;

    std::string name_;
    bool ok_ = false;
};

// A TUN device (no packet information header) in the calling thread's namespace; -1 on failure.
int open_tun(const std::string& name);
// A UDP socket bound to `local` ("a.b.c.d", port) and, when `remote` is given, connected to it.
int open_udp(const std::string& local, unsigned short local_port, const std::string& remote = "",
             unsigned short remote_port = 0);
unsigned short local_port(int fd);

}  // namespace tarnwick::wireguard::test
