// Why the protocol core refused a call. The packet loop logs the debug name.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::wireguard {

enum class Error : std::uint8_t {
  OutputTooSmall,      // the caller's output buffer cannot hold the result
  PacketTooLarge,      // an IP packet larger than a datagram can carry
  InvalidMessageSize,  // shorter than its kind requires, or not the exact size of a handshake message
  UnknownMessageType,  // type byte (or its three reserved bytes) not one of the four kinds
  InvalidMac,          // mac1 (or a required mac2) does not match
  UnexpectedMessage,   // a response or cookie reply that answers nothing we sent
  UnknownIndex,        // no live session carries this receiver index
  DecryptionFailed,    // AEAD tag does not verify
  WrongPeer,           // a valid initiation from a static key that is not our peer's
  ReplayedTimestamp,   // an initiation not newer than the newest one accepted
  ReplayedCounter,     // a data counter already seen, too old for the window, or past the limit
  ExpiredSession,      // a data message for a session older than the reject time
  InvalidIpPacket,     // decrypted payload is not a well-formed IPv4 or IPv6 packet
  InvalidPublicKey,    // a Diffie-Hellman result of all zeros (low-order point)
  NoSession,           // nothing to send with and no handshake could be started
  HandshakeTimedOut,   // retries ran out before a response came; queued packets were dropped
  SessionsExpired,     // all keys were erased after a long time without a handshake
};

std::string_view debug_name(Error error);

}  // namespace tarnwick::wireguard
