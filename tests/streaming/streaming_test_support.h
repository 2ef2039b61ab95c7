#pragma once

// What the streaming suites share: the own MMS test servers (which serve ASF files that ffmpeg
// made) and an engine fixture that records addresses through the whole download path.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/engine.h"
#include "support/asf_media.h"
#include "support/engine_fixture.h"
#include "support/mms_test_server.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace kestrix::test {

// The engine fixture of the streaming suites, with small segments and a data time-out of 20.
class StreamingEngineTest : public EngineFixture<ConnectionLogObserver> {
 protected:
  StreamingEngineTest() : EngineFixture(10, "1") {}

  void SetUp() override {
    EngineFixture::SetUp();
    settings_.SetOptionString(Option::kDataTimeout, "20");
  }
  // Every log line of every connection so far (kept by the observer as they came).
  std::string Logs(const Task&) const { return observer_.AllLogs(); }
};

// The engine fixture with an ASF source that ffmpeg made, and the checks every recording
// goes through.
class AsfSourceEngineTest : public StreamingEngineTest {
 protected:
  void SetUp() override {
    StreamingEngineTest::SetUp();
    source_ = Dir() / "source.asf";
    ASSERT_TRUE(MakeAsfFile(source_, {6, 1400, true}));
    ASSERT_TRUE(SplitAsfFile(ReadFile(source_), sourceParts_));
  }

  // The recording holds the source's packets byte for byte followed by one index trailer,
  // and passes ffprobe (same streams and packets as the source) and ffmpeg's decoder.
  void ExpectSamePackets(const std::filesystem::path& recorded) {
    const std::string bytes = ReadFile(recorded);
    AsfParts parts;
    ASSERT_TRUE(SplitAsfFile(bytes, parts));
    EXPECT_EQ(parts.header.size(), sourceParts_.header.size());
    ASSERT_EQ(parts.packets.size(), sourceParts_.packets.size());
    for (std::size_t i = 0; i < parts.packets.size(); ++i) {
      ASSERT_TRUE(parts.packets[i] == sourceParts_.packets[i]) << "packet " << i;
    }
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(parts.dataEnd) + 62);
    ExpectPlayable(recorded);
  }

  void ExpectPlayable(const std::filesystem::path& recorded) {
    const ProbeSummary probe = Probe(recorded);
    ASSERT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.codecs, (std::vector<std::string>{"wmv2", "wmav2"}));
    EXPECT_EQ(probe.packets, Probe(source_).packets);
    EXPECT_EQ(DecodeErrors(recorded), "");
  }

  // A simulated broadcast of the source recorded until every packet has arrived, then stopped
  // by the user: the task completes with a file that announces what was recorded, whose
  // times start at the recording's start.
  // Records the live broadcast at `path` and stops it; the recording must be `fileName`.
  void RecordLiveAndStop(const std::string& script, const std::string& scheme,
                         const std::string& liveLog, const std::string& path = "/live.asf",
                         const std::string& fileName = "live.asf") {
    MmsTestServer server(script);
    ASSERT_TRUE(server.Start(source_, {"--live"})) << server.Error();
    Make();
    auto task = Add(server.Url(scheme, path));
    ASSERT_TRUE(task);
    const int64_t all =
        static_cast<int64_t>(sourceParts_.header.size()) +
        static_cast<int64_t>(sourceParts_.packets.size()) * sourceParts_.packetLength;
    ASSERT_TRUE(RunUntil([&] { return task->segments.Live(0) >= all; })) << Logs(*task);
    EXPECT_EQ(task->sizeUnknown.load(), 1);
    engine_->StopTask(task->id);
    ASSERT_TRUE(RunUntil([&] { return Finished(*task) || task->state == kStateFailed; }))
        << Logs(*task);
    ASSERT_TRUE(Finished(*task)) << "state " << task->state.load() << "\n" << Logs(*task);
    EXPECT_NE(Logs(*task).find(liveLog), std::string::npos) << Logs(*task);

    const std::filesystem::path recorded = downloads_ / fileName;
    EXPECT_EQ(task->Record().fileName.str(), fileName);
    const std::string bytes = ReadFile(recorded);
    AsfParts parts;
    ASSERT_TRUE(SplitAsfFile(bytes, parts));
    EXPECT_EQ(parts.packets.size(), sourceParts_.packets.size());
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(all) + 62);
    const ProbeSummary probe = Probe(recorded);
    EXPECT_GT(probe.duration, 4.0);
    EXPECT_LT(probe.duration, 8.0);
    ExpectPlayable(recorded);
  }

  std::filesystem::path source_;
  AsfParts sourceParts_;
};

}  // namespace kestrix::test
