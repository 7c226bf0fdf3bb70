#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/HookRunner.h"

namespace tarvolen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kMustFinish = 10s;  // a bound for hooks that end by themselves within milliseconds

using test::readFile;

// The line of a hook killed at `timeout`, which a test stretches on a slow
// machine so that the hook has done its part by then.
std::string killedLine(const std::string& name, std::chrono::milliseconds timeout) {
    std::ostringstream line;
    line << "Hook " << name << " killed after " << static_cast<double>(timeout.count()) / 1000.0 << " s";
    return line.str();
}

// Whether a process is gone: no such process, or a zombie of somebody else's.
bool processGone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

// SIGKILL is delivered a moment after it is sent.
bool goneSoon(const std::string& pid) {
    return test::eventually([&] { return processGone(pid); }, kMustFinish);
}

class HookRunnerTest : public test::TempFolderTest {
protected:

    LineSink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> said() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // Quoted for the shell: the test's own folder goes into command texts.
    std::string at(const std::string& name) const { return "'" + (dir / name).string() + "'"; }

    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(HookRunnerTest, VariablesArriveAsGivenAndNoNameInjectsACommand) {
    // Every way a name could end a quote or start a command, if it were
    // pasted into the command text.
    const std::string hostile = "clip $(touch " + (dir / "pwned1").string() + "); rm -rf x \" ' `touch " +
                                (dir / "pwned2").string() + "`\nsecond line; touch " + (dir / "pwned3").string();
    setenv("TARVOLEN_TEST_KEPT", "from the program", 1);
    setenv("TARVOLEN_SOURCE", "the program's own", 1);
    {
        HookRunner runner(sink());
        ASSERT_TRUE(runner.run("on_event_end",
                               "printf '%s' \"$TARVOLEN_CLIP\" >" + at("clip") + "; printf '%s' \"$TARVOLEN_SOURCE\" >" +
                                   at("source") + "; printf '%s' \"$TARVOLEN_TEST_KEPT\" >" + at("kept") +
                                   "; printf '%s' \"$TARVOLEN_EVENT\" >" + at("event"),
                               {{"TARVOLEN_CLIP", hostile},
                                {"TARVOLEN_SOURCE", "rtsp://user:***@cam/$(id)"},
                                {"TARVOLEN_EVENT", R"({"file":"a b.avi","max_objects":3})"}}));
        ASSERT_TRUE(runner.waitIdle(test::scaled(kMustFinish)));
    }
    unsetenv("TARVOLEN_TEST_KEPT");
    unsetenv("TARVOLEN_SOURCE");
    EXPECT_EQ(readFile(dir / "clip"), hostile);
    EXPECT_EQ(readFile(dir / "source"), "rtsp://user:***@cam/$(id)");
    EXPECT_EQ(readFile(dir / "kept"), "from the program");
    EXPECT_EQ(readFile(dir / "event"), R"({"file":"a b.avi","max_objects":3})");
    for (const char* marker : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(dir / marker)) << marker;
    EXPECT_TRUE(said().empty());
}

TEST_F(HookRunnerTest, HookStartsWithNoStandardInputAndItsOutputOffStandardOutput) {
    // Open without close-on-exec, as a library might leave one.
    const int held = open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(held, 0);
    {
        HookRunner runner(sink());
        // stdin reads nothing at once; fd 1 is the same file as fd 2. The
        // descriptors are listed last by the hook's own process (exec), whose
        // only one of its own is 3, the folder it reads: listing the shell's
        // from a pipeline would catch the pipe the shell has not closed yet.
        runner.run("h", "cat >" + at("stdin") + "; [ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && touch " +
                            at("joined") + "; ps -o pgid= -p $$ | tr -d ' ' >" + at("group") + "; echo $$ >" + at("pid") +
                            "; exec ls /proc/self/fd >" + at("fds"),
                   {});
        ASSERT_TRUE(runner.waitIdle(test::scaled(kMustFinish)));
    }
    EXPECT_EQ(readFile(dir / "stdin"), "");
    EXPECT_TRUE(fs::exists(dir / "joined"));
    EXPECT_EQ(readFile(dir / "fds"), "0\n1\n2\n3\n") << "the program's other descriptors (" << held << ") are not inherited";
    EXPECT_EQ(readFile(dir / "group"), readFile(dir / "pid")) << "a process group of its own";
    close(held);
}

struct EndCase {
    const char* command;
    const char* line;  // expected, empty for none
};

class HookEnding : public HookRunnerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HookEnding, IsToldOnOneLineNamingTheHook) {
    HookRunner runner(sink());
    runner.run("on_event_end", GetParam().command, {});
    ASSERT_TRUE(runner.waitIdle(test::scaled(kMustFinish)));
    const std::vector<std::string> got = said();
    if (std::string(GetParam().line).empty()) {
        EXPECT_TRUE(got.empty());
    } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind(GetParam().line, 0), 0u) << got[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HookEnding,
                         ::testing::Values(EndCase{"exit 0", ""}, EndCase{"true", ""},
                                           EndCase{"exit 3", "Hook on_event_end exited with status 3"},
                                           EndCase{"no-such-command-here 2>/dev/null",
                                                   "Hook on_event_end exited with status 127"},
                                           EndCase{"kill -s KILL $$", "Hook on_event_end ended by signal 9"}),
                         [](const ::testing::TestParamInfo<EndCase>& c) { return "Case" + std::to_string(c.index); });

struct TimeoutCase {
    const char* label;
    const char* shellPrefix;  // before the children are started
};

class HookTimeout : public HookRunnerTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(HookTimeout, KillsTheWholeProcessGroup) {
    HookTiming timing;
    // Room for the shell to start both children first, on a busy machine too.
    timing.timeout = test::scaled(300ms);
    timing.killGrace = 50ms;
    timing.pollStep = 5ms;
    const auto begin = std::chrono::steady_clock::now();
    {
        HookRunner runner(sink(), timing);
        runner.run("on_event_start",
                   std::string(GetParam().shellPrefix) + "sleep 100 & echo $! >>" + at("children") +
                       "; sleep 100 & echo $! >>" + at("children") + "; wait",
                   {});
        ASSERT_TRUE(runner.waitIdle(test::scaled(kMustFinish)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, test::scaled(5s));
    const std::vector<std::string> got = said();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], killedLine("on_event_start", timing.timeout));
    std::istringstream children(readFile(dir / "children"));
    std::string pid;
    int count = 0;
    while (children >> pid) {
        ++count;
        EXPECT_TRUE(goneSoon(pid)) << "child " << pid << " outlived the hook";
    }
    EXPECT_EQ(count, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, HookTimeout,
                         ::testing::Values(TimeoutCase{"Terminated", ""},
                                           // SIGTERM ignored by the shell and its children: SIGKILL follows.
                                           TimeoutCase{"IgnoresTerm", "trap '' TERM; "}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& c) { return std::string(c.param.label); });

TEST_F(HookRunnerTest, DestructorEndsAHookPastItsTimeoutAndLeavesNoChild) {
    HookTiming timing;
    timing.timeout = test::scaled(500ms);  // ample for the quick one on a busy machine
    timing.killGrace = 20ms;
    timing.pollStep = 5ms;
    {
        HookRunner runner(sink(), timing);
        runner.run("slow", "echo $$ >" + at("pid") + "; exec sleep 100", {});
        runner.run("quick", "touch " + at("done"), {});
    }  // no waitIdle: the destructor must wait
    EXPECT_TRUE(fs::exists(dir / "done")) << "a running hook is waited for";
    EXPECT_EQ(said(), std::vector<std::string>{killedLine("slow", timing.timeout)});
    std::string pid = readFile(dir / "pid");
    pid.erase(pid.find_last_not_of('\n') + 1);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(goneSoon(pid));
    // Reaped: no child of this process is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(HookRunnerTest, AtMostFourRunAtOnceAndTheCallerNeverWaits) {
    HookTiming timing;
    timing.timeout = 20s;  // not reached: the gate opens first
    timing.pollStep = 5ms;
    HookRunner runner(sink(), timing);
    const std::string hook = "echo start >>" + at("log") + "; while [ ! -e " + at("gate") +
                             " ]; do sleep 0.01; done; echo end >>" + at("log");
    const std::size_t accepted = HookRunner::kMaxRunning + HookRunner::kMaxWaiting;
    const auto begin = std::chrono::steady_clock::now();
    int refused = 0;
    // The runner may already have taken a few off the queue: push until refused.
    for (std::size_t i = 0; i < accepted + 8; ++i) refused += runner.run("on_event_end", hook, {}) ? 0 : 1;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, test::scaled(1s)) << "handing over never waits for a hook";
    // Only the ones running have left the queue.
    EXPECT_GE(refused, 8);
    EXPECT_LE(refused, 8 + static_cast<int>(HookRunner::kMaxRunning));
    std::vector<std::string> got = said();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(refused));
    EXPECT_EQ(got[0], "Hook on_event_end not run: 32 hooks are already waiting");

    const auto startsSoFar = [this] {
        const std::string log = readFile(dir / "log");
        return std::count(log.begin(), log.end(), '\n');
    };
    test::eventually([&] { return startsSoFar() >= 4; }, kMustFinish);
    std::this_thread::sleep_for(50ms);  // room for a fifth to start, were it allowed
    EXPECT_EQ(startsSoFar(), 4);
    std::ofstream(dir / "gate").put('\n');
    ASSERT_TRUE(runner.waitIdle(20s));
    std::istringstream log(readFile(dir / "log"));
    std::string word;
    int runningNow = 0, most = 0, starts = 0;
    while (log >> word) {
        runningNow += word == "start" ? 1 : -1;
        starts += word == "start" ? 1 : 0;
        most = std::max(most, runningNow);
    }
    EXPECT_EQ(starts, static_cast<int>(accepted + 8) - refused) << "every accepted hook ran";
    EXPECT_EQ(most, static_cast<int>(HookRunner::kMaxRunning));
}

}  // namespace
}  // namespace tarvolen
