#include "lib/wireguard/errors.hpp"

namespace tarnwick::wireguard {

std::string_view debug_name(Error error) {
  switch (error) {
    case Error::OutputTooSmall: return "OutputTooSmall";
    case Error::PacketTooLarge: return "PacketTooLarge";
    case Error::InvalidMessageSize: return "InvalidMessageSize";
    case Error::UnknownMessageType: return "UnknownMessageType";
    case Error::InvalidMac: return "InvalidMac";
    case Error::UnexpectedMessage: return "UnexpectedMessage";
    case Error::UnknownIndex: return "UnknownIndex";
    case Error::DecryptionFailed: return "DecryptionFailed";
    case Error::WrongPeer: return "WrongPeer";
    case Error::ReplayedTimestamp: return "ReplayedTimestamp";
    case Error::ReplayedCounter: return "ReplayedCounter";
    case Error::ExpiredSession: return "ExpiredSession";
    case Error::InvalidIpPacket: return "InvalidIpPacket";
    case Error::InvalidPublicKey: return "InvalidPublicKey";
    case Error::NoSession: return "NoSession";
    case Error::HandshakeTimedOut: return "HandshakeTimedOut";
    case Error::SessionsExpired: return "SessionsExpired";
  }
  return "Unknown";
}

}  // namespace tarnwick::wireguard
