/*
 * Tests the single-instance lock kept in a lock file inside a profile directory. Acquiring it
 * writes the holder's pid and name into the file. A second InstanceLock is refused with kBusy and
 * can read who holds the lock. Releasing the lock, destroying its owner or killing the holding
 * process frees the claim. A symbolic link in place of the lock file, or a missing directory,
 * gives kError with a message.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

class InstanceLockTest : public test::Sandbox {
 protected:
  fs::path Profile() const { return Dir() / "home"; }
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheHolderIsNamed) {
  InstanceLock first;
  ASSERT_EQ(first.Acquire(Profile(), "kestrix"), InstanceLock::Outcome::kAcquired) << first.Error();
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(first.Path(), Profile() / "kestrix.lock");
  // The expected file line is the pid, one space and the name, for example "4321 kestrix";
  // Holder() gives it without the trailing newline.
  const std::string line = std::to_string(getpid()) + " kestrix";
  EXPECT_EQ(ReadFile(first.Path()), line + "\n");

  // flock claims belong to the open file, so a second claim of this process is refused too.
  InstanceLock second;
  // The name passed to Acquire is only the label written into the file. The file stays
  // kestrix.lock, which is why a different name still collides.
  EXPECT_EQ(second.Acquire(Profile(), "kestrix-cli"), InstanceLock::Outcome::kBusy);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(second.Holder(), line);
  EXPECT_EQ(second.HolderPid(), getpid());

  first.Release();
  EXPECT_FALSE(first.Held());
  // After Release the lock file still exists but is empty.
  EXPECT_EQ(ReadFile(Profile() / "kestrix.lock"), "");
  ASSERT_EQ(second.Acquire(Profile(), "kestrix-cli"), InstanceLock::Outcome::kAcquired);
  EXPECT_EQ(ReadFile(second.Path()), std::to_string(getpid()) + " kestrix-cli\n");
}

TEST_F(InstanceLockTest, TheDestructorLetsGo) {
  {
    InstanceLock held;
    ASSERT_EQ(held.Acquire(Profile(), "kestrix"), InstanceLock::Outcome::kAcquired);
  }
  InstanceLock next;
  EXPECT_EQ(next.Acquire(Profile(), "kestrix"), InstanceLock::Outcome::kAcquired);
}

// A holder killed with SIGKILL runs no clean-up at all; its claim must still be gone.
TEST_F(InstanceLockTest, AKilledHolderLeavesNoClaim) {
  // The pipe tells the parent when the child has finished Acquire, so the kBusy check below cannot
  // run before the child holds the lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    InstanceLock lock;
    // The child reports 'y' or 'n' instead of asserting, because a gtest failure recorded in the
    // forked child would not reach the parent.
    char ok = lock.Acquire(Profile(), "kestrix") == InstanceLock::Outcome::kAcquired ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(3);
    // The child holds the lock and waits until the parent kills it.
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');

  InstanceLock lock;
  EXPECT_EQ(lock.Acquire(Profile(), "kestrix"), InstanceLock::Outcome::kBusy);
  EXPECT_EQ(lock.HolderPid(), child);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The dead holder's line is still in the file, but it claims nothing.
  EXPECT_EQ(ReadFile(Profile() / "kestrix.lock"), std::to_string(child) + " kestrix\n");
  // Acquire succeeds although the file still names the dead pid, so the claim rests on the lock
  // itself and not on the file's text.
  EXPECT_EQ(lock.Acquire(Profile(), "kestrix"), InstanceLock::Outcome::kAcquired) << lock.Error();
  EXPECT_EQ(ReadFile(lock.Path()), std::to_string(getpid()) + " kestrix\n");
}

TEST_F(InstanceLockTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const fs::path target = Dir() / "elsewhere.txt";
  WriteFile(target, "keep me\n");
  fs::create_symlink(target, Profile() / "kestrix.lock");
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire(Profile(), "kestrix"), InstanceLock::Outcome::kError);
  EXPECT_FALSE(lock.Held());
  EXPECT_NE(lock.Error().find("kestrix.lock"), std::string::npos) << lock.Error();
  EXPECT_EQ(ReadFile(target), "keep me\n");
}

TEST_F(InstanceLockTest, AMissingProfileIsAnError) {
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire(Dir() / "no" / "such", "kestrix"), InstanceLock::Outcome::kError);
  EXPECT_FALSE(lock.Error().empty());
}

}  // namespace
}  // namespace kestrix
