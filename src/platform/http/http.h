#pragma once
// An HTTP client on libcurl: GET requests with a whole-request time limit, a status check and the
// body handed over in pieces as it arrives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/url/url.h"

namespace platform {

enum class HttpErrorKind {
  Builder,  // the client or the request could not be built (an address that does not parse)
  Request,  // connecting, TLS, redirects, or the time limit before the response arrived
  Status,   // the final status was 400 to 599
  Body,     // reading the body failed or ran out of time
  Decode,   // the body arrived but could not be read as what was expected
  Stopped,  // the body's reader asked to stop
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string text;  // what failed and for which address
  std::uint16_t status = 0;  // HttpErrorKind::Status only
};

std::string http_error_text(const HttpError& error);

// A decoding failure of a body: "error decoding response body: " and the reader's message.
HttpError http_decode_error(std::string_view message);

enum class BodyStep { Continue, Stop };
// Receives the body's pieces in order; pieces without data are not passed on.
using BodySink = std::function<BodyStep(std::span<const std::uint8_t> piece)>;

struct HttpRequest {
  // Extra headers for this request alone, as "Name: value".
  std::vector<std::string> headers;
  // From the start of the request to the end of its body.
  std::chrono::milliseconds timeout{0};
  // A longer body ends the transfer with HttpErrorKind::Body before the piece that crosses it
  // reaches the sink.
  std::size_t max_body = SIZE_MAX;
};

// One client for a short series of requests made one after another on one thread: its requests
// share the connection cache and the default settings (the user agent; redirects followed, at
// most ten, to http and https only; the system's certificate store).
class HttpClient {
 public:
  static Expected<HttpClient, HttpError> build(std::string user_agent);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends a GET request and streams the body into the sink. A final status from 400 to 599 fails
  // before any piece is passed on; a sink that answers Stop ends the transfer with
  // HttpErrorKind::Stopped.
  Expected<void, HttpError> get(const Url& url, const HttpRequest& request, const BodySink& sink);
  // The same for an address text, which must parse as an absolute URL with a host.
  Expected<void, HttpError> get(std::string_view url, const HttpRequest& request, const BodySink& sink);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
