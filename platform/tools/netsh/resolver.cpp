/*
 * Keeps one adapter's DNS server in the resolver configuration of the calling thread's network
 * namespace, as a pair of lines: a marker comment naming the interface, then its nameserver line.
 * namespace_resolver_file matches the namespace's device and inode against the names under
 * /run/netns. If none matches, it falls back to /etc/resolv.conf, but only for the namespace of
 * process 1. set_adapter_dns puts the pair on top after dropping any earlier pair for that
 * interface, and clear_adapter_dns drops it. Both rewrite the existing file through a descriptor
 * rather than replacing it. forget_adapter_dns clears with every failure swallowed.
 */
#include "platform/tools/netsh/resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/errors/os_error.hpp"
#include "platform/files/descriptor.hpp"
#include "platform/files/files.hpp"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;

// Device and inode together identify a namespace; this matches /proc's namespace files against the
// mounts under /run/netns.
bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The interface name goes into the marker verbatim, so each interface has its own pair and setting
// one leaves the others' pairs in place.
std::string marker(std::string_view interface_name) {
  return "# DNS of the adapter \"" + std::string(interface_name) + "\", set by netsh";
}

std::unexpected<std::string> failure(const fs::path& file, int error) {
  return std::unexpected(file.string() + ": " + platform::system_error_text(error));
}

std::expected<std::string, std::string> read_all(const fs::path& file) {
  const platform::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file reads as empty, so a first set creates it and clearing a missing file changes
    // nothing.
    if (errno == ENOENT) return std::string();
    return failure(file, errno);
  }
  // The only size limit is the string's own maximum.
  auto content = platform::read_to_end(fd.get(), std::string().max_size());
  if (!content) return failure(file, content.error());
  return std::move(*content);
}

// Rewrites the file in place: a bind mount of it keeps pointing at the same inode.
std::expected<void, std::string> write_in_place(const fs::path& file, std::string_view content) {
  // Readable by every program of the namespace, whoever runs it.
  auto fd = platform::open_at(AT_FDCWD, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!fd) return failure(file, fd.error());
  if (auto written = platform::write_all(fd->get(), content); !written) return failure(file, written.error());
  // A failing close is reported as well, since a delayed write error can surface only there.
  if (!fd->close()) return failure(file, errno);
  return {};
}

// The file without the adapter's marked pair of lines.
std::string without_adapter(std::string_view content, std::string_view interface_name) {
  const std::string mark = marker(interface_name);
  std::string out;
  bool skip_next = false;
  // Each line keeps its own ending, and a last line without a newline is copied as is. A marker
  // line is always dropped. The line after it is dropped only if it starts with "nameserver ";
  // otherwise it is kept.
  while (!content.empty()) {
    const std::size_t lf = content.find('\n');
    const std::string_view line = content.substr(0, lf);
    const std::string_view with_end =
        content.substr(0, lf == std::string_view::npos ? content.size() : lf + 1);
    content.remove_prefix(with_end.size());
    if (skip_next) {
      skip_next = false;
      if (line.starts_with("nameserver ")) continue;
    }
    if (line == mark) {
      skip_next = true;
      continue;
    }
    out += with_end;
  }
  return out;
}

bool is_named_namespace_file(const fs::path& file) {
  // True for /etc/netns/<name>/resolv.conf, whose folder may not exist yet.
  return file.parent_path().parent_path() == "/etc/netns";
}

}  // namespace

std::expected<fs::path, std::string> namespace_resolver_file() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) {
    return std::unexpected("DNS: network namespace unknown: " + platform::system_error_text(errno));
  }
  std::error_code ec;
  // If /run/netns cannot be opened, ec is set and the loop runs zero times, falling through to the
  // check against process 1.
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) == 0 && same_object(self, named)) {
      return fs::path("/etc/netns") / entry.path().filename() / "resolv.conf";
    }
  }
  struct stat machine {};
  // The namespace of process 1 counts as the machine's own; any other unnamed namespace has no
  // file to write.
  if (::stat("/proc/1/ns/net", &machine) == 0 && same_object(self, machine)) {
    return fs::path("/etc/resolv.conf");
  }
  return std::unexpected(std::string(
      "DNS: this network namespace has no name (ip netns) and so no resolver configuration of its own."));
}

std::expected<void, std::string> set_adapter_dns(const fs::path& file, std::string_view interface_name,
                                                 std::string_view server) {
  // The read comes before the folder is made; a missing file reads as empty content, so the pair
  // lands in a new file.
  auto content = read_all(file);
  if (!content) return std::unexpected(content.error());
  if (is_named_namespace_file(file)) {
    if (auto made = platform::make_folders(file.parent_path(), 0755); !made)
      return failure(file.parent_path(), made.error());
  }
  const std::string updated = marker(interface_name) + "\nnameserver " + std::string(server) + "\n" +
                              without_adapter(*content, interface_name);
  return write_in_place(file, updated);
}

void forget_adapter_dns(std::string_view interface_name) {
  try {
    // Failures of the lookup or of the clearing are dropped, and the catch-all keeps any exception
    // from leaving.
    if (auto file = namespace_resolver_file()) (void)clear_adapter_dns(*file, interface_name);
  } catch (...) {
  }
}

std::expected<void, std::string> clear_adapter_dns(const fs::path& file, std::string_view interface_name) {
  auto content = read_all(file);
  if (!content) return std::unexpected(content.error());
  const std::string updated = without_adapter(*content, interface_name);
  // With no pair to remove, the file is left untouched, even when it does not exist.
  if (updated == *content) return {};
  // A named namespace's file that ends up empty is removed, not kept empty; /etc/resolv.conf is
  // only ever rewritten.
  if (updated.empty() && is_named_namespace_file(file)) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected(file.string() + ": " + platform::system_error_text(ec));
    return {};
  }
  return write_in_place(file, updated);
}

}  // namespace tarnwick::tools
