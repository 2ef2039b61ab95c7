#pragma once

// How addresses reach the program that owns the profile: from a later start of the program,
// from the browser side and from the program's own command line. Every way ends in the
// new-task dialog (shown, or accepted at once) or in the link list dialog; the dialogs are
// behind HandoverUi, so that the windowed program and kestrix-cli share all of this.
//
// The address itself travels in "TEMPURL.TXT" in the private run directory, in one of two
// layouts:
//   single address: referrer, address, comment (one line each)
//   address list:   the page address, then pairs of lines: an address and its text
// Writers end every line with LF; readers accept CR LF as well. Nobody deletes the file: every
// hand-over overwrites it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/url_catching.h"
#include "core/new_task.h"
#include "platform/instance_channel.h"
#include "platform/instance_lock.h"

namespace kestrix {

class Engine;
class MainLoop;
class RegistryStore;
class Settings;
class TaskDatabase;

// ---- the hand-over file -----------------------------------------------------------------

inline constexpr char kHandoverFileName[] = "TEMPURL.TXT";
// A reader keeps at most this many bytes of a line (cut on a character boundary); the rest of
// a longer line is skipped, so it cannot turn into lines of its own. Twice the longest address
// a task takes: an address too long for a task is still too long after the cut, and is
// refused rather than taken as a shorter address.
inline constexpr std::size_t kHandoverLineMax = 2 * kMaxTaskTextBytes;
// A reader stops after this many bytes of the file.
inline constexpr std::size_t kHandoverFileMax = 64u << 20;

// The lines of `text` by the reading rules above (a last line without LF counts; an empty text
// has no lines). At most `maxLines` lines are returned.
std::vector<std::string> SplitHandoverLines(std::string_view text, std::size_t maxLines = SIZE_MAX);

// The lines of "TEMPURL.TXT" in the run directory (never through a symbolic link); nullopt
// with *error when the file cannot be opened.
std::optional<std::vector<std::string>> ReadHandoverFile(std::size_t maxLines = SIZE_MAX,
                                                         std::string* error = nullptr);

// Replaces "TEMPURL.TXT" by `lines`, each ended by LF. Carriage returns and line feeds inside
// a line are removed, so that no value can shift the lines after it. False with *error when
// the file cannot be created or written.
bool WriteHandoverFile(std::span<const std::string> lines, std::string* error = nullptr);

struct HandoverAddress {
  std::string referrer;
  std::string address;
  std::string comment;
  bool operator==(const HandoverAddress&) const = default;
};

// The single-address layout; missing lines read as empty.
HandoverAddress HandoverAddressFromLines(std::span<const std::string> lines);
bool WriteHandoverAddress(const HandoverAddress& entry, std::string* error = nullptr);

// What a browser knows about an address besides its page: the cookie it would send for it
// and its user agent. Travels as the payload of HookLinkMessage, as "Cookie: ..." and
// "User-Agent: ..." lines; values lose their line breaks, unknown lines are ignored.
struct BrowserSession {
  std::string cookie;
  std::string userAgent;
  bool operator==(const BrowserSession&) const = default;
};
std::string EncodeBrowserSession(const BrowserSession& session);
BrowserSession DecodeBrowserSession(std::string_view payload);

// ---- the link list ----------------------------------------------------------------------

struct LinkListRow {
  std::string description;
  std::string extension;
  std::string address;
  bool operator==(const LinkListRow&) const = default;
};

struct LinkList {
  std::string pageAddress;
  // In the order the dialog shows them: every row read goes on top, so the last pair of the
  // file comes first.
  std::vector<LinkListRow> rows;
};

// The extension column of an address: the part after its last "/", then the part of that after
// its last "." (none when the only "." is its first character), cut before the first "?" and
// then before the first "&".
std::string LinkExtension(std::string_view address);

// Reads the address-list layout: line 1 is the page address, then pairs of lines. A pair whose
// address has no "://" after its first character is skipped; a pair equal in text and address
// to a row already listed is not added again; an odd last line is an address with an empty
// text. Carriage returns and line feeds are removed from every column.
LinkList ReadLinkList(std::span<const std::string> lines);

// ---- tests and clean-ups of a handed-over address ----------------------------------------

// The schemes a hand-over may bring, compared without case: "http://", "https://", "mmsh://",
// "mmst://", "rtsp://", "ftp://", "mms://".
bool PassesSchemeTest(std::string_view address);
std::string RemoveLineBreaks(std::string_view text);
// Blanks and tabs off both ends.
std::string TrimBlanks(std::string_view text);

// ---- the dialogs ------------------------------------------------------------------------

// What the new-task dialog is filled with: the address without line breaks, the referrer and
// the comment also trimmed.
struct NewTaskRequest {
  std::string address;
  std::string referrer;
  std::string comment;
  // The browser's cookie for the address and its user agent, when a browser handed it over.
  std::string cookie{};
  std::string userAgent{};
  bool operator==(const NewTaskRequest&) const = default;
};
NewTaskRequest MakeNewTaskRequest(std::string_view address, std::string_view referrer,
                                  std::string_view comment);

// The windows a hand-over may open. The windowed program shows real dialogs; kestrix-cli and
// tests accept at once. All calls come on the main thread.
class HandoverUi {
 public:
  virtual ~HandoverUi() = default;

  // Raises the main window above the window that has the focus now.
  virtual void BringToFront() = 0;
  // Shows the new-task dialog filled with `request`, modally. True when the user accepted it
  // and the task was added; the boxes as accepted then go to *accepted (when not null).
  virtual bool ShowNewTaskDialog(const NewTaskRequest& request, NewTaskForm* accepted) = 0;
  // The dialog's OK with the boxes as the request and the defaults fill them, without showing
  // it. True when the task was added.
  virtual bool AcceptNewTask(const NewTaskRequest& request) = 0;
  // Adds a task from filled-in boxes without any dialog. True when the task was added.
  virtual bool AddTaskFromForm(const NewTaskForm& form) = 0;
  // Shows the link list dialog modally; its OK calls AddLinkListSelection.
  virtual void ShowLinkList(const LinkList& list) = 0;
  // A Yes/No question in a topmost box titled "Kestrix"; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
};

// The link list dialog's OK: the ticked rows (indexes into list.rows), in list order, whose
// address holds "://". The first goes through the new-task dialog; when the user accepts it
// and answers Yes to "Use the same settings for the other files?", the others are added with
// its boxes, each with its own address, comment and the file name its address suggests;
// otherwise each shows the dialog. Returns the number of tasks added.
int AddLinkListSelection(const LinkList& list, std::span<const std::size_t> ticked, HandoverUi& ui);

// The duplicate test of a hand-over: the database holds a task with this address (compared as
// the database compares addresses). Only for the main thread, like the database.
IsKnownAddress KnownInDatabase(TaskDatabase& database);
// The same test against the engine's database.
IsKnownAddress KnownToEngine(Engine& engine);

// ---- the handlers -----------------------------------------------------------------------

// The four hand-over messages as the main window handles them. Main thread only.
class HandoverHandler {
 public:
  // `settings` gives "Monitor download Confirm", `registry` "Monitor IE"; `isKnown` is the
  // duplicate test (null: nothing is known).
  HandoverHandler(const Settings& settings, const RegistryStore& registry, IsKnownAddress isKnown,
                  HandoverUi& ui);

  // A single address from a browser menu page; 1 when it was taken (the dialog was not
  // cancelled), 0 otherwise.
  int AddUrlMessage();
  // A caught browser link or a later start's address: only while "Monitor IE" is on, only for
  // the hand-over schemes, never for an address the database already holds. 1 when the task
  // was added. `session` goes with the address to the new task.
  int HookLinkMessage(const BrowserSession& session = {});
  // The program's own command line (null: nothing). 1 when the task was added.
  int CommandLineMessage(const CommandLineRequest* request);
  // An address list: the link list dialog. Always 1.
  int AddListMessage();

  // Runs the handler of a frame's message number (kActivateMessage brings the window to the
  // front); 0 for a number it does not know or a payload it cannot read.
  int Handle(uint32_t message, std::string_view payload);

  HandoverUi& Ui() const { return ui_; }

 private:
  bool ConfirmSet() const;
  // Shows the dialog (with the window brought to the front) or accepts at once.
  bool Offer(const NewTaskRequest& request, bool mayShowDialog);

  const Settings& settings_;
  const RegistryStore& registry_;
  IsKnownAddress isKnown_;
  HandoverUi& ui_;
};

// The first instance's own command line, once its window runs: the three words post their
// message to the main loop; an address that passes the address test goes straight to
// CommandLineMessage (returned); anything else does nothing (0).
int DispatchOwnCommandLine(const CommandLineRequest& request, HandoverHandler& handler,
                           MainLoop& loop);

// ---- one program per profile ------------------------------------------------------------

struct InstanceStartOptions {
  // Named in the lock file, so that a refused start can say who holds the profile.
  std::string program = "kestrix";
  // Empty: ProfileDirectory().
  std::filesystem::path profileDir;
  // Empty: the instance socket of the profile in RunDirectory().
  std::filesystem::path socketPath;
  // The folder the browser side starts the program from, written as the default value of the
  // program's registry key at every start in charge. Empty: ExecutableDirectory().
  std::filesystem::path programDir;
  // Empty: "registry.txt" in the profile directory.
  std::filesystem::path registryFile;
  // A profile that is locked while nobody answers at its socket belongs to a program that is
  // starting or ending; so long the start waits for it to answer or to let go.
  int ownerWaitMs = 3000;
};

enum class InstanceRole {
  kOwner,       // this process holds the profile: run, serve the socket
  kHandedOver,  // handed to a running program; exit with exitCode (0 once it took the
                // command line, else `message` says why)
  kRefused,     // neither; `message` says why; exit with exitCode
};

struct InstanceStart {
  InstanceRole role = InstanceRole::kRefused;
  int exitCode = 0;
  std::string message;
  std::filesystem::path profileDir;
  std::filesystem::path socketPath;
  // kOwner: the claim, to be kept for the life of the process.
  std::unique_ptr<InstanceLock> lock;
};

// The first steps of a start of the windowed program: claim the profile, or hand the command
// line to the program that holds it (bring it to the front; the three words post their
// message; an address goes as a CommandLineMessage, which the program takes as it takes its
// own command line).
InstanceStart StartInstance(const CommandLineRequest& request,
                            const InstanceStartOptions& options = {});

// The hand-over part alone, for a start that found an owner at `socketPath`. Returns the exit
// code of such a start: 0 once the owner has the command line, 1 when it could not be
// delivered, 2 for an address that is none; *why then says so.
int HandToRunningInstance(const CommandLineRequest& request,
                          const std::filesystem::path& socketPath, std::string* why = nullptr);

// Writes `entry` to the hand-over file and sends HookLinkMessage, waiting for the answer (the
// owner may show its dialog first): what the browser host and kestrix-cli do for one address.
InstanceCallResult HandOverAddress(const std::filesystem::path& socketPath,
                                   const HandoverAddress& entry, int replyTimeoutMs = -1,
                                   const BrowserSession& session = {});

// Serves the instance socket for the owner: frames go to the main loop, where the handler
// runs; a frame awaiting an answer gets the handler's result.
class InstanceHost {
 public:
  InstanceHost(MainLoop& loop, HandoverHandler& handler);
  ~InstanceHost();
  InstanceHost(const InstanceHost&) = delete;
  InstanceHost& operator=(const InstanceHost&) = delete;

  bool Start(const std::filesystem::path& socketPath, std::string* error = nullptr);
  // Main thread: no handler runs after this, even for frames already queued.
  void Stop();
  bool Running() const { return server_.Running(); }

 private:
  MainLoop& loop_;
  HandoverHandler& handler_;
  InstanceServer server_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kestrix
