#include "platform/curl_transfer_linux.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace lumafen::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 16;
constexpr const char* kProtocols = "http,https,file";
constexpr const char* kRedirectProtocols = "http,https";

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

// The one place where curl's codes become a PlatformError: curl's own text for the
// code, then what curl said about this transfer when that adds anything. Where curl
// ends its detail with the code's text again, the system's reason (`systemError`,
// an errno) says more.
PlatformError curlError(CURLcode code, std::string_view detail = {}, int systemError = 0) {
  const std::string text = curl_easy_strerror(code);
  std::string more(detail);
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.pop_back();
  if (systemError != 0 && more.ends_with(": " + text)) {
    more.resize(more.size() - text.size());
    more += systemReason(systemError);
  }
  return PlatformError(more.empty() || more == text ? text : text + ": " + more);
}

PlatformError curlError(CURLMcode code) { return PlatformError(curl_multi_strerror(code)); }

PlatformError curlError(CURLUcode code, const std::string& url) {
  return curlError(CURLE_URL_MALFORMAT, "\"" + url + "\": " + curl_url_strerror(code));
}

// curl_global_init is not safe to race with itself or with the first handles.
void initializeCurl() {
  static CURLcode result = CURLE_FAILED_INIT;
  static std::once_flag once;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw curlError(result);
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         lowerCase(std::string(text.substr(0, prefix.size()))) == prefix;
}

std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string describeDuration(std::chrono::milliseconds duration) {
  auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
  return std::to_string(count) + " milliseconds";
}

/// One transfer from start to end, driven by curl's multi interface on the calling
/// thread so that the idle time-out can be measured to the millisecond.
class Transfer {
 public:
  using Outcome = TransferOutcome;

  Transfer(const Request& request, BodySink& sink, bool largeBuffers)
      : request_(request), sink_(sink), largeBuffers_(largeBuffers) {}

  Outcome run() {
    Outcome outcome;
    try {
      initializeCurl();
      Easy easy(curl_easy_init());
      Multi multi(curl_multi_init());
      if (!easy || !multi) throw curlError(CURLE_OUT_OF_MEMORY);
      easy_ = easy.get();
      HeaderList headers = configure();
      CURLcode code = drive(multi.get());
      if (sawStatus_ || code == CURLE_OK) outcome.response = response();
      if (stop_) std::rethrow_exception(stop_);
      if (code != CURLE_OK) {
        long systemError = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &systemError);
        throw curlError(code, errorText_, static_cast<int>(systemError));
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    easy_ = nullptr;
    return outcome;
  }

 private:
  HeaderList configure() {
    // Only absolute URLs: curl would otherwise guess a scheme for "host/path".
    if (!urlScheme(request_.url)) {
      Url url(curl_url());
      CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, request_.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      throw curlError(code == CURLUE_OK ? CURLUE_BAD_SCHEME : code, request_.url);
    }
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_ERRORBUFFER, errorText_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, kProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request_.timeout.count())));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // As the curl tool does: these variables name the trusted certificates instead
    // of the system's store. Proxy variables are read by libcurl itself.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      set(CURLOPT_CAINFO, file);
      set(CURLOPT_PROXY_CAINFO, file);
    }
    if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) {
      set(CURLOPT_CAPATH, folder);
      set(CURLOPT_PROXY_CAPATH, folder);
    }
    if (largeBuffers_) set(CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBufferSize));

    // Methods through curl's own options, so a redirect changes POST to GET the way
    // HTTP clients do.
    if (request_.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request_.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else if (request_.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    bool custom = request_.method != "GET" && request_.method != "POST" && request_.method != "HEAD";
    if (request_.method == "POST" || (custom && !request_.body.empty())) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      set(CURLOPT_POSTFIELDS, request_.body.data());
    }

    HeaderList headers;
    for (const auto& [name, value] : request_.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
      if (!longer) throw curlError(CURLE_OUT_OF_MEMORY);
      (void)headers.release();
      headers.reset(longer);
    }
    set(CURLOPT_HTTPHEADER, headers.get());

    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, this);
    return headers;
  }

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) throw curlError(code);
  }

  CURLcode drive(CURLM* multi) {
    if (CURLMcode code = curl_multi_add_handle(multi, easy_); code != CURLM_OK) throw curlError(code);
    struct Detach {
      CURLM* multi;
      CURL* easy;
      ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy_};

    lastActivity_ = Clock::now();
    for (;;) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) throw curlError(code);
      noticeConnections();
      if (stop_) return CURLE_ABORTED_BY_CALLBACK;
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) return message->data.result;
        }
        return CURLE_FAILED_INIT;
      }
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity_);
      if (idle >= request_.timeout) {
        stop_ = std::make_exception_ptr(
            curlError(CURLE_OPERATION_TIMEDOUT, "Nothing arrived for " + describeDuration(request_.timeout)));
        return CURLE_OPERATION_TIMEDOUT;
      }
      auto wait = std::clamp<std::int64_t>((request_.timeout - idle).count(), 1, INT_MAX);
      if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr); code != CURLM_OK)
        throw curlError(code);
    }
  }

  // A connection made (or a redirect's new one) and bytes sent count as activity,
  // like bytes received.
  void noticeConnections() {
    curl_off_t connected = 0, sent = 0;
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &connected);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (connected != connectedAt_ || sent != sent_) {
      connectedAt_ = connected;
      sent_ = sent;
      lastActivity_ = Clock::now();
    }
  }

  Response response() const {
    Response answer;
    const char* url = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
    answer.url = url ? url : request_.url;
    auto scheme = urlScheme(answer.url);
    answer.isHttp = scheme && (*scheme == "http" || *scheme == "https");
    if (answer.isHttp) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      answer.statusCode = status;
    }
    return answer;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    try {
      transfer.lastActivity_ = Clock::now();
      if (!transfer.acceptHeader(std::string_view(data, length))) return 0;
    } catch (...) {
      transfer.stop_ = std::current_exception();
      return 0;
    }
    return length;
  }

  // Refuses, before curl follows it, any redirect that would take a secure transfer
  // to plain http.
  bool acceptHeader(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      sawStatus_ = true;
      auto blank = line.find(' ');
      status_ = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
      return true;
    }
    if (status_ < 300 || status_ > 399 || !startsWithNoCase(line, "location:")) return true;
    std::string target(trimmed(line.substr(9)));
    const char* current = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
    if (current && urlScheme(current) == "https" && urlScheme(target) == "http") {
      stop_ = std::make_exception_ptr(PlatformError(
          "Refused to follow a redirect from the secure address " + std::string(current) +
          " to the insecure address " + target));
      return false;
    }
    return true;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    try {
      transfer.lastActivity_ = Clock::now();
      curl_off_t expected = -1;
      curl_easy_getinfo(transfer.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      transfer.sink_.write(data, length, expected);
    } catch (...) {
      transfer.stop_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  const Request& request_;
  BodySink& sink_;
  const bool largeBuffers_;
  CURL* easy_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};
  Clock::time_point lastActivity_;
  curl_off_t connectedAt_ = 0;
  curl_off_t sent_ = 0;
  bool sawStatus_ = false;
  long status_ = 0;
  /// Why a callback ended the transfer; it wins over curl's own code.
  std::exception_ptr stop_;
};

}  // namespace

TransferOutcome runTransfer(const Request& request, BodySink& sink, bool largeBuffers) {
  return Transfer(request, sink, largeBuffers).run();
}

std::optional<std::string> urlScheme(const std::string& text) {
  Url url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return std::nullopt;
  std::string result = lowerCase(scheme);
  curl_free(scheme);
  return result;
}

}  // namespace lumafen::platform
