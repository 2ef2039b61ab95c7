// The proxy list from both of its sources: any bytes as proxy.dat records, and any text as an
// import. What imports exports to a text that imports to the same list, and so does every
// usable stored record (one the connections could use; a damaged entry is refused by the import
// as a malformed line). A record keeps its values through its stored bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "net/proxy_list.h"
#include "net/proxy_record.h"

using namespace kestrix;

namespace {

constexpr const char* kSeparators[] = {":", ",", ";", "\t", " ", "|", "::", "#", "/", "@"};
constexpr int32_t kOrders[] = {123, 132, 213, 231, 312, 321};

template <std::size_t N>
bool Full(const FixedText<N>& text) {
  return text.view().size() >= N;
}

bool FillsItsField(const ProxyRecord& r) {
  return Full(r.title) || Full(r.server) || Full(r.user) || Full(r.password);
}

void CheckRoundTrip(const std::vector<ProxyRecord>& records, const ProxyTextFormat& format) {
  std::string text;
  if (!ExportProxyText(records, format, &text)) return;
  const ProxyImportResult again = ImportProxyText(text, format);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.records == records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  ProxyTextFormat format;
  format.separator = kSeparators[in.Byte() % std::size(kSeparators)];
  format.order = kOrders[in.Byte() % std::size(kOrders)];
  const std::string_view rest = in.Rest();

  // The stored records: decoding and encoding are each other's inverse on what was decoded.
  std::vector<ProxyRecord> stored;
  for (std::size_t at = 0; at + kProxyRecordSize <= rest.size(); at += kProxyRecordSize) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data() + at);
    const ProxyRecord record =
        DecodeProxyRecord(std::span<const uint8_t, kProxyRecordSize>(bytes, kProxyRecordSize));
    FUZZ_CHECK(DecodeProxyRecord(EncodeProxyRecord(record)) == record);
    ProxyTypeOf(record);
    // A text that fills its whole field without a terminator comes only from a damaged or
    // foreign file: no record this program writes holds one, and the import refuses it.
    if (!ProxyRecordProblem(record).empty() || FillsItsField(record)) continue;
    // The text says only whether "Authenticate" is ticked.
    ProxyRecord usable = record;
    usable.auth = record.auth != 0 ? 1 : 0;
    stored.push_back(usable);
  }
  CheckRoundTrip(stored, format);

  const ProxyImportResult imported = ImportProxyText(rest, format);
  if (!imported.ok()) {
    FUZZ_CHECK(imported.records.empty() && imported.errorLine > 0);
    return 0;
  }
  CheckRoundTrip(imported.records, format);
  return 0;
}
