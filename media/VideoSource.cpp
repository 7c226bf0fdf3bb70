#include "media/VideoSource.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tarvolen {
namespace {

constexpr std::size_t kMaxCameraSourceLength = 4;  // characters
constexpr double kMinPlausibleFps = 1.0;
constexpr double kMaxPlausibleFps = 60.0;
constexpr std::string_view kStreamSchemes[] = {"rtsp", "rtsps", "http", "https", "udp", "tcp", "rtmp"};
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kVideoDevicePrefix = "/dev/video";
constexpr std::string_view kHiddenPassword = "***";
// Query parameters whose values are secrets as often as not.
constexpr std::string_view kSecretParameters[] = {"password", "passwd", "pass", "pwd", "token",
                                                  "key",      "secret", "auth", "sig"};

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowered(a[i]) != lowered(b[i])) return false;
    return true;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// "scheme://user:password@host..." with the password hidden.
std::string withoutPassword(const std::string& url) {
    const std::size_t authority = url.find(kSchemeEnd);
    if (authority == std::string::npos) return url;
    const std::size_t begin = authority + kSchemeEnd.size();
    // The last '@' before the query: a password may hold '@' and even '/'
    // unescaped, and showing a piece of it is worse than hiding too much.
    const std::size_t queryStart = std::min(url.find_first_of("?#", begin), url.size());
    const std::size_t at = url.rfind('@', queryStart == 0 ? 0 : queryStart - 1);
    if (at == std::string::npos || at < begin) return url;
    // A user part has its ':' before any '/'; an '@' further along a path
    // with no such ':' is no user part.
    const std::size_t colon = url.find(':', begin);
    const std::size_t slash = url.find('/', begin);
    if (colon == std::string::npos || colon > at || (slash != std::string::npos && slash < colon)) return url;
    return url.substr(0, colon + 1) + std::string(kHiddenPassword) + url.substr(at);
}

bool isSecretParameter(std::string_view name) {
    for (std::string_view secret : kSecretParameters)
        if (sameIgnoringCase(name, secret)) return true;
    return false;
}

// Each "name=value" of the query whose name is a secret's gets *** for its
// value.
std::string withoutSecretParameters(const std::string& url) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return url;
    const std::size_t fragment = url.find('#', query);
    const std::size_t queryEnd = fragment == std::string::npos ? url.size() : fragment;
    std::string out = url.substr(0, query + 1);
    std::size_t at = query + 1;
    while (at <= queryEnd) {
        std::size_t end = url.find('&', at);
        if (end == std::string::npos || end > queryEnd) end = queryEnd;
        const std::string item = url.substr(at, end - at);
        const std::size_t equals = item.find('=');
        out += equals != std::string::npos && isSecretParameter(std::string_view(item).substr(0, equals))
                   ? item.substr(0, equals + 1) + std::string(kHiddenPassword)
                   : item;
        if (end < queryEnd) out += '&';
        at = end + 1;
    }
    return out + url.substr(queryEnd);
}

// One side in whole pixels; nothing unless a number of at least one.
std::optional<int> reportedSide(double pixels) {
    if (std::isnan(pixels) || pixels < 1.0) return std::nullopt;
    if (pixels >= static_cast<double>(kMaxReportedFrameSide)) return kMaxReportedFrameSide;
    return static_cast<int>(pixels);
}

}  // namespace

SourceKind classifySource(const std::string& source) {
    if (source.size() <= kMaxCameraSourceLength) return SourceKind::Camera;
    return source == kFileDialogSource ? SourceKind::FileDialog : SourceKind::FilePath;
}

bool isStreamUrl(const std::string& source) {
    const std::size_t schemeEnd = source.find(kSchemeEnd);
    if (schemeEnd == std::string::npos || schemeEnd + kSchemeEnd.size() >= source.size()) return false;
    const std::string_view scheme = std::string_view(source).substr(0, schemeEnd);
    for (std::string_view known : kStreamSchemes)
        if (sameIgnoringCase(scheme, known)) return true;
    return false;
}

bool isCaptureDevicePath(const std::string& source) {
    if (source.size() <= kVideoDevicePrefix.size() || source.compare(0, kVideoDevicePrefix.size(), kVideoDevicePrefix) != 0)
        return false;
    for (std::size_t i = kVideoDevicePrefix.size(); i < source.size(); ++i)
        if (source[i] < '0' || source[i] > '9') return false;
    return true;
}

std::string sourceForMessages(const std::string& source) {
    std::string shown = isStreamUrl(source) ? withoutSecretParameters(withoutPassword(source)) : source;
    for (char& c : shown)
        if (isControl(static_cast<unsigned char>(c))) c = '?';
    return shown;
}

std::optional<int> cameraIndex(const std::string& source) {
    const char* begin = source.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

double frameRateWithin(double reportedFps, double low, double high) {
    // NaN fails both comparisons, so it falls back too.
    return reportedFps > low && reportedFps <= high ? reportedFps : kFallbackFps;
}

double playbackFrameRate(double reportedFps) {
    // Below 60 itself: the largest double under it is the highest rate kept.
    return frameRateWithin(reportedFps, kMinPlausibleFps, std::nextafter(kMaxPlausibleFps, 0.0));
}

// Only these two are asked, in this order. Any other back end would be
// tried on a path FFmpeg cannot open: GStreamer's pipeline then times out on
// a busy machine and prints to the program's standard error (and leaks), and
// the camera back ends probe devices; neither reads a file FFmpeg cannot.
bool openVideoFile(const std::string& path, cv::VideoCapture& capture) {
    try {
        if (capture.open(path, cv::CAP_FFMPEG) && capture.isOpened()) return true;
        return capture.open(path, cv::CAP_IMAGES) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

// Linux cameras are Video4Linux devices; asking every back end would start
// GStreamer pipelines and camera probes for an index no device has.
bool openCamera(int index, cv::VideoCapture& capture) {
    try {
        return capture.open(index, cv::CAP_V4L2) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

std::optional<cv::Size> reportedFrameSize(double width, double height) {
    const std::optional<int> w = reportedSide(width);
    const std::optional<int> h = reportedSide(height);
    if (!w || !h) return std::nullopt;
    return cv::Size(*w, *h);
}

std::optional<cv::Size> reportedFrameSize(const cv::VideoCapture& capture) {
    return reportedFrameSize(capture.get(cv::CAP_PROP_FRAME_WIDTH), capture.get(cv::CAP_PROP_FRAME_HEIGHT));
}

}  // namespace tarvolen
