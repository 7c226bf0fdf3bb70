#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "TestSupport.h"
#include "watch/WatchLoop.h"

namespace tarvolen {
namespace {

namespace fs = std::filesystem;

constexpr double kFps = 25.0;
constexpr double kFrameMs = 1000.0 / kFps;
const cv::Size kSize(160, 120);
const char* const kSource = "rtsp://u:***@cam/1";

using Bursts = std::vector<std::pair<int, int>>;  // inclusive frame ranges with a moving square

// A dark scene; during the bursts a bright square moves across it. With
// `stillSquares`, two more squares stand still in every frame.
cv::Mat sceneFrame(int index, const Bursts& bursts, bool stillSquares = false) {
    cv::Mat frame(kSize, CV_8UC3, cv::Scalar(50, 50, 50));
    for (const auto& [first, last] : bursts) {
        if (index < first || index > last) continue;
        const int x = 10 + (index - first) * 3 % 120;
        cv::rectangle(frame, cv::Rect(x, 40, 14, 14), cv::Scalar(230, 230, 230), cv::FILLED);
    }
    if (stillSquares) {
        cv::rectangle(frame, cv::Rect(20, 80, 12, 12), cv::Scalar(220, 220, 220), cv::FILLED);
        cv::rectangle(frame, cv::Rect(120, 20, 12, 12), cv::Scalar(220, 220, 220), cv::FILLED);
    }
    return frame;
}

// The scene as a source the frame reader reads.
class Scene : public VideoInput {
public:
    Scene(int count, Bursts b) : frames(count), bursts(std::move(b)) {}
    bool read(cv::Mat& picture, double& positionMs, std::int64_t& index) override {
        if (next >= frames) return false;
        picture = sceneFrame(next, bursts);
        positionMs = next * kFrameMs;
        index = next++;
        return true;
    }
    void rewindToSecondFrame() override {}
    void release() override {}

private:
    int frames;
    Bursts bursts;
    int next = 0;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class WatchLoopTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        DetectorParameters parameters;
        parameters.num_frames = 2;
        parameters.num_threads = 1;
        ASSERT_TRUE(detector.setParameters(parameters));
        run.source = kSource;
        run.fileSource = true;
        run.fileFps = kFps;
        run.frameSize = kSize;
        run.events.enabled = true;
        run.events.folder = dir.string();
        run.events.preSeconds = 0.2;
        run.events.postSeconds = 0.4;
    }

    WatchObservers observers() {
        WatchObservers o;
        o.onFrame = [this](const cv::Mat& annotated) {
            ++framesSeen;
            EXPECT_EQ(annotated.size(), kSize);
        };
        o.onEventStart = [this](const std::string& json) { heard.push_back("start " + json); };
        o.onEventEnd = [this](const std::string& line, const std::string& clip) {
            heard.push_back("end " + line);
            EXPECT_TRUE(fs::exists(clip)) << clip;
        };
        o.onStateChange = [this] { states.push_back(sourceStateName(board.snapshot().state)); };
        return o;
    }

    void feed(WatchLoop& loop, int first, int last, const Bursts& bursts, bool stillSquares = false) {
        for (int i = first; i <= last; ++i) {
            DecodedFrame frame;
            frame.picture = sceneFrame(i, bursts, stillSquares);
            frame.index = i;
            frame.positionMs = i * kFrameMs;
            loop.processFrame(frame);
        }
    }

    std::vector<std::string> logLines() const { return linesOf(test::readFile(dir / "events.jsonl")); }

    Detector detector;
    WatchRun run;
    WatchStatusBoard board{WatchStatus{}};
    std::ostringstream messages;
    std::vector<std::string> heard;
    std::vector<std::string> states;
    int framesSeen = 0;
};

TEST_F(WatchLoopTest, AFilePlaysToItsEndWithEveryEventLoggedAndHeardOf) {
    WatchLoop loop(run, detector, board, observers(), messages);
    ASSERT_TRUE(loop.recording());
    FrameReaderSettings settings;
    settings.onEmptyRead = EmptyReadPolicy::ToEnd;
    settings.conformTo = kSize;
    FrameReader reader(std::make_unique<Scene>(140, Bursts{{20, 34}, {80, 94}}), settings);
    EXPECT_EQ(loop.run(reader, [] { return false; }), WatchEnd::SourceEnded);
    loop.finish();

    const std::vector<std::string> log = logLines();
    ASSERT_EQ(log.size(), 2u);
    ASSERT_EQ(heard.size(), 4u);
    // Each event is heard of as it starts, and again with its log line once
    // its clip is finished (perhaps after the next one started).
    std::vector<std::size_t> starts;
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < heard.size(); ++i)
        (heard[i].rfind("start ", 0) == 0 ? starts : ends).push_back(i);
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    for (std::size_t e = 0; e < 2; ++e) {
        const nlohmann::json start = nlohmann::json::parse(heard[starts[e]].substr(6));
        const nlohmann::json line = nlohmann::json::parse(log[e]);
        EXPECT_LT(starts[e], ends[e]);
        EXPECT_EQ(heard[ends[e]], "end " + log[e]);
        EXPECT_EQ(start["file"], line["file"]);
        EXPECT_EQ(start["start"], line["start"]);
        EXPECT_EQ(start["start_frame"], line["start_frame"]);
    }
    // A file's frames are timed by their place in it: 40 ms apart.
    const nlohmann::json first = nlohmann::json::parse(log[0]);
    const auto ms = [](const nlohmann::json& line, const char* key) {
        std::tm t{};
        int millis = 0;
        std::istringstream in(line[key].get<std::string>());
        in >> std::get_time(&t, "%Y-%m-%dT%H:%M:%S");
        in.ignore(1) >> millis;
        return static_cast<long long>(timegm(&t)) * 1000 + millis;
    };
    EXPECT_EQ(
        ms(first, "end") - ms(first, "start"),
        static_cast<long long>((first["end_frame"].get<int>() - first["start_frame"].get<int>()) * kFrameMs));

    const WatchStatus status = board.snapshot();
    EXPECT_EQ(status.state, SourceState::Up);
    EXPECT_EQ(status.framesRead, 140);
    EXPECT_EQ(status.events, 2);
    EXPECT_FALSE(status.openEvent);
    EXPECT_GT(status.fps, 0.0);  // as fast as the frames were processed
    EXPECT_EQ(framesSeen, 140);
    EXPECT_EQ(states, std::vector<std::string>{"up"});
    std::string expected;
    for (const std::string& line : log)
        expected +=
            "Event recorded: " + (dir / nlohmann::json::parse(line)["file"].get<std::string>()).string() +
            "\n";
    EXPECT_EQ(messages.str(), expected);
}

TEST_F(WatchLoopTest, TheOpenEventIsOnTheBoardWithItsPeak) {
    WatchLoop loop(run, detector, board, observers(), messages);
    feed(loop, 0, 39, Bursts{{20, 39}});
    const WatchStatus status = board.snapshot();
    ASSERT_TRUE(status.openEvent);
    EXPECT_EQ(status.openEvent->peakObjects, 1);
    EXPECT_EQ(status.openEvent->start, nlohmann::json::parse(heard.at(0).substr(6))["start"]);
    EXPECT_EQ(status.events, 0);
}

TEST_F(WatchLoopTest, ALostSourceFinishesTheOpenEventAndSaysSoOnce) {
    WatchLoop loop(run, detector, board, observers(), messages);
    feed(loop, 0, 59, Bursts{{20, 59}});
    ASSERT_TRUE(board.snapshot().openEvent);
    loop.onSourceLost();
    loop.onSourceLost();
    const std::vector<std::string> log = logLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(log[0])["end_frame"], 59);
    const std::vector<std::string> said = linesOf(messages.str());
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], std::string("Video source lost: ") + kSource);
    EXPECT_EQ(said[1].rfind("Event recorded: ", 0), 0u);
    const WatchStatus status = board.snapshot();
    EXPECT_EQ(status.state, SourceState::Lost);
    EXPECT_EQ(status.fps, 0.0);
    EXPECT_FALSE(status.openEvent);
    EXPECT_EQ(status.events, 1);
    EXPECT_EQ(states, (std::vector<std::string>{"up", "lost"}));
}

// After a drop the scene may have changed (here: two squares stand where
// there were none). The detector starts afresh, so the change is the new
// background, not an event; without the fresh start it would be one.
TEST_F(WatchLoopTest, TheDropItselfMakesNoEvent) {
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "after a drop" : "without a drop");
        fs::remove_all(dir);
        detector.reset();
        WatchLoop loop(run, detector, board, observers(), messages);
        feed(loop, 0, 99, Bursts{{10, 24}});  // an event, over before the drop
        if (dropped) {
            loop.onSourceLost();
            loop.onSourceBack(std::chrono::duration<double>(12.34), kSize);
        }
        feed(loop, 100, 199, Bursts{}, true);
        loop.finish();
        EXPECT_EQ(loop.eventsLogged(), dropped ? 1 : 2);
        EXPECT_EQ(board.snapshot().events, loop.eventsLogged());
    }
    const std::vector<std::string> said = linesOf(messages.str());
    EXPECT_NE(std::find(said.begin(), said.end(), "Video source back after 12.3 s"), said.end());
    const WatchStatus status = board.snapshot();
    EXPECT_EQ(status.state, SourceState::Up);
    ASSERT_TRUE(status.lastOutageSeconds);
    EXPECT_DOUBLE_EQ(*status.lastOutageSeconds, 12.34);
}

TEST_F(WatchLoopTest, AFolderThatCannotBeMadeLeavesRecordingOff) {
    std::ofstream(dir / "file") << "in the way";
    run.events.folder = (dir / "file" / "events").string();
    WatchLoop loop(run, detector, board, observers(), messages);
    EXPECT_FALSE(loop.recording());
    EXPECT_EQ(messages.str().rfind("Event recording off: cannot create the folder ", 0), 0u);
}

}  // namespace
}  // namespace tarvolen
