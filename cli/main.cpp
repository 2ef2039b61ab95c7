/*
 * Hands the fix command to its own runner and everything else to RunCli.
 */
#include "cli/cli_fix.h"
#include "cli/cli_run.h"

int main(int argc, char** argv) {
  if (kestrix::IsFixCommand(argc, argv)) return kestrix::RunFixCommand(argc, argv);
  return kestrix::RunCli(argc, argv);
}
