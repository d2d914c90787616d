#include "tests/wireguard/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tarnwick::wireguard::test {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

Namespace::Namespace(std::string name) : name_(std::move(name)) {
    run("ip netns del " + name_);
    ok_ = run("ip netns add " + name_) && run(exec() + "ip link set lo up");
}

Namespace::~Namespace() {
    run("ip netns del " + name_);
}

int Namespace::enter() const {
    const int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (target >= 0) {
        if (::setns(target, CLONE_NEWNET) != 0) std::abort();  // a test cannot go on half-moved
        ::close(target);
    }
    return saved;
}

void Namespace::leave(int saved) const {
    if (saved >= 0) {
        if (::setns(saved, CLONE_NEWNET) != 0) std::abort();
        ::close(saved);
    }
}

int open_tun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {
sockaddr_in address_of(const std::string& ip, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}
}  // namespace

int open_udp(const std::string& local, unsigned short port, const std::string& remote, unsigned short remote_port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in l = address_of(local, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&l), sizeof l) != 0) {
        ::close(fd);
        return -1;
    }
    if (!remote.empty()) {
        const sockaddr_in r = address_of(remote, remote_port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&r), sizeof r) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

unsigned short local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace tarnwick::wireguard::test
