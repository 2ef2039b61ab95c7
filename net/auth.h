#pragma once

// Basic and NTLM (version 1, connection-oriented) authentication: the encoders, the exact
// binary NTLM messages, and the header lines the protocol clients send.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// Standard Base64 (RFC 4648 alphabet, "=" padding). Binary-safe: NUL bytes are encoded too.
std::string Base64Encode(std::string_view bytes);

// "Authorization: Basic <b64>\r\n", or "Proxy-Authorization: ..." for a proxy. The
// credentials are user ":" password, taken up to the first NUL byte.
std::string BasicAuthLine(bool proxy, std::string_view user, std::string_view password);

// True when a login given for `loginUrl` may be sent to the server of `targetUrl`: the same
// host (letters in any case) and the same port, a missing port counting as its scheme's
// default. So a redirect to another host, or to another port or scheme of the same host,
// never carries the user's password along. False when either address does not split.
bool LoginBelongsTo(std::string_view loginUrl, std::string_view targetUrl);

// Host names compared as DNS compares them: letters in any case.
bool SameHostName(std::string_view a, std::string_view b);

inline constexpr std::size_t kNtlmNegotiateSize = 32;
inline constexpr std::size_t kNtlmAuthenticateHeaderSize = 64;
inline constexpr std::size_t kNtlmResponseSize = 24;
inline constexpr std::size_t kNtlmChallengeMinSize = 48;
inline constexpr std::uint32_t kNtlmNegotiateFlags = 0xA0008206;
inline constexpr std::uint32_t kNtlmAuthenticateFlags = 0x00000200;

using NtlmHash = std::array<std::uint8_t, 16>;
using NtlmServerChallenge = std::array<std::uint8_t, 8>;
using NtlmResponse = std::array<std::uint8_t, kNtlmResponseSize>;

// What a type 2 message tells: its flags and, when the message is long enough, the
// server challenge (zero otherwise).
struct NtlmChallenge {
  std::uint32_t flags = 0;
  bool hasChallenge = false;
  NtlmServerChallenge challenge{};
};

// The 32-byte type 1 message.
std::array<std::uint8_t, kNtlmNegotiateSize> NtlmNegotiate();

// "%sAuthorization: NTLM %s\r\n" with "Proxy-" for a proxy and the Base64 of the type 1
// message.
std::string NtlmNegotiateLine(bool proxy);

// Decodes the Base64 text of a type 2 message. Returns 1 and fills `out` when the text is
// longer than 7 characters and decodes to bytes that begin with "NTLMSSP\0"; 0 otherwise.
// Nothing beyond the decoded bytes is read: a short message yields flags 0 (under 24 bytes)
// and no challenge (under 48 bytes).
int NtlmReadChallenge(std::string_view base64Text, NtlmChallenge& out);

// The LM hash: the password upper-cased (ASCII letters), cut or zero-padded to 14 bytes,
// each 7-byte half a DES key encrypting "KGS!@#$%".
NtlmHash NtlmLmHash(std::string_view password);

// The NT hash: MD4 of the password as UTF-16LE. A password that is valid UTF-8 is converted
// character by character; any other byte string is widened byte by byte.
NtlmHash NtlmNtHash(std::string_view password);

// The 24-byte response: the hash padded with zeros to 21 bytes, three DES keys each
// encrypting the server challenge.
NtlmResponse NtlmChallengeResponse(const NtlmHash& hash, const NtlmServerChallenge& challenge);

// The type 3 message: 64-byte header, the user name's bytes, the LM and NT responses.
// `serverFlags` is what the type 2 message offered; this client always answers with plain
// NTLM (flags 0x00000200) and OEM names, whatever was offered. A user name too long for the
// message's 16-bit length fields is cut.
std::vector<std::uint8_t> NtlmAuthenticate(std::string_view user, std::string_view password,
                                           const NtlmServerChallenge& challenge,
                                           std::uint32_t serverFlags);

// "%sAuthorization: NTLM %s\r\n" with the Base64 of the type 3 message.
std::string NtlmAuthenticateLine(bool proxy, std::string_view user, std::string_view password,
                                 const NtlmServerChallenge& challenge, std::uint32_t serverFlags);

}  // namespace kestrix
