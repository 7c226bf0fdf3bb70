// The frame reader's reconnection, on scripted inputs and a clock of the
// test's own: the pauses, timeouts and outages of minutes pass in
// milliseconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "TestSupport.h"
#include "media/FrameReader.h"
#include "media/SourceInput.h"
#include "media/VideoSource.h"

namespace tarvolen {
namespace {

using std::chrono::milliseconds;
using Status = FrameReader::Status;
using Clock = std::chrono::steady_clock;

const milliseconds kPatience = test::scaled(milliseconds(5000));  // real time; far more than any step takes
constexpr milliseconds kTimeout(5000);   // the source timeout, on the test's clock
constexpr milliseconds kRetry(10);       // between failed reads, on the test's clock
constexpr milliseconds kMaxPause(8000);
const cv::Size kStartSize(64, 48);

// How a scripted input behaves.
enum class Behaviour { Deliver, Fail, Block, Throw };

// An input that delivers flat frames of one size, or fails, blocks until
// interrupted, or throws. Frames are numbered in their gray level.
class ScriptedInput : public VideoInput {
public:
    ScriptedInput(Behaviour then, cv::Size frameSize, int framesFirst = 0)
        : behaviour(then), size(frameSize), framesLeft(framesFirst) {}

    bool read(cv::Mat& picture, double& positionMs, std::int64_t& index) override {
        positionMs = -1;
        index = -1;
        std::unique_lock<std::mutex> lock(mutex);
        if (interrupted) return false;
        if (framesLeft > 0 || behaviour == Behaviour::Deliver) {
            if (framesLeft > 0) --framesLeft;
            picture = cv::Mat(size, CV_8UC3, cv::Scalar::all(level++ % 256));
            return true;
        }
        switch (behaviour) {
            case Behaviour::Fail:
                return false;
            case Behaviour::Throw:
                throw std::runtime_error("decoder broke");
            case Behaviour::Block:
                blocked = true;
                changed.wait(lock, [this] { return interrupted; });
                return false;
            case Behaviour::Deliver:
                break;
        }
        return false;
    }
    void rewindToSecondFrame() override {}
    void release() override {}
    void interrupt() override {
        std::lock_guard<std::mutex> lock(mutex);
        interrupted = true;
        changed.notify_all();
    }

    bool wasInterrupted() const {
        std::lock_guard<std::mutex> lock(mutex);
        return interrupted;
    }
    bool isBlocked() const {
        std::lock_guard<std::mutex> lock(mutex);
        return blocked;
    }

private:
    const Behaviour behaviour;
    const cv::Size size;
    mutable std::mutex mutex;
    std::condition_variable changed;
    int framesLeft;
    int level = 0;
    bool interrupted = false;
    bool blocked = false;
};

// The test's clock, moved on only by the reader's pauses and by the test.
struct TestClock {
    std::atomic<long long> nowMs{0};
    std::mutex mutex;
    std::vector<milliseconds> pauses;  // every pause the reader made, in order

    Clock::time_point now() const { return Clock::time_point(milliseconds(nowMs.load())); }
    void advance(milliseconds by) { nowMs += by.count(); }
    void pause(milliseconds length) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pauses.push_back(length);
        }
        advance(length);
    }
    // The pauses longer than a read retry's: those between attempts to reopen.
    std::vector<milliseconds> reopenPauses() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<milliseconds> longer;
        for (milliseconds p : pauses)
            if (p > kRetry) longer.push_back(p);
        return longer;
    }
};

class FrameReaderReconnect : public ::testing::Test {
protected:
    // Each attempt to reopen takes the next scripted outcome: an input, or
    // null (not reachable). Past the script, attempts find nothing.
    FrameReaderSettings settings() {
        FrameReaderSettings s = reconnectingReading(
            kStartSize,
            [this]() -> std::unique_ptr<VideoInput> {
                std::lock_guard<std::mutex> lock(scriptMutex);
                ++attempts;
                if (script.empty()) return nullptr;
                std::unique_ptr<VideoInput> next = std::move(script.front());
                script.pop_front();
                return next;
            },
            kTimeout);
        s.reconnectMaxPause = kMaxPause;
        s.retryInterval = kRetry;
        s.clock = [this] { return clock.now(); };
        s.wait = [this](milliseconds length) { clock.pause(length); };
        return s;
    }

    void scriptReopen(std::unique_ptr<VideoInput> outcome) {
        std::lock_guard<std::mutex> lock(scriptMutex);
        script.push_back(std::move(outcome));
    }
    int reopenAttempts() {
        std::lock_guard<std::mutex> lock(scriptMutex);
        return attempts;
    }

    // The next status that is news (not Waiting or Stalling), counting the
    // frames delivered before it.
    static Status nextNews(FrameReader& reader, DecodedFrame& frame, int* framesBefore = nullptr) {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            const Status status = reader.next(frame, milliseconds(10));
            if (status == Status::Frame && framesBefore != nullptr) {
                ++*framesBefore;
                continue;
            }
            if (status != Status::Waiting && status != Status::Stalling) return status;
        }
        return Status::Waiting;
    }

    TestClock clock;
    std::mutex scriptMutex;
    std::deque<std::unique_ptr<VideoInput>> script;
    int attempts = 0;
};

TEST_F(FrameReaderReconnect, ALostSourceIsSaidOnceReopenedAndSaidBackOnceWithTheOutage) {
    // Two attempts find nothing, the third opens.
    scriptReopen(nullptr);
    scriptReopen(nullptr);
    scriptReopen(std::make_unique<ScriptedInput>(Behaviour::Deliver, kStartSize));
    FrameReader reader(std::make_unique<ScriptedInput>(Behaviour::Fail, kStartSize, 3), settings());
    DecodedFrame frame;
    int frames = 0;
    ASSERT_EQ(nextNews(reader, frame, &frames), Status::SourceLost);
    EXPECT_EQ(frames, 3);
    // Lost once the reads had failed for longer than the timeout, not before.
    EXPECT_GT(clock.now().time_since_epoch(), kTimeout);
    int framesWhileLost = 0;
    ASSERT_EQ(nextNews(reader, frame, &framesWhileLost), Status::SourceBack);
    EXPECT_EQ(framesWhileLost, 0);
    EXPECT_EQ(reopenAttempts(), 3);
    // From the last frame: the timeout's failed reads, then pauses of 1 and 2 s.
    const auto outage = std::chrono::duration_cast<milliseconds>(reader.lastOutage());
    EXPECT_GT(outage, kTimeout + milliseconds(3000));
    EXPECT_LE(outage, kTimeout + milliseconds(3000) + 2 * kRetry);
    // The frame follows, and the source is not said to be back again.
    ASSERT_EQ(reader.next(frame, kPatience), Status::Frame);
    EXPECT_NEAR(cv::mean(frame.picture)[0], 0.0, 0.5) << "the reopened source's first frame";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reader.next(frame, kPatience), Status::Frame);
}

TEST_F(FrameReaderReconnect, PausesBetweenAttemptsDoubleUpToTheMostAndGoOnForEver) {
    // Attempts 1 and 2 find nothing, 3 opens a source that never delivers
    // (lost again, said no second time), the rest find nothing.
    scriptReopen(nullptr);
    scriptReopen(nullptr);
    scriptReopen(std::make_unique<ScriptedInput>(Behaviour::Fail, kStartSize));
    FrameReader reader(std::make_unique<ScriptedInput>(Behaviour::Fail, kStartSize, 1), settings());
    DecodedFrame frame;
    int frames = 0;
    ASSERT_EQ(nextNews(reader, frame, &frames), Status::SourceLost);
    const auto deadline = Clock::now() + kPatience;
    while (reopenAttempts() < 8 && Clock::now() < deadline) {
        const Status status = reader.next(frame, milliseconds(1));
        ASSERT_TRUE(status == Status::Stalling || status == Status::Waiting) << static_cast<int>(status);
    }
    reader.stop();
    const std::vector<milliseconds> pauses = clock.reopenPauses();
    ASSERT_GE(pauses.size(), 7u);
    const std::vector<milliseconds> expected{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                             kMaxPause, kMaxPause, kMaxPause, kMaxPause};
    EXPECT_EQ(std::vector<milliseconds>(pauses.begin(), pauses.begin() + 7), expected);
}

TEST_F(FrameReaderReconnect, ASourceAbsentAtStartIsLostAtOnceAndRetried) {
    scriptReopen(nullptr);
    scriptReopen(nullptr);
    scriptReopen(std::make_unique<ScriptedInput>(Behaviour::Deliver, kStartSize));
    FrameReader reader(nullptr, settings());
    DecodedFrame frame;
    ASSERT_EQ(nextNews(reader, frame), Status::SourceLost);
    ASSERT_EQ(nextNews(reader, frame), Status::SourceBack);
    // Attempts at 0, after 1 s and after 2 s more: absent since the start.
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(reader.lastOutage()), milliseconds(3000));
    ASSERT_EQ(reader.next(frame, kPatience), Status::Frame);
    EXPECT_EQ(frame.picture.size(), kStartSize);
}

TEST_F(FrameReaderReconnect, TheReopenedSourceMayChangeTheFrameSize) {
    const cv::Size other(80, 60);
    // Within one connection frames keep the size; across a reopening they
    // take the new source's.
    scriptReopen(std::make_unique<ScriptedInput>(Behaviour::Deliver, other));
    FrameReader reader(std::make_unique<ScriptedInput>(Behaviour::Throw, cv::Size(32, 32), 2), settings());
    DecodedFrame frame;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(reader.next(frame, kPatience), Status::Frame);
        EXPECT_EQ(frame.picture.size(), kStartSize) << "brought to the start size";
    }
    ASSERT_EQ(nextNews(reader, frame), Status::SourceLost);
    ASSERT_EQ(nextNews(reader, frame), Status::SourceBack);
    ASSERT_EQ(reader.next(frame, kPatience), Status::Frame);
    EXPECT_EQ(frame.picture.size(), other);
    EXPECT_EQ(frame.picture.type(), CV_8UC3);
}

TEST_F(FrameReaderReconnect, ADecoderThatThrowsLosesTheSourceWithoutWaitingForTheTimeout) {
    // The reopened source then waits (the clock stands still meanwhile).
    scriptReopen(std::make_unique<ScriptedInput>(Behaviour::Block, kStartSize));
    FrameReader reader(std::make_unique<ScriptedInput>(Behaviour::Throw, kStartSize, 1), settings());
    DecodedFrame frame;
    int frames = 0;
    ASSERT_EQ(nextNews(reader, frame, &frames), Status::SourceLost);
    EXPECT_EQ(frames, 1);
    EXPECT_LT(clock.now().time_since_epoch(), kTimeout);
}

TEST_F(FrameReaderReconnect, AReadBlockedWithTheConnectionOpenIsGivenUpByTheTimeout) {
    auto owned = std::make_unique<ScriptedInput>(Behaviour::Block, kStartSize, 1);
    ScriptedInput* blocking = owned.get();  // lives until the reader closes it, after the read returned
    FrameReader reader(std::move(owned), settings());
    DecodedFrame frame;
    ASSERT_EQ(reader.next(frame, kPatience), Status::Frame);
    const auto deadline = Clock::now() + kPatience;
    while (!blocking->isBlocked() && Clock::now() < deadline) reader.next(frame, milliseconds(1));
    ASSERT_TRUE(blocking->isBlocked());
    // Up to the timeout the source counts as there.
    clock.advance(kTimeout);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.next(frame, milliseconds(1)), Status::Waiting);
    EXPECT_FALSE(blocking->wasInterrupted());
    // Past it, the next look says so at once, and the read is interrupted.
    scriptReopen(std::make_unique<ScriptedInput>(Behaviour::Deliver, kStartSize));
    clock.advance(milliseconds(1));
    EXPECT_EQ(reader.next(frame, milliseconds(1)), Status::SourceLost);
    ASSERT_EQ(nextNews(reader, frame), Status::SourceBack);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(reader.lastOutage()), kTimeout + milliseconds(1));
    EXPECT_EQ(reader.next(frame, kPatience), Status::Frame);
}

TEST_F(FrameReaderReconnect, StopInterruptsABlockedRead) {
    auto reader = std::make_unique<FrameReader>(std::make_unique<ScriptedInput>(Behaviour::Block, kStartSize),
                                                settings());
    DecodedFrame frame;
    EXPECT_EQ(reader->next(frame, milliseconds(20)), Status::Waiting);
    const auto before = Clock::now();
    reader.reset();
    EXPECT_LT(Clock::now() - before, test::scaled(milliseconds(1000))) << "the decode thread waited on the read";
}

TEST_F(FrameReaderReconnect, WaitingWithoutATimeoutReportsTheLossToo) {
    // next() without a wait must not sleep through a blocked read.
    auto owned = std::make_unique<ScriptedInput>(Behaviour::Block, kStartSize);
    const ScriptedInput* blocking = owned.get();
    FrameReader reader(std::move(owned), settings());
    DecodedFrame frame;
    const auto deadline = Clock::now() + kPatience;
    while (!blocking->isBlocked() && Clock::now() < deadline) reader.next(frame, milliseconds(1));
    ASSERT_TRUE(blocking->isBlocked());
    clock.advance(kTimeout + milliseconds(1));
    EXPECT_EQ(reader.next(frame), Status::SourceLost);
}

// ---- which sources are streams, and how they are named to the operator

struct SourceString {
    const char* text;
    bool stream;
    bool device;
    const char* shown;  // in messages
};

class SourceStrings : public ::testing::TestWithParam<SourceString> {};

TEST_P(SourceStrings, AreToldApartAndShownWithoutPasswords) {
    const SourceString& s = GetParam();
    EXPECT_EQ(isStreamUrl(s.text), s.stream) << s.text;
    EXPECT_EQ(isCaptureDevicePath(s.text), s.device) << s.text;
    EXPECT_EQ(sourceForMessages(s.text), s.shown) << s.text;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SourceStrings,
    ::testing::Values(
        SourceString{"rtsp://cam.local:554/live", true, false, "rtsp://cam.local:554/live"},
        SourceString{"RTSPS://cam/live", true, false, "RTSPS://cam/live"},
        SourceString{"http://127.0.0.1:8080/cam.mjpg", true, false, "http://127.0.0.1:8080/cam.mjpg"},
        SourceString{"https://x/y", true, false, "https://x/y"},
        SourceString{"udp://@:1234", true, false, "udp://@:1234"},
        SourceString{"tcp://10.0.0.2:5000", true, false, "tcp://10.0.0.2:5000"},
        SourceString{"rtmp://live/app", true, false, "rtmp://live/app"},
        SourceString{"rtsp://admin:s3cret@cam:554/h264", true, false, "rtsp://admin:***@cam:554/h264"},
        // A password holding '@' or ':' is hidden whole; the host's port stays.
        SourceString{"http://u:p@ss:w@host:81/a?b=c@d", true, false, "http://u:***@host:81/a?b=c@d"},
        SourceString{"rtsp://useronly@cam/live", true, false, "rtsp://useronly@cam/live"},
        SourceString{"http://", false, false, "http://"},
        SourceString{"ftp://host/file.avi", false, false, "ftp://host/file.avi"},
        SourceString{"file://clip.avi", false, false, "file://clip.avi"},
        SourceString{"videos/http://x.avi", false, false, "videos/http://x.avi"},
        SourceString{"/dev/video0", false, true, "/dev/video0"},
        SourceString{"/dev/video12", false, true, "/dev/video12"},
        SourceString{"/dev/video", false, false, "/dev/video"},
        SourceString{"/dev/video0x", false, false, "/dev/video0x"},
        SourceString{"clip.avi", false, false, "clip.avi"},
        // Control characters cannot forge a second line or move the cursor.
        SourceString{"cam\nVideo source back after 0.0 s\x1b[2J", false, false,
                     "cam?Video source back after 0.0 s?[2J"}));

TEST(OpenSourceInput, OpensFilesAndRefusesWhatIsNotThereQuickly) {
    const test::TempFolder temp;
    const auto path = temp.path() / "open-source.avi";
    {
        cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, kStartSize, true);
        for (int i = 0; i < 3; ++i) out.write(cv::Mat(kStartSize, CV_8UC3, cv::Scalar::all(80)));
    }
    std::unique_ptr<CaptureInput> file = openSourceInput(path.string(), kTimeout);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(reportedFrameSize(file->opened()), std::optional<cv::Size>(kStartSize));
    std::filesystem::remove(path);
    EXPECT_EQ(openSourceInput(path.string(), kTimeout), nullptr);
    // Nothing listens on port 9 of this machine: refused at once.
    const auto before = Clock::now();
    EXPECT_EQ(openSourceInput("http://127.0.0.1:9/cam.mjpg", kTimeout), nullptr);
    EXPECT_LT(Clock::now() - before, kTimeout);
}

}  // namespace
}  // namespace tarvolen
