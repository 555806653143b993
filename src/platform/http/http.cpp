/*
 * Runs HTTP GET requests through one reused libcurl easy handle and turns every failure into an
 * HttpError with a display text. HttpClient::build initialises libcurl once per process and makes
 * the handle; each get resets its options, sets the request's own, and runs the transfer with
 * curl_easy_perform. While it runs, on_header and on_body record what happens in a Transfer on
 * get's stack (a failing status, a stop, an oversized body, a sink exception) and abort by
 * returning a short count. Afterwards get reads those flags before libcurl's result code, so the
 * cause the callbacks saw names the error, and a final status check covers responses that had no
 * body.
 */
#include "platform/http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <exception>
#include <new>
#include <mutex>

namespace platform {

namespace {

// Lets unique_ptr free an easy handle with curl_easy_cleanup, so the handle in HttpClient::State
// goes when the client does.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Frees a whole header list built by curl_slist_append, on every return path of get.
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// curl_global_init is not safe to race with itself on every libcurl build.
CURLcode global_init() {
  // The result is kept, so a failed initialisation is reported again by every later build without
  // another attempt.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Standard HTTP reason phrases for 4xx and 5xx codes; any other code that failing_status lets
// through, such as 499, gets the placeholder text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Inclusive at both ends: 399 and 600 pass, 400 and 599 fail.
bool failing_status(long status) { return status >= 400 && status <= 599; }

HttpError status_error(long status, std::string_view url) {
  std::string text = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  text += std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  text += ") for url (";
  text += url;
  text += ')';
  // The narrowing cast is exact because callers pass only codes from 400 to 599.
  return {HttpErrorKind::Status, std::move(text), static_cast<std::uint16_t>(status)};
}

// What the callbacks of one transfer learn; they report through it and never throw.
struct Transfer {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  bool status_checked = false;
  // Non-zero once on_body has refused the body because of a 4xx or 5xx status.
  long failed_status = 0;
  bool stopped = false;
  // This and final_headers decide, after a libcurl failure, whether it is told as a body or a
  // request error.
  bool body_started = false;
  bool final_headers = false;
  std::size_t max_body = SIZE_MAX;
  // Stays at most max_body, since a piece is counted only after the bound check passes.
  std::size_t received = 0;
  bool too_long = false;
  bool out_of_memory = false;
  // Non-empty means the sink threw something other than std::bad_alloc; holds its message.
  std::string sink_failure;
};

// Gives 0 when no response has arrived yet or the query fails; 0 is neither final nor failing to
// the callers.
long response_code(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Called once per header line of every response, interim and redirect ones included; it only
// watches for the blank line and never refuses a header.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    // The end of one response's headers: interim and redirect responses are followed by more.
    long code = response_code(t->handle);
    // Example: 100 Continue and 302 Found give false, since more headers follow; 200 and 404 give
    // true, and every 3xx gives false.
    t->final_headers = code >= 200 && !(code >= 300 && code <= 399);
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // Only the first body piece checks the status: by then libcurl has the final response, after any
  // redirects.
  if (!t->status_checked) {
    t->status_checked = true;
    long code = response_code(t->handle);
    if (failing_status(code)) {
      t->failed_status = code;
      // A count other than length makes libcurl abort with a write error; get then reports the
      // status instead of that error.
      return 0;
    }
  }
  t->body_started = true;
  // An empty piece is acknowledged (0 equals length) without reaching the sink.
  if (length == 0) return 0;
  // Subtracting cannot overflow because received never passes max_body. Example: max_body 1000,
  // received 900, piece 200: 200 > 100, so the piece is refused before the sink sees it.
  if (length > t->max_body - t->received) {
    t->too_long = true;
    return 0;
  }
  t->received += length;
  // Exceptions must not cross libcurl's C frames, so each is turned into a flag or a text on the
  // Transfer and the transfer is aborted.
  try {
    auto step = (*t->sink)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
    if (step == BodyStep::Stop) {
      t->stopped = true;
      return 0;
    }
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  } catch (const std::exception& e) {
    t->sink_failure = e.what();
    return 0;
  } catch (...) {
    t->sink_failure = "unknown error";
    return 0;
  }
  return length;
}

// libcurl's own sockets would be inherited by programs this process starts while a transfer runs.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The socket libcurl would open, with SOCK_CLOEXEC set at creation rather than afterwards.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The last address libcurl used, after redirects; the requested one when libcurl reports none.
std::string effective_url(CURL* handle, std::string_view fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr && *url != '\0')
    return url;
  return std::string(fallback);
}

// libcurl's generic text for the code, plus the error buffer's detail in parentheses when it adds
// something.
std::string curl_text(CURLcode code, const char* buffer) {
  std::string text = curl_easy_strerror(code);
  if (buffer != nullptr && *buffer != '\0' && text != buffer) {
    text += " (";
    text += buffer;
    text += ')';
  }
  return text;
}

}  // namespace

std::string http_error_text(const HttpError& error) { return error.text; }

HttpError http_decode_error(std::string_view message) {
  return {HttpErrorKind::Decode, "error decoding response body: " + std::string(message)};
}

// Kept behind a pointer so the header needs no curl.h; the one easy handle keeps its connection
// cache from one get to the next.
struct HttpClient::State {
  CurlEasy handle;
  std::string user_agent;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Expected<HttpClient, HttpError> HttpClient::build(std::string user_agent) {
  // Every failure here is a Builder error, since no request has been tried.
  if (CURLcode code = global_init(); code != CURLE_OK)
    return unexpected(HttpError{HttpErrorKind::Builder, "error building HTTP client: " + curl_text(code, nullptr)});
  CurlEasy handle(curl_easy_init());
  if (!handle) return unexpected(HttpError{HttpErrorKind::Builder, "error building HTTP client: curl_easy_init failed"});
  auto state = std::make_unique<State>();
  state->handle = std::move(handle);
  state->user_agent = std::move(user_agent);
  return HttpClient(std::move(state));
}

Expected<void, HttpError> HttpClient::get(std::string_view url, const HttpRequest& request, const BodySink& sink) {
  // A text that does not parse fails as a Builder error and nothing is sent.
  auto parsed = parse_url(url);
  if (!parsed)
    return unexpected(HttpError{HttpErrorKind::Builder, "error building request for url (" + std::string(url) +
                                                            "): " + url_error_text(parsed.error())});
  return get(*parsed, request, sink);
}

Expected<void, HttpError> HttpClient::get(const Url& url, const HttpRequest& request, const BodySink& sink) {
  const std::string& href = url.href();
  auto host = url.host();
  if (!host || host->empty())
    return unexpected(HttpError{HttpErrorKind::Builder, "error building request for url (" + href + "): URL has no host"});

  CURL* h = state_->handle.get();
  // Options go back to their defaults between requests; connections and DNS answers are kept.
  curl_easy_reset(h);

  CurlList headers;
  for (const auto& header : request.headers) {
    // On failure libcurl returns null and leaves the old list whole, still owned by headers and
    // freed on return.
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr)
      return unexpected(HttpError{HttpErrorKind::Builder, "error building request for url (" + href + "): out of memory"});
    // release before reset: after the first append grown is the same head as the old list, and
    // reset alone would free the list grown points into.
    headers.release();
    headers.reset(grown);
  }

  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;
  transfer.max_body = request.max_body;
  // libcurl writes its detailed message here during the transfer; the buffer lives on this stack
  // frame, so it is detached right after perform.
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The chain stops at the first option libcurl refuses. A timeout of 0 means no time limit to
  // libcurl.
  bool options_set =
      curl_easy_setopt(h, CURLOPT_URL, href.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, state_->user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // Fewer, larger pieces: a 200 MiB download is 800 calls of the sink instead of 12800.
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024) == CURLE_OK &&
      // libcurl's defaults, said once here so that no build of it can differ.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  if (!options_set)
    return unexpected(HttpError{HttpErrorKind::Builder,
                                "error building request for url (" + href + "): an option is not supported by libcurl"});

  // Blocks until the transfer ends; on_header and on_body run inside this call, on this thread.
  CURLcode code = curl_easy_perform(h);
  // The buffer and the header list die with this call; the handle must not point at them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  std::string where = effective_url(h, href);

  // The callbacks' flags come first: each of them aborted the transfer itself, so code then holds
  // only libcurl's generic write error.
  if (transfer.failed_status != 0) return unexpected(status_error(transfer.failed_status, where));
  if (transfer.stopped)
    return unexpected(HttpError{HttpErrorKind::Stopped, "reading of the response body stopped for url (" + where + ")"});
  if (transfer.too_long)
    return unexpected(HttpError{HttpErrorKind::Body, "error reading response body for url (" + where +
                                                         "): longer than " + std::to_string(transfer.max_body) +
                                                         " bytes"});
  if (transfer.out_of_memory)
    return unexpected(HttpError{HttpErrorKind::Body, "error reading response body for url (" + where +
                                                         "): out of memory"});
  if (!transfer.sink_failure.empty())
    return unexpected(HttpError{HttpErrorKind::Body,
                                "error reading response body for url (" + where + "): " + transfer.sink_failure});
  if (code != CURLE_OK) {
    // Once final headers were seen the server answered, so a later failure, such as the time limit
    // running out mid-body, is a Body error; before that it is a Request error.
    bool in_body = transfer.body_started || transfer.final_headers;
    std::string text = in_body ? "error reading response body for url (" : "error sending request for url (";
    text += where;
    text += "): ";
    text += curl_text(code, error_buffer);
    return unexpected(HttpError{in_body ? HttpErrorKind::Body : HttpErrorKind::Request, std::move(text)});
  }
  // A response without a body never reached the body callback's check.
  if (long status = response_code(h); failing_status(status)) return unexpected(status_error(status, where));
  return {};
}

}  // namespace platform
