#pragma once
// One blocking HTTP exchange with the store.

#include <string>

#include "platform/url_session.h"

namespace lumafen {

/// Sends `request` and blocks until the answer is complete. Gives the body (empty
/// when none came). Raises the transport's `PlatformError` unchanged, or a `Failure`
/// "The Lumafen Store answered N. Try again later." for any HTTP status but 200.
std::string syncData(const platform::Request& request);

}  // namespace lumafen
