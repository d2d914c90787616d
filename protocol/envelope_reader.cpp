// The request line is read as the parser goes: only what the envelope carries is kept, a skipped
// member's contents are never stored, and the first event the envelope cannot hold ends the
// parse. A line then costs the service its own bytes and little more, however it is nested or
// however many members it has, before its token is looked at. What it accepts is what the
// envelope's record reader accepts; the two are compared on mutated lines in the tests.
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/protocol.hpp"

namespace tarnwick::request_protocol {
namespace {

template <class T, std::size_t I>
constexpr std::string_view key_of = std::get<I>(json::Record<T>::fields).key;

constexpr std::string_view kAuth = key_of<RequestEnvelope, 0>;
constexpr std::string_view kRequest = key_of<RequestEnvelope, 1>;
constexpr std::string_view kConfig = key_of<ConnectRequest, 0>;
constexpr std::string_view kKillswitch = key_of<ConnectRequest, 1>;

class EnvelopeReader {
 public:
  // The envelope once the parse has ended well; the reason of the refusal otherwise.
  std::expected<RequestEnvelope, std::string> take(bool parsed) {
    if (!parsed) return std::unexpected(fault_.empty() ? std::string("not a request envelope") : fault_);
    return std::move(envelope_);
  }

  // The parser's events. Each returns false to end the parse.
  bool null() { return scalar(Scalar::null); }
  bool boolean(bool value) {
    flag_ = value;
    return scalar(Scalar::boolean);
  }
  bool number_integer(std::int64_t) { return scalar(Scalar::number); }
  bool number_unsigned(std::uint64_t) { return scalar(Scalar::number); }
  bool number_float(double, const std::string&) { return scalar(Scalar::number); }
  bool binary(nlohmann::json::binary_t&) { return refuse("binary value"); }  // never from JSON text
  bool string(std::string& value) {
    text_ = &value;
    return scalar(Scalar::string);
  }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(std::string& name);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    return refuse(ex.what());
  }

 private:
  enum class Scalar : std::uint8_t { null, boolean, number, string };
  // Where the next value goes.
  enum class Slot : std::uint8_t {
    envelope,
    auth,
    request,
    unit,
    connect,
    config,
    killswitch,
    skipped,
    none
  };
  enum class Container : std::uint8_t {
    envelope_object,
    envelope_array,
    request_object,
    connect_object,
    connect_array
  };
  struct Open {
    Container container;
    unsigned members = 0;  // members seen (a bit each) or elements read
  };
  static constexpr unsigned kFirst = 1, kSecond = 2, kBoth = 3;

  bool refuse(std::string why) {
    if (fault_.empty()) fault_ = std::move(why);
    return false;
  }
  bool skipping() const { return skipped_depth_ > 0; }
  Slot next_slot();
  bool scalar(Scalar kind);
  bool open(bool array);
  bool close();
  bool push(Container container) {
    if (depth_ == open_.size()) return refuse("nested too deep");  // the grammar never gets here
    open_[depth_++] = Open{container};
    return true;
  }
  // The member `name` of an object whose two known members are `first` and `second`.
  bool known_member(std::string_view name, std::string_view first, Slot first_slot, std::string_view second,
                    Slot second_slot);
  ConnectRequest& connect() { return std::get<ConnectRequest>(envelope_.request); }

  RequestEnvelope envelope_;
  std::array<Open, 3> open_{};
  std::size_t depth_ = 0;
  std::size_t skipped_depth_ = 0;  // containers open inside a skipped value
  Slot pending_ = Slot::envelope;  // the slot a key has named, or the top-level value's
  std::string* text_ = nullptr;
  bool flag_ = false;
  std::string fault_;
};

EnvelopeReader::Slot EnvelopeReader::next_slot() {
  if (depth_ == 0) return std::exchange(pending_, Slot::none);
  Open& top = open_[depth_ - 1];
  switch (top.container) {
    case Container::envelope_array: {
      const unsigned index = top.members++;
      return index == 0 ? Slot::auth : index == 1 ? Slot::request : Slot::none;
    }
    case Container::connect_array: {
      const unsigned index = top.members++;
      return index == 0 ? Slot::config : index == 1 ? Slot::killswitch : Slot::none;
    }
    default: return std::exchange(pending_, Slot::none);
  }
}

bool EnvelopeReader::scalar(Scalar kind) {
  if (skipping()) return true;
  switch (next_slot()) {
    case Slot::skipped: return true;
    case Slot::auth:
      if (kind != Scalar::string) return refuse("auth is not a string");
      envelope_.auth = std::move(*text_);
      return true;
    case Slot::request:
      if (kind == Scalar::string && *text_ == json::Record<StatusRequest>::name) {
        envelope_.request = StatusRequest{};
        return true;
      }
      if (kind == Scalar::string && *text_ == json::Record<DisconnectRequest>::name) {
        envelope_.request = DisconnectRequest{};
        return true;
      }
      return refuse("not a request");
    case Slot::unit: return kind == Scalar::null || refuse("a request without members carries null");
    case Slot::config:
      if (kind != Scalar::string) return refuse("config is not a string");
      connect().config = std::move(*text_);
      return true;
    case Slot::killswitch:
      if (kind != Scalar::boolean) return refuse("killswitch is not a boolean");
      connect().killswitch = flag_;
      return true;
    default: return refuse("unexpected value");
  }
}

bool EnvelopeReader::open(bool array) {
  if (skipping()) {
    ++skipped_depth_;
    return true;
  }
  switch (next_slot()) {
    case Slot::skipped: skipped_depth_ = 1; return true;
    case Slot::envelope: return push(array ? Container::envelope_array : Container::envelope_object);
    case Slot::request: return !array ? push(Container::request_object) : refuse("not a request");
    case Slot::connect: return push(array ? Container::connect_array : Container::connect_object);
    default: return refuse(array ? "unexpected array" : "unexpected object");
  }
}

bool EnvelopeReader::known_member(std::string_view name, std::string_view first, Slot first_slot,
                                  std::string_view second, Slot second_slot) {
  Open& top = open_[depth_ - 1];
  const unsigned bit = name == first ? kFirst : name == second ? kSecond : 0;
  if (bit == 0) {
    pending_ = Slot::skipped;
    return true;
  }
  if ((top.members & bit) != 0) return refuse("duplicate field `" + std::string(name) + "`");
  top.members |= bit;
  pending_ = bit == kFirst ? first_slot : second_slot;
  return true;
}

bool EnvelopeReader::key(std::string& name) {
  if (skipping()) return true;
  Open& top = open_[depth_ - 1];
  switch (top.container) {
    case Container::envelope_object: return known_member(name, kAuth, Slot::auth, kRequest, Slot::request);
    case Container::connect_object:
      return known_member(name, kConfig, Slot::config, kKillswitch, Slot::killswitch);
    case Container::request_object:
      if (top.members != 0) return refuse("a request has one member");
      top.members = kBoth;
      if (name == json::Record<ConnectRequest>::name) {
        envelope_.request = ConnectRequest{};
        pending_ = Slot::connect;
      } else if (name == json::Record<StatusRequest>::name) {
        envelope_.request = StatusRequest{};
        pending_ = Slot::unit;
      } else if (name == json::Record<DisconnectRequest>::name) {
        envelope_.request = DisconnectRequest{};
        pending_ = Slot::unit;
      } else {
        return refuse("unknown variant");
      }
      return true;
    default: return refuse("unexpected key");
  }
}

bool EnvelopeReader::close() {
  if (skipping()) {
    --skipped_depth_;
    return true;
  }
  // The parser pairs brackets, so what closes is the top container, of its own kind.
  const Open top = open_[--depth_];
  const bool array = top.container == Container::envelope_array || top.container == Container::connect_array;
  if (array ? top.members != 2 : top.members != kBoth) return refuse("missing field");
  return true;
}

}  // namespace

std::expected<RequestEnvelope, std::string> parse_envelope(std::string_view line) {
  // A raw NUL byte is valid nowhere in JSON, but the parser takes it for the end of the input,
  // which would let anything follow it. A byte-order mark, which the parser would skip, may not
  // begin a JSON text either.
  if (line.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("NUL byte in request line"));
  if (!line.empty() && static_cast<unsigned char>(line.front()) == 0xEF)
    return std::unexpected(std::string("byte-order mark"));
  EnvelopeReader reader;
  const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &reader,
                                                nlohmann::json::input_format_t::json, true);
  return reader.take(parsed);
}

}  // namespace tarnwick::request_protocol
