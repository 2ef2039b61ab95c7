/*
 * Carries addresses from browser helpers and later starts to the one running program of a profile.
 * A sender writes either up to three lines (referrer, address, comment) or a link list into the
 * hand-over file of the run directory, then posts a message over the instance socket.
 * HandoverHandler reads the file back, cleans and checks the address and offers it through
 * HandoverUi as a new task. StartInstance either takes the profile lock or hands its command line
 * to the program holding it. InstanceHost moves each socket frame onto the main loop, and the
 * handler's result is sent back as the reply.
 */
#include "app/handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/language_keys.h"
#include "core/fixed_text.h"
#include "core/main_loop.h"
#include "core/new_task.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "engine/task_database.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Only `text` is lowered, so every prefix passed in must already be in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Appends a line, keeping at most kHandoverLineMax bytes of it.
void AddLine(std::vector<std::string>& lines, std::string_view line) {
  // The CR is removed before the cut. The cut uses a UTF-8-safe prefix, so no character is split
  // at kHandoverLineMax.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kHandoverLineMax) line = line.substr(0, Utf8SafePrefix(line, kHandoverLineMax));
  lines.emplace_back(line);
}

// Partial writes continue from where they stopped and EINTR is retried. A zero-byte write counts
// as a failure, so the loop cannot spin forever.
bool WriteAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "kestrix-cli (process 1234)" from the lock file's "1234 kestrix-cli".
std::string HolderText(const InstanceLock& lock) {
  // The lock line holds the pid, a blank and the program. Without a blank, the program part is
  // empty and "another program" is shown.
  const std::string& line = lock.Holder();
  const std::size_t blank = line.find(' ');
  std::string program = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  if (program.empty()) program = "another program";
  if (lock.HolderPid() > 0) program += " (process " + std::to_string(lock.HolderPid()) + ")";
  return program;
}

}  // namespace

// ---- the hand-over file -----------------------------------------------------------------

std::vector<std::string> SplitHandoverLines(std::string_view text, std::size_t maxLines) {
  // A final newline leaves no empty last line, and reading stops at maxLines. Example: "a\r\nb\n"
  // gives {"a", "b"}.
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < maxLines) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      AddLine(lines, text);
      break;
    }
    AddLine(lines, text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::vector<std::string>> ReadHandoverFile(std::size_t maxLines, std::string* error) {
  const int fd = OpenInRunDir(kHandoverFileName, O_RDONLY, 0600, error);
  if (fd < 0) return std::nullopt;
  // Lines are taken as they come, so a long line costs no more than kHandoverLineMax bytes
  // and a file of few lines is not read to its end. One byte more than a line may keep is
  // gathered, for a CR before the LF of a line that fits exactly.
  std::vector<std::string> lines;
  std::string line;
  std::size_t total = 0;
  char buffer[8192];
  int readError = 0;
  // The byte total is counted before the chunk is parsed, so the chunk that crosses
  // kHandoverFileMax is still split into lines.
  while (lines.size() < maxLines && total < kHandoverFileMax) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = errno;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty() && lines.size() < maxLines) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      // Text is gathered only while the line holds at most kHandoverLineMax bytes, so it never
      // grows past kHandoverLineMax + 1. The rest of a longer line is dropped until its LF.
      if (line.size() <= kHandoverLineMax)
        line.append(piece.substr(0, kHandoverLineMax + 1 - line.size()));
      // A piece with no LF in this chunk continues in the next read.
      if (end == std::string_view::npos) break;
      AddLine(lines, line);
      line.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  close(fd);
  if (readError != 0) {
    if (error)
      *error = std::string(kHandoverFileName) + " cannot be read: " + std::strerror(readError);
    return std::nullopt;
  }
  // A last line without an LF still counts, unless maxLines lines were already taken.
  if (!line.empty() && lines.size() < maxLines) AddLine(lines, line);
  return lines;
}

bool WriteHandoverFile(std::span<const std::string> lines, std::string* error) {
  // O_TRUNC drops whatever an earlier hand-over left, and the file is created readable by its
  // owner only.
  const int fd = OpenInRunDir(kHandoverFileName, O_WRONLY | O_CREAT | O_TRUNC, 0600, error);
  if (fd < 0) return false;
  std::string text;
  for (const std::string& line : lines) {
    // Line breaks inside a value are removed, so they cannot shift the following values into the
    // wrong positions (referrer, address, comment).
    text += RemoveLineBreaks(line);
    text += '\n';
  }
  const bool written = WriteAllBytes(fd, text);
  // The write error is kept first. A failing close is reported only when the write itself
  // succeeded.
  int err = written ? 0 : errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (!written || err != 0) {
    if (error)
      *error = std::string(kHandoverFileName) + " cannot be written: " + std::strerror(err);
    return false;
  }
  return true;
}

HandoverAddress HandoverAddressFromLines(std::span<const std::string> lines) {
  HandoverAddress entry;
  // Missing lines leave their fields empty; a one-line file gives a referrer only.
  if (lines.size() > 0) entry.referrer = lines[0];
  if (lines.size() > 1) entry.address = lines[1];
  if (lines.size() > 2) entry.comment = lines[2];
  return entry;
}

bool WriteHandoverAddress(const HandoverAddress& entry, std::string* error) {
  const std::string lines[3] = {entry.referrer, entry.address, entry.comment};
  return WriteHandoverFile(lines, error);
}

// ---- the link list ----------------------------------------------------------------------

std::string LinkExtension(std::string_view address) {
  const std::size_t slash = address.rfind('/');
  std::string_view part = slash == std::string_view::npos ? address : address.substr(slash + 1);
  const std::size_t dot = part.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  part = part.substr(dot + 1);
  part = part.substr(0, part.find('?'));
  part = part.substr(0, part.find('&'));
  return std::string(part);
}

LinkList ReadLinkList(std::span<const std::string> lines) {
  LinkList list;
  if (lines.empty()) return list;
  list.pageAddress = RemoveLineBreaks(lines[0]);
  // After the page address, the lines come in pairs of address and link text. A last address
  // without its text gets an empty description.
  for (std::size_t i = 1; i < lines.size(); i += 2) {
    const std::string& address = lines[i];
    const std::string text = i + 1 < lines.size() ? lines[i + 1] : std::string();
    const std::size_t scheme = address.find("://");
    // A line with no "://", or with "://" at its very start, has no scheme and is skipped together
    // with its text line.
    if (scheme == std::string::npos || scheme == 0) continue;
    LinkListRow row{RemoveLineBreaks(text), RemoveLineBreaks(LinkExtension(address)),
                    RemoveLineBreaks(address)};
    const bool listed = std::any_of(list.rows.begin(), list.rows.end(), [&](const LinkListRow& r) {
      return r.description == row.description && r.address == row.address;
    });
    // Rows are put in at the front, so the list shows them in the reverse of file order. A later
    // row with the same description and address as an earlier one is dropped.
    if (!listed) list.rows.insert(list.rows.begin(), std::move(row));
  }
  return list;
}

// ---- tests and clean-ups ----------------------------------------------------------------

bool PassesSchemeTest(std::string_view address) {
  for (std::string_view scheme :
       {"http://", "https://", "mmsh://", "mmst://", "rtsp://", "ftp://", "mms://"})
    if (StartsWithNoCase(address, scheme)) return true;
  return false;
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::string TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

NewTaskRequest MakeNewTaskRequest(std::string_view address, std::string_view referrer,
                                  std::string_view comment) {
  // Only the referrer and comment are trimmed of blanks; the address keeps any surrounding blanks
  // here.
  return NewTaskRequest{RemoveLineBreaks(address), TrimBlanks(RemoveLineBreaks(referrer)),
                        TrimBlanks(RemoveLineBreaks(comment))};
}

namespace {
constexpr std::string_view kCookieField = "Cookie: ";
constexpr std::string_view kUserAgentField = "User-Agent: ";
}  // namespace

// Empty fields are left out, and line breaks are removed so each field stays on its single line.
std::string EncodeBrowserSession(const BrowserSession& session) {
  std::string out;
  if (!session.cookie.empty())
    out += std::string(kCookieField) + RemoveLineBreaks(session.cookie) + "\n";
  if (!session.userAgent.empty())
    out += std::string(kUserAgentField) + RemoveLineBreaks(session.userAgent) + "\n";
  return out;
}

BrowserSession DecodeBrowserSession(std::string_view payload) {
  // Cookies run longer than a hand-over file's line: lines here are not cut.
  BrowserSession session;
  while (!payload.empty()) {
    // The min turns a missing newline (npos) into the end of the payload.
    const std::size_t end = std::min(payload.find('\n'), payload.size());
    std::string_view l = payload.substr(0, end);
    payload.remove_prefix(std::min(end + 1, payload.size()));
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // The field names must match exactly, case included. When a field appears twice, its later
    // line wins.
    if (l.starts_with(kCookieField)) session.cookie = l.substr(kCookieField.size());
    if (l.starts_with(kUserAgentField)) session.userAgent = l.substr(kUserAgentField.size());
  }
  return session;
}

// The first ticked row with a valid index shows the new-task dialog. If that dialog is accepted
// and the user answers yes, every later row reuses the accepted form with only its address, name
// and comment replaced. If the first dialog is declined, the question is never asked and each row
// gets its own dialog. Returns the number of tasks added.
int AddLinkListSelection(const LinkList& list, std::span<const std::size_t> ticked,
                         HandoverUi& ui) {
  int added = 0;
  bool first = true;
  std::optional<NewTaskForm> sameSettings;
  for (std::size_t index : ticked) {
    // Indexes beyond the list and rows without "://" are skipped; neither counts as the first row.
    if (index >= list.rows.size()) continue;
    const LinkListRow& row = list.rows[index];
    if (row.address.find("://") == std::string::npos) continue;
    if (sameSettings) {
      NewTaskForm form = *sameSettings;
      form.address = row.address;
      form.name = NameFromAddress(row.address);
      form.comment = row.description;
      if (ui.AddTaskFromForm(form)) ++added;
      continue;
    }
    NewTaskForm accepted;
    const bool taken = ui.ShowNewTaskDialog(
        NewTaskRequest{row.address, list.pageAddress, row.description}, &accepted);
    if (taken) ++added;
    if (first && taken && ui.AskYesNo(GetLangString(lang::kMsgSameSetting))) {
      sameSettings = accepted;
    }
    first = false;
  }
  return added;
}

IsKnownAddress KnownInDatabase(TaskDatabase& database) {
  // The database is captured by reference and must outlive the returned function. While it is
  // closed, no address counts as known.
  return [&database](std::string_view address) {
    return database.IsOpen() && database.FindByAddress(address);
  };
}

IsKnownAddress KnownToEngine(Engine& engine) {
  return [&engine](std::string_view address) { return engine.KnowsAddress(address); };
}

// ---- the handlers -----------------------------------------------------------------------

HandoverHandler::HandoverHandler(const Settings& settings, const RegistryStore& registry,
                                 IsKnownAddress isKnown, HandoverUi& ui)
    : settings_(settings), registry_(registry), isKnown_(std::move(isKnown)), ui_(ui) {}

bool HandoverHandler::ConfirmSet() const {
  return settings_.GetOptionNumber(Option::kMonitorDownloadConfirm) != 0;
}

// Only with the confirm option set and `mayShowDialog` true is the dialog shown, in front;
// otherwise the request goes to AcceptNewTask at once. "-ne" makes CommandLineMessage pass false.
bool HandoverHandler::Offer(const NewTaskRequest& request, bool mayShowDialog) {
  if (mayShowDialog && ConfirmSet()) {
    ui_.BringToFront();
    return ui_.ShowNewTaskDialog(request, nullptr);
  }
  return ui_.AcceptNewTask(request);
}

int HandoverHandler::AddUrlMessage() {
  // Only the referrer, address and comment lines are read.
  auto lines = ReadHandoverFile(3);
  if (!lines) return 0;
  const HandoverAddress entry = HandoverAddressFromLines(*lines);
  return Offer(MakeNewTaskRequest(entry.address, entry.referrer, entry.comment), true) ? 1 : 0;
}

int HandoverHandler::HookLinkMessage(const BrowserSession& session) {
  // With the browser-monitor value at 0, the caught link is ignored and the file is not even read.
  if (registry_.GetDword(RegistryStore::kProgramKey, registry::kMonitorIe, 0) == 0) return 0;
  auto lines = ReadHandoverFile(3);
  if (!lines) return 0;
  const HandoverAddress entry = HandoverAddressFromLines(*lines);
  const std::string address = TrimBlanks(RemoveLineBreaks(entry.address));
  if (!PassesSchemeTest(address)) return 0;
  // An address the database or engine already knows is not offered again.
  if (isKnown_ && isKnown_(address)) return 0;
  NewTaskRequest request = MakeNewTaskRequest(address, entry.referrer, entry.comment);
  request.cookie = session.cookie;
  request.userAgent = session.userAgent;
  return Offer(request, true) ? 1 : 0;
}

int HandoverHandler::CommandLineMessage(const CommandLineRequest* request) {
  // A null request is a payload that DecodeCommandLineRequest refused.
  if (!request) return 0;
  const std::string address = TrimBlanks(RemoveLineBreaks(request->url));
  if (!PassesSchemeTest(address)) return 0;
  return Offer(MakeNewTaskRequest(address, request->referrer, request->comment),
               request->showDialog)
             ? 1
             : 0;
}

int HandoverHandler::AddListMessage() {
  ui_.BringToFront();
  // The whole file is read up to the default line limit. A file that cannot be read shows an empty
  // list, and the message still returns 1.
  auto lines = ReadHandoverFile();
  ui_.ShowLinkList(lines ? ReadLinkList(*lines) : LinkList{});
  return 1;
}

// The result becomes the socket reply; 0 for a message number this handler does not know.
int HandoverHandler::Handle(uint32_t message, std::string_view payload) {
  switch (message) {
    case kActivateMessage:
      ui_.BringToFront();
      return 1;
    case kAddListMessage:
      return AddListMessage();
    case kAddUrlMessage:
      return AddUrlMessage();
    case kHookLinkMessage:
      return HookLinkMessage(DecodeBrowserSession(payload));
    case kCommandLineMessage: {
      const auto request = DecodeCommandLineRequest(payload);
      return CommandLineMessage(request ? &*request : nullptr);
    }
    default:
      return 0;
  }
}

int DispatchOwnCommandLine(const CommandLineRequest& request, HandoverHandler& handler,
                           MainLoop& loop) {
  // Messages that read the hand-over file are posted, so the file is read when the main loop runs
  // them, not during this call. An address given on the command line is handled at once.
  switch (DispatchOf(request)) {
    case CommandLineDispatch::kAddUrl:
      loop.post([&handler] { handler.AddUrlMessage(); });
      return 0;
    case CommandLineDispatch::kAddList:
      loop.post([&handler] { handler.AddListMessage(); });
      return 0;
    case CommandLineDispatch::kHookLink:
      loop.post([&handler] { handler.HookLinkMessage(); });
      return 0;
    case CommandLineDispatch::kCommandLine:
      return handler.CommandLineMessage(&request);
    case CommandLineDispatch::kNone:
      return 0;
  }
  return 0;
}

// ---- one program per profile ------------------------------------------------------------

namespace {
std::string NotAnAddress(const std::string& url) {
  return "\"" + url + "\" is not an address Kestrix can download.";
}
}  // namespace

int HandToRunningInstance(const CommandLineRequest& request, const fs::path& socketPath,
                          std::string* why) {
  // Brings the owner to the front first. That result stands only when no second message follows,
  // as with an empty address.
  InstanceCallResult result = PostToInstance(socketPath, kActivateMessage);
  switch (DispatchOf(request)) {
    case CommandLineDispatch::kAddUrl:
      result = PostToInstance(socketPath, kAddUrlMessage);
      break;
    case CommandLineDispatch::kAddList:
      result = PostToInstance(socketPath, kAddListMessage);
      break;
    case CommandLineDispatch::kHookLink:
      result = PostToInstance(socketPath, kHookLinkMessage);
      break;
    case CommandLineDispatch::kCommandLine:
      // Without an address the program was only to come to the front.
      if (request.url.empty()) break;
      // An invalid address gives exit code 2 without a second message; the owner has already been
      // asked to come to the front.
      if (const std::string address = TrimBlanks(RemoveLineBreaks(request.url));
          !PassesSchemeTest(address) || !NamesAServer(address)) {
        if (why) *why = NotAnAddress(request.url);
        return 2;
      }
      // The running program takes it as it takes its own command line (the new-task dialog,
      // or added at once with -ne): the user asked for it, whatever browser catching says.
      result = PostToInstance(socketPath, kCommandLineMessage, EncodeCommandLineRequest(request));
      break;
    case CommandLineDispatch::kNone:
      if (why) *why = NotAnAddress(request.url);
      return 2;
  }
  // Exit codes: 0 when the message was delivered, 1 when the owner did not take it, 2 for an
  // address that cannot be downloaded.
  if (result.delivered()) return 0;
  if (why) {
    *why = "The running program did not take the command line";
    if (!result.error.empty()) *why += ": " + result.error;
    *why += ".";
  }
  return 1;
}

InstanceCallResult HandOverAddress(const fs::path& socketPath, const HandoverAddress& entry,
                                   int replyTimeoutMs, const BrowserSession& session) {
  // The file must not be overwritten while an owner might still be reading the last one, so
  // the owner is asked first whether it is there at all.
  if (ProbeInstance(socketPath) != InstanceCallStatus::kDelivered) {
    InstanceCallResult result;
    result.status = InstanceCallStatus::kNoInstance;
    result.error = "no program listens at " + socketPath.string();
    return result;
  }
  std::string error;
  if (!WriteHandoverAddress(entry, &error)) {
    InstanceCallResult result;
    result.error = error;
    return result;
  }
  // The cookie and user agent travel in the frame payload, not in the hand-over file.
  return SendToInstance(socketPath, kHookLinkMessage, EncodeBrowserSession(session),
                        replyTimeoutMs);
}

InstanceStart StartInstance(const CommandLineRequest& request,
                            const InstanceStartOptions& options) {
  InstanceStart start;
  if (options.profileDir.empty()) {
    DirResult profile = ProfileDirectory();
    if (!profile) {
      start.exitCode = 2;
      start.message = profile.error;
      return start;
    }
    start.profileDir = profile.path;
  } else {
    start.profileDir = options.profileDir;
  }
  if (options.socketPath.empty()) {
    DirResult run = RunDirectory();
    if (!run) {
      start.exitCode = 2;
      start.message = run.error;
      return start;
    }
    start.socketPath = InstanceSocketPath(run.path, start.profileDir);
  } else {
    start.socketPath = options.socketPath;
  }

  using Clock = std::chrono::steady_clock;
  // A negative wait counts as 0. Then one failed lock attempt with a holder that does not answer
  // ends the start at once.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, options.ownerWaitMs));
  auto lock = std::make_unique<InstanceLock>();
  for (;;) {
    // Each round tries the lock again, then asks whether its holder answers on the socket.
    const InstanceLock::Outcome outcome = lock->Acquire(start.profileDir, options.program);
    if (outcome == InstanceLock::Outcome::kAcquired) break;
    if (outcome == InstanceLock::Outcome::kError) {
      start.exitCode = 2;
      start.message =
          "The profile " + start.profileDir.string() + " cannot be used: " + lock->Error() + ".";
      return start;
    }
    if (ProbeInstance(start.socketPath) == InstanceCallStatus::kDelivered) {
      start.role = InstanceRole::kHandedOver;
      start.exitCode = HandToRunningInstance(request, start.socketPath, &start.message);
      if (start.exitCode == 0) start.message = "Handed over to " + HolderText(*lock) + ".";
      return start;
    }
    if (Clock::now() >= deadline) {
      // Two programs on one profile would write one record file: a holder that does not
      // answer (kestrix-cli, or a program hanging at its start or end) keeps this one out.
      start.exitCode = 2;
      const std::string holder = HolderText(*lock);
      start.message = "The profile " + start.profileDir.string() + " is in use by " + holder +
                      ", which does not take addresses; close it or use another profile "
                      "(KESTRIX_HOME).";
      return start;
    }
    // Polls every 50 ms until the lock is free, the holder answers, or the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  start.role = InstanceRole::kOwner;
  // The profile stays locked for as long as start.lock lives.
  start.lock = std::move(lock);
  // The browser side starts the program from this folder.
  const fs::path programDir =
      options.programDir.empty() ? ExecutableDirectory() : options.programDir;
  if (!programDir.empty()) {
    // The program folder is written into the registry store of the profile, unless
    // options.registryFile names another file.
    RegistryStore store(options.registryFile.empty() ? start.profileDir / RegistryStore::kFileName
                                                     : options.registryFile);
    RegistryValues(store).SetProgramDirectory(programDir);
  }
  return start;
}

// ---- serving the socket -----------------------------------------------------------------

InstanceHost::InstanceHost(MainLoop& loop, HandoverHandler& handler)
    : loop_(loop), handler_(handler) {}

InstanceHost::~InstanceHost() {
  Stop();
}

bool InstanceHost::Start(const fs::path& socketPath, std::string* error) {
  // A second Start first stops the earlier server, which also clears the flag that its posted
  // tasks check.
  Stop();
  alive_ = std::make_shared<bool>(true);
  std::shared_ptr<bool> alive = alive_;
  MainLoop* loop = &loop_;
  HandoverHandler* handler = &handler_;
  // Each frame is posted to the main loop, so the handler always runs there and never on the
  // server's side.
  return server_.Start(
      socketPath,
      [loop, handler, alive](InstanceFrame frame, InstanceReply reply) {
        // std::function wants a copyable closure; the reply travels in a shared box.
        auto box = std::make_shared<InstanceReply>(std::move(reply));
        auto payload = std::make_shared<std::string>(std::move(frame.payload));
        const uint32_t message = frame.message;
        loop->post([handler, alive, box, payload, message] {
          // Once Stop has cleared the flag, a task still waiting in the loop neither calls the
          // handler nor sends a reply.
          if (!*alive) return;
          const int result = handler->Handle(message, *payload);
          box->Send(result);
        });
      },
      error);
}

void InstanceHost::Stop() {
  server_.Stop();
  if (alive_) *alive_ = false;
  alive_.reset();
}

}  // namespace kestrix
