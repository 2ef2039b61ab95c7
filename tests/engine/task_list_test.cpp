#include "engine/task_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task_id.h"
#include "core/task_record_codec.h"

namespace kestrix {
namespace {

std::tm Time(int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

// Records what the task list asks of its owner; the database copy is the encoded record as it
// was at the moment of the append.
class RecordingHost : public TaskListHost {
 public:
  void AppendToDatabase(const Task& task) override {
    appended.push_back(EncodeTaskRecord(task.Record()));
  }
  void SaveToDatabase(const Task& task) override { saved.push_back(task.id); }
  void TaskAdded(const std::shared_ptr<Task>& task, int row) override {
    added.push_back({task->id, row});
  }
  void TaskSelected(const std::shared_ptr<Task>& task) override { selected.push_back(task->id); }
  void StartFirstConnection(const std::shared_ptr<Task>& task) override {
    started.push_back(task->id);
  }
  void TaskRemoved(const std::shared_ptr<Task>& task) override { removed.push_back(task->id); }
  bool IdentifierTaken(int32_t id) const override { return taken.count(id) > 0; }

  std::vector<std::array<uint8_t, kTaskRecordSize>> appended;
  std::vector<int32_t> saved;
  std::vector<std::pair<int32_t, int>> added;
  std::vector<int32_t> selected;
  std::vector<int32_t> started;
  std::vector<int32_t> removed;
  std::set<int32_t> taken;
};

class TaskListTest : public ::testing::Test {
 protected:
  TaskListTest() : ids([] { return Time(6, 15, 12, 30, 45); }) {
    settings.SetOptionString("Max Jobs", "2");
  }

  Task Template(std::string name, int startStyle = 1) {
    Task t;
    t.url = "http://127.0.0.1/" + name;
    t.fileName = name;
    t.saveDir = "/srv/in";
    t.category = -2;
    t.splitCount = 5;
    t.startStyle = startStyle;
    return t;
  }

  TaskList MakeList() {
    return TaskList(settings, host, &ids, [] { return std::string("2024-06-15 12:30:45"); });
  }

  Settings settings;
  RecordingHost host;
  TaskIdGenerator ids;
};

TEST_F(TaskListTest, IdsOfTasksMadeInTheSameSecondDifferByTheCounterStep) {
  TaskList list = MakeList();
  auto a = list.AddTask(Template("a"));
  auto b = list.AddTask(Template("b"));
  auto c = list.AddTask(Template("c"));
  EXPECT_EQ(a->id, TaskIdentifier(Time(6, 15, 12, 30, 45), 1));
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(c->id, b->id + 1);
}

TEST_F(TaskListTest, TakenIdentifiersAreSkipped) {
  int32_t base = TaskIdentifier(Time(6, 15, 12, 30, 45), 0);
  host.taken = {base + 1, base + 2};
  TaskList list = MakeList();
  EXPECT_EQ(list.AddTask(Template("a"))->id, base + 3);
  EXPECT_EQ(list.AddTask(Template("b"))->id, base + 4);
}

TEST_F(TaskListTest, AddTaskCopiesTheTemplateAndStartsFresh) {
  Task templ = Template("file.bin");
  templ.referrer = "http://127.0.0.1/page.html";
  templ.login = 1;
  templ.userName = "bob";
  templ.password = "secret";
  templ.comment = "note";
  templ.proxy = 2;
  templ.playWhileDownloading = 1;
  templ.keepFileName = 1;
  templ.mirrorSet = 4;
  // Leftovers that must not carry over into the new task.
  templ.id = 77;
  templ.effectiveUrl = "http://127.0.0.1/elsewhere";
  templ.totalSize = 1000;
  templ.doneSize = 500;
  templ.hold = 1;
  templ.deletedMark = kDeletedMark;
  templ.sizeUnknown = 1;
  templ.blockSize = 7;
  templ.segments.SetEnd(3, 99);
  templ.completeTime = "2020-01-01 00:00:00";
  templ.speedSamples = {1, 2, 3};

  TaskList list = MakeList();
  list.AddTask(Template("first", 0));
  auto t = list.AddTask(templ);

  EXPECT_NE(t->id, 77);
  EXPECT_EQ(t->url.view(), "http://127.0.0.1/file.bin");
  EXPECT_EQ(t->referrer.view(), "http://127.0.0.1/page.html");
  EXPECT_EQ(t->category, -2);
  EXPECT_EQ(t->saveDir.view(), "/srv/in");
  EXPECT_EQ(t->fileName.view(), "file.bin");
  EXPECT_EQ(t->splitCount.load(), 5);
  EXPECT_EQ(t->segments.Count(), 5);
  EXPECT_EQ(t->login, 1);
  EXPECT_EQ(t->userName.view(), "bob");
  EXPECT_EQ(t->password.view(), "secret");
  EXPECT_EQ(t->comment.view(), "note");
  EXPECT_EQ(t->proxy, 2);
  EXPECT_EQ(t->playWhileDownloading, 1);
  EXPECT_EQ(t->keepFileName, 1);
  EXPECT_EQ(t->mirrorSet, 4);

  EXPECT_EQ(t->effectiveUrl.view(), "");
  EXPECT_EQ(t->totalSize.load(), 0);
  EXPECT_EQ(t->doneSize.load(), 0);
  EXPECT_EQ(t->hold, 0);
  EXPECT_EQ(t->deletedMark, 0);
  EXPECT_EQ(t->sizeUnknown.load(), 0);
  EXPECT_EQ(t->blockSize, 512000);
  EXPECT_EQ(t->segments.End(3), 0);
  EXPECT_EQ(t->speedSamples, (std::array<int32_t, 3>{0, 0, 0}));
  EXPECT_EQ(t->item, 1);
  EXPECT_EQ(t->startTime.view(), "2024-06-15 12:30:45");
  EXPECT_EQ(t->completeTime.view(), "");
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(list.At(1), t);
}

TEST_F(TaskListTest, SplitCountIsKeptWithinTheSegmentSlots) {
  TaskList list = MakeList();
  Task many = Template("many");
  many.splitCount = 500;
  Task none = Template("none");
  none.splitCount = 0;
  EXPECT_EQ(list.AddTask(many)->segments.Count(), kMaxSegments);
  EXPECT_EQ(list.AddTask(none)->splitCount.load(), 1);
}

TEST_F(TaskListTest, StatesFollowMaxJobsAndStartStyle) {
  TaskList list = MakeList();
  auto a = list.AddTask(Template("a"));
  auto b = list.AddTask(Template("b"));
  auto c = list.AddTask(Template("c"));
  auto d = list.AddTask(Template("d", 0));
  EXPECT_EQ(a->state.load(), kStateDownloading);
  EXPECT_EQ(b->state.load(), kStateDownloading);
  EXPECT_EQ(c->state.load(), kStateQueued);
  EXPECT_EQ(d->state.load(), kStateStopped);
  EXPECT_EQ(host.started, (std::vector<int32_t>{a->id, b->id}));
  EXPECT_EQ(host.selected, (std::vector<int32_t>{a->id, b->id}));
  ASSERT_EQ(host.added.size(), 4u);
  EXPECT_EQ(host.added[3], std::make_pair(d->id, 3));
  EXPECT_EQ(list.RunningCount(), 2);
}

TEST_F(TaskListTest, MaxJobsIsReadAsAStringWithAtoi) {
  struct Case {
    std::string maxJobs;
    int running;
  };
  for (const Case& c : std::vector<Case>{{"3", 3}, {"1x", 1}, {"0", 0}, {"abc", 0}, {" 2", 2}}) {
    SCOPED_TRACE(c.maxJobs);
    settings.SetOptionString("Max Jobs", c.maxJobs);
    RecordingHost fresh;
    TaskList list(settings, fresh, &ids);
    for (int i = 0; i < 4; ++i) list.AddTask(Template("f" + std::to_string(i)));
    EXPECT_EQ(list.RunningCount(), c.running);
    EXPECT_EQ(static_cast<int>(fresh.started.size()), c.running);
  }
}

TEST_F(TaskListTest, StoppedTaskIsStoredStoppedAndUnfinished) {
  TaskList list = MakeList();
  auto t = list.AddTask(Template("a", 0));
  ASSERT_EQ(host.appended.size(), 1u);
  TaskRecord stored;
  DecodeTaskRecord(host.appended[0], stored);
  EXPECT_EQ(stored.state, kStateStopped);
  EXPECT_LT(stored.category, 0);
  EXPECT_EQ(stored.id, t->id);
  EXPECT_TRUE(host.started.empty());
  EXPECT_TRUE(host.selected.empty());
}

TEST_F(TaskListTest, NextQueuedFollowsRowOrder) {
  settings.SetOptionString("Max Jobs", "1");
  TaskList list = MakeList();
  auto running = list.AddTask(Template("run"));
  auto q1 = list.AddTask(Template("q1"));
  auto stopped = list.AddTask(Template("stopped", 0));
  auto q2 = list.AddTask(Template("q2"));
  auto q3 = list.AddTask(Template("q3"));
  ASSERT_EQ(running->state.load(), kStateDownloading);
  ASSERT_EQ(q3->state.load(), kStateQueued);

  EXPECT_EQ(list.NextQueued(), q1);
  ASSERT_TRUE(list.MoveToTop(q3->id));
  EXPECT_EQ(list.NextQueued(), q3);
  ASSERT_TRUE(list.MoveToBottom(q3->id));
  EXPECT_EQ(list.NextQueued(), q1);
  ASSERT_TRUE(list.MoveDown(q1->id));  // below "stopped", still above q2
  EXPECT_EQ(list.NextQueued(), q1);
  ASSERT_TRUE(list.MoveDown(q1->id));  // below q2
  EXPECT_EQ(list.NextQueued(), q2);

  // A held task is never the one to start; the next queued row is.
  q2->hold = 1;
  EXPECT_EQ(list.NextQueued(), q1);
  q1->state = kStateFailed;
  q3->state = kStateStopped;
  EXPECT_EQ(list.NextQueued(), nullptr);
  EXPECT_NE(stopped, nullptr);
}

TEST_F(TaskListTest, RunningCountCountsStateZeroOnly) {
  settings.SetOptionString("Max Jobs", "10");
  TaskList list = MakeList();
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(list.AddTask(Template("t" + std::to_string(i))));
  tasks[0]->state = kStateQueued;
  tasks[1]->state = kStateComplete;
  tasks[2]->state = kStateFailed;
  tasks[3]->state = kStateStopped;
  tasks[4]->state = kStateCompleting;
  EXPECT_EQ(list.RunningCount(), 1);
}

TEST_F(TaskListTest, MoveRowTable) {
  struct Case {
    int from;
    int to;
    bool ok;
    std::string order;
  };
  const std::vector<Case> cases = {
      {0, 3, true, "bcda"}, {3, 0, true, "dabc"},   {1, 2, true, "acbd"},  {2, 1, true, "acbd"},
      {2, 2, true, "abcd"}, {-1, 0, false, "abcd"}, {0, 4, false, "abcd"},
  };
  for (const Case& c : cases) {
    RecordingHost fresh;
    TaskList list(settings, fresh, &ids);
    for (const char* n : {"a", "b", "c", "d"}) list.AddTask(Template(n, 0));
    EXPECT_EQ(list.MoveRow(c.from, c.to), c.ok) << c.from << "->" << c.to;
    std::string order;
    for (const auto& t : list.Tasks()) order += t->fileName.str();
    EXPECT_EQ(order, c.order) << c.from << "->" << c.to;
  }
}

TEST_F(TaskListTest, MovesAtTheEdgesFail) {
  TaskList list = MakeList();
  auto a = list.AddTask(Template("a", 0));
  auto b = list.AddTask(Template("b", 0));
  EXPECT_FALSE(list.MoveUp(a->id));
  EXPECT_FALSE(list.MoveDown(b->id));
  EXPECT_FALSE(list.MoveUp(12345));
  EXPECT_TRUE(list.MoveUp(b->id));
  EXPECT_EQ(list.RowOf(b->id), 0);
}

TEST_F(TaskListTest, RenumberItemsFollowsTheRows) {
  TaskList list = MakeList();
  auto a = list.AddTask(Template("a", 0));
  auto b = list.AddTask(Template("b", 0));
  auto c = list.AddTask(Template("c", 0));
  list.MoveToTop(c->id);
  EXPECT_EQ(c->item, 2);  // rows moved, items not yet renumbered
  list.RenumberItems();
  EXPECT_EQ(c->item, 0);
  EXPECT_EQ(a->item, 1);
  EXPECT_EQ(b->item, 2);
}

TEST_F(TaskListTest, FindAndRemove) {
  TaskList list = MakeList();
  auto a = list.AddTask(Template("a", 0));
  auto b = list.AddTask(Template("b", 0));
  EXPECT_EQ(list.FindTask(b->id), b);
  EXPECT_EQ(list.FindTask(b->id + 100), nullptr);

  // A connection record points back at its task; removal must release both.
  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = a;
  connection->taskId = a->id;
  a->connections[0] = connection;
  a->segments.SetLive(0, 1234);
  std::weak_ptr<ConnectionRecord> weakConnection = connection;
  std::weak_ptr<Task> weakTask = a;
  connection.reset();
  int32_t id = a->id;
  a.reset();

  EXPECT_TRUE(list.RemoveTask(id));
  EXPECT_EQ(host.removed, std::vector<int32_t>{id});
  EXPECT_EQ(list.FindTask(id), nullptr);
  EXPECT_EQ(list.Size(), 1);
  EXPECT_TRUE(weakConnection.expired());
  EXPECT_TRUE(weakTask.expired());
  EXPECT_FALSE(list.RemoveTask(id));
}

TEST_F(TaskListTest, RemovedTaskStaysValidForARunningWorker) {
  TaskList list = MakeList();
  auto a = list.AddTask(Template("a", 0));
  auto connection = std::make_shared<ConnectionRecord>();
  connection->task = a;
  a->connections[0] = connection;
  int32_t id = a->id;
  a.reset();
  ASSERT_TRUE(list.RemoveTask(id));
  // The worker's own references keep the record alive until it lets go.
  ASSERT_NE(connection->task, nullptr);
  EXPECT_EQ(connection->task->id, id);
  EXPECT_EQ(connection->task->connections[0], nullptr);
}

TEST_F(TaskListTest, SaveTaskGoesToTheDatabase) {
  TaskList list = MakeList();
  auto a = list.AddTask(Template("a", 0));
  list.SaveTask(*a);
  EXPECT_EQ(host.saved, std::vector<int32_t>{a->id});
}

TEST_F(TaskListTest, LoadedRecordsAreAppendedAsTheyAre) {
  TaskList list = MakeList();
  auto loaded = std::make_shared<Task>();
  loaded->id = 4242;
  loaded->state = kStateStopped;
  loaded->item = 9;
  list.Append(loaded);
  EXPECT_EQ(list.FindTask(4242), loaded);
  EXPECT_EQ(loaded->item, 9);
  EXPECT_TRUE(host.appended.empty());
  EXPECT_EQ(list.AddTask(Template("b", 0))->item, 1);
}

}  // namespace
}  // namespace kestrix
