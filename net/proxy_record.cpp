/*
 * Converts proxy list entries between ProxyRecord and their fixed 736-byte stored form. It also
 * derives from a record its connection type, a reason it cannot be used, and its kind's label.
 * Encoding zero-fills the buffer and then places each field at its proxy_offset position: integers
 * as four little-endian bytes, texts at their full fixed width. Decoding reads the same positions
 * back. The kind helpers share one name table indexed by ProxyKind, so the table's order must
 * follow the enum's values 0 to 4.
 */
#include "net/proxy_record.h"

#include <cstring>

namespace kestrix {
namespace {

// Writes the low byte first whatever the host's byte order; a negative value goes out as its
// two's-complement bits, so -1 becomes FF FF FF FF.
void PutInt32(uint8_t* at, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reassembles the bytes in PutInt32's order, so FF FF FF FF reads back as -1.
int32_t GetInt32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

template <std::size_t N>
void PutText(uint8_t* at, const FixedText<N>& text) {
  // Copies all N bytes, whatever the text's length, so each text fills its whole slot in the
  // record.
  std::memcpy(at, text.raw(), N);
}

template <std::size_t N>
void GetText(const uint8_t* at, FixedText<N>& text) {
  text.setRaw(reinterpret_cast<const char*>(at));
}

constexpr std::string_view kKindNames[] = {"HTTP", "CONNECT", "SOCKS4", "SOCKS4A", "SOCKS5"};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void EncodeProxyRecord(const ProxyRecord& record, std::span<uint8_t, kProxyRecordSize> out) {
  uint8_t* p = out.data();
  std::memset(p, 0, kProxyRecordSize);
  PutText(p + proxy_offset::kTitle, record.title);
  PutText(p + proxy_offset::kServer, record.server);
  PutInt32(p + proxy_offset::kPort, record.port);
  PutInt32(p + proxy_offset::kType, record.type);
  PutInt32(p + proxy_offset::kAuth, record.auth);
  PutText(p + proxy_offset::kUser, record.user);
  PutText(p + proxy_offset::kPassword, record.password);
  PutInt32(p + proxy_offset::kProtocol, record.protocol);
}

std::array<uint8_t, kProxyRecordSize> EncodeProxyRecord(const ProxyRecord& record) {
  std::array<uint8_t, kProxyRecordSize> bytes{};
  EncodeProxyRecord(record, std::span<uint8_t, kProxyRecordSize>(bytes));
  return bytes;
}

ProxyRecord DecodeProxyRecord(std::span<const uint8_t, kProxyRecordSize> bytes) {
  const uint8_t* p = bytes.data();
  ProxyRecord record;
  GetText(p + proxy_offset::kTitle, record.title);
  GetText(p + proxy_offset::kServer, record.server);
  record.port = GetInt32(p + proxy_offset::kPort);
  record.type = GetInt32(p + proxy_offset::kType);
  record.auth = GetInt32(p + proxy_offset::kAuth);
  GetText(p + proxy_offset::kUser, record.user);
  GetText(p + proxy_offset::kPassword, record.password);
  record.protocol = GetInt32(p + proxy_offset::kProtocol);
  return record;
}

int32_t ProxyTypeOf(const ProxyRecord& record) {
  // Example: type 4 (SOCKS5) gives 5, while -1 or 7 give 0, a direct connection.
  if (record.type < kProxyHttpGet || record.type > kProxySocks5) return kProxyTypeDirect;
  return record.type + 1;
}

std::string ProxyRecordProblem(const ProxyRecord& record) {
  if (record.type < kProxyHttpGet || record.type > kProxySocks5) {
    return "unknown proxy type " + std::to_string(record.type);
  }
  if (record.server.empty()) return "no proxy server";
  if (record.port < 1 || record.port > 65535) {
    return "proxy port " + std::to_string(record.port) + " out of range";
  }
  return {};
}

std::string_view ProxyKindName(int32_t kind) {
  if (kind < kProxyHttpGet || kind > kProxySocks5) return {};
  // The range check above keeps the index within the table's five entries.
  return kKindNames[kind];
}

int32_t ProxyKindFromName(std::string_view name) {
  for (int32_t kind = kProxyHttpGet; kind <= kProxySocks5; ++kind) {
    if (EqualsIgnoreCase(name, kKindNames[kind])) return kind;
  }
  // A single digit 0 to 4 is also taken as the kind number, so "4" gives 4 just as "socks5" does,
  // while "04" or "5" give -1.
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '4') return name[0] - '0';
  return -1;
}

}  // namespace kestrix
