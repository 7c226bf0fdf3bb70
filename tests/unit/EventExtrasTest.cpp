// Live event recording's hooks, snapshots and retention, with real clips on
// small synthetic frames.
#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "TestSupport.h"
#include "events/LiveEventRecording.h"
#include "events/Snapshot.h"

namespace tarvolen {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

using test::levelOf;
using test::readFile;

class EventExtrasTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        settings.enabled = true;
        settings.folder = (dir / "clips").string();
        settings.preSeconds = 0.3;
        settings.postSeconds = 0.5;
    }
    // One frame per entry of `objects` (its object count), 100 ms apart.
    void feed(LiveEventRecording& live, const std::vector<int>& objects) {
        for (const int count : objects) {
            const std::int64_t index = live.framesSeen();
            const cv::Mat frame = test::stampedFrame(index, {kWidth, kHeight});
            std::vector<ObjectTrack> tracks;
            for (int k = 0; k < count; ++k) tracks.push_back(ObjectTrack{cv::Rect(2 + 6 * k, 6, 5, 9), 6});
            const auto at = milliseconds(100) * index;
            live.addFrame(frame, tracks, FrameTime{std::chrono::system_clock::now(), SteadyTime{} + at});
        }
    }
    // Feeds quiet frames until `events` events are logged (or patience runs out).
    void runUntilLogged(LiveEventRecording& live, int events) {
        test::eventually([&] {
            feed(live, {0});
            return live.eventsLogged() >= events;
        });
    }
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::ifstream in(dir / "clips" / "events.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string at(const std::string& name) const { return "'" + (dir / name).string() + "'"; }

    EventRecordingSettings settings;
    std::ostringstream messages;
};

TEST_F(EventExtrasTest, TheSnapshotIsTheFirstFrameWithTheMostObjects) {
    settings.snapshot = true;
    {
        LiveEventRecording live(settings, cv::Size(kWidth, kHeight), 10.0, messages);
        // Frames 10..17 active; three objects first at frame 13, again at 15.
        feed(live, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 3, 2, 3, 1, 1});
        runUntilLogged(live, 1);
        ASSERT_EQ(live.eventsLogged(), 1);
    }
    const nlohmann::json line = nlohmann::json::parse(logLines().at(0));
    const std::string clip = line["file"];
    const fs::path snapshot = dir / "clips" / fs::path(clip).replace_extension(".jpg");
    ASSERT_TRUE(fs::is_regular_file(snapshot)) << snapshot;
    const cv::Mat picture = cv::imread(snapshot.string());
    ASSERT_EQ(picture.size(), cv::Size(kWidth, kHeight));
    EXPECT_NEAR(cv::mean(picture)[0], levelOf(13), 2.0);
    EXPECT_EQ(line["max_objects"], 3);
    EXPECT_EQ(messages.str(), "");
    // Nothing else was left beside it (no temporary file).
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "clips")) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 3);  // the clip, its snapshot, the log
}

TEST_F(EventExtrasTest, WithoutSnapshotsNoPictureIsWritten) {
    {
        LiveEventRecording live(settings, cv::Size(kWidth, kHeight), 10.0, messages);
        feed(live, {0, 0, 0, 0, 0, 1, 3, 1});
        runUntilLogged(live, 1);
    }
    for (const auto& entry : fs::directory_iterator(dir / "clips"))
        EXPECT_NE(entry.path().extension(), ".jpg") << entry.path();
}

TEST_F(EventExtrasTest, HooksAreToldTheEventTheClipTheSnapshotAndTheSource) {
    settings.snapshot = true;
    const std::string dump = "printf '%s' \"$TARVOLEN_EVENT\" >" + at("@event") + "; printf '%s' \"$TARVOLEN_CLIP\" >" +
                             at("@clip") + "; printf '%s' \"$TARVOLEN_SNAPSHOT\" >" + at("@snapshot") +
                             "; printf '%s' \"$TARVOLEN_SOURCE\" >" + at("@source");
    auto forHook = [&dump](const std::string& which) {
        std::string command = dump;
        for (std::size_t p; (p = command.find('@')) != std::string::npos;) command.replace(p, 1, which + "_");
        return command;
    };
    settings.onEventStart = forHook("start");
    settings.onEventEnd =
        forHook("end") + "; [ -s \"$TARVOLEN_SNAPSHOT\" ] && [ -s \"$TARVOLEN_CLIP\" ] && touch " + at("both_there");
    {
        LiveEventRecording live(settings, cv::Size(kWidth, kHeight), 10.0, messages);
        live.setSource("rtsp://viewer:***@camera.local/$(touch pwned)");
        feed(live, {0, 0, 0, 0, 0, 0, 1, 2, 1, 0});
        runUntilLogged(live, 1);
        ASSERT_EQ(live.eventsLogged(), 1);
    }  // waits for the hooks
    const std::string logLine = logLines().at(0);
    const nlohmann::json logged = nlohmann::json::parse(logLine);
    const fs::path clip = fs::absolute(dir / "clips" / logged["file"].get<std::string>());
    EXPECT_EQ(readFile(dir / "end_event"), logLine);
    EXPECT_EQ(readFile(dir / "end_clip"), clip.string());
    EXPECT_EQ(readFile(dir / "end_snapshot"), fs::path(clip).replace_extension(".jpg").string());
    EXPECT_TRUE(fs::exists(dir / "both_there")) << "the clip and snapshot are written before the end hook runs";
    EXPECT_EQ(readFile(dir / "end_source"), "rtsp://viewer:***@camera.local/$(touch pwned)");
    EXPECT_FALSE(fs::exists(dir / "pwned"));

    const nlohmann::json started = nlohmann::json::parse(readFile(dir / "start_event"));
    EXPECT_EQ(started, (nlohmann::json{{"file", logged["file"]}, {"start", logged["start"]},
                                       {"start_frame", logged["start_frame"]}}));
    EXPECT_EQ(readFile(dir / "start_clip"), clip.string());
    EXPECT_EQ(readFile(dir / "start_snapshot"), "");
    EXPECT_EQ(messages.str(), "");
}

TEST_F(EventExtrasTest, AFailingHookIsToldAndRecordingGoesOn) {
    settings.onEventEnd = "exit 4";
    {
        LiveEventRecording live(settings, cv::Size(kWidth, kHeight), 10.0, messages);
        feed(live, {0, 0, 0, 0, 0, 1, 0});
        runUntilLogged(live, 1);
        feed(live, {0, 0, 0, 0, 0, 1, 0});
        runUntilLogged(live, 2);
        EXPECT_TRUE(live.on());
    }
    EXPECT_EQ(logLines().size(), 2u);
    EXPECT_EQ(messages.str(), "Hook on_event_end exited with status 4\nHook on_event_end exited with status 4\n");
}

TEST_F(EventExtrasTest, RetentionMakesRoomForNewClipsAndKeepsTheLog) {
    fs::create_directories(dir / "clips");
    const std::string old[] = {"event_01_01_2020_00_00_00.avi", "event_01_01_2020_00_00_00.jpg",
                               "event_02_01_2020_00_00_00.avi"};
    for (int i = 0; i < 3; ++i) {
        std::ofstream(dir / "clips" / old[i], std::ios::binary) << std::string(40 * 1024, 'x');
        fs::last_write_time(dir / "clips" / old[i], fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    std::ofstream(dir / "clips" / "events.jsonl") << "{\"file\":\"" << old[0] << "\"}\n";
    settings.maxFolderMb = 0.07;  // 71.7 KB: the third old clip and a small new one fit
    {
        LiveEventRecording live(settings, cv::Size(kWidth, kHeight), 10.0, messages);
        feed(live, {0, 0, 0, 0, 0, 1, 1, 0});
        runUntilLogged(live, 1);
        ASSERT_EQ(live.eventsLogged(), 1);
    }
    EXPECT_FALSE(fs::exists(dir / "clips" / old[0]));
    EXPECT_FALSE(fs::exists(dir / "clips" / old[1]));
    EXPECT_TRUE(fs::exists(dir / "clips" / old[2]));
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 2u) << "the log keeps its lines";
    EXPECT_TRUE(fs::exists(dir / "clips" / nlohmann::json::parse(lines[1])["file"].get<std::string>()));
    EXPECT_EQ(messages.str(), "Retention: deleted 1 clip and 1 snapshot (80 KB) to keep " + settings.folder +
                                  " under 0.07 MB\n");
}

// Clips that hold nothing but a given number of bytes; the first one finds
// the disk full after them.
class FillingSink : public ClipSink {
public:
    explicit FillingSink(std::shared_ptr<std::atomic<int>> count) : opened(std::move(count)) {}
    bool open(const std::string& clipPath, cv::Size, double) override {
        path = clipPath;
        number = ++*opened;
        std::ofstream(path, std::ios::binary) << std::string(number == 1 ? 70 * 1024 : 1024, 'c');
        return true;
    }
    bool write(const cv::Mat&) override { return number != 1; }
    bool finish() override { return true; }
    std::string failure() const override { return path + ": the disk is nearly full (96 KB left)"; }

private:
    std::shared_ptr<std::atomic<int>> opened;
    std::string path;
    int number = 0;
};

TEST_F(EventExtrasTest, WithACapAFullDiskDeletesOlderClipsAndRecordingGoesOn) {
    fs::create_directories(dir / "clips");
    const fs::path old = dir / "clips" / "event_01_01_2020_00_00_00.avi";
    std::ofstream(old, std::ios::binary) << std::string(40 * 1024, 'x');
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(5));
    settings.maxFolderMb = 0.1;  // 102.4 KB: the old clip fits, not beside the one cut short
    auto opened = std::make_shared<std::atomic<int>>(0);
    {
        LiveEventRecording live(settings, cv::Size(kWidth, kHeight), 10.0, messages,
                                [opened] { return std::make_unique<FillingSink>(opened); });
        feed(live, {0, 0, 0, 0, 0, 1, 1, 0});
        // The failure shows on the clip writer's thread, a moment later.
        test::eventually([&] {
            feed(live, {0});
            return messages.str().find("cut short") != std::string::npos;
        });
        feed(live, {0, 0, 0, 0, 0, 1, 1, 0});
        runUntilLogged(live, 1);
        EXPECT_TRUE(live.on());
        EXPECT_EQ(live.eventsLogged(), 1) << messages.str();
    }
    EXPECT_EQ(opened->load(), 2);
    EXPECT_FALSE(fs::exists(old));
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << "the clip cut short has no line, the next one has";
    std::istringstream said(messages.str());
    std::string first, second;
    std::getline(said, first);
    std::getline(said, second);
    // The sweep that finds the folder over its cap may be the minute's or the one after the failure.
    if (first.rfind("Event clip", 0) == 0) std::swap(first, second);
    EXPECT_EQ(first, "Retention: deleted 1 clip (40 KB) to keep " + settings.folder + " under 0.1 MB");
    EXPECT_EQ(second.rfind("Event clip cut short, older clips deleted to make room: " + settings.folder +
                               "/event_",
                           0),
              0u)
        << second;
    EXPECT_NE(second.find(": the disk is nearly full (96 KB left)"), std::string::npos) << second;
}

TEST_F(EventExtrasTest, WithNothingLeftToDeleteAFullDiskSwitchesRecordingOff) {
    settings.maxFolderMb = 0.05;  // 51 KB: the clip cut short alone is over it
    auto opened = std::make_shared<std::atomic<int>>(0);
    LiveEventRecording live(settings, cv::Size(kWidth, kHeight), 10.0, messages,
                            [opened] { return std::make_unique<FillingSink>(opened); });
    feed(live, {0, 0, 0, 0, 0, 1, 1, 0});
    // The failure shows on the clip writer's thread, a moment later.
    test::eventually([&] {
        feed(live, {0});
        return !live.on();
    });
    EXPECT_FALSE(live.on());
    EXPECT_EQ(messages.str().rfind("Event recording off: " + settings.folder + "/event_", 0), 0u) << messages.str();
}

TEST(SnapshotPath, IsTheClipsStemWithJpg) {
    EXPECT_EQ(snapshotPathFor("events/event_05_03_2024_09_07_03_2.avi"), "events/event_05_03_2024_09_07_03_2.jpg");
    EXPECT_EQ(snapshotPathFor("/a.b/event_05_03_2024_09_07_03.mp4"), "/a.b/event_05_03_2024_09_07_03.jpg");
}

TEST(SnapshotWriter, AnUnwritableFolderIsToldAndSettled) {
    std::vector<std::string> said;
    SnapshotWriter writer([&said](const std::string& line) { said.push_back(line); });
    writer.write("/nonexistent-folder/event_05_03_2024_09_07_03.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9)));
    writer.finish();
    EXPECT_EQ(writer.take("/nonexistent-folder/event_05_03_2024_09_07_03.jpg"), std::optional<bool>(false));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "Snapshot not written: /nonexistent-folder/event_05_03_2024_09_07_03.jpg: cannot be written");
}

}  // namespace
}  // namespace tarvolen
