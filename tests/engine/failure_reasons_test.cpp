/*
 * Tests FailureReasons, which keeps one line of text per task id in a file beside a task file and
 * reads it back in a later run; Set stores, Get returns, Retain prunes, and the static Read
 * parses.
 */
#include "engine/failure_reasons.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace kestrix {
namespace {

using FailureReasonsTest = test::Sandbox;

TEST_F(FailureReasonsTest, KeptForTheNextReaderAndForgottenWhenDone) {
  const std::string path = FailureReasons::PathFor((Dir() / "default.kxd").string());
  EXPECT_EQ(path, (Dir() / "default.kxd.reasons").string());
  {
    FailureReasons reasons;
    reasons.Open(path);
    EXPECT_EQ(reasons.Get(7), "");
    ASSERT_TRUE(reasons.Set(7, "HTTP 404 Not Found"));
    // Tab, CR and LF each become a space, so one reason stays on one line.
    ASSERT_TRUE(reasons.Set(-3, "Connection\trefused\r\n"));
    ASSERT_TRUE(reasons.Set(9, "Certificate not trusted: self-signed for host h"));
    // An empty reason removes id 9.
    ASSERT_TRUE(reasons.Set(9, ""));
  }
  // Lines come out sorted by id.
  EXPECT_EQ(test::ReadFile(path), "-3\tConnection refused  \n7\tHTTP 404 Not Found\n");

  FailureReasons again;
  again.Open(path);
  EXPECT_EQ(again.Get(7), "HTTP 404 Not Found");
  EXPECT_EQ(again.Get(9), "");
  // Only id 7 passes the predicate, so id -3 is dropped from the file.
  ASSERT_TRUE(again.Retain([](int32_t id) { return id == 7; }));
  EXPECT_EQ(test::ReadFile(path), "7\tHTTP 404 Not Found\n");
}

TEST_F(FailureReasonsTest, LinesThatAreNoReasonAreSkipped) {
  const std::string path = (Dir() / "x.reasons").string();
  // Only 12 and the unterminated last line pass; the rest lack a tab, have a bad, empty or
  // out-of-range id, or have no text.
  test::WriteFile(path, "12\tgood\nno tab\nx1\tbad id\n13\t\n\t14\n99999999999\tbig\n5\tlast");
  const std::map<int32_t, std::string> read = FailureReasons::Read(path);
  EXPECT_EQ(read, (std::map<int32_t, std::string>{{12, "good"}, {5, "last"}}));
  EXPECT_TRUE(FailureReasons::Read((Dir() / "missing").string()).empty());
}

}  // namespace
}  // namespace kestrix
