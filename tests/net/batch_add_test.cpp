// RunBatch on a real engine: the first address is confirmed (or not) by the dialog stand-in,
// the further ones become tasks with the same settings. Tasks are added stopped, so nothing
// is fetched.

#include "engine/batch_add.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/new_task.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh sandbox directory and a fresh engine built on it, so every task count
// starts from an engine created for that test alone.
class BatchAddTest : public test::Sandbox {
 protected:
  // The default save path is set before the engine is constructed, so whatever is read from
  // settings_ at construction or later already points inside the sandbox.
  void SetUp() override {
    Sandbox::SetUp();
    settings_.SetOptionString(Option::kDefaultSavePath, (Dir() / "downloads").string());
    EngineConfig config;
    config.profileDir = Dir() / "home";
    config.startTimer = false;
    engine_ = std::make_unique<Engine>(loop_, settings_, std::move(config));
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs against
    // an engine that failed to open.
    ASSERT_TRUE(engine_->Open());
  }
  void TearDown() override {
    // The engine is released before the sandbox's own TearDown, while its profile directory under
    // Dir() still exists.
    engine_.reset();
    Sandbox::TearDown();
  }

  // The new-task dialog accepted with a folder, five connections and a comment of its own.
  ConfirmFirstTask Accept() {
    // Every address the batch asks about is recorded in confirmed_. A form built from the defaults
    // for that address is then overridden and turned into the template task. A null return instead
    // counts as a cancel, as the cancelling test shows.
    return [this](const std::string& url) -> std::unique_ptr<Task> {
      confirmed_.push_back(url);
      NewTaskForm form = DefaultNewTaskForm(url, "", settings_, {});
      form.folder = (Dir() / "series").string();
      form.connections = 5;
      form.startStyle = 0;
      form.comment = "first one";
      NewTaskResult r = TemplateFromForm(form, {});
      // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void
      // and this lambda returns the task.
      EXPECT_TRUE(r.ok()) << r.message;
      return std::move(r.task);
    };
  }

  std::shared_ptr<Task> Find(int32_t id) { return engine_->FindTask(id); }

  // Members are destroyed in reverse order, so even without TearDown engine_ would go before the
  // settings_ and loop_ it was built with.
  PlainMainLoop loop_;
  Settings settings_;
  std::unique_ptr<Engine> engine_;
  std::vector<std::string> confirmed_;
};

// The numbers are given high to low, but the series runs from 9 up, so the dialog sees file09 and
// the added ids follow 09, 10, 11. All three share the dialog's folder and connection count, while
// only the confirmed first task keeps its comment.
TEST_F(BatchAddTest, NumberedSeriesFromTheConfirmedTemplate) {
  BatchPattern batch;
  batch.pattern = "http://127.0.0.1:1/dl/file(*).zip";
  batch.firstNumber = 11;
  batch.secondNumber = 9;
  batch.width = 2;
  const BatchAddResult result = RunBatch(*engine_, batch, Accept());
  // An empty message and no cancel mark a batch that went through.
  EXPECT_TRUE(result.message.empty());
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(confirmed_, (std::vector<std::string>{"http://127.0.0.1:1/dl/file09.zip"}));
  ASSERT_EQ(result.added.size(), 3u);
  const char* names[] = {"file09.zip", "file10.zip", "file11.zip"};
  for (int i = 0; i < 3; ++i) {
    auto task = Find(result.added[i]);
    ASSERT_TRUE(task) << i;
    EXPECT_EQ(task->url.str(), std::string("http://127.0.0.1:1/dl/") + names[i]);
    EXPECT_EQ(task->fileName.str(), names[i]);
    EXPECT_EQ(task->saveDir.str(), (Dir() / "series").string());
    EXPECT_EQ(task->splitCount.load(), 5);
    EXPECT_EQ(task->comment.str(), i == 0 ? "first one" : "");
  }
  // The engine started empty, so a size of 3 means the batch added nothing beyond its three tasks.
  EXPECT_EQ(engine_->Tasks().Size(), 3);
}

// Letters z to x run from x, so partx is confirmed and the third id is partz. The user and
// password from the address reach even the last task, which the dialog never saw.
TEST_F(BatchAddTest, LettersWithCredentialsInTheAddress) {
  BatchPattern batch;
  batch.pattern = "ftp://bob:pw@127.0.0.1:1/part(*).rar";
  batch.mode = BatchMode::Letters;
  batch.firstLetter = 'z';
  batch.secondLetter = 'x';
  const BatchAddResult result = RunBatch(*engine_, batch, Accept());
  ASSERT_EQ(result.added.size(), 3u);
  EXPECT_EQ(confirmed_, (std::vector<std::string>{"ftp://bob:pw@127.0.0.1:1/partx.rar"}));
  auto last = Find(result.added[2]);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->fileName.str(), "partz.rar");
  EXPECT_EQ(last->userName.str(), "bob");
  EXPECT_EQ(last->password.str(), "pw");
}

// A null task from the callback cancels the whole batch: it is asked once, for the first address,
// and the other four addresses make no tasks.
TEST_F(BatchAddTest, CancellingTheFirstAddressMakesNoTask) {
  BatchPattern batch;
  batch.pattern = "http://127.0.0.1:1/file(*).zip";
  batch.firstNumber = 1;
  batch.secondNumber = 5;
  int asked = 0;
  const BatchAddResult result =
      RunBatch(*engine_, batch, [&](const std::string&) -> std::unique_ptr<Task> {
        ++asked;
        return nullptr;
      });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(result.cancelled);
  EXPECT_TRUE(result.added.empty());
  EXPECT_EQ(engine_->Tasks().Size(), 0);
}

// The three patterns are refused for being empty, for having no placeholder and for an unknown
// scheme. Each gives the message and a non-Ok check without calling Accept's callback, so
// confirmed_ stays empty.
TEST_F(BatchAddTest, ARefusedPatternShowsTheMessageAndAsksNothing) {
  for (const char* pattern : {"", "http://127.0.0.1:1/file.zip", "gopher://h/(*)"}) {
    BatchPattern batch;
    batch.pattern = pattern;
    const BatchAddResult result = RunBatch(*engine_, batch, Accept());
    EXPECT_EQ(result.message, kMessageBadAddress) << pattern;
    EXPECT_NE(result.check, BatchCheck::Ok) << pattern;
  }
  EXPECT_TRUE(confirmed_.empty());
  EXPECT_EQ(engine_->Tasks().Size(), 0);
}

}  // namespace
}  // namespace kestrix
