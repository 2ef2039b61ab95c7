/*
 * Tests the profile lock, an exclusive flock claim on a lock file inside a profile folder. A
 * successful Acquire writes "<pid> <name>\n" into the file. A refused claim returns kBusy and
 * reports the holder read back from that file through Holder and HolderPid. Release frees the
 * claim for the next Acquire, and a killed process leaves no claim behind. A missing folder, or a
 * symbolic link where the lock file should be, gives kError. Each test runs in a fresh Sandbox
 * folder returned by Dir().
 */
#include "cli/profile_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/sandbox.h"

namespace kestrix {
namespace {

using ProfileLockTest = test::Sandbox;

TEST_F(ProfileLockTest, SecondClaimIsRefusedAndNamesTheHolder) {
  ProfileLock first;
  ASSERT_EQ(first.Acquire(Dir(), "kestrix-cli"), ProfileLock::Outcome::kAcquired) << first.Error();
  EXPECT_TRUE(first.Held());
  // Path is the profile folder joined with the fixed lock file name.
  EXPECT_EQ(first.Path(), Dir() / "kestrix.lock");
  EXPECT_EQ(test::ReadFile(Dir() / "kestrix.lock"), std::to_string(getpid()) + " kestrix-cli\n");

  // flock claims belong to an open file, so a second claim in this process is refused just
  // as one from another process would be.
  ProfileLock second;
  EXPECT_EQ(second.Acquire(Dir(), "kestrix"), ProfileLock::Outcome::kBusy);
  EXPECT_FALSE(second.Held());
  // Holder is the file content without its trailing newline; HolderPid is its leading number.
  EXPECT_EQ(second.Holder(), std::to_string(getpid()) + " kestrix-cli");
  EXPECT_EQ(second.HolderPid(), getpid());

  first.Release();
  // After Release, the object that was refused can claim the lock and overwrites the content with
  // its own name.
  EXPECT_EQ(second.Acquire(Dir(), "kestrix"), ProfileLock::Outcome::kAcquired);
  EXPECT_EQ(test::ReadFile(Dir() / "kestrix.lock"), std::to_string(getpid()) + " kestrix\n");
}

TEST_F(ProfileLockTest, AProcessThatDiesLeavesNoClaim) {
  // The pipe makes the parent wait until the child really holds the lock; without it the parent
  // could claim the lock first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ProfileLock lock;
    char ok = lock.Acquire(Dir(), "child") == ProfileLock::Outcome::kAcquired ? '1' : '0';
    // _exit skips atexit handlers and static destructors, so the forked copy of the test runner
    // does not run them a second time.
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();  // killed by the parent while it holds the lock
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');

  ProfileLock mine;
  EXPECT_EQ(mine.Acquire(Dir(), "parent"), ProfileLock::Outcome::kBusy);
  EXPECT_EQ(mine.HolderPid(), child);

  // SIGKILL gives the child no chance to call Release. waitpid waits until the process is gone, so
  // its descriptor and claim are closed before the retry.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(mine.Acquire(Dir(), "parent"), ProfileLock::Outcome::kAcquired);
}

TEST_F(ProfileLockTest, MissingProfileFolderIsAnError) {
  ProfileLock lock;
  EXPECT_EQ(lock.Acquire(Dir() / "no" / "such", "x"), ProfileLock::Outcome::kError);
  EXPECT_NE(lock.Error().find("kestrix.lock"), std::string::npos) << lock.Error();
  EXPECT_FALSE(lock.Held());
}

TEST_F(ProfileLockTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  test::WriteFile(Dir() / "elsewhere", "keep me\n");
  // The lock file name is taken by a link to another file, whose content must stay unchanged after
  // the failed Acquire.
  std::filesystem::create_symlink(Dir() / "elsewhere", Dir() / "kestrix.lock");
  ProfileLock lock;
  EXPECT_EQ(lock.Acquire(Dir(), "x"), ProfileLock::Outcome::kError);
  EXPECT_EQ(test::ReadFile(Dir() / "elsewhere"), "keep me\n");
}

}  // namespace
}  // namespace kestrix
