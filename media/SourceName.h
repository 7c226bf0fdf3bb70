// A video source as it may be shown to people and handed to other programs:
// the password of a URL ("rtsp://user:secret@cam/stream") is not.
#pragma once

#include <string>

namespace tarvolen {

// `source` with the password of a URL's user information replaced by ***
// ("rtsp://user:***@cam/stream"); anything else unchanged.
std::string sourceWithoutPassword(const std::string& source);

}  // namespace tarvolen
