#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "media/VideoSource.h"
#include "watch/HomeAssistant.h"
#include "watch/Metrics.h"
#include "watch/MqttPublisher.h"
#include "watch/StatusFile.h"
#include "watch/WatchApp.h"
#include "watch/WatchOptions.h"
#include "watch/WatchSource.h"
#include "watch/WatchStatus.h"

namespace tarvolen {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;


// Runs a test in UTC, so that local times read the same everywhere.
class Utc {
public:
    Utc() {
        if (const char* tz = std::getenv("TZ")) previous = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~Utc() {
        if (previous.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", previous.c_str(), 1);
        }
        tzset();
    }

private:
    std::string previous;
};

using test::eventually;
using test::readFile;
using TempFolder = test::TempFolderTest;

// --- Sources -----------------------------------------------------------------

struct Shown {
    const char* source;
    const char* shown;
};

class RedactedSource : public ::testing::TestWithParam<Shown> {};

TEST_P(RedactedSource, HidesEverySecret) { EXPECT_EQ(sourceForMessages(GetParam().source), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactedSource,
    ::testing::Values(Shown{"rtsp://admin:hunter2@10.0.0.7:554/stream1",
                            "rtsp://admin:***@10.0.0.7:554/stream1"},
                      Shown{"HTTP://u:p@cam/video.mjpg", "HTTP://u:***@cam/video.mjpg"},
                      // The last '@' of the authority ends the user part: a password may hold '@' and ':'.
                      Shown{"rtsps://u:p@ss:w@host", "rtsps://u:***@host"},
                      Shown{"http://u:p@host?x=1", "http://u:***@host?x=1"},
                      Shown{"http://host/a@b:c", "http://host/a@b:c"},  // an '@' in the path is no user part
                      Shown{"rtsp://token@host/s", "rtsp://token@host/s"},
                      Shown{"http://cam/snap.cgi?user=admin&pwd=123&res=hd#top",
                            "http://cam/snap.cgi?user=admin&pwd=***&res=hd#top"},
                      Shown{"https://cam/?Token=abc&password=x", "https://cam/?Token=***&password=***"},
                      Shown{"udp://239.0.0.1:5000", "udp://239.0.0.1:5000"},
                      // Files and cameras are shown as they are, whatever they hold.
                      Shown{"/home/u:p@x/clip.avi", "/home/u:p@x/clip.avi"}, Shown{"0", "0"}));

TEST(WatchSourceKinds, EachSourceIsReadItsOwnWay) {
    EXPECT_EQ(classifyWatchSource("0"), WatchSourceKind::Camera);
    EXPECT_EQ(classifyWatchSource("12"), WatchSourceKind::Camera);
    EXPECT_EQ(classifyWatchSource("/dev/video2"), WatchSourceKind::Device);
    EXPECT_EQ(classifyWatchSource("samples/vtest.avi"), WatchSourceKind::File);
    EXPECT_EQ(classifyWatchSource("ab.ts"), WatchSourceKind::File);
    for (const char* url :
         {"rtsp://h/s", "rtsps://h", "http://h", "https://h", "udp://h:1", "tcp://h:1", "RTMP://h"})
        EXPECT_EQ(classifyWatchSource(url), WatchSourceKind::Stream) << url;
    EXPECT_EQ(classifyWatchSource("file://x.avi"), WatchSourceKind::File);
    EXPECT_FALSE(classifyWatchSource("open file dialog"));
    EXPECT_FALSE(classifyWatchSource(""));
    // Four characters or fewer name a camera, as in the live program.
    EXPECT_FALSE(classifyWatchSource("a.ts"));
}

TEST_F(TempFolder, AFileThatIsNoVideoIsNotOpened) {
    std::ofstream(dir / "notes.avi") << "not a video";
    std::string why;
    EXPECT_FALSE(
        openWatchFile((dir / "notes.avi").string(), why));
    EXPECT_FALSE(why.empty());
    why.clear();
    EXPECT_FALSE(openWatchFile(dir.string(), why));  // a folder
    EXPECT_EQ(why, "not a video file or capture device");
}

// A source of numbered black frames with given presentation times.
class TimedFrames : public VideoInput {
public:
    explicit TimedFrames(std::vector<double> times) : positions(std::move(times)) {}
    bool read(cv::Mat& picture, double& positionMs, std::int64_t& index) override {
        if (next >= positions.size()) return false;
        picture = cv::Mat::zeros(2, 2, CV_8UC3);
        positionMs = positions[next];
        index = static_cast<std::int64_t>(next++);
        return true;
    }
    void rewindToSecondFrame() override {}
    void release() override {}

private:
    std::vector<double> positions;
    std::size_t next = 0;
};

// A clock that only moves when the paced input sleeps, or when told.
struct FakeTime {
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
    std::vector<milliseconds> sleeps;
};

std::unique_ptr<PacedInput> paced(std::vector<double> times, double fps, FakeTime& time) {
    return std::make_unique<PacedInput>(
        std::make_unique<TimedFrames>(std::move(times)), fps, [&time] { return time.now; },
        [&time](Clock::time_point until) {
            time.sleeps.push_back(std::chrono::duration_cast<milliseconds>(until - time.now));
            time.now = until;
        });
}

// Reads every frame, working `workPerFrame` on each; returns the waits.
std::vector<milliseconds> readAll(PacedInput& input, FakeTime& time,
                                  milliseconds workPerFrame = milliseconds(0), int* framesRead = nullptr) {
    cv::Mat picture;
    double position = 0;
    std::int64_t index = 0;
    int frames = 0;
    for (; input.read(picture, position, index); ++frames) time.now += workPerFrame;
    if (framesRead != nullptr) *framesRead = frames;
    return time.sleeps;
}

TEST(PacedInput, DeliversEachFrameAtItsPresentationTime) {
    FakeTime time;
    const std::unique_ptr<PacedInput> input = paced({0, 40, 80, 200}, 25, time);
    EXPECT_EQ(readAll(*input, time),
              (std::vector<milliseconds>{milliseconds(40), milliseconds(40), milliseconds(120)}));
}

TEST(PacedInput, FramesWithoutTimesAreOnePeriodApart) {
    FakeTime time;
    const std::unique_ptr<PacedInput> input = paced({-1, -1, -1}, 10, time);
    EXPECT_EQ(readAll(*input, time), (std::vector<milliseconds>{milliseconds(100), milliseconds(100)}));
}

TEST(PacedInput, AReaderBehindIsNotHeldAndNoFrameIsDropped) {
    FakeTime time;
    const std::unique_ptr<PacedInput> input = paced({0, 40, 80, 120, 160}, 25, time);
    // 100 ms of work per frame: the frames are all due before they are asked for.
    int frames = 0;
    EXPECT_TRUE(readAll(*input, time, milliseconds(100), &frames).empty());
    EXPECT_EQ(frames, 5);
}

TEST(PacedInput, ABrokenTimestampHoldsTheReaderOneSecondAtMost) {
    FakeTime time;
    const std::unique_ptr<PacedInput> input = paced({0, 3600000, 3600040, 10}, 25, time);
    EXPECT_EQ(readAll(*input, time), (std::vector<milliseconds>{PacedInput::kMaxFrameGap, milliseconds(40)}));
}

// --- Status ------------------------------------------------------------------

TEST(FrameRateWindow, CountsTheFramesOfTheWindowOnly) {
    FrameRateWindow window(std::chrono::seconds(2));
    const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));
    EXPECT_EQ(window.add(t0), 0.0);
    double rate = 0;
    for (int i = 1; i <= 30; ++i) rate = window.add(t0 + milliseconds(100 * i));  // 10 fps for 3 s
    EXPECT_NEAR(rate, 10.0, 1e-9);
    for (int i = 1; i <= 20; ++i) rate = window.add(t0 + milliseconds(3000 + 50 * i));  // then 20 fps for 1 s
    // The last 2 s: 1 s at 10 fps and 1 s at 20 fps.
    EXPECT_NEAR(rate, 15.0, 0.6);
}

WatchStatus sampleStatus() {
    WatchStatus s;
    s.source = "rtsp://u:***@cam/1";
    s.state = SourceState::Up;
    s.stateSince = std::chrono::system_clock::from_time_t(1709626023) + milliseconds(45);
    s.framesRead = 1234;
    s.fps = 29.9712;
    s.lastFrameTime = std::chrono::system_clock::from_time_t(1709626100);
    s.events = 3;
    s.folderBytes = 123456789012ull;
    return s;
}

TEST(StatusJson, HoldsEveryKeyInItsOrder) {
    const Utc utc;
    WatchStatus s = sampleStatus();
    s.lastOutageSeconds = 12.345;
    s.openEvent = OpenEventStatus{"2024-03-05T08:08:00.000+00:00", 4};
    s.folderCapBytes = 1 << 30;
    EXPECT_EQ(
        statusJson(s, std::chrono::system_clock::from_time_t(1709626200)),
        std::string(
            R"({"source":"rtsp://u:***@cam/1","state":"up","state_since":"2024-03-05T08:07:03.045+00:00",)") +
            R"("last_outage_seconds":12.3,"frames_read":1234,"fps":29.97,)" +
            R"("last_frame_time":"2024-03-05T08:08:20.000+00:00","events":3,)" +
            R"("open_event":{"start":"2024-03-05T08:08:00.000+00:00","peak_objects":4},)" +
            R"("folder_bytes":123456789012,"folder_cap_bytes":1073741824,)" +
            R"("updated":"2024-03-05T08:10:00.000+00:00","version":")" + kWatchVersion + "\"}");
}

TEST(StatusJson, WhatIsNotKnownYetIsNull) {
    WatchStatus s;
    s.stateSince = std::chrono::system_clock::now();
    const nlohmann::json status = nlohmann::json::parse(statusJson(s, s.stateSince));
    EXPECT_EQ(status["state"], "starting");
    for (const char* key : {"last_outage_seconds", "last_frame_time", "open_event"})
        EXPECT_TRUE(status.at(key).is_null()) << key;
    EXPECT_EQ(status["frames_read"], 0);
    EXPECT_EQ(status.size(), 13u);
}

TEST_F(TempFolder, AnAtomicWriteReplacesTheFileAndLeavesNothingElse) {
    const fs::path file = dir / "status.json";
    std::ofstream(file) << "old and longer than the new text";
    ASSERT_EQ(writeFileAtomically(file.string(), "new\n"), "");
    EXPECT_EQ(readFile(file), "new\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(TempFolder, AFailedWriteSaysWhyAndLeavesNoTemporaryFile) {
    const std::string problem = writeFileAtomically((dir / "gone" / "status.json").string(), "x");
    EXPECT_NE(problem.find("cannot create a file beside it"), std::string::npos) << problem;
    // Over a folder: the rename fails once the temporary file was written.
    fs::create_directories(dir / "taken" / "inside");
    EXPECT_NE(writeFileAtomically((dir / "taken").string(), "x").find("cannot replace it"),
              std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A reader polling the file while it is rewritten sees one whole version or
// another, never a mix and never nothing.
TEST_F(TempFolder, AReaderNeverSeesAHalfWrittenFile) {
    const fs::path file = dir / "status.json";
    const std::string shortText(10, 'a');
    const std::string longText(200000, 'b');
    ASSERT_EQ(writeFileAtomically(file.string(), shortText), "");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = readFile(file);
            if (seen != shortText && seen != longText) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(writeFileAtomically(file.string(), i % 2 ? shortText : longText), "");
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(TempFolder, TheFolderSizeCountsItsOwnFilesOnly) {
    std::ofstream(dir / "a.avi") << std::string(1000, 'x');
    std::ofstream(dir / "events.jsonl") << std::string(24, 'x');
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "deeper.avi") << std::string(5000, 'x');
    fs::create_symlink(dir / "a.avi", dir / "link.avi");
    EXPECT_EQ(folderBytes(dir.string()), 1024u);
    EXPECT_EQ(folderBytes((dir / "missing").string()), 0u);
}

class StatusFileTest : public TempFolder {
protected:
    WatchStatusBoard board{sampleStatus()};
    std::vector<std::string> reports;
    std::mutex reportsMutex;
    StatusFile::Report report() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(reportsMutex);
            reports.push_back(line);
        };
    }
    nlohmann::json written() const { return nlohmann::json::parse(readFile(dir / "status.json")); }
};

TEST_F(StatusFileTest, WritesTheBoardWithTheFolderSize) {
    std::ofstream(dir / "clip.avi") << std::string(777, 'x');
    StatusFile file((dir / "status.json").string(), milliseconds(3600000), dir.string(), board, report());
    ASSERT_EQ(file.writeNow(), "");
    const nlohmann::json status = written();
    EXPECT_EQ(status["frames_read"], 1234);
    EXPECT_EQ(status["folder_bytes"], 777);
    EXPECT_EQ(board.snapshot().folderBytes, 777u);
}

TEST_F(StatusFileTest, RewritesAtEachIntervalAndAtOnceOnAChange) {
    {
        StatusFile periodic((dir / "status.json").string(), milliseconds(5), dir.string(), board, report());
        periodic.start();
        board.update([](WatchStatus& s) { s.framesRead = 99; });
        EXPECT_TRUE(
            eventually([&] { return fs::exists(dir / "status.json") && written()["frames_read"] == 99; }));
    }
    // An interval of an hour: only the change makes it write.
    StatusFile file((dir / "status.json").string(), milliseconds(3600000), dir.string(), board, report());
    file.start();
    board.update([](WatchStatus& s) { s.state = SourceState::Lost; });
    file.changed();
    EXPECT_TRUE(eventually([&] { return written()["state"] == "lost"; }));
}

TEST_F(StatusFileTest, AFailureIsReportedOnceAndSoIsTheRecovery) {
    const fs::path sub = dir / "sub";
    StatusFile file((sub / "status.json").string(), milliseconds(2), dir.string(), board, report());
    file.start();
    const auto reported = [this](std::size_t count) {
        return eventually([&] {
            std::lock_guard<std::mutex> lock(reportsMutex);
            return reports.size() >= count;
        });
    };
    ASSERT_TRUE(reported(1));
    std::this_thread::sleep_for(milliseconds(30));  // a dozen more failed rounds
    fs::create_directories(sub);
    ASSERT_TRUE(reported(2));
    std::lock_guard<std::mutex> lock(reportsMutex);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].rfind("Status file not written: " + (sub / "status.json").string() + ": ", 0), 0u)
        << reports[0];
    EXPECT_EQ(reports[1], "Status file written again: " + (sub / "status.json").string());
}

// --- Command line and configuration -------------------------------------------

ParsedWatchCommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tarvolen-watch");
    return parseWatchCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(WatchCommandLine, TakesEveryOption) {
    const ParsedWatchCommandLine parsed = parse({"--config", "cam.json", "--source", "rtsp://h/s", "--set",
                                                 "num_frames=5", "--set", "a=b=c", "--fast"});
    ASSERT_EQ(parsed.outcome, ParsedWatchCommandLine::Run) << parsed.text;
    EXPECT_EQ(parsed.options.configPath, "cam.json");
    EXPECT_EQ(parsed.options.source, "rtsp://h/s");
    using Setting = std::pair<std::string, std::string>;
    EXPECT_EQ(parsed.options.settings, (std::vector<Setting>{{"num_frames", "5"}, {"a", "b=c"}}));
    EXPECT_TRUE(parsed.options.fast);
    const ParsedWatchCommandLine plain = parse({});
    EXPECT_EQ(plain.options.configPath, "Tarvolen.json");
    EXPECT_FALSE(plain.options.source);
    EXPECT_FALSE(plain.options.fast);
}

TEST(WatchCommandLine, RefusesWhatItCannotUse) {
    for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{{"--set", "num_frames"},
                                                                                      {"--set", "=5"},
                                                                                      {"--source", ""},
                                                                                      {"--colour"},
                                                                                      {"extra"},
                                                                                      {"--config"}}) {
        const ParsedWatchCommandLine parsed = parse(args);
        EXPECT_EQ(parsed.outcome, ParsedWatchCommandLine::UsageError) << args[0];
        EXPECT_EQ(parsed.text.find('\n'), std::string::npos) << parsed.text;
    }
    EXPECT_EQ(parse({"--version"}).outcome, ParsedWatchCommandLine::Version);
    EXPECT_EQ(parse({"--help"}).outcome, ParsedWatchCommandLine::Help);
}

class WatchConfigurationTest : public TempFolder {
protected:
    std::string write(const std::string& events, const std::string& watch = "") {
        const fs::path file = dir / "Tarvolen.json";
        std::ofstream(file)
            << R"({"Config_Params": {"video_source_init_string": "clip.avi", "min_object_width": 2,
            "max_object_width": 64, "min_object_height": 2, "max_object_height": 64,
            "object_detection_criterion": 2, "pixel_deviation": 10.0, "alpha_coeff": 0.01, "num_threads": 1,
            "num_frames": 30})"
            << (events.empty() ? "" : ", \"Event_Recording\": " + events)
            << (watch.empty() ? "" : ", \"Watch\": " + watch) << "}";
        return file.string();
    }
    std::string load(const std::string& path, std::vector<std::pair<std::string, std::string>> sets = {},
                     std::optional<std::string> source = std::nullopt) {
        WatchOptions options;
        options.configPath = path;
        options.settings = std::move(sets);
        options.source = std::move(source);
        return loadWatchConfiguration(options, config);
    }
    WatchConfiguration config;
};

TEST_F(WatchConfigurationTest, ReadsAllThreeObjectsAndTheCommandLine) {
    const std::string path = write(R"({"enabled": true, "folder": "ev"})", R"({"status_file": "s.json"})");
    ASSERT_EQ(load(path, {{"num_frames", "7"}}, std::string("rtsp://cam/1")), "");
    EXPECT_EQ(config.detectorAndSource.videoSource, "rtsp://cam/1");
    EXPECT_EQ(config.detectorAndSource.detector.num_frames, 7);
    EXPECT_EQ(config.events.folder, "ev");
    EXPECT_EQ(config.watch.statusFile, "s.json");
    ASSERT_EQ(load(path), "");
    EXPECT_EQ(config.detectorAndSource.videoSource, "clip.avi");
}

TEST_F(WatchConfigurationTest, EachProblemIsOneLineNamingTheFileAndTheKey) {
    const std::string on = R"({"enabled": true, "folder": "ev"})";
    EXPECT_EQ(load(write("")),
              write("") + ": Event_Recording.enabled must be true: the watcher records events");
    const std::string off = write(R"({"enabled": false})");
    EXPECT_EQ(load(off), off + ": Event_Recording.enabled must be true: the watcher records events");
    const std::string badEvents = write(R"({"enabled": true, "folder": "ev", "pre_seconds": 45})");
    EXPECT_EQ(load(badEvents),
              badEvents + ": Event_Recording.pre_seconds must be a number from 0 to 30 (got 45)");
    const std::string badWatch = write(on, R"({"status_interval_seconds": 0})");
    EXPECT_EQ(
        load(badWatch),
        badWatch + ": Watch.status_interval_seconds must be a number above 0 and at most 86400 (got 0)");
    const std::string good = write(on);
    EXPECT_EQ(load(good, {{"num_frame", "7"}}).rfind("--set num_frame=7: num_frame: ", 0), 0u);
    EXPECT_EQ(load(good, {{"num_frames", "0"}}).rfind("--set num_frames=0: num_frames: ", 0), 0u);
    EXPECT_EQ(load((dir / "none.json").string()),
              (dir / "none.json").string() + ": no such configuration file");
    // Copied clips need packets: a record source only with them, and no camera to copy from.
    const std::string recordOnly = write(on, R"({"record_source": "rtsp://cam/main"})");
    EXPECT_EQ(load(recordOnly), recordOnly + ": Watch.record_source needs Event_Recording.format \"copy\" (its "
                                             "packets are copied into the clips)");
    const std::string copy = write(R"({"enabled": true, "folder": "ev", "format": "copy"})");
    EXPECT_EQ(load(copy, {}, std::string("0")),
              copy + ": Event_Recording.format \"copy\" needs a stream or a video file as the source (the camera 0 "
                     "gives frames, not packets)");
    EXPECT_EQ(load(copy, {}, std::string("rtsp://cam/sub")), "");
    std::ofstream(dir / "broken.json") << "{";
    EXPECT_EQ(
        load((dir / "broken.json").string()),
        (dir / "broken.json").string() + ": configuration not read (missing key, wrong type or not JSON)");
}

// --- MQTT messages ---------------------------------------------------------------

TEST(EventMessages, AreTheEventsOwnFieldsBetweenTypeAndSource) {
    EXPECT_EQ(
        eventStartMessage(R"({"file":"event_1.avi","start":"2024-03-05T09:07:03.120+01:00","start_frame":7})",
                          "rtsp://u:***@cam"),
        R"({"type":"start","file":"event_1.avi","start":"2024-03-05T09:07:03.120+01:00","start_frame":7,)"
        R"("source":"rtsp://u:***@cam"})");
    const std::string line =
        R"({"file":"e.avi","start":"a","end":"b","start_frame":1,"end_frame":9,"active_frames":5,"max_objects":2,)"
        R"("bbox":[1,2,3,4]})";
    EXPECT_EQ(eventEndMessage(line, "0"),
              R"({"type":"end",)" + line.substr(1, line.size() - 2) + R"(,"source":"0"})");
}

// --- Home Assistant -------------------------------------------------------------

TEST(HomeAssistant, IdsAreTheNameReducedToLowerLettersDigitsAndUnderscores) {
    EXPECT_EQ(homeAssistantId("Front door #2"), "front_door_2");
    EXPECT_EQ(homeAssistantId("  --Caf\xc3\xa9 Nord__"), "caf_nord");
    EXPECT_EQ(homeAssistantId("garage"), "garage");
    // Nothing left: a hash keeps two such names apart.
    const std::string none = homeAssistantId("\xe9\x96\x80");
    EXPECT_EQ(none.rfind("camera_", 0), 0u);
    EXPECT_EQ(none.size(), 15u);
    EXPECT_NE(none, homeAssistantId("\xe5\xba\xab"));
    EXPECT_EQ(none, homeAssistantId("\xe9\x96\x80"));
}

TEST(HomeAssistant, OneDeviceWithItsEntitiesAvailableWhileOnline) {
    const HomeAssistantDevice device{"Front \"door\"", "home/cam1", "homeassistant", true, "1.2.3"};
    const std::vector<RetainedMessage> messages = homeAssistantDiscovery(device);
    ASSERT_EQ(messages.size(), 4u);
    const std::vector<std::string> topics = {"homeassistant/binary_sensor/front_door/front_door_motion/config",
                                             "homeassistant/camera/front_door/front_door_snapshot/config",
                                             "homeassistant/sensor/front_door/front_door_fps/config",
                                             "homeassistant/sensor/front_door/front_door_events/config"};
    std::set<std::string> uniqueIds;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].topic, topics[i]);
        const nlohmann::json config = nlohmann::json::parse(messages[i].payload);
        uniqueIds.insert(config.at("unique_id").get<std::string>());
        EXPECT_EQ(config.at("availability_topic"), "home/cam1/status");
        EXPECT_EQ(config.at("payload_available"), "online");
        EXPECT_EQ(config.at("payload_not_available"), "offline");
        EXPECT_EQ(config.at("device"), nlohmann::json::parse(R"({"identifiers":["tarvolen_front_door"],
            "name":"Front \"door\"","model":"tarvolen-watch","manufacturer":"Tarvolen","sw_version":"1.2.3"})"));
    }
    EXPECT_EQ(uniqueIds.size(), 4u);
    const nlohmann::json motion = nlohmann::json::parse(messages[0].payload);
    EXPECT_EQ(motion.at("device_class"), "motion");
    EXPECT_EQ(motion.at("state_topic"), "home/cam1/motion");
    EXPECT_EQ(nlohmann::json::parse(messages[1].payload).at("topic"), "home/cam1/snapshot");
    EXPECT_EQ(nlohmann::json::parse(messages[2].payload).at("value_template"), "{{ value_json.fps }}");
    EXPECT_EQ(nlohmann::json::parse(messages[3].payload).at("value_template"), "{{ value_json.events }}");

    // Without snapshots the camera is taken away, not announced.
    HomeAssistantDevice still = device;
    still.snapshots = false;
    EXPECT_EQ(homeAssistantDiscovery(still)[1].topic, topics[1]);
    EXPECT_TRUE(homeAssistantDiscovery(still)[1].payload.empty());
}

// --- Metrics -----------------------------------------------------------------------

// The value of the series `name`, as the text has it; empty when absent.
std::string seriesValue(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + "{", 0) == 0) return line.substr(line.rfind(' ') + 1);
    }
    return "";
}

TEST(Metrics, EachFigureComesFromItsOwnValue) {
    MetricsInput in;
    in.camera = "Gate";
    in.status = sampleStatus();
    in.status.openEvent = OpenEventStatus{"t", 1};
    in.status.folderCapBytes = 4096;
    in.status.health.sourceOutages = 2;
    in.status.health.framesWaiting = 1;
    in.status.health.recording = RecordingHealth{5000, 3, 7, 700};
    in.sourceHooksDropped = 1;
    in.now = *in.status.lastFrameTime + std::chrono::milliseconds(2500);
    const std::string text = metricsText(in);
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"tarvolen_frames_total", "1234"}, {"tarvolen_events_total", "3"},
        {"tarvolen_source_up", "1"}, {"tarvolen_source_outages_total", "2"},
        {"tarvolen_event_open", "1"}, {"tarvolen_folder_bytes", "123456789012"},
        {"tarvolen_folder_cap_bytes", "4096"}, {"tarvolen_frames_waiting", "1"},
        {"tarvolen_clip_backlog_bytes", "5000"}, {"tarvolen_hooks_dropped_total", "4"},
        {"tarvolen_retention_deleted_files_total", "7"}, {"tarvolen_retention_deleted_bytes_total", "700"},
        {"tarvolen_last_frame_age_seconds", "2.5"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(seriesValue(text, name), value) << name;
    EXPECT_NE(text.find("tarvolen_frames_total{camera=\"Gate\"} 1234\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE tarvolen_frames_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE tarvolen_source_up gauge\n"), std::string::npos);
    EXPECT_EQ(seriesValue(text, "tarvolen_mqtt_connected"), "");  // no broker configured

    // Before the first frame the age runs from the start; a lost source is down.
    in.status.lastFrameTime.reset();
    in.status.state = SourceState::Lost;
    in.started = in.now - std::chrono::seconds(40);
    in.mqttConnected = false;
    const std::string lost = metricsText(in);
    EXPECT_EQ(seriesValue(lost, "tarvolen_last_frame_age_seconds"), "40");
    EXPECT_EQ(seriesValue(lost, "tarvolen_source_up"), "0");
    EXPECT_EQ(seriesValue(lost, "tarvolen_mqtt_connected"), "0");
}

TEST(SourceState, EachLossCountsOneOutage) {
    WatchStatus s;
    const auto now = std::chrono::system_clock::now();
    for (SourceState state : {SourceState::Lost, SourceState::Lost, SourceState::Up, SourceState::Lost})
        setSourceState(s, state, now);
    EXPECT_EQ(s.health.sourceOutages, 2u);
    EXPECT_EQ(s.state, SourceState::Lost);
}

}  // namespace
}  // namespace tarvolen
