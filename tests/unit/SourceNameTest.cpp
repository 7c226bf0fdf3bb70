#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "media/VideoSource.h"

namespace tarvolen {
namespace {

class SourceNameTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(SourceNameTest, HidesAUrlsPasswordOnly) {
    EXPECT_EQ(sourceForMessages(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceNameTest,
    ::testing::Values(
        std::make_pair(std::string("rtsp://admin:secret@192.0.2.7:554/stream1"), std::string("rtsp://admin:***@192.0.2.7:554/stream1")),
        std::make_pair(std::string("http://u:p@cam/video.mjpg?x=1"), std::string("http://u:***@cam/video.mjpg?x=1")),
        // A raw '@' or '/' in the password does not let a piece of it show.
        std::make_pair(std::string("rtsp://admin:se@cr/et@cam/s"), std::string("rtsp://admin:***@cam/s")),
        std::make_pair(std::string("rtsps://user@cam/s"), std::string("rtsps://user@cam/s")),  // no password
        std::make_pair(std::string("http://cam:8080/live"), std::string("http://cam:8080/live")),
        std::make_pair(std::string("http://cam/a?user=x:y@z"), std::string("http://cam/a?user=x:y@z")),  // the query is not user information
        std::make_pair(std::string("0"), std::string("0")), std::make_pair(std::string("/dev/video0"), std::string("/dev/video0")),
        std::make_pair(std::string("clips/a:b@c.avi"), std::string("clips/a:b@c.avi")), std::make_pair(std::string("rtsp://"), std::string("rtsp://"))),
    [](const ::testing::TestParamInfo<std::pair<std::string, std::string>>& c) {
        return "Case" + std::to_string(c.index);
    });

}  // namespace
}  // namespace tarvolen
