#pragma once

// Switching the computer off and hanging up dial-up lines when all work is done. Both run
// outside programs with an argument vector through posix_spawn, never through a shell.

#include <functional>
#include <string>
#include <vector>

namespace kestrix {

// The two actions as the engine calls them; tests inject their own.
struct PowerActions {
  std::function<bool()> powerOff;
  std::function<bool()> hangUp;
};

// The system's actions: RequestPowerOff and HangUpDialUpConnections.
PowerActions SystemPowerActions();

// Asks logind to power off (PowerOff over D-Bus with busctl, "systemctl poweroff" when that
// fails). True when one of them reported success.
bool RequestPowerOff();

// Deactivates every active NetworkManager connection of a dial-up type (ppp, gsm, cdma,
// pppoe), stopping at the first failure. True when every such connection went down (also when
// there was none); false when NetworkManager cannot be asked or a hang-up failed.
bool HangUpDialUpConnections();

// The UUIDs of the dial-up connections in the output of
// "nmcli -t -f NAME,UUID,TYPE connection show --active" (NAME may hold "\:" escapes).
std::vector<std::string> DialUpConnectionUuids(const std::string& nmcliOutput);

// Runs argv[0] (looked up in PATH) with argv, standard input from /dev/null, and waits for it.
// Returns its exit status, or -1 when it could not be started or did not exit normally.
// `output`, when given, receives what it wrote to standard output.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace kestrix
