/*
 * Implements the command-line side of talking to the program that owns a profile. The owner's
 * socket path comes from the run directory and the profile, and a probe tells whether the owner
 * takes addresses. HandOverAddresses sends each address in turn and reads the reply. The update
 * check reads its address from the profile's registry file. Addresses, errors and update answers
 * are passed through Printable before printing.
 */
#include "cli/cli_handover.h"

#include "app/handover.h"
#include "app/update_check.h"
#include "core/registry_values.h"
#include "platform/instance_channel.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"

namespace kestrix {
namespace {

// Addresses come from the user or a script; a control character must not drive the terminal.
std::string Printable(std::string_view text) {
  std::string out;
  // Only bytes below 0x20 and DEL become '?'. Bytes of 0x80 and up are kept, so UTF-8 text prints
  // as it is.
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

void PrintLine(std::FILE* file, const std::string& line) {
  std::fprintf(file, "%s\n", line.c_str());
  // Flushing after each line keeps the lines on out and err in order when both reach the same
  // terminal.
  std::fflush(file);
}

}  // namespace

std::filesystem::path OwnerSocketPath(const std::filesystem::path& profileDir) {
  return InstanceSocketPath(RunDirectoryPath(), profileDir);
}

bool OwnerTakesAddresses(const std::filesystem::path& profileDir) {
  // Only kDelivered counts; any other probe status means the owner does not take addresses.
  return ProbeInstance(OwnerSocketPath(profileDir)) == InstanceCallStatus::kDelivered;
}

int HandOverAddresses(const std::filesystem::path& profileDir, const CliOptions& options,
                      std::FILE* out, std::FILE* err) {
  const std::filesystem::path socket = OwnerSocketPath(profileDir);
  bool allTaken = true;
  for (const std::string& address : options.addresses) {
    // Every address carries the same referrer and comment; missing ones are sent as empty text.
    const HandoverAddress entry{options.referrer.value_or(""), address,
                                options.comment.value_or("")};
    const InstanceCallResult result = HandOverAddress(socket, entry);
    if (!result.delivered()) {
      PrintLine(err, "kestrix-cli: cannot hand " + Printable(address) +
                         " to the running program: " + Printable(result.error));
      // The first undelivered address ends the run with 2, and the addresses before it stay handed
      // over.
      return 2;
    }
    // A delivered address that got no answer, or was answered with 0, counts as not taken.
    if (result.answered && result.reply != 0) {
      PrintLine(out, "Handed over " + Printable(address));
    } else {
      PrintLine(out, "Not taken by the running program: " + Printable(address));
      allTaken = false;
    }
  }
  if (!allTaken) {
    RegistryStore store(profileDir / RegistryStore::kFileName);
    // The reason printed depends on the profile's Monitor IE setting, which is read only when some
    // address was not taken.
    if (!RegistryValues(store).MonitorIe()) {
      PrintLine(err,
                "kestrix-cli: the running program takes handed-over addresses only while "
                "browser catching (\"Monitor IE\") is on.");
    } else {
      PrintLine(err,
                "kestrix-cli: the running program refuses addresses it already has, and "
                "those whose new-task dialog was cancelled.");
    }
  }
  return allTaken ? 0 : 1;
}

int CheckUpdateCommand(const std::filesystem::path& profileDir, std::FILE* out) {
  RegistryStore store(profileDir / RegistryStore::kFileName);
  const UpdateAnswer answer = CheckForUpdate(UpdateAddress(store));
  PrintLine(out, Printable(answer.text));
  // The answer text is printed whatever the verdict, but only kNewVersion and kLatest give exit
  // code 0.
  const bool answered =
      answer.verdict == UpdateVerdict::kNewVersion || answer.verdict == UpdateVerdict::kLatest;
  return answered ? 0 : 2;
}

}  // namespace kestrix
