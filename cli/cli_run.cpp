#include "cli/cli_run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/category_tree.h"
#include "app/language_file.h"
#include "app/language_keys.h"
#include "app/language_list.h"
#include "app/update_check.h"
#include "app/virus_scan.h"
#include "cli/cli_handover.h"
#include "cli/cli_options.h"
#include "core/connection_record.h"
#include "core/main_loop.h"
#include "core/new_task.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "core/task_record_codec.h"
#include "engine/batch_add.h"
#include "engine/download_worker.h"
#include "engine/engine.h"
#include "engine/task_database.h"
#include "net/proxy_list.h"
#include "net/speed_limiter.h"
#include "net/tls_trust.h"
#include "platform/instance_lock.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"

namespace kestrix {
namespace {

constexpr char kProgram[] = "kestrix-cli";
// mms://, mmst:// and mmsh:// addresses: the ones that may be live recordings.
bool IsMmsAddress(std::string_view url) {
  std::string head(url.substr(0, 5));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.starts_with("mms:") || head.starts_with("mmst:") || head.starts_with("mmsh:");
}

// A live recording that does not finish within this time after it was ended is left as it is.
constexpr auto kLiveEndGrace = std::chrono::seconds(60);

// How often signals and task states are looked at.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
// Redraw period of the live bars, and of the plain lines when the output is no terminal.
constexpr int64_t kBarPeriodMs = 250;
constexpr int64_t kPlainPeriodMs = 5000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread (worker threads inherit the mask of
// the thread that starts them) and read from a signalfd by the main loop, so a stop is
// handled as ordinary work on the main thread: nothing runs inside a signal handler.
class SignalWatch {
 public:
  ~SignalWatch() {
    if (fd_ >= 0) close(fd_);
  }

  bool Open(std::string* error) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, sig);
    int rc = pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    if (rc != 0) {
      *error = std::string("cannot block signals: ") + std::strerror(rc);
      return false;
    }
    fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
      *error = std::string("cannot watch signals: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // The number of a signal that arrived, 0 when none.
  int Poll() {
    signalfd_siginfo info{};
    ssize_t got = read(fd_, &info, sizeof info);
    return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }

 private:
  int fd_ = -1;
};

// Standard output, with the block of live bars at its bottom when it is a terminal.
class Output {
 public:
  explicit Output(bool quiet) : tty_(isatty(STDOUT_FILENO) == 1), quiet_(quiet) {}

  bool IsTerminal() const { return tty_; }

  int Width() const {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }

  int Height() const {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return 24;
  }

  // A line of its own; on a terminal the bars make way for it (the next Bars draws them
  // again below it).
  void Line(const std::string& line) {
    if (quiet_) return;
    std::string out = tty_ ? ClearBlock(drawn_) : std::string();
    drawn_ = 0;
    out += line + "\n";
    Write(out);
  }

  // The bars drawn last stay on the screen as they are; what follows goes below them.
  void KeepBars() { drawn_ = 0; }

  // An error or a failure: on standard error, after the bars made way for it.
  void Error(const std::string& line) {
    if (tty_ && drawn_ > 0) {
      Write(ClearBlock(drawn_));
      drawn_ = 0;
    }
    Complain(line);
  }

  void Bars(const std::vector<std::string>& lines) {
    if (quiet_) return;
    Write(RedrawBlock(drawn_, lines));
    drawn_ = static_cast<int>(lines.size());
  }

 private:
  static void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  bool tty_;
  bool quiet_;
  int drawn_ = 0;
};

// The tasks of this run and how each ended, fed by the engine's reports.
class CliSession : public EngineObserver {
 public:
  CliSession(Engine& engine, Settings& settings, const CliOptions& options, Output& out)
      : engine_(engine), settings_(settings), options_(options), out_(out) {}

  // Adds or resumes every task the command line names.
  void Start() {
    if (options_.resumeAll) {
      std::vector<std::shared_ptr<Task>> unfinished = engine_.Tasks().Tasks();
      if (unfinished.empty() && options_.addresses.empty()) out_.Line("No unfinished task.");
      for (const auto& task : unfinished) Resume(task);
    }
    for (const std::string& address : options_.addresses) Add(address);
    if (options_.batch) AddBatch(*options_.batch);
    started_ = true;
    // Plain lines come every few seconds, not at once; bars are drawn at once.
    if (!out_.IsTerminal()) lastDrawMs_ = NowMs();
    Poll();
  }

  // Settles the tasks whose state says they are over and redraws the progress when due.
  void Poll() {
    int64_t now = NowMs();
    for (std::size_t i = 0; i < tracked_.size(); ++i) {
      if (tracked_[i].startPending) {
        tracked_[i].startPending = false;
        engine_.StartTask(tracked_[i].task->id);  // may add to tracked_
      }
      Tracked& t = tracked_[i];
      Settle(t);
      if (t.outcome == Outcome::kRunning) t.rate.Add(now, t.task->doneSize.load());
    }
    if (now - lastDrawMs_ >= (out_.IsTerminal() ? kBarPeriodMs : kPlainPeriodMs)) {
      lastDrawMs_ = now;
      Draw();
    }
  }

  bool AllSettled() const {
    for (const Tracked& t : tracked_) {
      if (t.outcome == Outcome::kRunning) return false;
    }
    return true;
  }

  // The last view of the bars, before the engine stops what still runs.
  void FinalDraw() {
    if (!out_.IsTerminal()) return;
    Draw();
    out_.KeepBars();
  }

  // Called once the engine has closed.
  void Summary(int signal) {
    int completed = 0, failed = refused_, stopped = 0;
    for (const Tracked& t : tracked_) {
      if (t.outcome == Outcome::kCompleted) ++completed;
      if (t.outcome == Outcome::kFailed) ++failed;
      if (t.outcome == Outcome::kRunning) ++stopped;
    }
    if (signal != 0) {
      out_.Error("Interrupted: " + std::to_string(stopped) +
                 " task(s) stopped and saved; run the same command again to resume.");
      return;
    }
    int total = completed + failed;
    const std::string summary = std::to_string(completed) + " of " + std::to_string(total) +
                                " task(s) completed" +
                                (failed ? ", " + std::to_string(failed) + " failed." : ".");
    // A summary that reports failures is part of the error output.
    if (failed > 0) {
      out_.Error(summary);
    } else if (total > 1) {
      out_.Line(summary);
    }
  }

  bool AllCompleted() const {
    if (refused_ > 0) return false;
    for (const Tracked& t : tracked_) {
      if (t.outcome != Outcome::kCompleted) return false;
    }
    return true;
  }

  // The run is ending on a signal: the stops that follow are no failures.
  void BeginStop() { stopping_ = true; }

  // Ends the running live recordings (their size unknown, an MMS address): the engine stops
  // each and its connection finalises the file, after which the task completes. True when
  // there was one; while they finish, a stopped state is not taken as a failure.
  bool EndLiveRecordings() {
    bool any = false;
    for (const Tracked& t : tracked_) {
      const Task& task = *t.task;
      if (t.outcome != Outcome::kRunning || task.sizeUnknown.load() == 0 ||
          task.state.load() != kStateDownloading || !IsMmsAddress(task.url.view())) {
        continue;
      }
      ending_.insert(task.id);
      engine_.StopTask(task.id);
      any = true;
    }
    return any;
  }

  // Every live recording that EndLiveRecordings ended has settled.
  bool LiveRecordingsSettled() const {
    for (const Tracked& t : tracked_) {
      if (ending_.count(t.task->id) != 0 && t.outcome == Outcome::kRunning) return false;
    }
    return true;
  }

  int Refused() const { return refused_; }
  std::size_t Count() const { return tracked_.size(); }

  // Called as soon as the last task of the run ended, so that the program exits then and
  // not at its next poll.
  void OnAllSettled(std::function<void()> fn) { onAllSettled_ = std::move(fn); }

  // ---- EngineObserver ---------------------------------------------------------------------
  void TaskFinished(const std::shared_ptr<Task>& task, const std::string& finalPath) override {
    Tracked* t = Find(task->id);
    if (t) {
      // The last frame of its progress is the finished state, not the sample before it.
      TaskProgressView last = ViewOf(*task);
      last.state = kStateComplete;
      if (last.total > 0) last.done = last.total;
      if (out_.IsTerminal()) {
        out_.Line(ProgressLine(last, out_.Width(), DisplayWidth(TerminalSafe(last.name))));
      } else if (t->printed) {
        out_.Line(PlainProgressLine(last));
      }
      t->outcome = Outcome::kCompleted;
      out_.Line("Complete [" + std::to_string(task->id) + "] " + TerminalSafe(finalPath));
    }
    finished_[task->id] = finalPath;
    NotifyIfSettled();
  }

  // Tasks the engine adds while the run goes on (the entries of a finished playlist) are
  // part of the run.
  void TaskAdded(const std::shared_ptr<Task>& task, int row) override {
    (void)row;
    if (!started_ || stopping_ || Find(task->id)) return;
    Track(task);
    // Added stopped when that is the default start style; this run is there to fetch it. It
    // is started from the next poll, not from inside the engine's call.
    Find(task->id)->startPending = task->state.load() == kStateStopped;
    out_.Line("Added " + Label(*task) + " -> " + TerminalSafe(task->saveDir.view()));
  }

  void RowChanged(const std::shared_ptr<Task>& task) override {
    if (Tracked* t = Find(task->id)) Settle(*t);
    NotifyIfSettled();
  }

  void LogLine(const std::shared_ptr<Task>& task,
               const std::shared_ptr<ConnectionRecord>& connection) override {
    if (!task || !connection) return;
    Seen& seen = seen_[connection.get()];
    if (seen.connection.lock() != connection) seen = Seen{connection};
    const ConnectionFailure failure = connection->failure.Get();
    Reason& reason = reasons_[task->id];
    if (failure.statusChanges != seen.statusChanges) reason.status = failure.statusLine;
    // The worker's own summary of an attempt says less than an error of another connection.
    if (failure.errorChanges != seen.errorChanges &&
        (!failure.errorIsSummary || reason.error.empty())) {
      reason.error = failure.error;
      reason.certificate = failure.certificate;
    }
    seen.statusChanges = failure.statusChanges;
    seen.errorChanges = failure.errorChanges;
  }

 private:
  enum class Outcome { kRunning, kCompleted, kFailed };

  struct Tracked {
    std::shared_ptr<Task> task;
    Outcome outcome = Outcome::kRunning;
    RateMeter rate;
    bool startPending = false;
    bool printed = false;  // a plain progress line of it was printed
  };
  struct Reason {
    std::string error;                                // the last error of the task's connections
    std::string status;                               // the last HTTP status line a server sent
    std::optional<UntrustedCertificate> certificate;  // the one that error refused
  };
  // What of a connection's failure record was taken into its task's reason.
  struct Seen {
    std::weak_ptr<ConnectionRecord> connection;
    uint64_t errorChanges = 0;
    uint64_t statusChanges = 0;
  };

  Tracked* Find(int32_t id) {
    for (Tracked& t : tracked_) {
      if (t.task->id == id) return &t;
    }
    return nullptr;
  }

  void Track(const std::shared_ptr<Task>& task) {
    if (!Find(task->id)) tracked_.push_back({task, Outcome::kRunning, {}, false, false});
  }

  std::string Label(const Task& task) {
    return "[" + std::to_string(task.id) + "] " + TerminalSafe(task.fileName.view());
  }

  void Resume(const std::shared_ptr<Task>& task) {
    if (Find(task->id)) return;
    Track(task);
    std::string progress;
    if (task->totalSize.load() > 0) {
      progress = " (" + FormatSize(task->doneSize.load()) + " of " +
                 FormatSize(task->totalSize.load()) + ")";
    }
    out_.Line("Resuming " + Label(*task) + progress);
    engine_.StartTask(task->id);
  }

  // The task the command line's switches make for `address`; null (and said so) when the
  // address is refused.
  std::unique_ptr<Task> Template(const std::string& address) {
    NewTaskForm form =
        DefaultNewTaskForm(address, options_.referrer.value_or(""), settings_, NewTaskFolders{});
    if (options_.comment) form.comment = *options_.comment;
    if (options_.folder) form.folder = *options_.folder;
    if (options_.connections) form.connections = *options_.connections;
    if (options_.proxy) form.proxyIndex = *options_.proxy;
    if (options_.name) form.name = *options_.name;
    // Added to be fetched now, whatever start style the windowed program defaults to.
    form.startStyle = 1;

    NewTaskResult made = TemplateFromForm(form, NewTaskFolders{});
    if (!made.ok()) {
      out_.Error(TerminalSafe(address) + ": " + ShownMessage(made.message));
      ++refused_;
      return nullptr;
    }
    Task& templ = *made.task;
    // The form keeps a typed name only when it differs from the address's name in more than
    // letter case; on Linux "Image.ISO" and "image.iso" are two files, and a name the user
    // typed is the one they want, whatever the server announces.
    if (options_.name) {
      templ.fileName = *options_.name;
      templ.keepFileName = 1;
    }
    return std::move(made.task);
  }

  // A batch series: the first address is made like any other, the rest take its settings.
  void AddBatch(const BatchPattern& batch) {
    const BatchAddResult result =
        RunBatch(engine_, batch, [this](const std::string& first) { return Template(first); });
    if (!result.message.empty()) {
      out_.Error(TerminalSafe(batch.pattern) + ": " + ShownMessage(result.message));
      ++refused_;
      return;
    }
    for (const std::string& url : result.skipped) {
      out_.Error(TerminalSafe(url) + ": left out of the series (not an address to fetch)");
    }
    for (int32_t id : result.added) {
      std::shared_ptr<Task> task = engine_.FindTask(id);
      if (!task) continue;
      Track(task);
      out_.Line("Added " + Label(*task) + " -> " + TerminalSafe(task->saveDir.view()));
    }
  }

  void Add(const std::string& address) {
    // An address that is an unfinished task resumes it rather than fetching it twice.
    if (std::shared_ptr<Task> existing = engine_.FindTaskByAddress(address)) {
      ResumeExisting(existing);
      return;
    }

    std::unique_ptr<Task> made = Template(address);
    if (!made) return;
    Task& templ = *made;
    // The address as it is stored ("http://host" becomes "http://host/").
    if (std::shared_ptr<Task> existing = engine_.FindTaskByAddress(templ.url.view())) {
      ResumeExisting(existing);
      return;
    }

    std::shared_ptr<Task> task = engine_.AddTask(templ);
    if (!task) {
      out_.Error(TerminalSafe(address) + ": the task could not be added");
      ++refused_;
      return;
    }
    Track(task);
    out_.Line("Added " + Label(*task) + " -> " + TerminalSafe(task->saveDir.view()));
  }

  void ResumeExisting(const std::shared_ptr<Task>& task) {
    if (options_.folder || options_.name || options_.connections || options_.proxy ||
        options_.comment || options_.referrer) {
      out_.Error("note: " + Label(*task) + " keeps the settings it was added with.");
    }
    Resume(task);
  }

  void NotifyIfSettled() {
    if (started_ && onAllSettled_ && AllSettled()) onAllSettled_();
  }

  void Settle(Tracked& t) {
    if (t.outcome != Outcome::kRunning || t.startPending || stopping_) return;
    if (finished_.count(t.task->id)) {
      t.outcome = Outcome::kCompleted;
      return;
    }
    const int32_t state = t.task->state.load();
    const bool listed = engine_.FindTask(t.task->id) == t.task;
    std::string why;
    if (!listed) {
      why = "left the task list";
    } else if (state == kStateFailed) {
      why = "failed";
    } else if (state == kStateStopped && ending_.count(t.task->id) != 0) {
      return;  // a live recording being finalised
    } else if (state == kStateStopped) {
      // Nothing here stops a task while it runs: a held task, or a start that was refused.
      why = "stopped";
    } else {
      return;
    }
    t.outcome = Outcome::kFailed;
    const Reason& reason = reasons_[t.task->id];
    std::string detail = reason.error;
    if (!reason.status.empty()) {
      detail += (detail.empty() ? "" : " ") + ("(" + reason.status + ")");
    }
    std::string line = "Failed " + Label(*t.task);
    if (why != "failed") line += " (" + why + ")";
    if (!detail.empty()) line += ": " + TerminalSafe(detail);
    out_.Error(line);
    // A refused certificate is the user's decision: say how to make it.
    if (const auto& pending = reason.certificate) {
      const std::string host = TerminalSafe(pending->host);
      out_.Error("the certificate of " + host + " (SHA-256 " + pending->fingerprint + ", issuer " +
                 TerminalSafe(pending->issuer) + ") can be trusted with --trust-certificate " +
                 host + " " + pending->fingerprint);
    }
  }

  // The task's view with the speed of the last seconds as this program's clock measures them
  // (the engine counts each of its passes as a second), and the time left that follows.
  static TaskProgressView LiveView(const Tracked& t) {
    TaskProgressView view = ViewOf(*t.task);
    int64_t rate = t.rate.BytesPerSecond();
    if (rate > 0) view.speed = rate;
    if (view.speed > 0 && view.total > view.done) {
      view.secondsLeft = (view.total - view.done + view.speed - 1) / view.speed;
    }
    return view;
  }

  void Draw() {
    std::vector<TaskProgressView> views;
    for (const Tracked& t : tracked_) {
      if (t.outcome == Outcome::kRunning) views.push_back(LiveView(t));
    }
    if (out_.IsTerminal()) {
      const int width = out_.Width();
      int nameColumn = 0;
      for (const TaskProgressView& v : views) {
        nameColumn = std::max(nameColumn, DisplayWidth(TerminalSafe(v.name)));
      }
      // The cursor cannot go back above the top of the screen: a block taller than the
      // screen could not be redrawn in place.
      const std::size_t room = static_cast<std::size_t>(std::max(out_.Height() - 2, 1));
      std::vector<std::string> lines;
      for (const TaskProgressView& v : views) {
        if (views.size() > room && lines.size() + 1 == room) {
          std::string more =
              FitWidth("... and " + std::to_string(views.size() - lines.size()) + " more task(s)",
                       width - 1);
          while (!more.empty() && more.back() == ' ') more.pop_back();
          lines.push_back(more);
          break;
        }
        lines.push_back(ProgressLine(v, width, nameColumn));
      }
      out_.Bars(lines);
      return;
    }
    for (const TaskProgressView& v : views) out_.Line(PlainProgressLine(v));
    for (Tracked& t : tracked_) t.printed = t.printed || t.outcome == Outcome::kRunning;
  }

  Engine& engine_;
  Settings& settings_;
  const CliOptions& options_;
  Output& out_;
  // A deque: references stay valid while the engine's reports add to it.
  std::deque<Tracked> tracked_;
  std::map<int32_t, std::string> finished_;
  std::set<int32_t> ending_;
  std::function<void()> onAllSettled_;
  std::map<int32_t, Reason> reasons_;
  std::map<const ConnectionRecord*, Seen> seen_;
  int refused_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  int64_t lastDrawMs_ = 0;
};

// Option.xml of the profile: read when it is there, written with the defaults when not.
void LoadSettings(Settings& settings, const std::filesystem::path& profileDir) {
  const std::filesystem::path file = profileDir / kOptionsFileName;
  std::error_code ec;
  const bool existed = std::filesystem::exists(file, ec);
  if (settings.LoadOptions(file)) return;
  if (!existed) {
    settings.SetOptionsPath(file);
    if (!settings.SaveOptions()) Complain("cannot write " + file.string());
    return;
  }
  Complain("warning: " + settings.LoadError() + "; using the default settings");
}

// The text of an --input file, "-" standard input.
bool ReadInput(const std::string& name, std::string* text) {
  std::FILE* file = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (!file) {
    Complain(name + ": " + std::strerror(errno));
    return false;
  }
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (failed) Complain(name + ": cannot be read");
  return !failed;
}

std::string HolderText(const InstanceLock& lock) {
  if (lock.HolderPid() > 0) {
    std::string holder = lock.Holder();
    std::size_t blank = holder.find(' ');
    std::string program = blank == std::string::npos ? "" : holder.substr(blank + 1);
    return (program.empty() ? std::string("another Kestrix process") : TerminalSafe(program)) +
           " (process " + std::to_string(lock.HolderPid()) + ")";
  }
  return "another Kestrix process";
}

}  // namespace

int RunCli(int argc, const char* const* argv) {
  // Messages in the shell's language.
  LoadLanguage(ResourceDirectory() / "language" / LanguageFileForLocale(MessagesLocale()));
  CliParseResult parsed = ParseCliArguments(argc, argv);
  if (!parsed.ok()) {
    Complain(parsed.error);
    std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
    return kExitCannotRun;
  }
  CliOptions options = parsed.options;
  if (options.command == CliCommand::kHelp) {
    std::fputs(CliUsage().c_str(), stdout);
    return kExitAllCompleted;
  }
  if (options.command == CliCommand::kVersion) {
    std::printf("%s %s\n", kProgram, OwnVersionText().c_str());
    return kExitAllCompleted;
  }
  if (options.inputFile) {
    std::string text;
    if (!ReadInput(*options.inputFile, &text)) return kExitCannotRun;
    for (std::string& address : AddressLines(text)) options.addresses.push_back(std::move(address));
    if (options.addresses.empty() && !options.batch && !options.resumeAll) {
      Complain(*options.inputFile + ": no address in it");
      return kExitCannotRun;
    }
  }

  DirResult profile = ProfileDirectory();
  if (!profile) {
    Complain(profile.error);
    return kExitCannotRun;
  }
  if (options.command == CliCommand::kList) {
    return ListTasks(profile.path, options.json, stdout, stderr);
  }
  // Reads only the registry file: it may run beside the owner of the profile.
  if (options.command == CliCommand::kCheckUpdate) return CheckUpdateCommand(profile.path, stdout);

  if (options.folder) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    options.folder = ResolveFolder(*options.folder, cwd.string(), HomeDirectory().string());
  }

  // Before any thread exists, so that every thread inherits the blocked signals.
  signal(SIGPIPE, SIG_IGN);
  SignalWatch signals;
  std::string error;
  if (!signals.Open(&error)) {
    Complain(error);
    return kExitCannotRun;
  }

  InstanceLock lock;
  switch (lock.Acquire(profile.path, kProgram)) {
    case InstanceLock::Outcome::kAcquired:
      break;
    case InstanceLock::Outcome::kBusy:
      if (OwnerTakesAddresses(profile.path)) {
        if (options.handOver && !options.addresses.empty()) {
          return HandOverAddresses(profile.path, options, stdout, stderr);
        }
        Complain("the profile " + profile.path.string() + " is in use by " + HolderText(lock) +
                 "; two programs never share one task database. Run with --hand-over to pass "
                 "the addresses to it, wait for it to end, or set KESTRIX_HOME to another "
                 "profile.");
        return kExitCannotRun;
      }
      Complain("the profile " + profile.path.string() + " is in use by " + HolderText(lock) +
               "; two programs never share one task database. Wait for it to end, or set "
               "KESTRIX_HOME to another profile.");
      return kExitCannotRun;
    case InstanceLock::Outcome::kError:
      Complain(lock.Error());
      return kExitCannotRun;
  }

  Settings& settings = Settings::Global();
  LoadSettings(settings, profile.path);
  for (const CertificateTrust& trust : options.trustCertificates) {
    TlsTrust::Global().AcceptNextCertificateOf(trust.host, trust.fingerprint);
  }

  if (options.proxy && *options.proxy > 0) {
    ProxyRecord proxy;
    if (FindProxy(profile.path, *options.proxy, &proxy) == 0) {
      Complain("-p:" + std::to_string(*options.proxy) + ": the proxy list " +
               ProxyFilePath(profile.path).string() + " has no entry " +
               std::to_string(*options.proxy));
      return kExitCannotRun;
    }
    if (std::string problem = ProxyRecordProblem(proxy); !problem.empty()) {
      Complain("-p:" + std::to_string(*options.proxy) + ": entry " +
               std::to_string(*options.proxy) + " of the proxy list " +
               ProxyFilePath(profile.path).string() + " cannot be used: " + problem);
      return kExitCannotRun;
    }
  }

  PlainMainLoop loop;
  EngineConfig config;
  config.profileDir = profile.path;
  config.treeIsSound = &CategoryTreeFileIsSound;
  // The windowed program's "when done" switches are for a desktop; a script or a server
  // never powers the machine off or hangs up its lines because they are set.
  config.power.powerOff = [] { return false; };
  config.power.hangUp = [] { return false; };
  // The scanner configured in the desktop program checks what this program fetches as well.
  RegistryStore registry(profile.path / RegistryStore::kFileName);
  RegistryValues(registry).WriteMissingBrowserValues(
      settings.GetOptionString(Option::kMonitorFileType));
  config.virusScan = [&registry](const std::string& folder, const std::string& name) {
    ScanFinishedFile(registry, folder, name);
  };
  Engine engine(loop, settings, config);
  Output out(options.quiet);
  CliSession session(engine, settings, options, out);
  engine.SetObserver(&session);

  if (!engine.Open()) {
    Complain("cannot open the task database " + RecordFilePathFor(engine.DatabasePath()) + ": " +
             std::strerror(engine.DatabaseOpenError()));
    engine.SetObserver(nullptr);
    return kExitCannotRun;
  }

  if (options.command == CliCommand::kRemove) {
    const int status = RemoveTasks(engine, options.removeIds, options.purgeFailed,
                                   options.quiet ? nullptr : stdout, stderr);
    engine.Close();
    engine.SetObserver(nullptr);
    return status;
  }
  if (options.limit) {
    // For this run only: the settings keep their own limit.
    SpeedLimiter& limiter = engine.Limiter();
    limiter.SetMode(*options.limit > 0 ? SpeedLimiter::kFixed : SpeedLimiter::kNoLimit);
    if (*options.limit > 0) limiter.SetLimit(*options.limit);
  }

  session.Start();
  int stopSignal = 0;
  if (session.Count() > 0 && !session.AllSettled()) {
    // Ctrl-C or the end of --duration first ends the live recordings, which finalise their
    // files and complete; a second signal (or a recording that does not finish) stops all.
    const auto runStart = std::chrono::steady_clock::now();
    bool ending = false;
    int endSignal = 0;
    std::chrono::steady_clock::time_point endingSince;
    session.OnAllSettled([&loop] { loop.quit(); });
    int timer = loop.timer(kPollPeriod, [&] {
      const auto now = std::chrono::steady_clock::now();
      const int sig = signals.Poll();
      const bool timeUp = options.durationSeconds && !ending &&
                          now - runStart >= std::chrono::seconds(*options.durationSeconds);
      if (sig != 0 && ending) {
        stopSignal = sig;
        loop.quit();
        return;
      }
      if (sig != 0 || timeUp) {
        if (session.EndLiveRecordings()) {
          ending = true;
          endSignal = sig;
          endingSince = now;
        } else if (sig != 0) {
          stopSignal = sig;
          loop.quit();
          return;
        }
      }
      session.Poll();
      if (session.AllSettled()) {
        loop.quit();
      } else if (ending && (now - endingSince > kLiveEndGrace ||
                            (endSignal != 0 && session.LiveRecordingsSettled()))) {
        stopSignal = endSignal;
        loop.quit();
      }
    });
    loop.run();
    loop.cancelTimer(timer);
  }

  session.FinalDraw();
  if (stopSignal != 0) {
    session.BeginStop();
    engine.StopAll();
    // Queued tasks are stopped too, so that the database says what happened to them.
    for (const auto& task : std::vector(engine.Tasks().Tasks())) {
      if (task->state.load() == kStateQueued) engine.StopTask(task->id);
    }
  }
  engine.Close();
  engine.SetObserver(nullptr);
  session.Summary(stopSignal);

  if (stopSignal != 0) return kExitSignalBase + stopSignal;
  // An address that could not become a task is a bad argument, as in other download tools.
  if (session.Refused() > 0) return kExitCannotRun;
  return session.AllCompleted() ? kExitAllCompleted : kExitTaskFailed;
}

}  // namespace kestrix
