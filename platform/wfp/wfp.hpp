#pragma once
// The filtering engine the service programs against, on this host: an engine handle with one
// dynamic session, transactions, sublayers and filters kept in memory, and every commit written
// as one nftables table owned by the engine's netlink socket. Closing the handle, or the end of
// the process, makes the kernel drop that table, so nothing outlives the session.
//
// The data is the Windows filtering model in our own types; results are Windows result codes
// (0 is success). Only what this host can express is accepted: outbound transport layers, and
// conditions on the interface index, the remote IPv4 address, the loopback flag and the local
// port. Anything else is refused at add time with the code Windows would give for a bad object.
#include "platform/errors/win32_errors.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::wfp {

using Result = std::uint32_t;

// Result codes: the Windows error numbers the engine shares with the rest of the system, then the
// filtering platform's own HRESULT-style codes, which are a different kind and stay with it.
inline constexpr Result kSuccess = platform::win32::kNoError;
using platform::win32::kErrorAccessDenied;
using platform::win32::kErrorInvalidHandle;
using platform::win32::kErrorInvalidParameter;
using platform::win32::kErrorNotSupported;
using platform::win32::kRpcUnknownAuthnService;
inline constexpr Result kFwpConditionNotFound = 0x80320002;
inline constexpr Result kFwpLayerNotFound = 0x80320004;
inline constexpr Result kFwpProviderNotFound = 0x80320005;
inline constexpr Result kFwpSublayerNotFound = 0x80320007;
inline constexpr Result kFwpNotFound = 0x80320008;
inline constexpr Result kFwpAlreadyExists = 0x80320009;
inline constexpr Result kFwpNoTxnInProgress = 0x8032000D;
inline constexpr Result kFwpTxnInProgress = 0x8032000E;
inline constexpr Result kFwpTimeout = 0x80320012;
inline constexpr Result kFwpLifetimeMismatch = 0x80320016;
inline constexpr Result kFwpInvalidFlags = 0x8032001E;
inline constexpr Result kFwpInvalidNetMask = 0x8032001F;
inline constexpr Result kFwpNullDisplayName = 0x80320023;
inline constexpr Result kFwpInvalidActionType = 0x80320024;
inline constexpr Result kFwpInvalidWeight = 0x80320025;
inline constexpr Result kFwpMatchTypeMismatch = 0x80320026;
inline constexpr Result kFwpTypeMismatch = 0x80320027;
inline constexpr Result kFwpOutOfBounds = 0x80320028;
// nftables refused the commit for a reason that has no closer code.
inline constexpr Result kErrorFail = 0x80004005;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

namespace detail {
consteval std::uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  throw std::invalid_argument("not a hexadecimal digit");
}
consteval std::uint64_t hex_field(std::string_view text, std::size_t at, std::size_t digits) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) value = value * 16 + hex_digit(text[at + i]);
  return value;
}
}  // namespace detail

// A key written as in the registry: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". Checked while
// compiling, so a mistyped key does not build.
consteval Guid guid(std::string_view text) {
  if (text.size() != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-' || text[37] != '}')
    throw std::invalid_argument("not a braced GUID");
  Guid g;
  g.data1 = static_cast<std::uint32_t>(detail::hex_field(text, 1, 8));
  g.data2 = static_cast<std::uint16_t>(detail::hex_field(text, 10, 4));
  g.data3 = static_cast<std::uint16_t>(detail::hex_field(text, 15, 4));
  g.data4[0] = static_cast<std::uint8_t>(detail::hex_field(text, 20, 2));
  g.data4[1] = static_cast<std::uint8_t>(detail::hex_field(text, 22, 2));
  for (std::size_t i = 0; i < 6; ++i)
    g.data4[2 + i] = static_cast<std::uint8_t>(detail::hex_field(text, 25 + 2 * i, 2));
  return g;
}

// Upper case with braces, as the registry writes it.
std::string to_string(const Guid& g);
// Lower case without braces: the form used in nftables names.
std::string to_name(const Guid& g);
std::optional<Guid> guid_from_name(std::string_view name);

// Layers, the built-in sublayer and the condition fields this host understands.
inline constexpr Guid kLayerOutboundTransportV4 = guid("{09E61AEA-D214-46E2-9B21-B26B0B2F28C8}");
inline constexpr Guid kLayerOutboundTransportV6 = guid("{E1735BDE-013F-4655-B351-A49E15762DF0}");
inline constexpr Guid kSublayerUniversal = guid("{EEBECC03-CED4-4380-819A-2734397B2B74}");
inline constexpr std::uint16_t kSublayerUniversalWeight = 0x8000;
inline constexpr Guid kConditionInterfaceIndex = guid("{667FD755-D695-434A-8AF5-D3835A1259BC}");
inline constexpr Guid kConditionIpRemoteAddress = guid("{B235AE9A-1D64-49B8-A44C-5FF3D9095045}");
inline constexpr Guid kConditionFlags = guid("{632CE23B-5167-435C-86D7-E903684AA80C}");
inline constexpr Guid kConditionIpLocalPort = guid("{0C1BA1AF-5765-453F-AF22-A8F791AC775B}");

inline constexpr std::uint32_t kConditionFlagIsLoopback = 0x1;

inline constexpr std::uint32_t kSessionFlagDynamic = 0x1;
inline constexpr std::uint32_t kSublayerFlagPersistent = 0x1;
inline constexpr std::uint32_t kFilterFlagPersistent = 0x1;
inline constexpr std::uint32_t kFilterFlagClearActionRight = 0x8;

inline constexpr std::uint32_t kAuthnWinNt = 10;
inline constexpr std::uint32_t kAuthnDefault = 0xFFFFFFFF;

enum class ActionType : std::uint32_t { block = 0x1001, permit = 0x1002 };

enum class MatchType : std::uint32_t { equal = 0, flags_all_set = 6 };

// An IPv4 address and mask, both numbers with the first octet in the high byte.
struct V4AddrAndMask {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0;
  friend bool operator==(const V4AddrAndMask&, const V4AddrAndMask&) = default;
};

// A typed value; the empty alternative is "no value".
using Value = std::variant<std::monostate, std::uint16_t, std::uint32_t, std::uint64_t, V4AddrAndMask>;

struct DisplayData {
  std::u16string name;  // required
  std::u16string description;
  friend bool operator==(const DisplayData&, const DisplayData&) = default;
};

struct Session {
  std::uint32_t flags = 0;
  // How long a transaction waits for another one to end; 0 means the default (10 seconds).
  std::uint32_t txn_wait_timeout_ms = 0;
};

struct Sublayer {
  Guid key;
  DisplayData display;
  std::uint32_t flags = 0;
  std::optional<Guid> provider_key;
  std::vector<std::uint8_t> provider_data;
  std::uint16_t weight = 0;
};

struct Condition {
  Guid field;
  MatchType match = MatchType::equal;
  Value value;
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Filter {
  Guid key;
  DisplayData display;
  std::uint32_t flags = 0;
  std::optional<Guid> provider_key;
  std::vector<std::uint8_t> provider_data;
  Guid layer_key;
  Guid sublayer_key;
  Value weight;                       // empty, or an exact FWP_UINT64 weight
  std::vector<Condition> conditions;  // same field: any may match; different fields: all must
  ActionType action = ActionType::block;
  std::uint64_t raw_context = 0;
  std::uint64_t filter_id = 0;  // filled in by the engine
};

class Engine;

// An open engine. Move-only; the destructor closes an engine still open, which ends its session.
class EngineHandle {
 public:
  EngineHandle() noexcept;
  EngineHandle(EngineHandle&&) noexcept;
  EngineHandle& operator=(EngineHandle&&) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();

  bool is_open() const noexcept { return engine_ != nullptr; }
  // The nftables table that holds the committed session (empty before a commit added anything).
  std::string table_name() const;

 private:
  friend struct EngineAccess;
  std::unique_ptr<Engine> engine_;
};

// The engine operations. Each one runs for real on this host; the class exists so that tests can
// put a stand-in in between that fails a chosen call.
class Api {
 public:
  virtual ~Api() = default;

  // Opens the engine in the calling thread's network namespace. Only a local engine (empty
  // server name) and a dynamic session are possible here.
  virtual Result engine_open(std::u16string_view server_name, std::uint32_t authn_service,
                             const Session& session, EngineHandle& engine);
  // Ends the session: a transaction in progress is aborted and the kernel drops the table.
  virtual Result engine_close(EngineHandle& engine);
  // Write transactions of one network namespace run one at a time, across processes.
  virtual Result transaction_begin(EngineHandle& engine, std::uint32_t flags);
  virtual Result transaction_commit(EngineHandle& engine);
  virtual Result transaction_abort(EngineHandle& engine);
  // Outside a transaction an add is committed on its own.
  virtual Result sublayer_add(EngineHandle& engine, const Sublayer& sublayer);
  virtual Result filter_add(EngineHandle& engine, const Filter& filter, std::uint64_t* id);
};

}  // namespace tarnwick::wfp
