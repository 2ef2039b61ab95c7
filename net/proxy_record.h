#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/fixed_text.h"

namespace kestrix {

// Kinds of proxy a record can name, as stored in its "Type" field.
enum ProxyKind : int32_t {
  kProxyHttpGet = 0,
  kProxyHttpConnect = 1,
  kProxySocks4 = 2,
  kProxySocks4a = 3,
  kProxySocks5 = 4,
};

// The proxy type a TransferClient carries: 0 direct, otherwise the record's kind + 1.
enum ProxyType : int32_t {
  kProxyTypeDirect = 0,
  kProxyTypeHttpGet = 1,
  kProxyTypeHttpConnect = 2,
  kProxyTypeSocks4 = 3,
  kProxyTypeSocks4a = 4,
  kProxyTypeSocks5 = 5,
};

inline constexpr std::size_t kProxyRecordSize = 736;

// Byte offsets of the stored proxy record (little-endian, no padding between fields).
namespace proxy_offset {
inline constexpr std::size_t kTitle = 0;
inline constexpr std::size_t kServer = 260;
inline constexpr std::size_t kPort = 520;
inline constexpr std::size_t kType = 524;
inline constexpr std::size_t kAuth = 528;
inline constexpr std::size_t kUser = 532;
inline constexpr std::size_t kPassword = 632;
inline constexpr std::size_t kProtocol = 732;
}  // namespace proxy_offset

// One entry of the proxy list ("proxy.dat").
struct ProxyRecord {
  FixedText<260> title;
  FixedText<260> server;
  int32_t port = 0;
  // A ProxyKind; kept as a plain number because a file may hold any value (unknown kinds
  // connect directly).
  int32_t type = kProxyHttpGet;
  int32_t auth = 0;  // the user ticked "Authenticate"
  FixedText<100> user;
  FixedText<100> password;  // plain text, as stored
  int32_t protocol = 0;     // stored and shown only

  bool operator==(const ProxyRecord&) const = default;
};

void EncodeProxyRecord(const ProxyRecord& record, std::span<uint8_t, kProxyRecordSize> out);
std::array<uint8_t, kProxyRecordSize> EncodeProxyRecord(const ProxyRecord& record);
ProxyRecord DecodeProxyRecord(std::span<const uint8_t, kProxyRecordSize> bytes);

// The TransferClient proxy type for a record: its kind + 1; a kind outside 0..4 gives 0, so
// that the connection runs direct.
int32_t ProxyTypeOf(const ProxyRecord& record);

// Why a record cannot carry a connection: an unknown kind, no server, or a port outside 1 to
// 65535. Empty when it can. A connection told to use such an entry must fail, never go
// direct behind the user's back.
std::string ProxyRecordProblem(const ProxyRecord& record);

// The label of a kind in the edit dialog and in text exports: "HTTP", "CONNECT", "SOCKS4",
// "SOCKS4A", "SOCKS5"; empty for an unknown kind.
std::string_view ProxyKindName(int32_t kind);
// The kind for a label (case-insensitive) or a decimal kind number; -1 when neither.
int32_t ProxyKindFromName(std::string_view name);

}  // namespace kestrix
