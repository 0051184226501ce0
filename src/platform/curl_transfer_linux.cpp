#include "platform/curl_transfer_linux.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/text.h"
#include "platform/error.h"

namespace lumafen::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 16;
/// The most header fields of one answer kept for its reader (within the
/// request's answer size, when it has one).
constexpr std::size_t kMostHeaderFields = 256;

/// How libcurl reads a redirect's address (as it does itself when it follows one).
constexpr unsigned kRedirectParsing = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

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
  return curlError(CURLE_URL_MALFORMAT, "\"" + withoutUserPart(url) + "\": " + curl_url_strerror(code));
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
  if (count % 1000 == 0)
    return fill(textN("%s second", "%s seconds", static_cast<unsigned long>(count / 1000)),
                {std::to_string(count / 1000)});
  return fill(textN("%s millisecond", "%s milliseconds", static_cast<unsigned long>(count)), {std::to_string(count)});
}

/// A parsed URL, or null when `text` does not parse with `flags`.
Url parsed(const char* text, unsigned flags = CURLU_NON_SUPPORT_SCHEME) {
  Url url(curl_url());
  if (!url || !text || curl_url_set(url.get(), CURLUPART_URL, text, flags) != CURLUE_OK) return nullptr;
  return url;
}

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return {};
  std::string text = value;
  curl_free(value);
  return text;
}

UrlParts partsOf(CURLU* url) {
  return UrlParts{lowerCase(part(url, CURLUPART_SCHEME)),
                  part(url, CURLUPART_HOST),
                  part(url, CURLUPART_PORT),
                  part(url, CURLUPART_PATH),
                  part(url, CURLUPART_QUERY),
                  part(url, CURLUPART_FRAGMENT)};
}

/// Plain http is for this machine's loopback address only.
bool plainHttpAllowed(const UrlParts& parts) { return parts.scheme == "http" && parts.host == kLoopbackHost; }

bool isWeb(const UrlParts& parts) { return parts.scheme == "http" || parts.scheme == "https"; }

/// The proxy that the environment names for `scheme`, read as libcurl reads it:
/// "<scheme>_proxy" (for http in lower case only, for others also in upper case),
/// else "all_proxy" or "ALL_PROXY". Empty when none is set.
std::string environmentProxy(const std::string& scheme) {
  std::vector<std::string> names{scheme + "_proxy"};
  if (scheme != "http") {
    std::string upper = scheme + "_PROXY";
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    names.push_back(upper);
  }
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const auto& name : names) {
    if (const char* value = std::getenv(name.c_str()); value && *value) return value;
  }
  return {};
}

/// The port libcurl connects to for `proxy` (1080 when none is written).
std::string proxyPort(const std::string& proxy) {
  Url url = parsed(proxy.find("://") == std::string::npos ? ("http://" + proxy).c_str() : proxy.c_str());
  std::string port = url ? part(url.get(), CURLUPART_PORT) : "";
  return port.empty() ? "1080" : port;
}

std::string proxyHost(const std::string& proxy) {
  Url url = parsed(proxy.find("://") == std::string::npos ? ("http://" + proxy).c_str() : proxy.c_str());
  return url ? part(url.get(), CURLUPART_HOST) : "";
}

/// The proxy (without its user part) whose doing a failure with `code` was, or empty.
std::string proxyAtFault(CURLcode code, const std::string& url, const std::string& detail, long connectCode) {
  const std::string proxy = environmentProxy(urlScheme(url).value_or(""));
  if (proxy.empty()) return {};
  const std::string named = " to " + proxyHost(proxy) + " port " + proxyPort(proxy) + " ";
  const bool unreachable = code == CURLE_COULDNT_CONNECT && detail.find(named) != std::string::npos;
  const bool proxysOwn = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY;
  return connectCode >= 300 || proxysOwn || unreachable ? withoutUserPart(proxy) : "";
}

/// The installer's own words for why a transfer to `url` failed with `code`, naming
/// the proxy when it was the proxy's doing. `description` is libcurl's line.
std::string reasonFor(CURLcode code, const std::string& url, const std::string& detail, long connectCode,
                      const std::string& description) {
  const UrlParts parts = urlParts(url).value_or(UrlParts{});
  const std::string shownProxy = proxyAtFault(code, url, detail, connectCode);
  // TRANSLATORS: in these sentences the last %s, in parentheses, is the network library's own words.
  if (connectCode >= 300 && !shownProxy.empty())
    return fill(connectCode == 407
                    ? text("The proxy %s refused to connect to %s: it answered %s (Proxy Authentication Required).")
                    : text("The proxy %s refused to connect to %s: it answered %s."),
                {shownProxy, parts.host, std::to_string(connectCode)});
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fill(text("The name of the proxy %s could not be resolved (%s)."), {shownProxy, description});
    case CURLE_PROXY:
      if (shownProxy.empty()) return description;
      return fill(text("The proxy %s refused the connection (%s)."), {shownProxy, description});
    case CURLE_COULDNT_RESOLVE_HOST:
      return fill(text("The name %s could not be resolved (%s)."), {parts.host, description});
    case CURLE_COULDNT_CONNECT:
      if (!shownProxy.empty()) return fill(text("The proxy %s is not reachable (%s)."), {shownProxy, description});
      if (parts.port.empty()) return fill(text("Nothing answered at %s (%s)."), {parts.host, description});
      return fill(text("Nothing answered at %s port %s (%s)."), {parts.host, parts.port, description});
    case CURLE_PEER_FAILED_VERIFICATION:
      return fill(text("The TLS certificate of %s is not trusted (%s)."), {parts.host, description});
    case CURLE_SSL_CONNECT_ERROR:
      return fill(text("No secure connection could be made with %s (%s)."), {parts.host, description});
    case CURLE_OPERATION_TIMEDOUT:
      return fill(text("No answer came in time from %s (%s)."), {parts.host, description});
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fill(text("The address %s was refused: the installer uses https, and plain http only with %s (%s)."),
                  {withoutUserPart(url), kLoopbackHost, description});
    default:
      return description;
  }
}

}  // namespace

struct KeptHandles::Parts {
  Easy easy;
  Multi multi;
};

namespace {

/// One transfer from start to end, driven by curl's multi interface on the calling
/// thread so that the idle time-out, the deadline and the least rate can be
/// measured to the millisecond.
class Transfer {
 public:
  using Outcome = TransferOutcome;

  Transfer(const Request& request, BodySink& sink, bool largeBuffers)
      : request_(request), sink_(sink), largeBuffers_(largeBuffers) {}

  Outcome run(KeptHandles* kept) {
    Outcome outcome;
    try {
      initializeCurl();
      Easy easy;
      Multi multi;
      if (kept) {
        if (!kept->parts->easy) kept->parts->easy.reset(curl_easy_init());
        if (!kept->parts->multi) kept->parts->multi.reset(curl_multi_init());
        if (kept->parts->easy) curl_easy_reset(kept->parts->easy.get());
      } else {
        easy.reset(curl_easy_init());
        multi.reset(curl_multi_init());
      }
      easy_ = kept ? kept->parts->easy.get() : easy.get();
      CURLM* driven = kept ? kept->parts->multi.get() : multi.get();
      if (!easy_ || !driven) throw curlError(CURLE_OUT_OF_MEMORY);
      HeaderList headers = configure();
      CURLcode code = drive(driven);
      if (sawStatus_ || code == CURLE_OK) outcome.response = response();
      if (stop_) std::rethrow_exception(stop_);
      if (code != CURLE_OK) {
        long systemError = 0, connectCode = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &systemError);
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        const std::string description = curlError(code, errorText_, static_cast<int>(systemError)).what();
        const std::string url = currentUrl();
        throw TransportError(description, reasonFor(code, url, errorText_, connectCode, description),
                             proxyAtFault(code, url, errorText_, connectCode));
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
    Url url(curl_url());
    if (!url) throw curlError(CURLE_OUT_OF_MEMORY);
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, request_.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK)
      throw curlError(code, request_.url);
    // The protocols come from the address as libcurl itself reads it: https, plain
    // http only to the loopback address (or anywhere when the request allows it),
    // a file only when asked for directly. Redirects never lead to a file, and from
    // https never to http unless the request allows plain http anywhere.
    const UrlParts parts = partsOf(url.get());
    const bool plainHttp = plainHttpAllowed(parts) || (request_.plainHttpAnywhere && isWeb(parts));
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_ERRORBUFFER, errorText_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, parts.scheme == "file" ? "file" : plainHttp ? "http,https" : "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, plainHttp ? "http,https" : "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // A user name and password in the address go to its own host only.
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Every request, the first and each redirect's, is looked at once more just
    // before it is sent.
    set(CURLOPT_PREREQFUNCTION, &Transfer::beforeRequest);
    set(CURLOPT_PREREQDATA, this);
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

  std::string currentUrl() const {
    const char* url = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : request_.url;
  }

  CURLcode drive(CURLM* multi) {
    if (CURLMcode code = curl_multi_add_handle(multi, easy_); code != CURLM_OK) throw curlError(code);
    struct Detach {
      CURLM* multi;
      CURL* easy;
      ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy_};

    start_ = lastActivity_ = Clock::now();
    arrivals_.push_back({start_, 0});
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
      const auto now = Clock::now();
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity_);
      auto wait = request_.timeout - idle;
      if (idle >= request_.timeout)
        return timedOut(fill(text("Nothing arrived for %s"), {describeDuration(request_.timeout)}));
      if (request_.deadline.count() > 0) {
        auto left = request_.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
        if (left.count() <= 0)
          return timedOut(fill(text("The exchange took longer than %s"), {describeDuration(request_.deadline)}));
        wait = std::min(wait, left);
      }
      if (tooSlow(now))
        return timedOut(fill(text("Less than %s bytes arrived in %s"),
                             {std::to_string(leastBytesPerWindow()), describeDuration(request_.timeout)}));
      auto waitMs = std::clamp<std::int64_t>(wait.count(), 1, INT_MAX);
      if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr); code != CURLM_OK)
        throw curlError(code);
    }
  }

  CURLcode timedOut(const std::string& why) {
    const std::string description = curlError(CURLE_OPERATION_TIMEDOUT, why).what();
    stop_ = std::make_exception_ptr(
        TransportError(description, reasonFor(CURLE_OPERATION_TIMEDOUT, currentUrl(), why, 0, description)));
    return CURLE_OPERATION_TIMEDOUT;
  }

  std::int64_t leastBytesPerWindow() const { return request_.minimumRate * request_.timeout.count() / 1000; }

  // Whether fewer body bytes than the least rate allows arrived in the last stretch
  // of `timeout`, once the transfer has run that long. `arrivals_` holds the count
  // at moments at least a tenth of a second apart, oldest first, back to the last
  // one at or before the stretch's start.
  bool tooSlow(Clock::time_point now) {
    if (request_.minimumRate <= 0 || now - start_ < request_.timeout) return false;
    const auto stretchStart = now - request_.timeout;
    while (arrivals_.size() > 1 && arrivals_[1].first <= stretchStart) arrivals_.pop_front();
    return bodyBytes_ - arrivals_.front().second < leastBytesPerWindow();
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
    answer.url = currentUrl();
    auto scheme = urlScheme(answer.url);
    answer.isHttp = scheme && (*scheme == "http" || *scheme == "https");
    answer.headers = headers_;
    if (answer.isHttp) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      answer.statusCode = status;
      if (status == 407) answer.proxy = withoutUserPart(environmentProxy(*scheme));
    }
    return answer;
  }

  // The last word before a request goes out, on the address libcurl is about to
  // use: plain http only to the loopback address.
  static int beforeRequest(void* self, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::string url = transfer.currentUrl();
    Url parsedUrl = parsed(url.c_str());
    const UrlParts parts = parsedUrl ? partsOf(parsedUrl.get()) : UrlParts{};
    if (parts.scheme == "https" || parts.scheme == "file" || plainHttpAllowed(parts) ||
        (transfer.request_.plainHttpAnywhere && parts.scheme == "http"))
      return CURL_PREREQFUNC_OK;
    transfer.stop_ = std::make_exception_ptr(TransportError(
        fill(text("Refused to send a request to the insecure address %s"), {withoutUserPart(url)}),
        fill(text("The address %s was refused: the installer uses https, and plain http only with %s."),
             {withoutUserPart(url), kLoopbackHost})));
    return CURL_PREREQFUNC_ABORT;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    try {
      transfer.countReceived(length, -1);
      if (!transfer.acceptHeader(std::string_view(data, length))) return 0;
      // An informational answer (such as 102 Processing) says the server is still
      // busy; it is not progress.
      if (transfer.status_ >= 200) transfer.lastActivity_ = Clock::now();
    } catch (...) {
      transfer.stop_ = std::current_exception();
      return 0;
    }
    return length;
  }

  // Every byte received counts against the request's limit; `expected` is the
  // body's announced length, -1 when not known or not for a body.
  void countReceived(std::size_t length, curl_off_t expected) {
    received_ += length;
    const std::size_t limit = request_.maxAnswerSize;
    if (limit > 0 && (received_ > limit || (expected > 0 && static_cast<std::uint64_t>(expected) > limit)))
      throw BodyTooLarge(fill(text("The answer is longer than %s bytes"), {std::to_string(limit)}));
  }

  // Refuses, before curl follows it, any redirect that would take a secure transfer
  // to plain http, or any transfer to plain http elsewhere than the loopback
  // address. The target is read relative to the current address, as curl reads it.
  bool acceptHeader(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      sawStatus_ = true;
      headers_.clear();
      auto blank = line.find(' ');
      status_ = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
      return true;
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos && headers_.size() < kMostHeaderFields)
      headers_.emplace_back(lowerCase(std::string(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    if (status_ < 300 || status_ > 399 || !startsWithNoCase(line, "location:")) return true;
    const std::string target(trimmed(line.substr(9)));
    const std::string current = currentUrl();
    Url next = parsed(current.c_str());
    if (next && curl_url_set(next.get(), CURLUPART_URL, target.c_str(), kRedirectParsing) != CURLUE_OK)
      next.reset();
    const std::string shownTarget = next ? withoutUserPart(part(next.get(), CURLUPART_URL)) : withoutUserPart(target);
    const UrlParts from = urlParts(current).value_or(UrlParts{});
    const UrlParts to = next ? partsOf(next.get()) : UrlParts{};
    std::string refusal;
    if (!next) {
      refusal = fill(text("Refused to follow a redirect from %s to the unreadable address %s"),
                     {withoutUserPart(current), shownTarget});
    } else if (request_.plainHttpAnywhere) {
      // libcurl's redirect protocols keep it to http and https.
    } else if (to.scheme == "http" && from.scheme == "https") {
      refusal = fill(text("Refused to follow a redirect from the secure address %s to the insecure address %s"),
                     {withoutUserPart(current), shownTarget});
    } else if (to.scheme == "http" && !plainHttpAllowed(to)) {
      refusal = fill(text("Refused to follow a redirect from %s to the insecure address %s (plain http only with %s)"),
                     {withoutUserPart(current), shownTarget, kLoopbackHost});
    }
    if (refusal.empty()) return true;
    stop_ = std::make_exception_ptr(TransportError(refusal, fill(text("%s."), {refusal})));
    return false;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    try {
      const auto now = Clock::now();
      transfer.lastActivity_ = now;
      // The reader judges the answer itself before its size is held to the limit.
      if (!transfer.bodyStarted_) {
        transfer.bodyStarted_ = true;
        transfer.sink_.answered(transfer.response());
      }
      curl_off_t expected = -1;
      curl_easy_getinfo(transfer.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      transfer.countReceived(length, expected);
      transfer.bodyBytes_ += static_cast<std::int64_t>(length);
      if (now - transfer.arrivals_.back().first >= std::chrono::milliseconds(100))
        transfer.arrivals_.push_back({now, transfer.bodyBytes_});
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
  Clock::time_point start_;
  Clock::time_point lastActivity_;
  curl_off_t connectedAt_ = 0;
  curl_off_t sent_ = 0;
  bool sawStatus_ = false;
  bool bodyStarted_ = false;
  long status_ = 0;
  /// The current answer's header fields (names in lower case), as they came.
  std::vector<std::pair<std::string, std::string>> headers_;
  /// Bytes received in all (header lines and body), and of the body alone.
  std::size_t received_ = 0;
  std::int64_t bodyBytes_ = 0;
  /// (moment, body bytes by then), for the least rate.
  std::deque<std::pair<Clock::time_point, std::int64_t>> arrivals_;
  /// Why a callback ended the transfer; it wins over curl's own code.
  std::exception_ptr stop_;
};

}  // namespace

KeptHandles::KeptHandles() : parts(std::make_unique<Parts>()) {}
KeptHandles::~KeptHandles() = default;

TransferOutcome runTransfer(const Request& request, BodySink& sink, bool largeBuffers, KeptHandles* kept) {
  return Transfer(request, sink, largeBuffers).run(kept);
}

std::string proxyAnswerNote(const Response& response) {
  if (response.proxy.empty()) return {};
  return fill(text("The answer %s came from the proxy %s, which wants a user name and password."),
              {std::to_string(response.statusCode), response.proxy});
}

std::optional<std::string> urlScheme(const std::string& text) {
  Url url = parsed(text.c_str());
  if (!url) return std::nullopt;
  std::string scheme = part(url.get(), CURLUPART_SCHEME);
  if (scheme.empty()) return std::nullopt;
  return lowerCase(scheme);
}

std::optional<UrlParts> urlParts(const std::string& text) {
  Url url = parsed(text.c_str());
  if (!url) return std::nullopt;
  return partsOf(url.get());
}

bool isLoopbackHttp(const std::string& text) {
  auto parts = urlParts(text);
  return parts && plainHttpAllowed(*parts);
}

std::optional<std::string> urlOrigin(const std::string& text) {
  auto parts = urlParts(text);
  if (!parts) return std::nullopt;
  return parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port);
}

std::string withoutUserPart(const std::string& text) {
  // The authority runs from after "scheme://" (or the start) to the first "/" or
  // "\\"; a user part ends at its last "@". Read as text, so an address that does
  // not parse, or whose password holds "#" or "?", loses its password too.
  const auto scheme = text.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
  const auto at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

}  // namespace lumafen::platform
