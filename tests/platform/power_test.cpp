/*
 * Tests the power helpers: picking dial-up connection UUIDs out of a listing of name, UUID and
 * type separated by colons, running a program directly with its arguments and capturing its
 * output, and checking that the system power actions are set.
 */
#include "platform/power.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

TEST(DialUpConnectionUuids, PicksTheDialUpTypes) {
  // Only the gsm, pppoe, cdma and ppp rows are kept, in listing order. An escaped colon in a name,
  // a CR LF ending, a line without fields and an empty line do not upset the split. The last line
  // counts without a trailing newline.
  const std::string listing =
      "Wired connection 1:0b3a4c1e-1111-2222-3333-444455556666:802-3-ethernet\n"
      "Mobile\\: Operator:5f0c2d7a-aaaa-bbbb-cccc-ddddeeeeffff:gsm\n"
      "DSL:6e1d3e8b-0000-1111-2222-333344445555:pppoe\r\n"
      "Old modem:7a2e4f9c-9999-8888-7777-666655554444:cdma\n"
      "lo:1c2d3e4f-5555-6666-7777-888899990000:loopback\n"
      "broken line without fields\n"
      "\n"
      "Dial:8b3f5a0d-1212-3434-5656-787890901212:ppp";
  EXPECT_EQ(DialUpConnectionUuids(listing),
            (std::vector<std::string>{
                "5f0c2d7a-aaaa-bbbb-cccc-ddddeeeeffff", "6e1d3e8b-0000-1111-2222-333344445555",
                "7a2e4f9c-9999-8888-7777-666655554444", "8b3f5a0d-1212-3434-5656-787890901212"}));
  EXPECT_TRUE(DialUpConnectionUuids("").empty());
}

TEST(RunProgram, ArgumentsArriveWholeWithoutAShell) {
  std::string out;
  // A shell would expand the variable and split at the blank.
  EXPECT_EQ(RunProgram({"printf", "%s|", "a b", "$HOME", "*"}, &out), 0);
  EXPECT_EQ(out, "a b|$HOME|*|");
}

TEST(RunProgram, ExitStatusAndMissingPrograms) {
  EXPECT_EQ(RunProgram({"true"}), 0);
  EXPECT_EQ(RunProgram({"false"}), 1);
  // -1 stands both for a program that could not be started and for an empty argument list.
  EXPECT_EQ(RunProgram({"kestrix-no-such-program-here"}), -1);
  EXPECT_EQ(RunProgram({}), -1);
}

TEST(SystemPowerActions, AreFilledIn) {
  const PowerActions actions = SystemPowerActions();
  // Only looked at, never called: a test must not switch the machine off.
  EXPECT_TRUE(static_cast<bool>(actions.powerOff));
  EXPECT_TRUE(static_cast<bool>(actions.hangUp));
}

}  // namespace
}  // namespace kestrix
