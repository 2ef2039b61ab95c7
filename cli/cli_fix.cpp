/*
 * Runs a media repair from the command line. It checks the arguments, starts MediaFixer, and polls
 * it from this thread every tenth of a second. On a terminal it redraws a progress line, and it
 * turns the first stop signal into Cancel. After Wait it prints the repair's log to standard
 * output and maps the outcome to an exit code.
 */
#include "cli/cli_fix.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "app/media_fix_texts.h"
#include "cli/cli_run.h"
#include "cli/progress_view.h"
#include "streaming/media_fixer.h"

namespace kestrix {

namespace {

constexpr int kBarWidth = 40;

void DrawProgress(int percent, const std::string& name) {
  // The leading \r returns to the start of the line, so each draw overwrites the last; the file
  // name is cut to 30 columns.
  std::string line = "\r" + ProgressBar(percent, 100, false, kBarWidth) + " " +
                     FormatPercent(percent, 100, false) + "  " + FitWidth(TerminalSafe(name), 30);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// "kestrix-cli: FILE: what went wrong", as the program's other errors read.
void FixError(const std::string& file, const std::string& text) {
  std::fprintf(stderr, "kestrix-cli: %s: %s\n", TerminalSafe(file).c_str(),
               TerminalSafe(text).c_str());
}

// Waits up to a tenth of a second for one of the blocked stop signals; 0 when none came.
int WaitForStopSignal(const sigset_t& signals) {
  timespec tenth{0, 100 * 1000 * 1000};
  int sig = sigtimedwait(&signals, nullptr, &tenth);
  // sigtimedwait returns -1 on timeout or interruption, and both become 0.
  return sig > 0 ? sig : 0;
}

}  // namespace

bool IsFixCommand(int argc, const char* const* argv) {
  return argc >= 2 && std::strcmp(argv[1], "--fix") == 0;
}

int RunFixCommand(int argc, const char* const* argv) {
  if (argc < 3 || argc > 4) {
    std::fputs("usage: kestrix-cli --fix SOURCE [DEST]\n", stderr);
    return kExitCannotRun;
  }
  const std::string source = argv[2];
  // Without DEST the destination is proposed from SOURCE. The same-path check runs before the
  // file's kind is judged.
  const std::string destination = argc == 4 ? argv[3] : ProposeFixDestination(source);
  if (SameFixPath(source, destination)) {
    FixError(source, GetLangString(lang::kMsgSameSourceDest));
    return kExitCannotRun;
  }
  const FixKind kind = FixKindOfPath(source);
  if (kind == FixKind::kNone) {
    FixError(source, "the name must end in .rm, .rmvb, .asf, .wmv or .wma");
    return kExitCannotRun;
  }

  // Blocked before the repair's thread starts, so that only this thread takes them.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  sigset_t previous;
  // Threads inherit the creating thread's mask, so the repair thread keeps these signals blocked
  // and they stay pending until sigtimedwait takes them here.
  pthread_sigmask(SIG_BLOCK, &stops, &previous);

  const bool terminal = isatty(STDERR_FILENO) == 1;
  MediaFixer fixer;
  fixer.Start(kind, source, destination);
  int stoppedBy = 0;
  while (fixer.Running()) {
    if (terminal) DrawProgress(fixer.Progress(), source);
    // Only the first signal cancels the repair and is remembered; later ones are taken and ignored
    // while the repair winds down.
    if (int sig = WaitForStopSignal(stops); sig != 0 && stoppedBy == 0) {
      stoppedBy = sig;
      fixer.Cancel();
    }
  }
  FixOutcome outcome = fixer.Wait();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (terminal) {
    // A last draw after Wait shows the final percentage, and the newline ends the overwritten
    // line.
    DrawProgress(fixer.Progress(), source);
    std::fputc('\n', stderr);
  }

  for (const std::string& line : outcome.log) std::printf("%s\n", TerminalSafe(line).c_str());
  // kNone counts as success here just like kFixed; any other message is a failure.
  if (outcome.message != FixMessage::kFixed && outcome.message != FixMessage::kNone) {
    FixError(FixMessageFile(outcome.message, source, destination),
             FixMessageText(outcome.message, kind));
    return kExitTaskFailed;
  }
  std::printf("%s: %lld packets kept, %lld bytes left out\n", TerminalSafe(destination).c_str(),
              static_cast<long long>(outcome.packetsWritten),
              static_cast<long long>(outcome.bytesSkipped));
  // A cancelled repair still prints its counts, then exits with kExitSignalBase plus the signal:
  // SIGINT (2) gives kExitSignalBase + 2.
  if (outcome.cancelled) return kExitSignalBase + stoppedBy;
  std::printf("%s\n", FixMessageText(outcome.message, kind).c_str());
  return kExitAllCompleted;
}

}  // namespace kestrix
