#include "engine/task_database.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fixed_text.h"
#include "core/record_seal.h"
#include "core/segment_table.h"
#include "core/task.h"
#include "core/task_record_codec.h"
#include "engine/record_file_calls.h"

namespace kestrix {
namespace {

using namespace record_file;
namespace off = task_offset;

constexpr int64_t kRecordBytes = static_cast<int64_t>(kTaskRecordSize);
constexpr std::size_t kUrlBytes = 512;
constexpr std::size_t kPathFieldBytes = 512;

// A NUL-terminated text field, never read past its end.
std::string_view FieldText(const uint8_t* record, std::size_t at, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(record + at);
  const void* nul = std::memchr(p, 0, size);
  return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : size};
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The part of an address that takes part in comparisons (before lower-casing).
std::string_view AddressCore(std::string_view text) {
  std::size_t cut = text.find_first_of("\r\n");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// FNV-1a over the lower-cased core, so the index needs no copy of any address.
uint64_t AddressKey(std::string_view raw) {
  uint64_t h = 1469598103934665603ull;
  for (char c : AddressCore(raw)) {
    h ^= static_cast<uint8_t>(LowerAscii(c));
    h *= 1099511628211ull;
  }
  return h;
}

bool SameAddress(std::string_view stored, std::string_view wantedCore) {
  std::string_view core = AddressCore(stored);
  if (core.size() != wantedCore.size()) return false;
  for (std::size_t i = 0; i < core.size(); ++i) {
    if (LowerAscii(core[i]) != LowerAscii(wantedCore[i])) return false;
  }
  return true;
}

std::string_view StoredUrl(const uint8_t* record) {
  return FieldText(record, off::kUrl, kUrlBytes);
}

bool AppendFull(int fd, const void* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, static_cast<const char*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

template <typename Entry>
void InsertEntry(std::vector<Entry>& index, uint64_t key, int64_t n) {
  const Entry e{key, n};
  index.insert(std::lower_bound(index.begin(), index.end(), e), e);
}

template <typename Entry>
void RemoveEntry(std::vector<Entry>& index, uint64_t key, int64_t n) {
  const Entry e{key, n};
  auto at = std::lower_bound(index.begin(), index.end(), e);
  if (at != index.end() && *at == e) index.erase(at);
}

// The first entry of `key`: its record is the first one in the file that has the key.
template <typename Entry>
typename std::vector<Entry>::const_iterator FirstEntry(const std::vector<Entry>& index,
                                                       uint64_t key) {
  return std::lower_bound(index.begin(), index.end(), Entry{key, INT64_MIN});
}

// After record n left the file, every later record number moves down by one; the order of
// the entries stays as it was.
template <typename Entry>
void CloseGap(std::vector<Entry>& index, int64_t n) {
  for (auto& e : index) {
    if (e.record > n) --e.record;
  }
}

uint64_t IdKey(int32_t id) {
  return static_cast<uint32_t>(id);
}

// A stored file name that may be joined to its folder and deleted: one plain name.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses

std::string NormalizeTaskAddress(std::string_view address) {
  std::string out(AddressCore(address));
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Opening

TaskDatabase::TaskDatabase() = default;

TaskDatabase::~TaskDatabase() {
  Close();
}

void TaskDatabase::ResetState() {
  cursor_ = 0;
  count_ = 0;
  partialTail_ = 0;
  buffer_.fill(0);
  DropIndex();
}

bool TaskDatabase::Open(const std::string& path) {
  Close();
  path_ = path;
  openError_ = 0;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    openError_ = errno;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A pipe or a device would block or never end; only a plain file holds records.
    openError_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return false;
  }
  char resolved[PATH_MAX];
  realPath_ = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  fd_ = fd;
  RecoverFromJournal();
  if (fstat(fd_, &st) != 0) st.st_size = 0;
  count_ = st.st_size / kRecordBytes;
  partialTail_ = st.st_size % kRecordBytes;
  companion_.Open(CompanionStore::PathFor(realPath_));
  DropOrphanCompanions();
  if (count_ > 0) ReadRecord(0);
  return true;
}

void TaskDatabase::Close() {
  Sync();
  if (journalFd_ >= 0) {
    close(journalFd_);
    // Every copy in it is in the file too: nothing is left for a start to put back.
    if (!journalHeld_) unlink(JournalPathFor(realPath_).c_str());
  }
  journalFd_ = -1;
  journalHeld_ = false;
  unsynced_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  companion_.Close();
  ResetState();
}

// ---------------------------------------------------------------------------------------------
// Record I/O

bool TaskDatabase::ReadRecord(int64_t n) {
  if (fd_ < 0) return false;
  std::size_t got = PreadFull(fd_, buffer_.data(), kTaskRecordSize, n * kRecordBytes);
  if (got == kTaskRecordSize) return true;
  // Only a file cut short behind our back gets here; never keep half of another record.
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(got), buffer_.end(), uint8_t{0});
  return false;
}

bool TaskDatabase::WriteRecord(int64_t n) {
  RecordWrite write{n, buffer_};
  std::vector<bool> written;
  WriteRecords(std::span<RecordWrite>(&write, 1), written, !MayDefer(n));
  // The buffer holds what the file holds, seal included.
  buffer_ = write.bytes;
  return written.front();
}

// ---------------------------------------------------------------------------------------------
// Cursor

void TaskDatabase::First() {
  cursor_ = 0;
  if (count_ >= 1) ReadRecord(0);
}

void TaskDatabase::Last() {
  if (count_ > 1) {
    cursor_ = count_ - 1;
    ReadRecord(cursor_);
  } else {
    First();
  }
}

void TaskDatabase::Next() {
  if (count_ > 0 && cursor_ < count_) {
    ++cursor_;
    if (cursor_ < count_) ReadRecord(cursor_);
  }
}

void TaskDatabase::Previous() {
  if (cursor_ > 0 && count_ > 0) {
    --cursor_;
    ReadRecord(cursor_);
  }
}

void TaskDatabase::MoveBy(int64_t delta) {
  if (delta == 0) return;
  if (count_ == 0) {
    cursor_ = 0;
    return;
  }
  delta = std::clamp(delta, -cursor_, count_ - 1 - cursor_);
  cursor_ += delta;
  ReadRecord(cursor_);
}

void TaskDatabase::GoTo(int64_t n) {
  if (n < 0) return;
  if (n >= count_) {
    // Past the end there is no record; a later Update must not write into a gap.
    cursor_ = count_;
    return;
  }
  cursor_ = n;
  ReadRecord(n);
}

// ---------------------------------------------------------------------------------------------
// Writing

void TaskDatabase::WriteRecords(std::span<RecordWrite> writes, std::vector<bool>& written,
                                bool durable) {
  written.assign(writes.size(), false);
  if (fd_ < 0 || writes.empty()) return;
  for (RecordWrite& w : writes) SealRecord(std::span<uint8_t, kTaskRecordSize>(w.bytes));
  // The journal is about to be overwritten: what it held for earlier writes must be in the
  // file on the disk first.
  if (durable) Sync();
  // Without a journal on the disk the records are still written: a save that might tear is
  // better than no save.
  const bool journaled = WriteJournal(writes, durable);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    written[i] =
        PwriteAll(fd_, writes[i].bytes.data(), kTaskRecordSize, writes[i].record * kRecordBytes);
  }
  unsynced_ = true;
  // Until the file's records are on the disk, the journal's copies are the only whole ones.
  if (durable && journaled) Sync();
}

void TaskDatabase::Sync() {
  if (fd_ < 0 || !unsynced_ || Datasync(fd_) != 0) return;
  unsynced_ = false;
  ClearJournal(false);
}

// Whether a single write may go to the disk later, with the next flush: when it cannot leave
// positions that nobody can tell from whole ones. A torn sealed record shows itself (its
// positions are dropped); a fresh record has no positions to get wrong. A record that
// replaces one without a seal (a file from before the seal) could tear into a record that
// looks whole, and so could a new record that carries positions: those are flushed at once.
bool TaskDatabase::MayDefer(int64_t n) const {
  const auto carriesPositions = [](const uint8_t* record) {
    const uint8_t* from = record + off::kSegmentStart;
    return std::any_of(from, from + off::kSegmentEnd - off::kSegmentStart,
                       [](uint8_t b) { return b != 0; });
  };
  if (n >= count_) return !carriesPositions(buffer_.data());
  TaskRecordBytes stored{};
  if (PreadFull(fd_, stored.data(), kTaskRecordSize, n * kRecordBytes) != kTaskRecordSize) {
    return false;
  }
  return CheckRecordSeal(RecordSpan(stored.data())) != RecordSeal::kUnsealed;
}

bool TaskDatabase::MovePartialTailAside() {
  const int64_t at = count_ * kRecordBytes;
  std::vector<uint8_t> tail(static_cast<std::size_t>(partialTail_));
  if (PreadFull(fd_, tail.data(), tail.size(), at) != tail.size()) return false;
  int side =
      open((realPath_ + ".partial").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (side < 0) return false;
  bool saved = AppendFull(side, tail.data(), tail.size()) && fsync(side) == 0;
  close(side);
  if (!saved || ftruncate(fd_, at) != 0) return false;
  partialTail_ = 0;
  return true;
}

bool TaskDatabase::Append() {
  if (fd_ < 0) return false;
  if (partialTail_ > 0 && !MovePartialTailAside()) return false;
  const int64_t n = count_;
  if (!WriteRecord(n)) {
    // A short write (disk full) must not leave a fragment that shifts later records.
    if (ftruncate(fd_, n * kRecordBytes) != 0) DropIndex();
    return false;
  }
  cursor_ = n;
  count_ = n + 1;
  if (indexed_) IndexAppend(n);
  return true;
}

bool TaskDatabase::Update() {
  if (count_ == 0 || cursor_ >= count_) return false;
  if (!WriteRecord(cursor_)) {
    DropIndex();
    return false;
  }
  if (indexed_) IndexUpdate(cursor_);
  return true;
}

// Writes the file without record n to a temporary file and renames it over the original, so
// that a crash leaves either the old or the new file, never a half-shifted one.
bool TaskDatabase::RewriteWithout(int64_t n) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  const int64_t size = st.st_size;
  const int64_t after = (n + 1) * kRecordBytes;
  std::string temp;
  int out = MakeTempBeside(realPath_, temp);
  if (out < 0) return false;
  bool ok = CopyBytes(fd_, 0, out, 0, n * kRecordBytes) &&
            CopyBytes(fd_, after, out, n * kRecordBytes, size - after) &&
            fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0 &&
            rename(temp.c_str(), realPath_.c_str()) == 0;
  if (!ok) {
    close(out);
    unlink(temp.c_str());
    return false;
  }
  close(fd_);
  fd_ = out;
  SyncDirectory(realPath_);
  return true;
}

// The fallback when no temporary file can be made beside the record file (a folder that is
// not writable): moves the tail down in place and cuts the file.
bool TaskDatabase::ShiftTailDown(int64_t n) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  const int64_t size = st.st_size;
  std::vector<char> buf(kCopyChunk);
  for (int64_t from = (n + 1) * kRecordBytes; from < size;) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(size - from, kCopyChunk));
    if (PreadFull(fd_, buf.data(), want, from) != want ||
        !PwriteFull(fd_, buf.data(), want, from - kRecordBytes)) {
      return false;
    }
    from += static_cast<int64_t>(want);
  }
  return ftruncate(fd_, size - kRecordBytes) == 0;
}

bool TaskDatabase::Delete() {
  if (count_ == 0 || cursor_ >= count_) return false;
  const int64_t old = cursor_;
  // Its copies name records by number, and the numbers are about to move.
  ClearJournal(true);
  if (!RewriteWithout(old) && !ShiftTailDown(old)) {
    // The in-place shift may have stopped half-way; trust only what the file now says.
    struct stat st {};
    if (fstat(fd_, &st) == 0) {
      count_ = st.st_size / kRecordBytes;
      partialTail_ = st.st_size % kRecordBytes;
    }
    cursor_ = std::min(cursor_, count_);
    DropIndex();
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    count_ = st.st_size / kRecordBytes;
    partialTail_ = st.st_size % kRecordBytes;
  } else {
    count_ -= 1;
  }
  if (indexed_) IndexErase(old);
  First();
  MoveBy(old);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Finding

std::string_view TaskDatabase::StoredAddress(const uint8_t* record) const {
  const std::string_view field = StoredUrl(record);
  const std::string_view whole = companion_.Get(LoadI32(record + off::kId), "url");
  if (!whole.empty() && LongText<kUrlBytes>(field).FieldIsCutOf(whole)) return whole;
  return field;
}

void TaskDatabase::FinishNotFound() {
  // Where a scan ends: past the last record, with the last record in the buffer.
  cursor_ = count_;
  if (count_ > 0) ReadRecord(count_ - 1);
}

bool TaskDatabase::FindByIdLinear(int32_t id) {
  for (First(); !AtEnd(); Next()) {
    if (CurrentId() == id) return true;
  }
  return false;
}

bool TaskDatabase::FindByAddressLinear(std::string_view address) {
  std::string_view wanted = AddressCore(address);
  for (First(); !AtEnd(); Next()) {
    if (SameAddress(StoredAddress(buffer_.data()), wanted)) return true;
  }
  return false;
}

bool TaskDatabase::FindById(int32_t id) {
  if (!EnsureIndex()) return FindByIdLinear(id);
  auto at = FirstEntry(byId_, IdKey(id));
  if (at == byId_.end() || at->key != IdKey(id)) {
    FinishNotFound();
    return false;
  }
  cursor_ = at->record;
  if (ReadRecord(cursor_) && CurrentId() == id) return true;
  // The file no longer says what the index says (changed behind our back): scan instead.
  DropIndex();
  return FindByIdLinear(id);
}

bool TaskDatabase::FindByAddress(std::string_view address) {
  if (!EnsureIndex()) return FindByAddressLinear(address);
  std::string_view wanted = AddressCore(address);
  const uint64_t key = AddressKey(wanted);
  // Same key, maybe a different address: check each candidate in file order.
  for (auto at = FirstEntry(byAddress_, key); at != byAddress_.end() && at->key == key; ++at) {
    cursor_ = at->record;
    if (!ReadRecord(cursor_)) {
      DropIndex();
      return FindByAddressLinear(address);
    }
    if (SameAddress(StoredAddress(buffer_.data()), wanted)) return true;
  }
  FinishNotFound();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Index

void TaskDatabase::DropIndex() {
  indexed_ = false;
  idKeyOf_.clear();
  addressKeyOf_.clear();
  byId_.clear();
  byAddress_.clear();
}

bool TaskDatabase::EnsureIndex() {
  if (indexed_) return true;
  if (fd_ < 0) return false;
  DropIndex();
  const auto records = static_cast<std::size_t>(count_);
  idKeyOf_.reserve(records);
  addressKeyOf_.reserve(records);
  byId_.reserve(records);
  byAddress_.reserve(records);
  // Only the id and the address take part: read those bytes of each record, not all 6128.
  constexpr std::size_t kKeyBytes = off::kUrl + kUrlBytes;
  uint8_t head[kKeyBytes];
  for (int64_t n = 0; n < count_; ++n) {
    if (PreadFull(fd_, head, kKeyBytes, n * kRecordBytes) != kKeyBytes) {
      DropIndex();
      return false;
    }
    idKeyOf_.push_back(IdKey(LoadI32(head + off::kId)));
    addressKeyOf_.push_back(AddressKey(StoredAddress(head)));
    byId_.push_back({idKeyOf_.back(), n});
    byAddress_.push_back({addressKeyOf_.back(), n});
  }
  std::sort(byId_.begin(), byId_.end());
  std::sort(byAddress_.begin(), byAddress_.end());
  indexed_ = true;
  return true;
}

void TaskDatabase::IndexAppend(int64_t n) {
  idKeyOf_.push_back(IdKey(CurrentId()));
  addressKeyOf_.push_back(AddressKey(StoredAddress(buffer_.data())));
  InsertEntry(byId_, idKeyOf_.back(), n);
  InsertEntry(byAddress_, addressKeyOf_.back(), n);
}

void TaskDatabase::IndexUpdate(int64_t n) {
  const auto at = static_cast<std::size_t>(n);
  const uint64_t idKey = IdKey(CurrentId());
  if (idKey != idKeyOf_[at]) {
    RemoveEntry(byId_, idKeyOf_[at], n);
    InsertEntry(byId_, idKey, n);
    idKeyOf_[at] = idKey;
  }
  const uint64_t addressKey = AddressKey(StoredAddress(buffer_.data()));
  if (addressKey != addressKeyOf_[at]) {
    RemoveEntry(byAddress_, addressKeyOf_[at], n);
    InsertEntry(byAddress_, addressKey, n);
    addressKeyOf_[at] = addressKey;
  }
}

void TaskDatabase::IndexErase(int64_t n) {
  const auto at = static_cast<std::size_t>(n);
  RemoveEntry(byId_, idKeyOf_[at], n);
  RemoveEntry(byAddress_, addressKeyOf_[at], n);
  idKeyOf_.erase(idKeyOf_.begin() + static_cast<std::ptrdiff_t>(at));
  addressKeyOf_.erase(addressKeyOf_.begin() + static_cast<std::ptrdiff_t>(at));
  CloseGap(byId_, n);
  CloseGap(byAddress_, n);
}

// ---------------------------------------------------------------------------------------------
// Current record

void TaskDatabase::SetCurrentBytes(std::span<const uint8_t, kTaskRecordSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), buffer_.begin());
}

void TaskDatabase::SetCurrent(const TaskRecord& task) {
  EncodeTaskRecord(task, std::span<uint8_t, kTaskRecordSize>(buffer_));
}

void TaskDatabase::GetCurrent(TaskRecord& task) const {
  DecodeTaskRecord(std::span<const uint8_t, kTaskRecordSize>(buffer_), task);
  ApplyCompanionValues(companion_.Values(task.id), task);
}

void TaskDatabase::PutCompanion(const TaskRecord& task) {
  // A failed write leaves the store's old set: its texts then no longer match the new
  // record's fields and are not taken for them.
  companion_.Put(task.id, CompanionValuesOf(task));
}

void TaskDatabase::DropOrphanCompanions() {
  if (companion_.TaskCount() == 0 || !EnsureIndex()) return;
  companion_.Retain([this](int32_t id) {
    auto at = FirstEntry(byId_, IdKey(id));
    return at != byId_.end() && at->key == IdKey(id);
  });
}

int32_t TaskDatabase::CurrentId() const {
  return LoadI32(buffer_.data() + off::kId);
}

// ---------------------------------------------------------------------------------------------
// Engine operations

bool TaskDatabase::AddTask(const TaskRecord& task) {
  if (fd_ < 0) return false;
  PutCompanion(task);
  SetCurrent(task);
  return Append();
}

bool TaskDatabase::SaveTask(const TaskRecord& task) {
  if (!FindById(task.id)) return false;
  PutCompanion(task);
  SetCurrent(task);
  return Update();
}

int TaskDatabase::SaveTasks(std::span<const TaskRecord* const> tasks, bool durable) {
  std::vector<RecordWrite> writes;
  writes.reserve(tasks.size());
  for (const TaskRecord* task : tasks) {
    if (!task || !FindById(task->id)) continue;
    PutCompanion(*task);
    RecordWrite& w = writes.emplace_back();
    w.record = cursor_;
    EncodeTaskRecord(*task, std::span<uint8_t, kTaskRecordSize>(w.bytes));
  }
  std::vector<bool> written;
  WriteRecords(writes, written, durable);
  int count = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!written[i]) {
      DropIndex();
      continue;
    }
    ++count;
    cursor_ = writes[i].record;
    buffer_ = writes[i].bytes;
    if (indexed_) IndexUpdate(cursor_);
  }
  return count;
}

bool TaskDatabase::ReadStoredTask(int32_t id, TaskRecord& task) {
  if (!FindById(id)) return false;
  GetCurrent(task);
  return true;
}

bool TaskDatabase::MoveToRecycleBin(int32_t id) {
  if (!FindById(id)) return false;
  // Only the two words change; every other stored byte stays as it was.
  StoreI32(buffer_.data() + off::kDeletedMark, kDeletedMark);
  const int32_t state = LoadI32(buffer_.data() + off::kState);
  if (state == kStateDownloading || state == kStateQueued) {
    StoreI32(buffer_.data() + off::kState, kStateStopped);
  }
  return Update();
}

bool TaskDatabase::DeleteForGood(int32_t id, int32_t fileFlags) {
  if (!FindById(id)) return false;
  const std::string dir(FieldText(buffer_.data(), off::kSaveDir, kPathFieldBytes));
  const std::string name(FieldText(buffer_.data(), off::kFileName, kPathFieldBytes));
  // A stored name is joined to its folder only when it is one plain name: a record must not
  // be able to delete files elsewhere ("../x", "/etc/x") or the folder itself.
  if (!dir.empty() && IsPlainFileName(name)) {
    const std::string base = (dir.back() == '/' ? dir : dir + "/") + name;
    // unlink, not remove: a directory of that name is never touched.
    if (fileFlags & kDeleteDataFiles) {
      unlink((base + ".tmp").c_str());
      unlink((base + ".ks!").c_str());
    }
    if (fileFlags & kDeleteTargetFile) unlink(base.c_str());
  }
  if (!Delete()) return false;
  companion_.Drop(id);
  return true;
}

bool TaskDatabase::ChangeComment(int32_t id, std::string_view comment) {
  if (!FindById(id)) return false;
  const LongText<512> text(comment);
  companion_.Set(id, "comment", text.FitsField() ? std::string_view{} : text.view());
  std::memcpy(buffer_.data() + off::kComment, text.Field().raw(), FixedText<512>::kCapacity);
  return Update();
}

std::vector<std::shared_ptr<Task>> TaskDatabase::LoadUnfinishedTasks() {
  std::vector<std::shared_ptr<Task>> tasks;
  damagedRecords_ = 0;
  for (First(); !AtEnd(); Next()) {
    const int32_t deleted = LoadI32(buffer_.data() + off::kDeletedMark);
    const int32_t category = LoadI32(buffer_.data() + off::kCategory);
    const int32_t state = LoadI32(buffer_.data() + off::kState);
    const int32_t segments = LoadI32(buffer_.data() + off::kSegmentCount);
    const int32_t split = LoadI32(buffer_.data() + off::kSplitCount);
    const int64_t total = LoadI64(buffer_.data() + off::kTotalSize);
    // Parts of two writes: its positions may name bytes of neither, so none of them is kept.
    const bool torn = CheckRecordSeal(RecordSpan(buffer_.data())) == RecordSeal::kTorn;
    if (torn || state < kStateDownloading || state > kStateCompleting || segments < 0 ||
        segments > kMaxSegments || split < 0 || split > kMaxSegments || total < 0 ||
        total > kMaxStoredPosition) {
      ++damagedRecords_;
    }
    if (deleted == kDeletedMark || category >= 0) continue;
    TaskRecord record;
    GetCurrent(record);
    if (torn) DropStoredPositions(record);
    RepairStoredPositions(record);
    record.sampleTick = 0;
    record.shownConnection = 0;
    if (state == kStateDownloading || state == kStateQueued) record.state = kStateStopped;
    record.secondsLeft = 0;
    tasks.push_back(std::make_shared<Task>(record));
  }
  return tasks;
}

}  // namespace kestrix
