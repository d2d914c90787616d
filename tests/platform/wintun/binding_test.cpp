// The adapter library as the service uses it: written out from its embedded bytes, loaded through
// the binding, and driven against real TUN devices in a private network namespace.
#include "platform/wintun/binding.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/wintun/embedded.hpp"
#include "tests/platform/wintun/support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::wintun_test {
namespace {

using wintun::Adapter;
using wintun::Library;
using wintun::Session;

// Name of the adapter that `create()` and `connected()` make, and that the `ip` commands and
// device checks look up.
constexpr const char* adapter_name = "Tarnwick";
// The smallest session capacity the binding defines. Tests that only need a working session use
// it.
constexpr std::uint32_t small_capacity = wintun::min_session_capacity;

// Whether the thread sleeps in poll: for a thread that is blocked, /proc names its system call.
bool sleeps_in_poll(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in, or the
  // word "running". Reading a word into a long fails, so a running thread or an unreadable file
  // yields false.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running"
#ifdef SYS_poll
  // `SYS_poll` exists only on some architectures, so it is compared only where it is defined;
  // `SYS_ppoll` is checked everywhere.
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

class WintunBinding : public ::testing::Test {
 protected:
  // A fatal failure here ends the test before its body runs. The embedded library is written into
  // a fresh temporary directory and loaded from there, the way the service does it.
  void SetUp() override {
    if (auto error = enter_private_network()) FAIL() << *error;
    library_file_ = temp_.path() / "wintun.dll";
    write_file(library_file_, wintun::WINTUN_DLL, wintun::WINTUN_DLL_SIZE);
    auto loaded = Library::load(library_file_);
    ASSERT_TRUE(loaded) << loaded.error().text;
    library_ = *loaded;
  }

  // Uses `EXPECT`, not `ASSERT`, so it can return a value. On failure it returns null, and callers
  // must check for that.
  std::shared_ptr<Adapter> create(const char* name = adapter_name) {
    auto adapter = library_->create_adapter(name, "Tarnwick");
    EXPECT_TRUE(adapter) << adapter.error().text;
    return adapter ? *adapter : nullptr;
  }

  // An adapter with a running session and the address 10.77.0.1/24, so the kernel routes
  // 10.77.0.0/24 into it.
  std::pair<std::shared_ptr<Adapter>, std::shared_ptr<Session>> connected() {
    // Every early return gives a pair of nulls, which is why callers assert on the session.
    auto adapter = create();
    if (!adapter) return {};
    auto session = adapter->start_session(small_capacity);
    EXPECT_TRUE(session) << session.error().text;
    if (!session) return {};
    // Adding the /24 address installs the route that sends 10.77.0.x traffic (other than .1
    // itself) out through the adapter.
    EXPECT_EQ(run({"ip", "addr", "add", "10.77.0.1/24", "dev", adapter_name}).exit_code, 0);
    return {adapter, *session};
  }

  // Members are destroyed in reverse order of declaration, so `library_` is released before
  // `temp_`.
  TempDir temp_{"tarnwick-wintun-test"};
  std::filesystem::path library_file_;
  std::shared_ptr<Library> library_;
};

// Waits for the first UDP packet to `port` that the session delivers; other packets are skipped.
std::optional<UdpPacket> receive_udp_to(Session& session, std::uint16_t port) {
  // The whole wait is capped at five seconds, however many unrelated packets arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto packet = session.receive();
    if (!packet) {
      // Only an empty ring is waited out. Any other error, such as end of file after the device is
      // deleted, ends the wait at once.
      if (packet.error().code != platform::win32::kErrorNoMoreItems) return std::nullopt;
      // Blocks for at most 100 ms on the session's descriptor, then tries `receive` again. The
      // deadline is checked at the top of each pass.
      readable(session.read_wait_fd(), 100);
      continue;
    }
    // A packet that fails to parse or goes to another port has already been taken by `receive`, so
    // it is simply dropped.
    auto udp = parse_udp(packet->bytes().data(), packet->bytes().size());
    if (udp && udp->destination_port == port) return udp;
  }
  return std::nullopt;
}

// "wintun:{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}:<type>" with upper-case hexadecimal digits, the
// version digit 4 and Y one of 8, 9, A, B.
bool is_fresh_guid_alias(const std::string& alias, const std::string& type) {
  const std::string head = "wintun:{";
  const std::string tail = "}:" + type;
  // With type "Other type" the tail "}:Other type" is 12 characters, so a matching alias is 8 + 36
  // + 12 = 56 characters long.
  if (alias.size() != head.size() + 36 + tail.size() || !alias.starts_with(head) || !alias.ends_with(tail)) {
    return false;
  }
  const std::string guid = alias.substr(head.size(), 36);
  for (std::size_t i = 0; i < guid.size(); ++i) {
    // Dashes sit at offsets 8, 13, 18 and 23 of the 36-character GUID, giving groups of
    // 8-4-4-4-12. Every other position must be an upper-case hexadecimal digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = guid[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Offset 14 is the first digit of the third group and offset 19 the first of the fourth.
  return guid[14] == '4' && std::string("89AB").find(guid[19]) != std::string::npos;
}

TEST_F(WintunBinding, CreateGivesAnUpDeviceWithItsNameIdentityAndDefaultMtu) {
  // The alias checked below writes these bytes in order as upper-case hex groups: 12 34 56 78
  // gives "12345678", and 9a bc gives "9ABC".
  const wintun::Guid guid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  auto adapter = library_->create_adapter(adapter_name, "Tarnwick", guid);
  ASSERT_TRUE(adapter) << adapter.error().text;
  EXPECT_EQ((*adapter)->name(), adapter_name);
  ASSERT_TRUE(device_exists(adapter_name));
  EXPECT_EQ(device_mtu(adapter_name), 1500);
  ASSERT_TRUE(device_flags(adapter_name));
  // The flags are read again here; the earlier `ASSERT` only proved they could be read.
  EXPECT_TRUE(*device_flags(adapter_name) & IFF_UP);
  EXPECT_EQ(device_alias(adapter_name), "wintun:{12345678-9ABC-DEF0-0123-456789ABCDEF}:Tarnwick");

  auto index = (*adapter)->interface_index();
  ASSERT_TRUE(index) << index.error().text;
  EXPECT_EQ(*index, ::if_nametoindex(adapter_name));
  auto luid = (*adapter)->luid();
  ASSERT_TRUE(luid) << luid.error().text;
  // The LUID is built from the interface index: 53 shifted left by 48, OR the index shifted left
  // by 24. Index 3, for example, gives 53·2^48 + 3·2^24.
  EXPECT_EQ(*luid, std::uint64_t{53} << 48 | std::uint64_t{*index} << 24);

  // Without a GUID each adapter gets a fresh version-4 one.
  auto second = library_->create_adapter("twSecond", "Other type");
  ASSERT_TRUE(second) << second.error().text;
  const auto alias = device_alias("twSecond");
  ASSERT_TRUE(alias);
  EXPECT_TRUE(is_fresh_guid_alias(*alias, "Other type")) << *alias;
}

TEST_F(WintunBinding, CreateRefusesBadNamesAndTypes) {
  struct Case {
    std::string name;
    std::string type;
  };
  // Each case breaks one rule while the other field stays valid. The fourth name, built with an
  // explicit length of 4, carries a NUL byte inside it.
  const Case cases[] = {
      {"", "Tarnwick"},
      {"sixteen-chars-xx", "Tarnwick"},  // Linux names hold 15 bytes
      {"a/b", "Tarnwick"},
      {"a b", "Tarnwick"},
      {"a:b", "Tarnwick"},
      {"tw%d", "Tarnwick"},  // a pattern to the kernel, which would pick a name of its own
      {"..", "Tarnwick"},
      {std::string("tw\0x", 4), "Tarnwick"},
      {"twOk", ""},
      {"twOk", std::string(128, 't')},
      {"twOk", "line\nbreak"},
  };
  for (const auto& c : cases) {
    auto adapter = library_->create_adapter(c.name, c.type);
    ASSERT_FALSE(adapter) << "name '" << c.name << "' type '" << c.type << "'";
    EXPECT_EQ(adapter.error().code, platform::win32::kErrorInvalidParameter);
    // The exact message text and its number are part of what is checked, not just the code.
    EXPECT_EQ(adapter.error().text, "Paramètre incorrect. (os error 87)");
  }
  // None of the refused attempts may leave a TUN device behind.
  EXPECT_EQ(run({"ip", "-o", "link", "show", "type", "tun"}).out, "");
}

TEST_F(WintunBinding, CreateRefusesANameInUseAndLeavesTheOtherDeviceAlone) {
  auto first = create();
  ASSERT_TRUE(first);
  // "lo" exists but is not an adapter of the library. It is still refused as a name already taken.
  for (const char* taken : {adapter_name, "lo"}) {
    auto again = library_->create_adapter(taken, "Tarnwick");
    ASSERT_FALSE(again) << taken;
    EXPECT_EQ(again.error().text, "Impossible de créer un élément déjà existant. (os error 183)");
  }
  EXPECT_TRUE(device_exists(adapter_name));
  auto index = first->interface_index();
  // The refused creations must not disturb the first adapter, which still answers for its index.
  EXPECT_TRUE(index) << index.error().text;
}

TEST_F(WintunBinding, SetMtuAppliesAndRefusesWhatTheDeviceCannotTake) {
  auto adapter = create();
  ASSERT_TRUE(adapter);
  auto set = adapter->set_mtu(1420);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(device_mtu(adapter_name), 1420);

  // Values on both sides of what the device accepts. Each refusal must leave the 1420 set above in
  // place.
  for (std::uint32_t refused : {0u, 67u, 70000u}) {
    auto result = adapter->set_mtu(refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().text, "Paramètre incorrect. (os error 87)");
  }
  EXPECT_EQ(device_mtu(adapter_name), 1420);
}

TEST_F(WintunBinding, LastReferenceRemovesTheCreatedDeviceSessionKeepingItAlive) {
  auto [adapter, session] = connected();
  ASSERT_TRUE(session);
  adapter.reset();
  // Dropping the adapter reference alone does not delete the device while a session holds it.
  EXPECT_TRUE(device_exists(adapter_name)) << "the session holds its adapter";
  session.reset();
  EXPECT_FALSE(device_exists(adapter_name));
  // The name is free again.
  EXPECT_TRUE(create());
}

TEST_F(WintunBinding, SessionCarriesPacketsBothWays) {
  auto [adapter, session] = connected();
  ASSERT_TRUE(session);

  // System to session: a datagram routed into the adapter arrives whole.
  const int sender = udp_socket("10.77.0.1", 40000);
  ASSERT_GE(sender, 0);
  ASSERT_TRUE(send_udp(sender, "10.77.0.2", 9000, "out through the tunnel"));
  auto outgoing = receive_udp_to(*session, 9000);
  ASSERT_TRUE(outgoing) << "no packet reached the session";
  EXPECT_EQ(outgoing->payload, "out through the tunnel");
  EXPECT_EQ(outgoing->source.s_addr, ipv4("10.77.0.1").s_addr);
  EXPECT_EQ(outgoing->destination.s_addr, ipv4("10.77.0.2").s_addr);
  EXPECT_EQ(outgoing->source_port, 40000);

  // Session to system: a packet sent through the session reaches a local socket.
  const int receiver = udp_socket("10.77.0.1", 9001);
  ASSERT_GE(receiver, 0);
  // Sender and receiver are swapped compared with the first half: the packet claims to come from
  // .2 and goes to the local .1 socket.
  const auto packet = build_udp({ipv4("10.77.0.2"), ipv4("10.77.0.1"), 5555, 9001, "in from the tunnel"});
  auto sent = session->send(packet);
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(readable(receiver, 5000)) << "the system did not receive the packet";
  char buffer[128];
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  const ssize_t got =
      ::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  // Clamping at zero turns a failed `recvfrom` (-1) into an empty string instead of a huge size.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "in from the tunnel");
  EXPECT_EQ(from.sin_addr.s_addr, ipv4("10.77.0.2").s_addr);
  EXPECT_EQ(ntohs(from.sin_port), 5555);
  ::close(sender);
  ::close(receiver);
}

TEST_F(WintunBinding, ReadWaitDescriptorWakesAWaiterWhenAPacketArrives) {
  auto [adapter, session] = connected();
  ASSERT_TRUE(session);
  // Drains whatever the kernel already routed into the adapter, so that the "not readable" check
  // below holds.
  while (session->receive()) {
  }
  const int wait_fd = session->read_wait_fd();
  // A zero timeout polls without waiting.
  ASSERT_FALSE(readable(wait_fd, 0));
  auto empty = session->receive();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, platform::win32::kErrorNoMoreItems);
  EXPECT_EQ(empty.error().text, "Il n'y a pas d'autres données disponibles. (os error 259)");

  // The packet is sent only once the waiter sleeps in its poll: sent earlier, the poll would find
  // it at once and the wake-up would go untested.
  bool woke = false;
  // Atomic because the waiter thread writes it while the main thread polls it. `woke` is read only
  // after `join`, which orders the two threads.
  std::atomic<pid_t> waiter_tid{0};
  std::jthread waiter([&] {
    waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    woke = readable(wait_fd, 5000);
  });
  // Checks every millisecond, for up to five seconds, until the waiter is known to be blocked in
  // `poll`.
  ASSERT_TRUE(test_support::eventually([&] { return waiter_tid != 0 && sleeps_in_poll(waiter_tid); },
                                       std::chrono::seconds(5), std::chrono::milliseconds(1)));
  // Port 0 lets the kernel pick any free source port.
  const int sender = udp_socket("10.77.0.1", 0);
  ASSERT_GE(sender, 0);
  ASSERT_TRUE(send_udp(sender, "10.77.0.2", 9000, "wake up"));
  waiter.join();
  EXPECT_TRUE(woke);
  // A buffer of the largest packet size, so `receive_into` cannot refuse for lack of room.
  std::uint8_t buffer[wintun::max_packet_size];
  auto size = session->receive_into(buffer);
  ASSERT_TRUE(size) << size.error().text;
  auto udp = parse_udp(buffer, *size);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->payload, "wake up");
  // Once the only packet has been taken, the descriptor must stop being readable.
  EXPECT_FALSE(readable(wait_fd, 0));
  ::close(sender);
}

TEST_F(WintunBinding, ReceiveIntoASmallBufferDropsThePacket) {
  auto [adapter, session] = connected();
  ASSERT_TRUE(session);
  const int sender = udp_socket("10.77.0.1", 0);
  ASSERT_GE(sender, 0);
  // With IPv4 and UDP headers, this packet is far larger than the 64-byte buffer below. The short
  // "next" packet follows it.
  ASSERT_TRUE(send_udp(sender, "10.77.0.2", 9000, std::string(200, 'x')));
  ASSERT_TRUE(send_udp(sender, "10.77.0.2", 9000, "next"));
  ASSERT_TRUE(readable(session->read_wait_fd(), 5000));
  std::uint8_t small[64];
  auto first = session->receive_into(small);
  ASSERT_FALSE(first);
  // The failed `receive_into` must not stall the queue: the oversized packet is gone, and the next
  // read yields "next".
  EXPECT_EQ(first.error().code, platform::win32::kErrorBufferOverflow);
  // The dropped packet is given back: the next one follows.
  auto next = receive_udp_to(*session, 9000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "next");
  ::close(sender);
}

TEST_F(WintunBinding, SessionCapacityMustBeAPowerOfTwoFrom128KiBTo64MiB) {
  auto adapter = create();
  ASSERT_TRUE(adapter);
  struct Case {
    std::uint32_t capacity;
    bool accepted;
  };
  // 0x20000 is 128 KiB and 0x4000000 is 64 MiB. 0x1FFFF and 0x4000001 sit one off those bounds,
  // 0x30000 is in range but not a power of two, and 0x8000000 is a power of two past the top.
  const Case cases[] = {{0, false},         {0x1FFFF, false},   {0x10000, false},  {0x20000, true},
                        {0x30000, false},   {0x100000, true},   {0x4000000, true}, {0x4000001, false},
                        {0x8000000, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    // Each accepted session is a temporary that ends before the next pass, so the one-session rule
    // cannot refuse a later case.
    auto session = adapter->start_session(c.capacity);
    EXPECT_EQ(session.has_value(), c.accepted) << std::hex << c.capacity;
    if (!session) {
      EXPECT_EQ(session.error().text, "Paramètre incorrect. (os error 87)");
    }
  }
}

TEST_F(WintunBinding, OneSessionAtATimeAndSendRejectsBadSizes) {
  auto adapter = create();
  ASSERT_TRUE(adapter);
  auto session = adapter->start_session(small_capacity);
  ASSERT_TRUE(session) << session.error().text;
  // The first session is still alive, so this one is refused.
  auto second = adapter->start_session(small_capacity);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "La ressource demandée est en cours d'utilisation. (os error 170)");

  const std::vector<std::uint8_t> too_big(wintun::max_packet_size + 1, 0x45);
  // Both an empty packet and one byte over the maximum are rejected with the invalid-parameter
  // code.
  for (const auto& bad : {std::vector<std::uint8_t>{}, too_big}) {
    auto sent = (*session)->send(bad);
    ASSERT_FALSE(sent) << bad.size();
    EXPECT_EQ(sent.error().code, platform::win32::kErrorInvalidParameter);
  }
  // Once the first session ends, a new one can start.
  session->reset();
  EXPECT_TRUE(adapter->start_session(small_capacity));
}

TEST_F(WintunBinding, SessionReportsEndOfFileOnceItsDeviceIsDeleted) {
  auto [adapter, session] = connected();
  ASSERT_TRUE(session);
  // A second handle to the same device, opened by name. Removing through it affects the handle and
  // session that `connected()` made.
  auto opened = library_->open_adapter(adapter_name);
  ASSERT_TRUE(opened) << opened.error().text;
  auto removed = (*opened)->remove();
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(device_exists(adapter_name));

  // Deleting the device must wake a waiter, so a reader blocked on the descriptor is not left
  // sleeping.
  EXPECT_TRUE(readable(session->read_wait_fd(), 1000)) << "a waiter must learn that the device went";
  auto packet = session->receive();
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().code, platform::win32::kErrorHandleEof);
  EXPECT_EQ(packet.error().text, "Fin de fichier atteinte. (os error 38)");
  auto sent = session->send(build_udp({ipv4("10.77.0.2"), ipv4("10.77.0.1"), 1, 2, "x"}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, platform::win32::kErrorHandleEof);
  auto index = adapter->interface_index();
  ASSERT_FALSE(index);
  // The original adapter handle now reports that its device cannot be found.
  EXPECT_EQ(index.error().text, "Le fichier spécifié est introuvable. (os error 2)");

  // The handle removed above is spent.
  auto again = (*opened)->remove();
  ASSERT_FALSE(again);
  // After a successful `remove`, the same handle is rejected as invalid rather than as not found.
  EXPECT_EQ(again.error().code, platform::win32::kErrorInvalidHandle);
}

TEST_F(WintunBinding, AdapterOfAKilledProcessPersistsUntilOpenedByNameAndDeleted) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child creates the adapter, reports 'y' or 'n' through the pipe, and then waits until
  // stopped, so its process ends without closing the adapter.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto adapter = library_->create_adapter(adapter_name, "Tarnwick");
    const char state = adapter ? 'y' : 'n';
    (void)!::write(ready[1], &state, 1);
    ::pause();
    ::_exit(0);
  }
  test_support::Child creator(pid);
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  // `stop` is called before the state is checked, so the child is handled even when the assertion
  // below ends the test.
  creator.stop();
  ASSERT_EQ(state, 'y') << "the child could not create its adapter";
  ASSERT_TRUE(device_exists(adapter_name)) << "the orphan must outlive its process";

  // Opening and closing leaves it: only its creator's close removes it.
  {
    // This handle goes out of scope at the closing brace without `remove`.
    auto opened = library_->open_adapter(adapter_name);
    ASSERT_TRUE(opened) << opened.error().text;
  }
  ASSERT_TRUE(device_exists(adapter_name));

  auto opened = library_->open_adapter(adapter_name);
  ASSERT_TRUE(opened) << opened.error().text;
  auto removed = (*opened)->remove();
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(device_exists(adapter_name));

  auto gone = library_->open_adapter(adapter_name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, platform::win32::kErrorFileNotFound);
  EXPECT_EQ(gone.error().text, "Le fichier spécifié est introuvable. (os error 2)");
}

// Each of the four names fails for a different reason. A TUN device without the alias, a TAP
// device carrying a valid alias, the loopback device and a missing name must all look absent.
TEST_F(WintunBinding, OpenFindsOnlyAdaptersOfOurs) {
  // A TUN device that someone else made, and a TAP device dressed in an alias of ours.
  ASSERT_EQ(run({"ip", "tuntap", "add", "dev", "twForeign", "mode", "tun"}).exit_code, 0);
  ASSERT_EQ(run({"ip", "tuntap", "add", "dev", "twTap", "mode", "tap"}).exit_code, 0);
  ASSERT_EQ(run({"ip", "link", "set", "dev", "twTap", "alias",
                 "wintun:{12345678-9ABC-DEF0-0123-456789ABCDEF}:Tarnwick"})
                .exit_code,
            0);
  for (const char* name : {"twForeign", "twTap", "lo", "twMissing"}) {
    auto opened = library_->open_adapter(name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().text, "Le fichier spécifié est introuvable. (os error 2)") << name;
  }
  // A failed open must leave the other devices in place.
  EXPECT_TRUE(device_exists("twForeign"));
  EXPECT_TRUE(device_exists("twTap"));
}

TEST(WintunLoad, MissingFileBadFileAndMissingEntryAreErrors) {
  TempDir temp{"tarnwick-wintun-test"};
  const auto missing = temp.path() / "wintun.dll";
  auto loaded = Library::load(missing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, platform::win32::kErrorModuleNotFound);
  // For load errors, the message is the path, then " : ", then the system text.
  EXPECT_EQ(loaded.error().text, missing.string() + " : Le module spécifié est introuvable. (os error 126)");

  const auto garbage = temp.path() / "garbage.dll";
  // 22 is exactly the string's length, so the file has no terminating NUL. It is not a shared
  // object, whatever its first bytes.
  write_file(garbage, "MZ not a shared object", 22);
  loaded = Library::load(garbage);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, platform::win32::kErrorBadExeFormat);
  // Only the prefix is compared, so any further detail after it does not break the check.
  EXPECT_TRUE(loaded.error().text.starts_with(
      garbage.string() + " : Le fichier n'est pas une bibliothèque valide. (os error 193)"))
      << loaded.error().text;

  loaded = Library::load(WINTUN_PARTIAL_LIBRARY);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, platform::win32::kErrorProcNotFound);
  // A library that lacks one entry point is refused as a whole, and the error names the missing
  // function.
  EXPECT_EQ(loaded.error().text,
            "twtun_open_adapter : La procédure spécifiée est introuvable. (os error 127)");
}

TEST(WintunLoad, EmbeddedBytesAreTheLoadableLibrary) {
  ASSERT_GT(wintun::WINTUN_DLL_SIZE, 4u);
  // The four bytes that begin every ELF object: 0x7f followed by "ELF".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wintun::WINTUN_DLL), 4),
            "\x7f"
            "ELF");
  TempDir temp{"tarnwick-wintun-test"};
  const auto file = temp.path() / "tarnwick" / "wintun.dll";
  // The library is written one directory deeper, which must be created first.
  std::filesystem::create_directories(file.parent_path());
  write_file(file, wintun::wintun_dll().data(), wintun::wintun_dll().size());
  auto loaded = Library::load(file);
  ASSERT_TRUE(loaded) << loaded.error().text;
  // The library outlives the caller's reference while an adapter needs it.
  auto opened = (*loaded)->open_adapter("twNone");
  ASSERT_FALSE(opened);
  // "twNone" does not exist, so not-found shows the loaded library answered the call.
  EXPECT_EQ(opened.error().code, platform::win32::kErrorFileNotFound);
}

}  // namespace
}  // namespace tarnwick::wintun_test
