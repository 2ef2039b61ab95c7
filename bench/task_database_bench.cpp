// Cost of finding and saving tasks in record files of 1,000 / 10,000 / 100,000 records: the
// scan from the first record against the in-memory index of TaskDatabase.
//
//   cmake --build <build-dir> --target task_database_bench
//   <build-dir>/bench/task_database_bench [folder for the temporary record files]
//
// The 100,000-record file takes about 600 MB; it is written to $TMPDIR (or /tmp, or the folder
// given) and removed at the end. Figures are from the page cache, after the first pass.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/task_record_codec.h"
#include "engine/task_database.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrix::TaskDatabase;
using kestrix::TaskRecord;

std::string UrlOf(int i) {
  return "http://mirror.example.org/pub/files/archive-" + std::to_string(i) + ".tar.gz";
}

int32_t IdOf(int i) {
  return 1000003 + 80 * i;
}

bool WriteRecordFile(const std::string& path, int records) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  TaskRecord t;
  t.category = -1;
  t.saveDir = "/home/user/Downloads";
  t.totalSize = 734003200;
  std::vector<uint8_t> batch;
  bool ok = true;
  for (int i = 0; i < records && ok; ++i) {
    t.id = IdOf(i);
    t.url = UrlOf(i);
    t.fileName = "archive-" + std::to_string(i) + ".tar.gz";
    auto bytes = kestrix::EncodeTaskRecord(t);
    batch.insert(batch.end(), bytes.begin(), bytes.end());
    if (batch.size() >= (8u << 20) || i + 1 == records) {
      ok = write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
      batch.clear();
    }
  }
  close(fd);
  return ok;
}

// Microseconds per call of `op` over `calls` calls.
template <typename Op>
double MicrosPerCall(int calls, Op op) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) op(i);
  std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / calls;
}

void Row(int records, const char* what, double linear, double indexed) {
  std::printf("%9d  %-22s %14.2f %14.2f %11.0fx\n", records, what, linear, indexed,
              indexed > 0 ? linear / indexed : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    const char* tmp = getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string dirTemplate = base + "/kestrix-dbbench-XXXXXX";
  if (!mkdtemp(dirTemplate.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  std::mt19937 rng(7);
  volatile int64_t sink = 0;

  std::printf("%9s  %-22s %14s %14s %12s\n", "records", "operation", "linear us/op",
              "indexed us/op", "speed-up");
  for (int records : {1000, 10000, 100000}) {
    const std::string path = dir + "/bench" + std::to_string(records) + ".kxd";
    if (!WriteRecordFile(path, records)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    TaskDatabase db;
    if (!db.Open(path)) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    // A scan reads the whole file: fewer calls on the large files keep the run short.
    const int linearCalls = std::max(5, 2000000 / records / 10);
    const int indexedCalls = 20000;
    auto randomRecord = [&] { return static_cast<int>(rng() % static_cast<unsigned>(records)); };

    // Warm the page cache so both sides read from memory.
    sink = sink + (db.FindByIdLinear(-1) ? 1 : 0);
    auto start = Clock::now();
    sink = sink + (db.FindById(IdOf(0)) ? 1 : 0);
    std::chrono::duration<double, std::micro> build = Clock::now() - start;

    double linear = MicrosPerCall(
        linearCalls, [&](int) { sink = sink + (db.FindByIdLinear(IdOf(randomRecord())) ? 1 : 0); });
    double indexed = MicrosPerCall(
        indexedCalls, [&](int) { sink = sink + (db.FindById(IdOf(randomRecord())) ? 1 : 0); });
    Row(records, "find by id", linear, indexed);

    linear = MicrosPerCall(linearCalls, [&](int) {
      sink = sink + (db.FindByAddressLinear(UrlOf(randomRecord())) ? 1 : 0);
    });
    indexed = MicrosPerCall(indexedCalls, [&](int) {
      sink = sink + (db.FindByAddress(UrlOf(randomRecord())) ? 1 : 0);
    });
    Row(records, "find by address", linear, indexed);

    // Saving a running task: find its record, write the new bytes over it.
    TaskRecord task;
    task.category = -1;
    task.state = 0;
    linear = MicrosPerCall(linearCalls, [&](int i) {
      int n = randomRecord();
      task.id = IdOf(n);
      task.url = UrlOf(n);
      task.doneSize = i;
      if (db.FindByIdLinear(task.id)) {
        db.SetCurrent(task);
        sink = sink + (db.Update() ? 1 : 0);
      }
    });
    indexed = MicrosPerCall(indexedCalls, [&](int i) {
      int n = randomRecord();
      task.id = IdOf(n);
      task.url = UrlOf(n);
      task.doneSize = i;
      sink = sink + (db.SaveTask(task) ? 1 : 0);
    });
    Row(records, "save task (update)", linear, indexed);

    std::printf("%9d  %-22s %14s %14.0f\n", records, "index build (once)", "-", build.count());
    db.GoTo(records / 2);
    start = Clock::now();
    db.Delete();
    std::chrono::duration<double, std::micro> deleted = Clock::now() - start;
    std::printf("%9d  %-22s %14s %14.0f\n", records, "delete middle (once)", "-", deleted.count());
    db.Close();
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(dir);
  return sink < 0 ? 1 : 0;
}
