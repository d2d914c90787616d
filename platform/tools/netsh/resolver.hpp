#pragma once
// DNS servers set on an adapter, kept in the resolver configuration of the network namespace
// that the tool runs in, and nowhere else:
//  - in a namespace named by `ip netns` (found in /run/netns by its inode): the file
//    /etc/netns/<name>/resolv.conf, which `ip netns exec` puts in place of /etc/resolv.conf for
//    the programs it starts there;
//  - in the machine's own namespace (the one of process 1): /etc/resolv.conf;
//  - in any other (unnamed) namespace: refused, since it has no file of its own and writing
//    /etc/resolv.conf would change the resolver of the machine outside it.
// The adapter's server is written as a marked pair of lines at the top, so it is tried first and
// removing it leaves every other line of the file as it was. Files are rewritten in place (same
// inode), so a copy that `ip netns exec` has bind-mounted sees the change.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::tools {

// The resolver file of this network namespace, or why there is none.
std::expected<std::filesystem::path, std::string> namespace_resolver_file();

// Makes `server` the one DNS server of the adapter `interface_name` in `file`.
std::expected<void, std::string> set_adapter_dns(const std::filesystem::path& file,
                                                 std::string_view interface_name, std::string_view server);

// The adapter's DNS setting belongs to the adapter: when the adapter goes, this drops its server
// from this namespace's resolver file, if it is there. Never fails.
void forget_adapter_dns(std::string_view interface_name);

// Removes the adapter's server again; a named namespace's file left empty is deleted.
std::expected<void, std::string> clear_adapter_dns(const std::filesystem::path& file,
                                                   std::string_view interface_name);

}  // namespace tarnwick::tools
