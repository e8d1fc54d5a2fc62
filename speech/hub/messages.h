#pragma once
// Texts more than one file of the hub module answers with.

namespace tolvo::speech::hub {

inline constexpr const char* kCancelledMessage = "the download was cancelled";

}  // namespace tolvo::speech::hub
