#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "media/SourceName.h"

namespace tarvolen {
namespace {

class SourceNameTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(SourceNameTest, HidesAUrlsPasswordOnly) {
    EXPECT_EQ(sourceWithoutPassword(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceNameTest,
    ::testing::Values(
        std::make_pair("rtsp://admin:secret@192.0.2.7:554/stream1", "rtsp://admin:***@192.0.2.7:554/stream1"),
        std::make_pair("http://u:p@cam/video.mjpg?x=1", "http://u:***@cam/video.mjpg?x=1"),
        // A raw '@' or '/' in the password does not let a piece of it show.
        std::make_pair("rtsp://admin:se@cr/et@cam/s", "rtsp://admin:***@cam/s"),
        std::make_pair("rtsps://user@cam/s", "rtsps://user@cam/s"),  // no password
        std::make_pair("http://cam:8080/live", "http://cam:8080/live"),
        std::make_pair("http://cam/a?user=x:y@z", "http://cam/a?user=x:y@z"),  // the query is not user information
        std::make_pair("0", "0"), std::make_pair("/dev/video0", "/dev/video0"),
        std::make_pair("clips/a:b@c.avi", "clips/a:b@c.avi"), std::make_pair("rtsp://", "rtsp://")));

}  // namespace
}  // namespace tarvolen
