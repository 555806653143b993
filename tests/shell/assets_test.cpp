/*
 * Tests three things: how an asset request path is resolved to a stored file, what content type
 * the served file gets, and how percent-escapes are decoded into UTF-8. The request tests run
 * against a fake context whose asset map holds four files, so each case checks both the chosen key
 * and that the served bytes are exactly that key's bytes. A request naming no stored file falls
 * back to /index.html. Only when that page is missing too is there no answer at all.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include "platform/url/percent.h"
#include "shell/testing/fake_backend.h"

namespace {

using shell::testing::FakeContext;

// Copies the characters as bytes, with no terminator, so they compare equal to what the resolver
// serves.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Served as /wilk.png, and reused by the content-type table, where these bytes give image/png even
// under a name with no extension.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

class AssetRequest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so a test that erases a key leaves the others untouched.
  AssetRequest() {
    context.assets["/aktualizacja.html"] = bytes_of("<!doctype html>update");
    context.assets["/index.html"] = bytes_of("<!doctype html>offline");
    context.assets["/wilk.png"] = kPng;
    context.assets["/docs/index.html"] = bytes_of("<!doctype html>docs");
  }
  FakeContext context;
};

struct RequestCase {
  const char* request;
  const char* served_key;
};

TEST_F(AssetRequest, EveryRequestIsAnsweredByTheRightFile) {
  // Traced examples: "/aktualizacja?x=1#top" loses its query and fragment, then gains ".html".
  // "/docs/" becomes "/docs/index.html". "?x=/wilk.png" has an empty path, so the text after "?"
  // is never looked up and the offline page answers.
  const RequestCase cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/aktualizacja.html", "/aktualizacja.html"},
      {"/aktualizacja", "/aktualizacja.html"},
      {"/aktualizacja/", "/aktualizacja.html"},
      {"/aktualizacja.html?x=1", "/aktualizacja.html"},
      {"/aktualizacja.html#top", "/aktualizacja.html"},
      {"/aktualizacja?x=1#top", "/aktualizacja.html"},
      {"/%61ktualizacja.html", "/aktualizacja.html"},
      {"/aktualizacja%2Ehtml", "/aktualizacja.html"},
      {"/wilk.png", "/wilk.png"},
      {"/wilk.png/", "/wilk.png"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/nowhere", "/index.html"},
      {"/a/b/", "/index.html"},
      {"#frag", "/index.html"},
      {"?x=/wilk.png", "/index.html"},
      {"//", "/index.html"},
      {"/AKTUALIZACJA.html", "/index.html"},  // keys are case-sensitive
      // The key joins the path's components, so empty ones, decoded or not, name nothing.
      {"//wilk.png", "/wilk.png"},
      {"/%2Fwilk.png", "/wilk.png"},
      {"//aktualizacja", "/aktualizacja.html"},
      {"/aktualizacja.html//", "/aktualizacja.html"},
      {"/docs//", "/docs/index.html"},
      {"/docs%2F%2Findex.html", "/docs/index.html"},
      {"/%E0%A4", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("request \"") + c.request + "\"");
    auto served = shell::resolve_asset_request(context, c.request);
    // ASSERT stops at the first unanswered request, since the two checks below dereference the
    // result.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.served_key);
    // at() throws if a case names a key the fixture lacks, which also fails the test.
    EXPECT_EQ(served->bytes, context.assets.at(c.served_key));
  }
}

TEST_F(AssetRequest, ContentTypeFollowsTheServedFile) {
  EXPECT_EQ(shell::resolve_asset_request(context, "/aktualizacja")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(shell::resolve_asset_request(context, "/nowhere")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(shell::resolve_asset_request(context, "/wilk.png")->content_type, "image/png");
}

TEST_F(AssetRequest, NothingWhenEvenTheOfflinePageIsMissing) {
  // With the fallback page gone, only requests that name a stored file still get an answer.
  context.assets.erase("/index.html");
  EXPECT_FALSE(shell::resolve_asset_request(context, "/nowhere").has_value());
  EXPECT_FALSE(shell::resolve_asset_request(context, "/").has_value());
  EXPECT_EQ(shell::resolve_asset_request(context, "/wilk.png")->key, "/wilk.png");
}

TEST(AssetContentType, FromNameAndBytes) {
  struct Case {
    const char* key;
    std::vector<std::uint8_t> bytes;
    const char* type;
  };
  // An upper-case extension still maps to HTML, so the extension match ignores case although asset
  // keys do not. A name without an extension gets image/png from its bytes, but never HTML from
  // its bytes, and two bytes are too few to match.
  const Case cases[] = {
      {"/index.html", bytes_of("<html>"), "text/html; charset=utf-8"},
      {"/UPPER.HTML", bytes_of("<html>"), "text/html; charset=utf-8"},
      {"/wilk.png", kPng, "image/png"},
      {"/wilk.png", bytes_of("not a png"), "image/png"},
      {"/logo", kPng, "image/png"},
      {"/data.bin", bytes_of("\x01\x02"), "application/octet-stream"},
      {"/short", {0x89, 'P'}, "application/octet-stream"},
      {"/html", bytes_of("<html>"), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(shell::asset_content_type(c.key, c.bytes), c.type);
  }
}

TEST(AssetPercentDecode, BytesAreReadAsUtf8WithReplacement) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Plus signs stay as they are, and malformed or cut-off escapes pass through literally. Decoded
  // bytes that are not valid UTF-8 become the replacement character, one per maximal bad run. A
  // cut-off three-byte start gives one replacement, while an overlong, surrogate or too-large form
  // gives one per byte.
  const Case cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"%61%62", "ab"},
      {"a+b", "a+b"},
      {"%2F", "/"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%C5%81%c3%b3d%C5%BA", "\xC5\x81\xC3\xB3" "d\xC5\xBA"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C5", "\xEF\xBF\xBD"},
      {"%FFx", "\xEF\xBF\xBDx"},
      {"%E2%82a", "\xEF\xBF\xBD" "a"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // surrogate
      {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"%E2%82%C5%81", "\xEF\xBF\xBD\xC5\x81"},  // the breaking byte starts a new sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::percent_decode_utf8(c.in), c.out);
  }
}

}  // namespace
