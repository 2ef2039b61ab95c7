#include "core/stored_record_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/segment_table.h"
#include "core/task_record_codec.h"

namespace kestrix {
namespace {

TaskRecord Plain() {
  TaskRecord t;
  t.id = 7;
  t.url = "http://127.0.0.1/f.bin";
  t.category = -1;
  t.saveDir = "/home/u/Downloads";
  t.fileName = "f.bin";
  t.startTime = "2026-12-13 10:00:00";
  return t;
}

void SetName(TaskRecord& t, std::string_view raw) { t.fileName = raw; }

struct Case {
  const char* name;
  std::function<void(TaskRecord&)> change;
  std::string damage;  // "" : a record this program could write
};

TEST(StoredRecordCheckTest, ValuesNoTaskCanHoldAreDamage) {
  const std::vector<Case> cases = {
      {"a new task", [](TaskRecord&) {}, ""},
      {"negative id", [](TaskRecord& t) { t.id = -1845095135; }, ""},
      {"every state", [](TaskRecord& t) { t.state = kStateCompleting; }, ""},
      {"downloading", [](TaskRecord& t) { t.state = kStateDownloading; }, ""},
      {"deleted", [](TaskRecord& t) { t.deletedMark = kDeletedMark; }, ""},
      {"finished in a user category", [](TaskRecord& t) { t.category = 1004; }, ""},
      {"unknown size with positions past it",
       [](TaskRecord& t) {
         t.sizeUnknown = 1;
         t.segmentStart[0] = 123456;
       },
       ""},
      {"128 segments at the largest size",
       [](TaskRecord& t) {
         t.segmentCount = t.splitCount = 128;
         t.totalSize = kMaxStoredPosition;
         t.segmentEnd.fill(kMaxStoredPosition);
       },
       ""},
      {"a negative done count", [](TaskRecord& t) { t.doneSize = -592000; }, ""},
      {"texts with tabs and any script",
       [](TaskRecord& t) {
         t.comment = "a\tb";
         t.fileName = "文件 é.bin";
       },
       ""},
      {"a login in another encoding", [](TaskRecord& t) { t.password = "p\xe9ss"; }, ""},
      {"a state below", [](TaskRecord& t) { t.state = -700393381; }, "state -700393381"},
      {"a state above", [](TaskRecord& t) { t.state = 6; }, "state 6"},
      {"129 segments", [](TaskRecord& t) { t.segmentCount = 129; }, "segment count 129"},
      {"-1 connections", [](TaskRecord& t) { t.splitCount = -1; }, "connection count -1"},
      {"a negative size", [](TaskRecord& t) { t.totalSize = -1; }, "size -1"},
      {"a size past 4 EiB", [](TaskRecord& t) { t.totalSize = kMaxStoredPosition + 1; },
       "size 4611686018427387905"},
      {"a done count past 4 EiB", [](TaskRecord& t) { t.doneSize = INT64_MIN; }, "done size"},
      {"a position past 4 EiB", [](TaskRecord& t) { t.segmentEnd[0] = INT64_MAX; },
       "segment position"},
      {"an escape in the name", [](TaskRecord& t) { SetName(t, "\x1b]0;x\x07.bin"); },
       "file name not text"},
      {"a name that is not UTF-8", [](TaskRecord& t) { SetName(t, "caf\xe9"); },
       "file name not text"},
      {"a line break in the address", [](TaskRecord& t) { t.url = "http://h/a\nb"; },
       "address not text"},
      {"a control byte in the comment", [](TaskRecord& t) { t.comment = "\x01"; },
       "comment not text"},
      {"a control byte in the folder", [](TaskRecord& t) { t.saveDir = "/tmp/\x7f"; },
       "folder not text"},
      {"binary in a time", [](TaskRecord& t) { t.completeTime = "\xff\xfe"; }, "time not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRecord t = Plain();
    c.change(t);
    const auto bytes = EncodeTaskRecord(t);
    EXPECT_EQ(StoredRecordDamage(bytes), c.damage);
  }
}

TEST(StoredRecordCheckTest, StorableTexts) {
  EXPECT_TRUE(IsStorableText(""));
  EXPECT_TRUE(IsStorableText("plain\ttext ü 文"));
  EXPECT_FALSE(IsStorableText("a\rb"));
  EXPECT_FALSE(IsStorableText("\x1b[31m"));
  EXPECT_FALSE(IsStorableText("\xc3"));
  EXPECT_EQ(WithoutControls("a\x1b[31mb\tc\r\n\x7f"), "a[31mb\tc");
}

}  // namespace
}  // namespace kestrix
