/*
 * Parses and writes the line format of the local request protocol. parse_envelope feeds the line
 * to nlohmann's SAX parser with an EnvelopeReader. The reader keeps a stack of frames for the open
 * objects and arrays and decides, as each value starts, which slot it fills. It stops at the first
 * value that does not fit, without building a document tree. write_request_line builds the
 * envelope in object form by hand and refuses text that is not UTF-8, while write_response_line
 * replaces invalid sequences.
 */
#include "src/ipc/protocol.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace tarnwick::ipc {
namespace {

using json = nlohmann::json;

// What the next JSON value must be, given where the reader stands.
enum class Slot { Envelope, Auth, Request, VariantNull, ConnectBody, Config, Killswitch, Skip, Refused };

// One kind for each container the protocol allows: the envelope as an object or a two-element
// array, the request as a one-member object, and the Connect body as an object or a two-element
// array.
enum class FrameKind { EnvelopeObject, EnvelopeArray, RequestObject, ConnectObject, ConnectArray };

struct Frame {
  FrameKind kind;
  std::size_t count = 0;         // elements of an array, members of a request object
  bool first_seen = false;       // auth / config
  bool second_seen = false;      // request / killswitch
  Slot pending = Slot::Refused;  // objects: what the value after the last key must be
};

// Follows the parser's events and accepts exactly the envelope forms of the protocol. Members of
// unknown names are skipped whole, whatever they hold.
class EnvelopeReader {
 public:
  bool null() {
    // A null is accepted only as the value of a Disconnect or Status key in a request object, e.g.
    // {"Status":null}.
    return scalar(Slot::VariantNull, [] { return true; });
  }
  bool boolean(bool value) {
    return scalar(Slot::Killswitch, [&] {
      // Stored in connect_, which becomes the request when the enclosing request object ends.
      connect_.killswitch = value;
      return true;
    });
  }
  bool number_integer(json::number_integer_t) {
    // No number belongs to the envelope, so Slot::Refused makes scalar fail unless the number lies
    // inside a skipped member.
    return scalar(Slot::Refused, [] { return true; });
  }
  bool number_unsigned(json::number_unsigned_t) {
    return scalar(Slot::Refused, [] { return true; });
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar(Slot::Refused, [] { return true; });
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool string(json::string_t& value) {
    // Inside a skipped member every event is accepted and ignored; only the starts and ends of
    // containers move skip_depth_.
    if (skip_depth_ > 0) return true;
    switch (take_slot()) {
      case Slot::Auth:
        envelope_.auth = std::move(value);
        has_auth_ = true;
        break;
      case Slot::Request:
        // The string form carries only the variants that have no body. "Connect" as a string is
        // refused because it needs config and killswitch.
        if (value == "Status") {
          envelope_.request = StatusRequest{};
        } else if (value == "Disconnect") {
          envelope_.request = DisconnectRequest{};
        } else {
          return fail("unknown request variant");
        }
        has_request_ = true;
        break;
      case Slot::Config: connect_.config = std::move(value); break;
      case Slot::Skip: break;
      default: return fail("unexpected string");
    }
    return finished_value();
  }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (take_slot()) {
      case Slot::Envelope: return push(FrameKind::EnvelopeObject);
      case Slot::Request: return push(FrameKind::RequestObject);
      case Slot::ConnectBody: return push(FrameKind::ConnectObject);
      // A container under an unknown member starts skipping at depth 1. Its matching end brings
      // the depth back to zero and completes the member's value.
      case Slot::Skip: return skip_depth_ = 1, true;
      default: return fail("unexpected object");
    }
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (take_slot()) {
      case Slot::Envelope: return push(FrameKind::EnvelopeArray);
      case Slot::ConnectBody: return push(FrameKind::ConnectArray);
      case Slot::Skip: return skip_depth_ = 1, true;
      default: return fail("unexpected array");
    }
  }

  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::EnvelopeObject:
        // member marks the name as seen and arms the slot, so a second "auth" fails instead of
        // overwriting the first.
        if (name == "auth") return member(top.first_seen, top, Slot::Auth, "duplicate member auth");
        if (name == "request") return member(top.second_seen, top, Slot::Request, "duplicate member request");
        // An unknown name arms Skip, so its value is consumed whole, whether it is a scalar or a
        // container.
        top.pending = Slot::Skip;
        return true;
      case FrameKind::ConnectObject:
        if (name == "config") return member(top.first_seen, top, Slot::Config, "duplicate member config");
        if (name == "killswitch") {
          return member(top.second_seen, top, Slot::Killswitch, "duplicate member killswitch");
        }
        top.pending = Slot::Skip;
        return true;
      case FrameKind::RequestObject:
        // count counts keys here, so a second key fails at once, e.g.
        // {"Status":null,"Disconnect":null}.
        if (top.count++ > 0) return fail("request object with more than one member");
        if (name == "Connect") {
          // variant_ records which variant the key named, while the Connect body's values are
          // collected in connect_.
          variant_ = ConnectRequest{};
          top.pending = Slot::ConnectBody;
        } else if (name == "Disconnect") {
          variant_ = DisconnectRequest{};
          top.pending = Slot::VariantNull;
        } else if (name == "Status") {
          variant_ = StatusRequest{};
          top.pending = Slot::VariantNull;
        } else {
          return fail("unknown request variant");
        }
        return true;
      default: return fail("unexpected member");
    }
  }

  bool end_object() {
    if (skip_depth_ > 0) return end_skipped();
    // Copied before pop_back, because a reference to the back element would dangle.
    const Frame top = frames_.back();
    frames_.pop_back();
    switch (top.kind) {
      case FrameKind::EnvelopeObject:
        if (!top.first_seen) return fail("missing member auth");
        if (!top.second_seen) return fail("missing member request");
        break;
      case FrameKind::RequestObject:
        if (top.count != 1) return fail("empty request object");
        // The Connect body was filled in connect_ while its frame was open, and moving it here
        // completes the request.
        if (std::holds_alternative<ConnectRequest>(variant_)) {
          envelope_.request = std::move(connect_);
        } else {
          envelope_.request = variant_;
        }
        has_request_ = true;
        break;
      case FrameKind::ConnectObject:
        if (!top.first_seen) return fail("missing member config");
        if (!top.second_seen) return fail("missing member killswitch");
        break;
      default: return fail("unexpected end of object");
    }
    return finished_value();
  }

  bool end_array() {
    if (skip_depth_ > 0) return end_skipped();
    const Frame top = frames_.back();
    frames_.pop_back();
    // A third element has already failed in take_slot as Refused, so this check catches short
    // arrays such as ["token"].
    if (top.count != 2) return fail("array of the wrong length");
    return finished_value();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The first reason is kept. Returning false stops the parser, so later events do not arrive.
    if (error_.empty()) error_ = e.what();
    return false;
  }

  std::expected<IpcEnvelope, std::string> result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (!done_ || !has_auth_ || !has_request_) return std::unexpected(std::string("incomplete envelope"));
    return std::move(envelope_);
  }

 private:
  // The slot of the value that is starting now; arrays decide it by position.
  Slot take_slot() {
    // Once the envelope has finished, done_ makes any further top-level value Refused.
    if (frames_.empty()) return done_ ? Slot::Refused : Slot::Envelope;
    Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::EnvelopeArray:
        // Array elements fill slots by position; e.g. ["tok","Status"] fills Auth, then Request.
        return top.count == 0 ? Slot::Auth : top.count == 1 ? Slot::Request : Slot::Refused;
      case FrameKind::ConnectArray:
        return top.count == 0 ? Slot::Config : top.count == 1 ? Slot::Killswitch : Slot::Refused;
      default: {
        const Slot slot = top.pending;
        // Resetting the slot means the value after a key is accepted once; a second value without
        // a new key is refused.
        top.pending = Slot::Refused;
        return slot;
      }
    }
  }

  template <typename Accept>
  bool scalar(Slot wanted, Accept accept) {
    if (skip_depth_ > 0) return true;
    const Slot slot = take_slot();
    if (slot == Slot::Skip) return finished_value();
    // A Refused wanted slot always fails here, even when take_slot also returned Refused.
    if (slot != wanted || wanted == Slot::Refused) return fail("value of the wrong type");
    return accept() && finished_value();
  }

  bool member(bool& seen, Frame& frame, Slot slot, const char* duplicate) {
    if (seen) return fail(duplicate);
    seen = true;
    frame.pending = slot;
    return true;
  }

  bool push(FrameKind kind) {
    Frame frame{};
    frame.kind = kind;
    frames_.push_back(frame);
    return true;
  }

  bool end_skipped() {
    if (--skip_depth_ == 0) return finished_value();
    return true;
  }

  bool finished_value() {
    if (frames_.empty()) {
      done_ = true;
    } else if (frames_.back().kind == FrameKind::EnvelopeArray ||
               frames_.back().kind == FrameKind::ConnectArray) {
      // Only array frames count values, because slots in arrays follow position; object frames
      // rely on pending.
      ++frames_.back().count;
    }
    return true;
  }

  bool fail(const char* reason) {
    if (error_.empty()) error_ = reason;
    return false;
  }

  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  bool done_ = false;
  bool has_auth_ = false;
  bool has_request_ = false;
  Request variant_;
  ConnectRequest connect_;
  IpcEnvelope envelope_;
  std::string error_;
};

void append_json_string(std::string& out, std::string_view text) {
  // error_handler_t::replace turns invalid UTF-8 into U+FFFD, so a response can always be written;
  // dump adds the quotes and escapes.
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

template <typename T>
void append_member(std::string& out, std::string_view name, const std::optional<T>& value) {
  // The leading comma relies on "ok" having been written first. An absent value is written as null
  // rather than left out.
  out += ",\"";
  out += name;
  out += "\":";
  if (!value) {
    out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += *value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, *value);
  } else {
    out += std::to_string(*value);
  }
}

}  // namespace

std::string_view request_name(const Request& request) {
  // The cases follow the alternative order of Request: index 0 is Connect, 1 is Disconnect and 2
  // is Status.
  switch (request.index()) {
    case 0: return "Connect";
    case 1: return "Disconnect";
    default: return "Status";
  }
}

std::expected<IpcEnvelope, std::string> parse_envelope(std::string_view line) {
  // A raw NUL byte is valid nowhere in JSON, but the parser takes it for the end of the input,
  // which would let anything follow it.
  if (line.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("NUL byte in request line"));
  EnvelopeReader reader;
  try {
    // strict=true makes the parser reject anything after the single value, and false keeps
    // comments invalid.
    json::sax_parse(line.begin(), line.end(), &reader, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Syntax errors reach the reader's parse_error instead. This catch turns any exception thrown
    // during parsing into the error text.
    return std::unexpected(std::string(e.what()));
  }
  return std::move(reader).result();
}

std::expected<std::string, std::string> write_request_line(std::string_view auth, const Request& request) {
  // Strict: a text that is not UTF-8 cannot be carried, and is refused rather than altered.
  const auto strict = [](std::string_view text) {
    // error_handler_t::strict throws on invalid UTF-8, and the catch below turns that into the
    // error.
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::strict);
  };
  std::string out;
  out.reserve(128);
  try {
    out += "{\"auth\":";
    out += strict(auth);
    out += ",\"request\":";
    // Connect is always written in object form with a body object. The other variants are written
    // as bare strings, e.g. {"auth":"t","request":"Status"}.
    if (const auto* connect = std::get_if<ConnectRequest>(&request)) {
      out += "{\"Connect\":{\"config\":";
      out += strict(connect->config);
      out += ",\"killswitch\":";
      out += connect->killswitch ? "true" : "false";
      out += "}}";
    } else {
      out += '"';
      out += request_name(request);
      out += '"';
    }
    out += "}\n";
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

std::string write_response_line(const Response& response) {
  std::string out;
  out.reserve(96);
  // "ok" opens the object, and each append_member call adds its own leading comma.
  out += "{\"ok\":";
  out += response.ok ? "true" : "false";
  append_member(out, "error", response.error);
  append_member(out, "connected", response.connected);
  append_member(out, "rx", response.rx);
  append_member(out, "tx", response.tx);
  out += "}\n";
  return out;
}

}  // namespace tarnwick::ipc
