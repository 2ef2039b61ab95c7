/*
 * Keeps named texts per task in an append-only log file, where each entry is a length, a CRC-32
 * and a payload of id, count and name/value pairs, all as little-endian 32-bit numbers. OpenFile
 * reads the whole file through Load, which replays the entries so that the last one per id wins,
 * and stops at the first entry that is short, oversized or fails its CRC. Put compares against the
 * map in memory and appends and flushes an entry only on a change. It also tracks fileBytes_
 * (bytes up to the last whole entry) against liveBytes_ (bytes of each id's latest entry), and
 * MaybeCompact rewrites the file from the map when superseded entries dominate.
 */
#include "engine/companion_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>

#include "core/record_seal.h"
#include "engine/record_file_calls.h"
#include "platform/atomic_file.h"

namespace kestrix {
namespace {

using namespace record_file;

// Every store file starts with these bytes; a file that does not is moved aside when opened for
// writing and ignored when opened read-only.
constexpr std::string_view kMagic = "KXTEXTS1";
// Length and CRC before each entry's payload.
constexpr std::size_t kEntryHead = 8;
// No entry of a real task comes near this; a length past it is damage, not an entry.
constexpr uint32_t kMaxPayload = 16u << 20;
// Superseded entries may take this much before the file is rewritten.
constexpr int64_t kCompactSlack = 64 << 10;

// The texts of a task that have record fields, by the names they are stored under.
template <class Record>
auto TextFields(Record& t) {
  // Templated so the same list of names and members serves a const record in CompanionValuesOf and
  // a mutable one in ApplyCompanionValues.
  return std::array{std::pair{"url", &t.url}, std::pair{"effectiveUrl", &t.effectiveUrl},
                    std::pair{"referrer", &t.referrer}, std::pair{"fileName", &t.fileName},
                    std::pair{"comment", &t.comment}};
}

void PutU32(std::string& out, uint32_t v) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01, and GetU32 reads the bytes
  // back in the same order.
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

uint32_t GetU32(std::string_view in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + i]);
  return v;
}

void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

std::string EncodeEntry(int32_t id, const TaskExtras& values) {
  std::string payload;
  // The id goes in as its two's-complement bits, so a negative id survives the round trip through
  // the cast in DecodePayload.
  PutU32(payload, static_cast<uint32_t>(id));
  PutU32(payload, static_cast<uint32_t>(values.size()));
  for (const auto& [name, value] : values) {
    PutText(payload, name);
    PutText(payload, value);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  std::string entry;
  PutU32(entry, static_cast<uint32_t>(payload.size()));
  // The CRC covers the payload only; Load checks the length in front of it separately, against
  // kMaxPayload and against the bytes left.
  PutU32(entry, Crc32(std::span<const uint8_t>(bytes, payload.size())));
  return entry + payload;
}

// Reads one text of a payload at `at`; false when it runs past the payload.
bool TakeText(std::string_view payload, std::size_t& at, std::string& text) {
  // Written as a subtraction so at + 4 cannot overflow; at never passes the payload size, because
  // each step checks before it advances.
  if (payload.size() - at < 4) return false;
  const uint32_t size = GetU32(payload, at);
  at += 4;
  if (payload.size() - at < size) return false;
  text.assign(payload.substr(at, size));
  at += size;
  return true;
}

bool DecodePayload(std::string_view payload, int32_t& id, TaskExtras& values) {
  if (payload.size() < 8) return false;
  id = static_cast<int32_t>(GetU32(payload, 0));
  const uint32_t count = GetU32(payload, 4);
  std::size_t at = 8;
  values.clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name, value;
    if (!TakeText(payload, at, name) || !TakeText(payload, at, value)) return false;
    // Empty values are dropped, so an entry whose pairs are all empty decodes as no values, which
    // Load treats as the task being gone.
    if (!value.empty()) values[std::move(name)] = std::move(value);
  }
  // Bytes left over after the last pair make the payload invalid, just as a wrong count would.
  return at == payload.size();
}

bool ReadWhole(int fd, std::string& out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  out.resize(static_cast<std::size_t>(st.st_size));
  // The file is read in one piece sized by fstat, and a short read counts as failure.
  return PreadFull(fd, out.data(), out.size(), 0) == out.size();
}

bool WriteAppend(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; a return of zero counts as failure, so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The shared empty set that Values returns by reference for an unknown id.
const TaskExtras kNone;

}  // namespace

std::string CompanionStore::PathFor(std::string_view recordPath) {
  return std::string(recordPath) + ".texts";
}

CompanionStore::~CompanionStore() {
  Close();
}

void CompanionStore::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  open_ = false;
  values_.clear();
  fileBytes_ = liveBytes_ = 0;
}

bool CompanionStore::Open(const std::string& path) {
  return OpenFile(path, false);
}

bool CompanionStore::OpenReadOnly(const std::string& path) {
  return OpenFile(path, true);
}

bool CompanionStore::OpenFile(const std::string& path, bool readOnly) {
  Close();
  path_ = path;
  cutBytes_ = 0;
  readOnly_ = readOnly;
  // O_APPEND sends every write to the end of the file, which Append relies on after a truncate;
  // O_NOFOLLOW refuses a symlink at the path.
  int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR | O_APPEND) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file gives an open, empty store; any other open error leaves the store closed.
    open_ = errno == ENOENT;
    return open_;
  }
  std::string bytes;
  if (!ReadWhole(fd, bytes)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  open_ = true;
  if (readOnly) {
    // A read-only open ignores Load's result: the whole entries are kept, the torn tail stays on
    // disk, and fd_ is closed so no change can reach the file.
    if (bytes.starts_with(kMagic)) Load(bytes);
    close(fd_);
    fd_ = -1;
    return true;
  }
  if (bytes.empty()) {
    // Made and never written to: the first Put writes it from its start.
    close(fd_);
    fd_ = -1;
    return true;
  }
  if (!bytes.starts_with(kMagic)) {
    // Not written by this store: keep it for whoever wants to look, start afresh.
    close(fd_);
    fd_ = -1;
    // The rename's result is not checked; either way fd_ is -1, so the first Put recreates the
    // path with O_TRUNC in EnsureFile.
    rename(path.c_str(), (path + ".damaged").c_str());
    return true;
  }
  if (!Load(bytes)) {
    // The last entry was cut short: what follows the last whole entry is no entry.
    cutBytes_ = static_cast<int64_t>(bytes.size()) - fileBytes_;
    if (ftruncate(fd_, fileBytes_) == 0) fdatasync(fd_);
  }
  // Opening alone may already compact a file full of superseded entries.
  MaybeCompact();
  return true;
}

bool CompanionStore::Load(const std::string& bytes) {
  std::string_view rest(bytes);
  fileBytes_ = 0;
  liveBytes_ = 0;
  if (rest.empty()) return true;
  // Only called on bytes that start with kMagic, so the magic is skipped without checking it
  // again.
  rest.remove_prefix(kMagic.size());
  fileBytes_ = static_cast<int64_t>(kMagic.size());
  // Size of each live id's latest entry, erased when a later entry removes the id, so that
  // liveBytes_ sums only the entries still in force.
  std::map<int32_t, int64_t> entryBytes;
  bool whole = true;
  while (!rest.empty()) {
    if (rest.size() < kEntryHead) {
      whole = false;
      break;
    }
    const uint32_t size = GetU32(rest, 0);
    const uint32_t crc = GetU32(rest, 4);
    // Checked before slicing, so a damaged length cannot make substr run past the buffer.
    if (size > kMaxPayload || rest.size() - kEntryHead < size) {
      whole = false;
      break;
    }
    std::string_view payload = rest.substr(kEntryHead, size);
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    int32_t id = 0;
    TaskExtras values;
    if (Crc32(std::span<const uint8_t>(p, size)) != crc || !DecodePayload(payload, id, values)) {
      whole = false;
      break;
    }
    const int64_t entry = static_cast<int64_t>(kEntryHead + size);
    // An entry with no values marks the task as dropped.
    if (values.empty()) {
      values_.erase(id);
      entryBytes.erase(id);
    } else {
      values_[id] = std::move(values);
      entryBytes[id] = entry;
    }
    fileBytes_ += entry;
    rest.remove_prefix(kEntryHead + size);
  }
  for (const auto& [id, size] : entryBytes) liveBytes_ += size;
  return whole;
}

const TaskExtras& CompanionStore::Values(int32_t id) const {
  auto at = values_.find(id);
  return at == values_.end() ? kNone : at->second;
}

std::string_view CompanionStore::Get(int32_t id, std::string_view name) const {
  const TaskExtras& values = Values(id);
  auto at = values.find(name);
  return at == values.end() ? std::string_view{} : std::string_view(at->second);
}

bool CompanionStore::EnsureFile() {
  if (fd_ >= 0) return true;
  // O_TRUNC discards a file that Open found empty or moved aside; the magic is flushed and the
  // directory synced before the first entry goes in.
  int fd =
      open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (!WriteAppend(fd, kMagic) || fdatasync(fd) != 0) {
    close(fd);
    return false;
  }
  SyncDirectory(path_);
  fd_ = fd;
  fileBytes_ = static_cast<int64_t>(kMagic.size());
  return true;
}

bool CompanionStore::Append(int32_t id, const TaskExtras& values) {
  // The file is created lazily, so opening a missing store writes nothing until the first real
  // change.
  if (!open_ || readOnly_ || !EnsureFile()) return false;
  const std::string entry = EncodeEntry(id, values);
  if (!WriteAppend(fd_, entry) || fdatasync(fd_) != 0) {
    // Never leave half an entry for the next entry to follow.
    if (ftruncate(fd_, fileBytes_) != 0) {
      // If even the truncate fails, the file's end is no longer known to be fileBytes_, so the
      // store closes and refuses further changes.
      close(fd_);
      fd_ = -1;
      open_ = false;
    }
    return false;
  }
  fileBytes_ += static_cast<int64_t>(entry.size());
  return true;
}

bool CompanionStore::Put(int32_t id, TaskExtras values) {
  // An empty value means absent, so such values are stripped before comparing and before encoding.
  std::erase_if(values, [](const auto& v) { return v.second.empty(); });
  auto at = values_.find(id);
  // No change means either an unknown id with nothing to store or the same set as stored; both
  // return true without writing.
  if (at == values_.end() ? values.empty() : at->second == values) return true;
  if (!Append(id, values)) return false;
  // Re-encoding the old set gives the size of its latest entry, because an entry's size depends
  // only on the set's contents.
  if (at != values_.end()) liveBytes_ -= static_cast<int64_t>(EncodeEntry(id, at->second).size());
  // When a task is dropped, the empty entry just appended counts toward fileBytes_ but not toward
  // liveBytes_.
  if (values.empty()) {
    values_.erase(id);
  } else {
    liveBytes_ += static_cast<int64_t>(EncodeEntry(id, values).size());
    values_[id] = std::move(values);
  }
  MaybeCompact();
  return true;
}

bool CompanionStore::Set(int32_t id, std::string_view name, std::string_view value) {
  // A copy of the current set, so the map changes only through Put, after the write succeeded.
  TaskExtras values = Values(id);
  if (value.empty()) {
    values.erase(std::string(name));
  } else {
    values[std::string(name)] = std::string(value);
  }
  return Put(id, std::move(values));
}

bool CompanionStore::Drop(int32_t id) {
  return Put(id, {});
}

void CompanionStore::Retain(const std::function<bool(int32_t)>& keep) {
  // The ids are collected first because Drop erases from values_, which would invalidate the
  // loop's iterator.
  std::vector<int32_t> gone;
  for (const auto& [id, values] : values_) {
    if (!keep(id)) gone.push_back(id);
  }
  for (int32_t id : gone) Drop(id);
}

void CompanionStore::MaybeCompact() {
  // Compacts when the file exceeds twice the live bytes plus 64 KiB: with 10000 live bytes, a file
  // of 85537 bytes or more is rewritten. Nothing happens while no file is open for writing.
  if (fd_ < 0 || fileBytes_ <= 2 * liveBytes_ + kCompactSlack) return;
  std::string bytes(kMagic);
  for (const auto& [id, values] : values_) bytes += EncodeEntry(id, values);
  // The old file stays whole until the new one is complete and on the disk.
  if (!WriteFileAtomically(path_, bytes)) return;
  // The descriptor is reopened because the atomic write put a new file at the path.
  int fd = open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  close(fd_);
  fd_ = fd;
  fileBytes_ = static_cast<int64_t>(bytes.size());
  // After a rewrite every entry is live, so only the magic is left out of the count.
  liveBytes_ = fileBytes_ - static_cast<int64_t>(kMagic.size());
}

TaskExtras CompanionValuesOf(const TaskRecord& task) {
  TaskExtras values = task.extras;
  for (auto [name, text] : TextFields(task)) {
    // Only texts that do not fit their record field are stored, under the names TextFields gives
    // them.
    if (!text->FitsField()) values[name] = text->str();
  }
  return values;
}

void ApplyCompanionValues(const TaskExtras& values, TaskRecord& task) {
  task.extras = values;
  for (auto [name, text] : TextFields(task)) {
    auto at = task.extras.find(name);
    if (at == task.extras.end()) continue;
    // The long text is taken only while the field still holds its cut; otherwise the field was
    // changed since and keeps its own text. Either way the name leaves the extras.
    if (text->FieldIsCutOf(at->second)) *text = at->second;
    task.extras.erase(at);
  }
}

}  // namespace kestrix
