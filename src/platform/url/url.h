#pragma once
// URLs as the WHATWG URL Standard parses, serialises and compares them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace platform {

// The validation failures that end the basic URL parser (URL Standard, "validation errors" that
// return failure), plus the host parser's.
enum class UrlError {
  MissingSchemeNonRelativeUrl,
  InvalidScheme,
  HostMissing,
  InvalidPort,
  PortOutOfRange,
  DomainToAscii,
  DomainInvalidCodePoint,
  HostInvalidCodePoint,
  Ipv4TooManyParts,
  Ipv4NonNumericPart,
  Ipv4OutOfRange,
  Ipv6Invalid,
  InvalidCredentialsWithoutHost,
  // Not a failure of the Standard: an input so long that its offsets would not fit.
  TooLong,
};

std::string url_error_text(UrlError error);

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

// A parsed URL. Components are kept already serialised, as the Standard's serializer writes them.
class Url {
 public:
  // The whole serialisation (the href).
  const std::string& href() const { return href_; }
  // Lower-case scheme, without the ':'.
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // The serialised host (domain, dotted IPv4, "[...]" IPv6, opaque or empty), or none.
  std::optional<std::string_view> host() const;
  std::optional<HostKind> host_kind() const;
  std::optional<std::uint16_t> port() const;
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path ("/a/b", or an opaque path).
  std::string_view path() const;
  // Without the leading '?' / '#'; none when absent (an empty query "?" gives "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool is_special() const;
  bool has_opaque_path() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlBuilder;
  std::string href_;
  // Offsets into href_ of each component, filled by the parser.
  std::uint32_t scheme_end_ = 0;      // index of ':'
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = 0, query_end_ = 0;  // after the '?', valid when has_query_
  std::uint32_t fragment_begin_ = 0;               // after the '#', valid when has_fragment_
  bool has_host_ = false, has_query_ = false, has_fragment_ = false, opaque_path_ = false;
  std::uint8_t scheme_type_ = 0;  // which special scheme, if any (see url.cpp)
  HostKind host_kind_ = HostKind::Empty;
  std::optional<std::uint16_t> port_;
};

// The basic URL parser without a base: the input must be an absolute URL.
Expected<Url, UrlError> parse_url(std::string_view input);
// The basic URL parser with a base: relative references resolve against it.
Expected<Url, UrlError> join_url(const Url& base, std::string_view input);

std::optional<std::string> url_host(const Url& url);
std::optional<std::string> url_query(const Url& url);

// An origin: a tuple (scheme, host, port) or an opaque origin, equal only to itself and its copies.
class Origin {
 public:
  bool is_opaque() const { return opaque_id_ != 0; }
  // The ASCII serialisation: "scheme://host[:port]" for a tuple, "null" for an opaque origin.
  std::string ascii() const;
  friend bool operator==(const Origin& a, const Origin& b);
  friend bool operator!=(const Origin& a, const Origin& b) { return !(a == b); }

 private:
  friend Origin url_origin(const Url& url);
  std::string scheme_, host_;
  std::optional<std::uint16_t> port_;
  std::uint64_t opaque_id_ = 0;
};

Origin url_origin(const Url& url);

// application/x-www-form-urlencoded decoding of one name or value: '+' is a space, "%XX" a byte,
// and the bytes are read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_form_component(std::string_view input);

}  // namespace platform
