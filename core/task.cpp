/*
 * Converts between the live Task, whose shared fields are atomics and whose division of the file
 * sits in a SegmentTable, and the plain TaskRecord that gets stored. One field-by-field template
 * copies the stored fields in either direction, so Record and Assign differ only in how the
 * division travels: Record reads it from the table in a single Read, and Assign hands the whole
 * record to the table's AssignStored. Copying a Task goes through Record and Assign, so the
 * connections array is never written by a copy.
 */
#include "core/task.h"

#include "core/connection_record.h"

namespace kestrix {

Task::Task(const Task& other) {
  *this = other;
}

Task& Task::operator=(const Task& o) {
  if (this == &o) return *this;
  // Assign(Record()) brings over the stored fields. The table is then replaced by a copy of the
  // other task's table, so whatever it holds beyond the stored division comes along too.
  Assign(o.Record());
  segments.Assign(o.segments.Copy());
  browserCookie = o.browserCookie;
  browserUserAgent = o.browserUserAgent;
  return *this;
}

namespace {

// Every stored field but the division, in either direction: an atomic on one side reads or
// writes as its value on the other.
template <class From, class To>
void CopyStoredFields(const From& from, To& to) {
  to.id = from.id;
  to.blockSize = from.blockSize;
  to.reserved8 = from.reserved8;
  to.reserved12 = from.reserved12;
  to.playWhileDownloading = from.playWhileDownloading;
  to.contiguousBytes = from.contiguousBytes;
  to.url = from.url;
  to.effectiveUrl = from.effectiveUrl;
  to.referrer = from.referrer;
  to.category = from.category;
  to.saveDir = from.saveDir;
  to.fileName = from.fileName;
  to.splitCount = from.splitCount;
  to.login = from.login;
  to.userName = from.userName;
  to.password = from.password;
  to.startStyle = from.startStyle;
  to.comment = from.comment;
  to.proxy = from.proxy;
  to.totalSize = from.totalSize;
  to.doneSize = from.doneSize;
  to.startTime = from.startTime;
  to.completeTime = from.completeTime;
  to.elapsedSeconds = from.elapsedSeconds;
  to.secondsLeft = from.secondsLeft;
  to.item = from.item;
  to.reserved3324 = from.reserved3324;
  to.shownConnection = from.shownConnection;
  to.state = from.state;
  to.speed = from.speed;
  to.speedSamples = from.speedSamples;
  to.sampleTick = from.sampleTick;
  to.deletedMark = from.deletedMark;
  to.keepFileName = from.keepFileName;
  to.remoteFileTime = from.remoteFileTime;
  to.sizeUnknown = from.sizeUnknown;
  to.mirrorSet = from.mirrorSet;
  to.hold = from.hold;
  to.extras = from.extras;
}

}  // namespace

TaskRecord Task::Record() const {
  TaskRecord r;
  CopyStoredFields(*this, r);
  // The table hands its layout to the callback in one Read, so count, starts and ends come from
  // the same state rather than from three loads that a worker could change in between.
  segments.Read([&r](const SegmentLayout& l) {
    r.segmentCount = l.count;
    r.segmentStart = l.start;
    r.segmentEnd = l.end;
  });
  return r;
}

void Task::Assign(const TaskRecord& r) {
  CopyStoredFields(r, *this);
  // CopyStoredFields leaves the division out, so the segment count and positions reach the table
  // only through AssignStored.
  segments.AssignStored(r);
}

TaskTexts Task::Texts() const {
  TaskTexts t;
  t.url = url.str();
  t.referrer = referrer.str();
  t.saveDir = saveDir.str();
  t.fileName = fileName.str();
  t.userName = userName.str();
  t.password = password.str();
  t.login = login;
  t.keepFileName = keepFileName;
  return t;
}

void Task::ResetToSingleSegment() {
  // The one segment is sized by totalSize as it reads at this moment. splitCount is set to 1 so
  // the stored connection count matches a single segment.
  segments.ResetToSingle(totalSize.load());
  splitCount = 1;
}

}  // namespace kestrix
