/*
 * Builds the HTTP and proxy authorization header lines for Basic and NTLM, and decides whether a
 * stored login applies to an address by comparing host and effective port. NTLM runs in three
 * messages: NtlmNegotiateLine sends a fixed negotiate message, NtlmReadChallenge pulls the flags
 * and the 8-byte server challenge out of the base64 reply, and NtlmAuthenticateLine answers with
 * user name, LM response and NT response. The two responses come from the LM and NT password
 * hashes through NtlmChallengeResponse, whose three DES blocks use ExpandDesKey and DesEncrypt7.
 * All multi-byte fields are written and read little-endian.
 */
#include "net/auth.h"

#include <nettle/base64.h>
#include <nettle/des.h>
#include <nettle/md4.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "core/url.h"

namespace kestrix {

namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::size_t kLmPasswordBytes = 14;
// The user name length must fit the 16-bit length fields of the authenticate message.
constexpr std::size_t kMaxNtlmUserBytes = 0xFFFF;

void PutLe16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Spreads 56 key bits over 8 bytes, 7 bits each; the low (parity) bit is left to DES, which
// ignores it.
void ExpandDesKey(const std::uint8_t* key7, std::uint8_t* key8) {
  // Byte i of key8 carries key bits 7i to 7i+6 in its top seven bits; key8[1], for example, takes
  // the last bit of key7[0] and the top six bits of key7[1].
  key8[0] = key7[0];
  key8[1] = static_cast<std::uint8_t>(key7[0] << 7 | key7[1] >> 1);
  key8[2] = static_cast<std::uint8_t>(key7[1] << 6 | key7[2] >> 2);
  key8[3] = static_cast<std::uint8_t>(key7[2] << 5 | key7[3] >> 3);
  key8[4] = static_cast<std::uint8_t>(key7[3] << 4 | key7[4] >> 4);
  key8[5] = static_cast<std::uint8_t>(key7[4] << 3 | key7[5] >> 5);
  key8[6] = static_cast<std::uint8_t>(key7[5] << 2 | key7[6] >> 6);
  key8[7] = static_cast<std::uint8_t>(key7[6] << 1);
}

// One DES block in ECB mode under a 7-byte key. Weak keys are legitimate here (a hash padded
// with zeros can make one), so des_set_key's weak-key verdict is deliberately not a failure.
void DesEncrypt7(const std::uint8_t* key7, const std::uint8_t* in8, std::uint8_t* out8) {
  std::uint8_t key8[DES_KEY_SIZE];
  ExpandDesKey(key7, key8);
  des_ctx ctx;
  (void)des_set_key(&ctx, key8);
  des_encrypt(&ctx, DES_BLOCK_SIZE, out8, in8);
}

// UTF-8 to UTF-16LE, or nothing when the text is not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF count as invalid).
std::optional<std::vector<std::uint8_t>> Utf8ToUtf16Le(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      // For "é" (C3 A9): cp starts at 0x03, the continuation byte adds 0x29, giving 0xE9, which is
      // at least the 0x80 minimum and is written as E9 00.
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // i is below size here, so this cannot wrap; a lead byte at the very end that needs more bytes
    // fails.
    if (text.size() - i - 1 < extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = cp << 6 | (next & 0x3F);
    }
    // The minimum rejects overlong forms such as C0 80, which would decode to 0 in two bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // Code points past the basic plane become a surrogate pair; U+1F600 leaves 0xF600, giving D83D
    // then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += extra + 1;
  }
  return out;
}

std::string AuthorizationLine(bool proxy, std::string_view scheme, std::string_view token) {
  std::string line = proxy ? "Proxy-Authorization: " : "Authorization: ";
  line += scheme;
  line += ' ';
  line += token;
  line += "\r\n";
  return line;
}

std::string_view AsText(const std::uint8_t* bytes, std::size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The raw encoder pads, so the output length is rounded up to whole four-character groups; empty
  // input returns early with an empty string.
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

std::string BasicAuthLine(bool proxy, std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  // Everything from the first NUL on is dropped; when there is none, find gives npos and min keeps
  // the whole text.
  credentials.resize(std::min(credentials.size(), credentials.find('\0')));
  return AuthorizationLine(proxy, "Basic", Base64Encode(credentials));
}

bool SameHostName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool LoginBelongsTo(std::string_view loginUrl, std::string_view targetUrl) {
  UrlParts a;
  UrlParts b;
  if (SplitUrl(loginUrl, a) != kSplitOk || SplitUrl(targetUrl, b) != kSplitOk) return false;
  if (!SameHostName(a.host, b.host)) return false;
  // Port 0 means none was written, so the scheme's default is used and both addresses are compared
  // on the port they would actually connect to.
  const int portA = a.port != 0 ? a.port : DefaultPort(a.scheme);
  const int portB = b.port != 0 ? b.port : DefaultPort(b.scheme);
  return portA == portB;
}

std::array<std::uint8_t, kNtlmNegotiateSize> NtlmNegotiate() {
  std::array<std::uint8_t, kNtlmNegotiateSize> msg{};
  std::memcpy(msg.data(), kSignature, sizeof kSignature);
  // Message type 1; both domain and workstation lengths stay zero from the value-initialised
  // array.
  PutLe32(&msg[8], 1);
  PutLe32(&msg[12], kNtlmNegotiateFlags);
  // Domain and workstation are empty; their offsets point just past the header.
  PutLe32(&msg[20], kNtlmNegotiateSize);
  PutLe32(&msg[28], kNtlmNegotiateSize);
  return msg;
}

std::string NtlmNegotiateLine(bool proxy) {
  const auto msg = NtlmNegotiate();
  return AuthorizationLine(proxy, "NTLM", Base64Encode(AsText(msg.data(), msg.size())));
}

int NtlmReadChallenge(std::string_view base64Text, NtlmChallenge& out) {
  // Reset first, so a rejected reply leaves no fields behind from an earlier call.
  out = NtlmChallenge{};
  if (base64Text.size() <= 7) return 0;
  // Sized for the most bytes the text could decode to; length is lowered to the count actually
  // produced.
  std::vector<std::uint8_t> bytes(BASE64_DECODE_LENGTH(base64Text.size()));
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t length = bytes.size();
  if (!base64_decode_update(&ctx, &length, bytes.data(), base64Text.size(), base64Text.data()) ||
      !base64_decode_final(&ctx)) {
    return 0;
  }
  // The signature check also rejects any decoded reply shorter than 8 bytes.
  if (length < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) {
    return 0;
  }
  // Only fixed header positions are read; the offsets inside the message (target name,
  // target information) are never followed, so a message that lies about them is harmless.
  if (length >= 24) out.flags = GetLe32(&bytes[20]);
  if (length >= kNtlmChallengeMinSize) {
    std::memcpy(out.challenge.data(), &bytes[24], out.challenge.size());
    out.hasChallenge = true;
  }
  return 1;
}

NtlmHash NtlmLmHash(std::string_view password) {
  static constexpr std::uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  std::uint8_t key[kLmPasswordBytes] = {};
  // The password is cut to 14 bytes or padded with zeros, and only ASCII a to z are raised to
  // upper case.
  const std::size_t n = std::min(password.size(), kLmPasswordBytes);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::uint8_t>(password[i]);
    key[i] = (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
  }
  NtlmHash hash{};
  // Each 7-byte half keys its own DES block over the magic, filling bytes 0 to 7 and 8 to 15 of
  // the hash.
  DesEncrypt7(key, kMagic, hash.data());
  DesEncrypt7(key + 7, kMagic, hash.data() + 8);
  return hash;
}

NtlmHash NtlmNtHash(std::string_view password) {
  std::vector<std::uint8_t> wide;
  if (auto utf16 = Utf8ToUtf16Le(password)) {
    wide = std::move(*utf16);
  } else {
    // Not UTF-8: each byte stands for the character of the same value.
    for (char c : password) {
      // A byte such as 0xE9 becomes the pair E9 00.
      wide.push_back(static_cast<std::uint8_t>(c));
      wide.push_back(0);
    }
  }
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, wide.size(), wide.data());
  NtlmHash hash{};
  md4_digest(&ctx, hash.size(), hash.data());
  return hash;
}

NtlmResponse NtlmChallengeResponse(const NtlmHash& hash, const NtlmServerChallenge& challenge) {
  // The hash fills the front of the 21 key bytes and zeros stay after it, giving three 7-byte DES
  // keys; each encrypts the same challenge into its own 8 bytes of the response.
  std::uint8_t keys[21] = {};
  std::memcpy(keys, hash.data(), hash.size());
  NtlmResponse response{};
  for (int i = 0; i < 3; ++i) {
    DesEncrypt7(keys + 7 * i, challenge.data(), response.data() + 8 * i);
  }
  return response;
}

std::vector<std::uint8_t> NtlmAuthenticate(std::string_view user, std::string_view password,
                                           const NtlmServerChallenge& challenge,
                                           std::uint32_t serverFlags) {
  (void)serverFlags;
  // Cut so the length fits the 16-bit fields written at 36 and 38.
  user = user.substr(0, std::min(user.size(), kMaxNtlmUserBytes));
  const auto userLength = static_cast<std::uint32_t>(user.size());
  const std::uint32_t domainLength = 0;
  const std::uint32_t hostLength = 0;
  // Data follows the header as user, host, LM, NT; with user "bob" and header size H, user sits at
  // H, both responses follow at H+3 and the total is H+3 plus twice the response size.
  const std::uint32_t userOffset = kNtlmAuthenticateHeaderSize + domainLength;
  const std::uint32_t hostOffset = userOffset + userLength;
  const std::uint32_t lmOffset = hostOffset + hostLength;
  const std::uint32_t ntOffset = lmOffset + kNtlmResponseSize;
  const std::uint32_t total = ntOffset + kNtlmResponseSize;

  std::vector<std::uint8_t> msg(total, 0);
  std::memcpy(msg.data(), kSignature, sizeof kSignature);
  PutLe32(&msg[8], 3);
  // Each field is written as length, maximum length (the same value) and offset.
  PutLe16(&msg[12], kNtlmResponseSize);
  PutLe16(&msg[14], kNtlmResponseSize);
  PutLe32(&msg[16], lmOffset);
  PutLe16(&msg[20], kNtlmResponseSize);
  PutLe16(&msg[22], kNtlmResponseSize);
  PutLe32(&msg[24], ntOffset);
  PutLe16(&msg[28], domainLength);
  PutLe16(&msg[30], domainLength);
  PutLe32(&msg[32], kNtlmAuthenticateHeaderSize);
  PutLe16(&msg[36], userLength);
  PutLe16(&msg[38], userLength);
  PutLe32(&msg[40], userOffset);
  PutLe16(&msg[44], hostLength);
  PutLe16(&msg[46], hostLength);
  PutLe32(&msg[48], hostOffset);
  PutLe32(&msg[52], 0);
  PutLe32(&msg[56], total);
  PutLe32(&msg[60], kNtlmAuthenticateFlags);

  std::memcpy(&msg[userOffset], user.data(), user.size());
  const auto lm = NtlmChallengeResponse(NtlmLmHash(password), challenge);
  const auto nt = NtlmChallengeResponse(NtlmNtHash(password), challenge);
  std::memcpy(&msg[lmOffset], lm.data(), lm.size());
  std::memcpy(&msg[ntOffset], nt.data(), nt.size());
  return msg;
}

std::string NtlmAuthenticateLine(bool proxy, std::string_view user, std::string_view password,
                                 const NtlmServerChallenge& challenge, std::uint32_t serverFlags) {
  const auto msg = NtlmAuthenticate(user, password, challenge, serverFlags);
  return AuthorizationLine(proxy, "NTLM", Base64Encode(AsText(msg.data(), msg.size())));
}

}  // namespace kestrix
