// The URL Standard's basic URL parser, serializer and origins (WHATWG).
//
// The parser writes the serialisation straight into the href as it goes, component by
// component in serialisation order, and records where each component lies; a URL is one string
// and a few offsets, and most parses allocate only that string.
#include "platform/url/url.h"

#include <array>
#include <atomic>
#include <initializer_list>
#include <cstddef>
#include <limits>

#include "platform/url/url_internal.h"
#include "platform/utf8.h"

namespace platform {
namespace url_detail {

namespace {
// Builds one byte per character, with one bit for each EncodeSet the character belongs to. Each
// add lists every set that contains the character, so a wider set's bit is set wherever a narrower
// one's is. Component is the widest set.
constexpr std::array<std::uint8_t, 256> make_encode_sets() {
  std::array<std::uint8_t, 256> t{};
  using E = EncodeSet;
  auto add = [&t](unsigned char c, std::initializer_list<EncodeSet> sets) {
    for (EncodeSet s : sets) t[c] |= static_cast<std::uint8_t>(s);
  };
  for (int c = 0; c < 256; ++c) {
    // Control bytes, DEL and every non-ASCII byte belong to all seven sets.
    if (c < 0x20 || c > 0x7E) {
      add(static_cast<unsigned char>(c), {E::C0Control, E::Fragment, E::Query, E::SpecialQuery,
                                          E::Path, E::Userinfo, E::Component});
    }
  }
  for (unsigned char c : {' ', '"', '<', '>'}) {
    add(c, {E::Fragment, E::Query, E::SpecialQuery, E::Path, E::Userinfo, E::Component});
  }
  // '`' stays literal in queries and is encoded elsewhere.
  add('`', {E::Fragment, E::Path, E::Userinfo, E::Component});
  add('#', {E::Query, E::SpecialQuery, E::Path, E::Userinfo, E::Component});
  // The apostrophe is encoded only in the queries of special URLs.
  add('\'', {E::SpecialQuery});
  for (unsigned char c : {'?', '^', '{', '}'}) add(c, {E::Path, E::Userinfo, E::Component});
  for (unsigned char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'}) {
    add(c, {E::Userinfo, E::Component});
  }
  for (unsigned char c : {'$', '%', '&', '+', ','}) add(c, {E::Component});
  return t;
}
}  // namespace

// Filled at compile time, so no static initialisation order can leave the table empty when first
// used.
constinit const std::array<std::uint8_t, 256> kEncodeSets = make_encode_sets();

// Appends each run of bytes outside the set in one call, and writes every byte inside it as '%'
// plus two uppercase hex digits. For example, "a b" under Path becomes "a%20b".
void percent_encode_append(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !in_set(static_cast<unsigned char>(*p), set)) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    const char enc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out.append(enc, 3);
  }
}

}  // namespace url_detail

namespace {

using namespace url_detail;

// The value is stored in Url::scheme_type_ as a byte and cast back in the accessors, so the order
// of the enumerators must not change.
enum class Scheme : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

// Switches on the length first so that each text is compared with at most two names. Only exact
// lowercase names match: "HTTP" is NotSpecial.
Scheme classify_scheme(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return Scheme::Ws;
      break;
    case 3:
      if (s == "wss") return Scheme::Wss;
      if (s == "ftp") return Scheme::Ftp;
      break;
    case 4:
      if (s == "http") return Scheme::Http;
      if (s == "file") return Scheme::File;
      break;
    case 5:
      if (s == "https") return Scheme::Https;
      break;
    default:
      break;
  }
  return Scheme::NotSpecial;
}

// file and non-special schemes have no default port.
std::optional<std::uint16_t> default_port(Scheme s) {
  switch (s) {
    case Scheme::Http:
    case Scheme::Ws:
      return 80;
    case Scheme::Https:
    case Scheme::Wss:
      return 443;
    case Scheme::Ftp:
      return 21;
    default:
      return std::nullopt;
  }
}

// URL Standard, "Windows drive letter" and "normalized Windows drive letter".
bool is_windows_drive_letter(std::string_view s) {
  // '|' is accepted as the drive-letter colon. The normalized form allows only ':'.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// URL Standard, "starts with a Windows drive letter".
bool starts_with_drive_letter(std::string_view s) {
  // For example, "c:/x", "c:" and "c|#f" qualify, but "c:x" does not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "%2e" in either case: a percent-encoded '.'.
bool is_dot_2e(std::string_view s) {
  // OR-ing with 0x20 folds 'E' to 'e', so "%2E" and "%2e" both match.
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}
// URL Standard, "single-dot URL path segment".
bool is_single_dot(std::string_view s) { return s == "." || is_dot_2e(s); }
// URL Standard, "double-dot URL path segment".
bool is_double_dot(std::string_view s) {
  // Accepts "..", ".%2e", "%2e." and "%2e%2e", of lengths 2, 4 and 6, with the hex in either case.
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_dot_2e(s.substr(1))) || (s[3] == '.' && is_dot_2e(s.substr(0, 3)));
    case 6:
      return is_dot_2e(s.substr(0, 3)) && is_dot_2e(s.substr(3));
    default:
      return false;
  }
}

// URL Standard, "ASCII tab or newline" and "C0 control or space".
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
// Compared unsigned, so bytes of 0x80 and above are never trimmed.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// at() returns this past either end of the input. It differs from every byte value, 0 to 255.
constexpr int kEof = -1;

}  // namespace

// URL Standard, "basic URL parser", without a state override (this code has no URL setters).
class UrlBuilder {
 public:
  // Trims C0 controls and spaces at both ends, then removes tabs and newlines anywhere. The input
  // is copied only when one of them occurs. Otherwise in_ views the caller's text, which must
  // outlive the builder.
  UrlBuilder(std::string_view input, const Url* base) : base_(base) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    bool has_tab = false;
    for (char c : input) has_tab = has_tab || is_tab_or_newline(c);
    if (has_tab) {
      owned_.reserve(input.size());
      for (char c : input) {
        if (!is_tab_or_newline(c)) owned_ += c;
      }
      input = owned_;
    }
    in_ = input;
  }

  Expected<Url, UrlError> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Negative positions read as kEof as well, because run() sets p to -1 when it restarts.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size()
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  bool special() const { return scheme_ != Scheme::NotSpecial; }
  std::size_t size() const { return out().size(); }
  std::string& out() { return url_.href_; }
  const std::string& out() const { return url_.href_; }
  // Offsets into the href are 32-bit. run() caps the input size so that they fit.
  static std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

  // Called right after the scheme bytes are written. It classifies the href written so far, then
  // appends the ':'.
  void set_scheme_end() {
    url_.scheme_end_ = u32(size());
    scheme_ = classify_scheme(std::string_view(out()).substr(0, size()));
    out() += ':';
  }
  void copy_base_scheme() {
    out().assign(base_->href_, 0, base_->scheme_end_);
    set_scheme_end();
  }
  // Writes "//" and an empty user name and password; the host follows.
  void begin_authority() {
    out() += "//";
    url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ =
        u32(size());
  }
  // Called before the host's bytes are written and paired with end_host after them.
  void begin_host() {
    url_.has_host_ = true;
    url_.host_begin_ = u32(size());
  }
  void end_host(HostKind kind) {
    url_.host_end_ = u32(size());
    url_.host_kind_ = kind;
  }
  void write_empty_host() {
    begin_authority();
    begin_host();
    end_host(HostKind::Empty);
  }
  // Username, password, host and port of the base (its whole authority, or nothing).
  void copy_base_authority() {
    // Copies the bytes from after "scheme:" up to the base's path: "//", user info, host and port.
    // The scheme is the same, so the base's offsets are valid here unchanged. A base without a
    // host contributes nothing.
    if (!base_->has_host_) return;
    // The scheme is the base's, so every offset up to the path is the base's as well.
    out().append(base_->href_, size(), base_->path_begin_ - size());
    url_.username_begin_ = base_->username_begin_;
    url_.username_end_ = base_->username_end_;
    url_.password_begin_ = base_->password_begin_;
    url_.password_end_ = base_->password_end_;
    url_.host_begin_ = base_->host_begin_;
    url_.host_end_ = base_->host_end_;
    url_.host_kind_ = base_->host_kind_;
    url_.has_host_ = true;
    url_.port_ = base_->port_;
  }
  void mark_path_begin() {
    // Only the first call sets the path's start. Later calls, from query or fragment entry, keep
    // it, so a URL whose path was never started still records an empty path before its '?' or '#'.
    if (!path_marked_) {
      url_.path_begin_ = u32(size());
      path_marked_ = true;
    }
  }
  void copy_base_path() {
    mark_path_begin();
    std::string_view path = base_->path();
    out() += path;
    segments_ = 0;
    // Each '/' starts one segment, so "/a/b" counts 2. shorten_path relies on this count.
    for (char c : path) segments_ += c == '/';
  }
  void copy_base_query() {
    if (auto q = base_->query()) {
      begin_query();
      out() += *q;
    }
  }
  void begin_query() {
    mark_path_begin();
    out() += '?';
    url_.has_query_ = true;
    url_.query_begin_ = u32(size());
  }
  void enter_query() {
    begin_query();
    state_ = State::Query;
  }
  void enter_fragment() {
    mark_path_begin();
    out() += '#';
    url_.has_fragment_ = true;
    url_.fragment_begin_ = u32(size());
    state_ = State::Fragment;
  }
  // Path state begins with a fresh segment, written as "/" and the segment's text.
  void enter_path() {
    mark_path_begin();
    state_ = State::Path;
    segment_begin_ = size();
    out() += '/';
  }
  std::string_view path_text() const {
    // Valid only while the path is the end of the href, before any query or fragment is written.
    return std::string_view(out()).substr(url_.path_begin_);
  }
  // URL Standard, "shorten a URL's path". The path is the end of the href while it is built.
  void shorten_path() {
    // Truncates at the last '/', which drops the final segment and its slash. A file path that is
    // only a normalized drive letter, such as "/C:", is kept whole.
    if (segments_ == 0) return;
    if (scheme_ == Scheme::File && segments_ == 1 &&
        is_normalized_drive_letter(path_text().substr(1))) {
      return;
    }
    out().resize(out().rfind('/'));
    --segments_;
  }
  // The part of the input from `p` on.
  std::string_view remaining_from(std::ptrdiff_t p) const {
    // Returns an empty view when p lies outside the input.
    return p >= 0 && static_cast<std::size_t>(p) <= in_.size()
               ? in_.substr(static_cast<std::size_t>(p))
               : std::string_view();
  }
  // Where the authority (or its host) ends: at '/', '?', '#', '\' for special URLs, or the end.
  bool ends_authority(int c) const {
    // A backslash ends the authority only for special schemes.
    return c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && special());
  }

  Expected<Url, UrlError> finish();

  // Either the caller's input or owned_, with ends trimmed and tabs and newlines removed.
  std::string_view in_;
  std::string owned_;
  const Url* base_;
  Url url_;
  Scheme scheme_ = Scheme::NotSpecial;
  State state_ = State::SchemeStart;
  bool path_marked_ = false;
  // Number of path segments now in the href, kept in step by every path writer and by
  // shorten_path.
  std::size_t segments_ = 0;
  // Offset in the href of the '/' that opens the segment being written.
  std::size_t segment_begin_ = 0;
};

// Each pass handles one state for the input at p. Several states consume a whole run of input and
// set p to its last byte, and "--p" replays the current byte in the next state. The exit check
// comes after the switch, so every state also runs once with c == kEof.
Expected<Url, UrlError> UrlBuilder::run() {
  const std::size_t base_size = base_ ? base_->href_.size() : 0;
  // Keeps input plus base under a quarter of the 32-bit range, leaving room for percent-encoding
  // to turn one byte into three.
  if (in_.size() > std::numeric_limits<std::uint32_t>::max() / 4 - base_size) {
    return unexpected(UrlError::TooLong);
  }
  // Most URLs fit this without the href growing again.
  out().reserve(in_.size() + base_size + 1);
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in_.size());

  for (std::ptrdiff_t p = 0;; ++p) {
    int c = at(p);
    switch (state_) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          out() += ascii_lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          // No letter, so there is no scheme. The same byte is read again in NoScheme.
          --p;
        }
        break;

      case State::Scheme: {
        while (c != kEof && (is_ascii_alpha(static_cast<unsigned char>(c)) ||
                             is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' ||
                             c == '-' || c == '.')) {
          out() += ascii_lower(static_cast<char>(c));
          c = at(++p);
        }
        // Chooses a route after the ':'. file goes to File. A special scheme equal to the base's
        // may be relative. Other special schemes need an authority. "foo:/..." may have one.
        // Anything else, such as "mailto:x", has an opaque path.
        if (c == ':') {
          set_scheme_end();
          if (scheme_ == Scheme::File) {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme() == url_.scheme()) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state_ = State::PathOrAuthority;
            // Skips the '/' just checked, so PathOrAuthority sees the byte after it.
            ++p;
          } else {
            mark_path_begin();
            url_.opaque_path_ = true;
            state_ = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          out().clear();
          state_ = State::NoScheme;
          // Set to -1 because the loop's ++p brings the scan back to position 0. For example,
          // "ab/c" is read again as a relative reference.
          p = -1;
        }
        break;
      }

      case State::NoScheme:
        // Without a base nothing can be resolved. A base with an opaque path accepts only a
        // fragment, so "#f" against base "mailto:x" gives "mailto:x#f".
        if (!base_ || (base_->opaque_path_ && c != '#')) {
          return unexpected(UrlError::MissingSchemeNonRelativeUrl);
        } else if (base_->opaque_path_) {
          // Only a fragment can follow a URL with an opaque path.
          copy_base_scheme();
          mark_path_begin();
          out() += base_->path();
          url_.opaque_path_ = true;
          copy_base_query();
          enter_fragment();
        } else if (base_->scheme() != "file") {
          state_ = State::Relative;
          --p;
        } else {
          state_ = State::File;
          --p;
        }
        break;

      // "//" starts a new authority. Anything else resolves against the base.
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state_ = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        // A second '/' means an authority. Otherwise enter_path writes the '/' already consumed
        // and the current byte is read again: "foo:/p" becomes "foo:" and "/p".
        if (c == '/') {
          state_ = State::Authority;
        } else {
          enter_path();
          --p;
        }
        break;

      case State::Relative:
        copy_base_scheme();
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          copy_base_authority();
          copy_base_path();
          if (c == '?') {
            enter_query();
          } else if (c == '#') {
            copy_base_query();
            enter_fragment();
          } else if (c != kEof) {
            shorten_path();
            enter_path();
            --p;
          } else {
            copy_base_query();
          }
        }
        break;

      case State::RelativeSlash:
        // Special URLs accept '/' or '\' as the second slash. Otherwise a path like "/x" keeps the
        // base's authority.
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_base_authority();
          enter_path();
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Swallows any run of '/' and '\' before the authority.
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p;
        }
        break;

      case State::Authority: {
        // Every '@' but the last belongs to the user info, where the userinfo set encodes it,
        // and the first ':' of the user info ends the user name.
        std::ptrdiff_t end = p;
        std::ptrdiff_t last_at = -1;
        while (!ends_authority(at(end))) {
          if (at(end) == '@') last_at = end;
          ++end;
        }
        begin_authority();
        if (last_at >= 0) {
          std::string_view userinfo = in_.substr(static_cast<std::size_t>(p),
                                                 static_cast<std::size_t>(last_at - p));
          std::size_t colon = userinfo.find(':');
          percent_encode_append(out(), userinfo.substr(0, colon), EncodeSet::Userinfo);
          url_.username_end_ = url_.password_begin_ = url_.password_end_ = u32(size());
          // A password is written only when it is not empty, so "u:@h" gives "u@h".
          if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
            out() += ':';
            url_.password_begin_ = u32(size());
            percent_encode_append(out(), userinfo.substr(colon + 1), EncodeSet::Userinfo);
            url_.password_end_ = u32(size());
          }
          if (size() != url_.username_begin_) out() += '@';
          // "u@" followed directly by the authority's end has credentials and no host.
          if (last_at + 1 == end) return unexpected(UrlError::InvalidCredentialsWithoutHost);
          // The loop's increment starts the host just after the '@'.
          p = last_at;
        } else {
          --p;
        }
        state_ = State::Host;
        break;
      }

      case State::Host: {
        std::ptrdiff_t end = p;
        bool inside_brackets = false;
        // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" splits at the last
        // ':'.
        for (int ch = at(end); !ends_authority(ch); ch = at(++end)) {
          if (ch == ':' && !inside_brackets) break;
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
        }
        std::string_view buffer =
            in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        const bool port_follows = at(end) == ':';
        // An empty host is rejected when a port follows or the scheme is special. A non-special
        // URL may have one.
        if (buffer.empty() && (port_follows || special())) {
          return unexpected(UrlError::HostMissing);
        }
        begin_host();
        // parse_host writes the host's serialisation straight into the href and returns its kind.
        // It is told whether the URL is non-special.
        auto kind = parse_host(buffer, !special(), out());
        if (!kind) return unexpected(kind.error());
        end_host(*kind);
        if (port_follows) {
          state_ = State::Port;
          // The loop's increment steps past the ':' to the first port digit.
          p = end;
        } else {
          state_ = State::PathStart;
          // The terminator is read again in PathStart.
          p = end - 1;
        }
        break;
      }

      case State::Port: {
        std::ptrdiff_t end = p;
        std::uint32_t value = 0;
        while (at(end) != kEof && is_ascii_digit(static_cast<unsigned char>(at(end)))) {
          value = value * 10 + static_cast<std::uint32_t>(at(end) - '0');
          // The check runs after each digit, so the value never exceeds 655359 and cannot
          // overflow.
          if (value > 0xFFFF) return unexpected(UrlError::PortOutOfRange);
          ++end;
        }
        // A non-digit before the authority's end, as in "h:8a", is an invalid port.
        if (!ends_authority(at(end))) return unexpected(UrlError::InvalidPort);
        if (end != p && default_port(scheme_) != value) {
          url_.port_ = static_cast<std::uint16_t>(value);
          out() += ':';
          out() += std::to_string(value);
        }
        state_ = State::PathStart;
        p = end - 1;
        break;
      }

      case State::File:
        // Reached from NoScheme with a file base, when the href does not yet hold the file scheme.
        if (url_.scheme() != "file") {
          out() = "file";
          set_scheme_end();
        }
        scheme_ = Scheme::File;
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme() == "file") {
          copy_base_authority();
          copy_base_path();
          if (c == '?') {
            enter_query();
          } else if (c == '#') {
            copy_base_query();
            enter_fragment();
          } else if (c != kEof) {
            // A drive letter in the input, such as "C:/x", discards the whole base path. Any other
            // reference drops only the base's last segment.
            if (!starts_with_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              out().resize(url_.path_begin_);
              segments_ = 0;
            }
            enter_path();
            --p;
          } else {
            copy_base_query();
          }
        } else {
          write_empty_host();
          enter_path();
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme() == "file") {
            copy_base_authority();
            mark_path_begin();
            std::string_view base_path = base_->path();
            if (!starts_with_drive_letter(remaining_from(p)) && base_path.size() >= 3 &&
                is_normalized_drive_letter(base_path.substr(1, 2)) &&
                (base_path.size() == 3 || base_path[3] == '/')) {
              out() += base_path.substr(0, 3);
              segments_ = 1;
            }
          } else {
            write_empty_host();
          }
          enter_path();
          --p;
        }
        break;

      case State::FileHost: {
        std::ptrdiff_t end = p;
        while (at(end) != kEof && at(end) != '/' && at(end) != '\\' && at(end) != '?' &&
               at(end) != '#') {
          ++end;
        }
        std::string_view buffer =
            in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        write_empty_host();
        if (is_windows_drive_letter(buffer)) {
          // A drive letter where the host would be is the path's first segment.
          enter_path();
          out() += buffer;
        } else {
          if (!buffer.empty()) {
            auto kind = parse_host(buffer, false, out());
            if (!kind) return unexpected(kind.error());
            // A host serialised as "localhost" is dropped, leaving the empty host written above
            // with its kind Empty.
            if (std::string_view(out()).substr(url_.host_begin_) == "localhost") {
              out().resize(url_.host_begin_);
            } else {
              url_.host_kind_ = *kind;
            }
            url_.host_end_ = u32(size());
          }
          state_ = State::PathStart;
        }
        p = end - 1;
        break;
      }

      case State::PathStart:
        mark_path_begin();
        // A special URL always gets a path of at least "/". A leading '/' or '\' is consumed as
        // that slash.
        if (special()) {
          enter_path();
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          enter_query();
        } else if (c == '#') {
          enter_fragment();
        } else if (c != kEof) {
          enter_path();
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        // Each pass writes one segment, encoded, up to the next separator. Dot segments are then
        // removed, so "/a/./b/../c" gives "/a/c".
        const EncodeSet set = EncodeSet::Path;
        std::ptrdiff_t end = p;
        while (true) {
          int ch = at(end);
          if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (ch == '\\' && special())) {
            break;
          }
          ++end;
        }
        percent_encode_append(out(), in_.substr(static_cast<std::size_t>(p),
                                                static_cast<std::size_t>(end - p)),
                              set);
        p = end;
        c = at(p);
        const bool slash = c == '/' || (c == '\\' && special());
        std::string_view segment = std::string_view(out()).substr(segment_begin_ + 1);
        // Removes the ".." with its '/', then the segment before it. As the last segment it leaves
        // a trailing slash, counted as an empty segment: "/a/b/.." gives "/a/".
        if (is_double_dot(segment)) {
          out().resize(segment_begin_);
          shorten_path();
          if (!slash) {
            out() += '/';
            ++segments_;
          }
        } else if (is_single_dot(segment)) {
          out().resize(segment_begin_);
          if (!slash) {
            out() += '/';
            ++segments_;
          }
        } else {
          // The first segment of a file path, such as "C|", becomes "C:". Index segment_begin_ + 2
          // skips the '/' and the letter.
          if (scheme_ == Scheme::File && segments_ == 0 && is_windows_drive_letter(segment)) {
            out()[segment_begin_ + 2] = ':';
          }
          ++segments_;
        }
        if (slash) {
          segment_begin_ = size();
          out() += '/';
        } else if (c == '?') {
          enter_query();
        } else if (c == '#') {
          enter_fragment();
        }
        break;
      }

      // Only C0 controls and non-ASCII bytes are encoded here. Spaces stay literal.
      case State::OpaquePath: {
        std::ptrdiff_t end = p;
        while (at(end) != kEof && at(end) != '?' && at(end) != '#') ++end;
        std::string_view text =
            in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        // A space right before the query or fragment would be lost as trailing space when the
        // href is parsed again, so that one is encoded.
        const bool encode_last_space = end < n && !text.empty() && text.back() == ' ';
        if (encode_last_space) text.remove_suffix(1);
        percent_encode_append(out(), text, EncodeSet::C0Control);
        if (encode_last_space) out() += "%20";
        p = end;
        c = at(p);
        if (c == '?') {
          enter_query();
        } else if (c == '#') {
          enter_fragment();
        }
        break;
      }

      case State::Query: {
        std::ptrdiff_t end = p;
        while (at(end) != kEof && at(end) != '#') ++end;
        // Special URLs also encode the apostrophe in the query.
        percent_encode_append(
            out(), in_.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
            special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        p = end;
        if (at(p) == '#') {
          enter_fragment();
        }
        break;
      }

      case State::Fragment:
        percent_encode_append(out(), remaining_from(p), EncodeSet::Fragment);
        // The fragment runs to the end of the input, so this ends the loop.
        p = n;
        break;
    }
    if (p >= n) break;
  }
  return finish();
}

Expected<Url, UrlError> UrlBuilder::finish() {
  mark_path_begin();
  Url& u = url_;
  std::size_t total = size();
  std::size_t path_end =
      u.has_query_ ? u.query_begin_ - 1 : u.has_fragment_ ? u.fragment_begin_ - 1 : total;
  // URL Standard, "URL serializer", step 3: a path that begins with an empty segment, in a URL
  // without a host, gets "/." in front so that it does not read as an authority.
  if (!u.has_host_ && !u.opaque_path_ && path_end - u.path_begin_ >= 2 &&
      out()[u.path_begin_] == '/' && out()[u.path_begin_ + 1] == '/') {
    out().insert(u.path_begin_, "/.");
    u.path_begin_ += 2;
    path_end += 2;
    // Everything after the insertion moves by the two bytes inserted.
    if (u.has_query_) u.query_begin_ += 2;
    if (u.has_fragment_) u.fragment_begin_ += 2;
    total += 2;
  }
  u.path_end_ = u32(path_end);
  // A query runs up to the '#' of the fragment, or to the end of the href.
  u.query_end_ = u.has_fragment_ ? u.fragment_begin_ - 1 : u32(total);
  // Kept so that is_special() and port_or_default() need not classify the scheme again.
  u.scheme_type_ = static_cast<std::uint8_t>(scheme_);
  return std::move(url_);
}

// --- Url -----------------------------------------------------------------------------------

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

// Every accessor returns a view into href_, valid while the Url lives and is unchanged.
std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

std::optional<std::string_view> Url::host() const {
  if (!has_host_) return std::nullopt;
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::optional<HostKind> Url::host_kind() const {
  if (!has_host_) return std::nullopt;
  return host_kind_;
}

// Empty when the port was absent or equal to the scheme's default.
std::optional<std::uint16_t> Url::port() const { return port_; }

// Falls back to the scheme's default. file and non-special schemes without an explicit port give
// nothing.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(static_cast<Scheme>(scheme_type_));
}

std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(href_).substr(query_begin_, query_end_ - query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  // The fragment runs to the end of the href.
  return std::string_view(href_).substr(fragment_begin_);
}

bool Url::is_special() const { return static_cast<Scheme>(scheme_type_) != Scheme::NotSpecial; }

bool Url::has_opaque_path() const { return opaque_path_; }

Expected<Url, UrlError> parse_url(std::string_view input) {
  return UrlBuilder(input, nullptr).run();
}

Expected<Url, UrlError> join_url(const Url& base, std::string_view input) {
  // A base with an empty href is ignored, and the input is parsed on its own.
  if (base.href().empty()) return parse_url(input);  // a default-constructed Url is no base
  return UrlBuilder(input, &base).run();
}

std::optional<std::string> url_host(const Url& url) {
  if (auto h = url.host()) return std::string(*h);
  return std::nullopt;
}

std::optional<std::string> url_query(const Url& url) {
  if (auto q = url.query()) return std::string(*q);
  return std::nullopt;
}

std::string url_error_text(UrlError error) {
  switch (error) {
    case UrlError::MissingSchemeNonRelativeUrl:
      return "relative URL without a base";
    case UrlError::InvalidScheme:
      return "invalid scheme";
    case UrlError::HostMissing:
      return "empty host";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::PortOutOfRange:
      return "port number out of range";
    case UrlError::DomainToAscii:
      return "invalid international domain name";
    case UrlError::DomainInvalidCodePoint:
      return "invalid domain character";
    case UrlError::HostInvalidCodePoint:
      return "invalid host character";
    // The three IPv4 errors share one message.
    case UrlError::Ipv4TooManyParts:
    case UrlError::Ipv4NonNumericPart:
    case UrlError::Ipv4OutOfRange:
      return "invalid IPv4 address";
    case UrlError::Ipv6Invalid:
      return "invalid IPv6 address";
    case UrlError::InvalidCredentialsWithoutHost:
      return "user name or password without a host";
    case UrlError::TooLong:
      return "URL too long";
  }
  return "invalid URL";
}

// --- Origin --------------------------------------------------------------------------------

namespace {
// Each opaque origin takes a fresh number. Only uniqueness matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> next_opaque_id{1};
}

// URL Standard, "origin" of a URL.
Origin url_origin(const Url& url) {
  Origin origin;
  // http, https, ws, wss and ftp give a tuple origin. A blob URL takes the origin of the URL in
  // its path, but only when that URL is http or https. Every other URL gets a new opaque origin.
  switch (classify_scheme(url.scheme())) {
    case Scheme::Http:
    case Scheme::Https:
    case Scheme::Ws:
    case Scheme::Wss:
    case Scheme::Ftp:
      origin.scheme_ = url.scheme();
      origin.host_ = url.host().value_or("");
      origin.port_ = url.port();
      return origin;
    case Scheme::NotSpecial:
      if (url.scheme() == "blob") {
        auto inner = parse_url(url.path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
          return url_origin(*inner);
        }
      }
      break;
    case Scheme::File:
      break;
  }
  origin.opaque_id_ = next_opaque_id.fetch_add(1, std::memory_order_relaxed);
  return origin;
}

std::string Origin::ascii() const {
  if (is_opaque()) return "null";
  std::string out;
  // Six extra bytes cover the ':' and up to five port digits.
  out.reserve(scheme_.size() + 3 + host_.size() + 6);
  out += scheme_;
  out += "://";
  out += host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

bool operator==(const Origin& a, const Origin& b) {
  // An opaque origin equals only an origin with the same id, which means a copy of itself.
  if (a.is_opaque() || b.is_opaque()) return a.opaque_id_ == b.opaque_id_;
  return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

// --- application/x-www-form-urlencoded -----------------------------------------------------

std::string decode_form_component(std::string_view input) {
  // Reads '+' as a space, decodes "%XX", then replaces invalid UTF-8 with U+FFFD.
  return utf8_decode(percent_decode(input, PlusRule::Space));
}

}  // namespace platform
