#include "store/sync_data.h"

#include <memory>
#include <semaphore>

#include "core/failure.h"
#include "core/text.h"

namespace lumafen {

std::string syncData(const platform::Request& request) {
  // Shared by the waiting caller and the completion; whichever lets go last frees it.
  // The completion writes the outcome before it signals; the caller reads after its wait.
  struct Exchange {
    std::string body;
    std::exception_ptr error;
    std::counting_semaphore<1> done{0};
  };
  auto exchange = std::make_shared<Exchange>();

  // Held to the end: the transfer thread has ended before this returns.
  platform::DataTask task = platform::startDataTask(request, [exchange](std::optional<std::string> body,
                                                                        std::optional<platform::Response> response,
                                                                        std::exception_ptr error) {
    if (error) {
      exchange->error = error;
    } else if (response && response->isHttp && response->statusCode != 200) {
      exchange->error = std::make_exception_ptr(
          Failure(fill(text("The Lumafen Store answered %s. Try again later."), {std::to_string(response->statusCode)}),
                  platform::proxyAnswerNote(*response)));
    } else if (body) {
      exchange->body = std::move(*body);
    }
    exchange->done.release();
  });

  exchange->done.acquire();
  if (exchange->error) std::rethrow_exception(exchange->error);
  return std::move(exchange->body);
}

}  // namespace lumafen
