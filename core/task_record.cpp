/*
 * Gives the record value a constructor that zeroes its per-segment arrays and a copy that runs
 * through one field-by-field assignment. The copy constructor first builds a fully initialised
 * record and then assigns over it, so both copy paths share the same list of fields.
 */
#include "core/task_record.h"

namespace kestrix {

// Every slot of the three per-segment arrays starts at 0, so a record with fewer segments than
// kMaxSegments carries zeros in its unused slots.
TaskRecord::TaskRecord() {
  for (int i = 0; i < kMaxSegments; ++i) {
    segmentStart[i] = 0;
    segmentEnd[i] = 0;
    livePositions[i] = 0;
  }
}

// Delegates to the default constructor first, so every field holds its start value before the
// assignment overwrites it.
TaskRecord::TaskRecord(const TaskRecord& other) : TaskRecord() {
  *this = other;
}

// Copies the stored fields and the live positions; connections are run-time links of one
// record and are never shared by a copy.
TaskRecord& TaskRecord::operator=(const TaskRecord& o) {
  if (this == &o) return *this;
  id = o.id;
  blockSize = o.blockSize;
  reserved8 = o.reserved8;
  reserved12 = o.reserved12;
  playWhileDownloading = o.playWhileDownloading;
  contiguousBytes = o.contiguousBytes.load();
  url = o.url;
  effectiveUrl = o.effectiveUrl;
  referrer = o.referrer;
  category = o.category;
  saveDir = o.saveDir;
  fileName = o.fileName;
  splitCount = o.splitCount.load();
  login = o.login;
  userName = o.userName;
  password = o.password;
  startStyle = o.startStyle;
  comment = o.comment;
  proxy = o.proxy;
  totalSize = o.totalSize.load();
  doneSize = o.doneSize.load();
  startTime = o.startTime;
  completeTime = o.completeTime;
  elapsedSeconds = o.elapsedSeconds;
  secondsLeft = o.secondsLeft;
  item = o.item;
  reserved3324 = o.reserved3324;
  shownConnection = o.shownConnection;
  state = o.state.load();
  segmentCount = o.segmentCount.load();
  // All kMaxSegments slots are copied, not only the first segmentCount. Slots beyond the count
  // therefore match the source as well.
  for (int i = 0; i < kMaxSegments; ++i) {
    segmentStart[i] = o.segmentStart[i].load();
    segmentEnd[i] = o.segmentEnd[i].load();
    livePositions[i] = o.livePositions[i].load();
  }
  speed = o.speed.load();
  speedSamples = o.speedSamples;
  sampleTick = o.sampleTick;
  deletedMark = o.deletedMark;
  keepFileName = o.keepFileName;
  remoteFileTime = o.remoteFileTime.load();
  sizeUnknown = o.sizeUnknown.load();
  mirrorSet = o.mirrorSet;
  hold = o.hold;
  browserCookie = o.browserCookie;
  browserUserAgent = o.browserUserAgent;
  return *this;
}

}  // namespace kestrix
