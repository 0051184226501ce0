#include "fetch/transfer_rules.h"

#include "core/describe.h"
#include "core/text.h"
#include "platform/url_session.h"

namespace lumafen {

namespace {

/// The transport's reason when a proxy was at fault (the sentence itself already
/// holds the transfer's own description), else empty.
std::string proxyReason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::TransportError& transport) {
    return transport.proxy.empty() ? "" : transport.reason;
  } catch (...) {
    return {};
  }
}

}  // namespace

Failure unfinishedTransfer(const std::string& mirror, std::exception_ptr error) {
  // TRANSLATORS: the last %s is why, in the system's or the network library's words.
  return Failure(mirror.empty()
                     ? fill(text("The download didn't finish. Check your internet connection and try again. (%s)"),
                            {describe(error)})
                     : fill(text("The download from the mirror %s didn't finish. Check the mirror, or ask its "
                                 "administrator. (%s)"),
                            {platform::withoutUserPart(mirror), describe(error)}),
                 proxyReason(error));
}

}  // namespace lumafen
