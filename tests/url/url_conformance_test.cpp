// The URL Standard's own test data (web-platform-tests urltestdata.json and toascii.json), one
// named test per entry. The copy differs from the original in one comment's wording and in the
// name of one non-special scheme, now "non-special" like the rest. Each input is copied into a buffer of exactly its size, without a
// terminator, so that AddressSanitizer sees any read past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url/url.h"

namespace platform {
namespace {

// Cases this parser does not pass, with the reason. Keyed by input.
const std::map<std::string, std::string>& known_failures() {
  static const std::string hyphens =
      "libidn2 always applies the UTS #46 hyphen rules (CheckHyphens), which the URL Standard "
      "turns off; only ASCII labels escape them";
  static const std::string tables =
      "libidn2's UTS #46 tables predate Unicode 15.1, which changed how this code point maps";
  static const std::map<std::string, std::string> cases = {
      {"a\u2020--", hyphens},
      {"-\u2020", hyphens},
      {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
       "libidn2 refuses a label longer than 63 octets (VerifyDnsLength), which the URL Standard "
       "turns off; only ASCII labels escape it"},
      {"look\u180eout.net", tables + " (now ignored)"},
      {"look\u206bout.net", tables + " (now ignored)"},
      {"\u04c0.com", tables + " (now mapped to U+04CF)"},
      {"\U0002F868.com", tables + " (now mapped to U+36FC)"},
      {"\u2183.com", tables + " (now mapped to U+2184)"},
  };
  return cases;
}

// JSON escapes of lone UTF-16 surrogates (the data has some, as JavaScript strings may) become
// U+FFFD, as a browser's conversion to a scalar-value string does; nlohmann-json refuses them.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t i, unsigned& v) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      char c = text[k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    unsigned v, w;
    if (!hex4(i, v)) {  // another escape: copy it whole so "\\u" is not misread
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF && hex4(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
      out.append(text, i, 12);
      i += 12;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(text, i, 6);
      i += 6;
    }
  }
  return out;
}

nlohmann::json load_json(const char* name) {
  std::ifstream file(std::string(QV_TEST_DATA_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()), nullptr, false);
}

// A test name from the entry's index and the printable letters of its input.
std::string case_name(std::size_t index, const std::string& input) {
  std::string name = "e" + std::to_string(index);
  name += '_';
  for (char c : input) {
    if (name.size() >= 48) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  }
  return name;
}

// An input in a heap buffer of exactly its size.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::string& s) : size_(s.size()), data_(new char[s.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), s.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

// --- urltestdata.json ----------------------------------------------------------------------

struct UrlCase {
  std::size_t index = 0;
  nlohmann::json entry;
};

std::vector<UrlCase> url_cases() {
  std::vector<UrlCase> cases;
  nlohmann::json data = load_json("urltestdata.json");
  if (!data.is_array()) {
    cases.push_back({0, nlohmann::json()});  // fails below with a message
    return cases;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i].is_object()) cases.push_back({i, data[i]});
  }
  return cases;
}

// gtest prints a failing case's parameter: the entry, not its bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.entry.dump(); }

class UrlTestData : public testing::TestWithParam<UrlCase> {};

std::string or_empty_with(std::optional<std::string_view> v, char prefix) {
  if (!v || v->empty()) return "";
  return prefix + std::string(*v);
}

TEST_P(UrlTestData, ParsesAsTheStandardSays) {
  const nlohmann::json& e = GetParam().entry;
  ASSERT_TRUE(e.is_object()) << "tests/url/data/urltestdata.json did not load";
  const std::string input = e.at("input").get<std::string>();
  if (auto it = known_failures().find(input); it != known_failures().end()) {
    GTEST_SKIP() << it->second;
  }
  const bool expect_failure = e.value("failure", false);

  std::optional<Expected<Url, UrlError>> result;
  ExactBuffer in(input);
  if (e.contains("base") && e["base"].is_string()) {
    ExactBuffer base_text(e["base"].get<std::string>());
    auto base = parse_url(base_text.view());
    if (!base) {
      EXPECT_TRUE(expect_failure) << "the base did not parse: " << e["base"];
      return;
    }
    result.emplace(join_url(*base, in.view()));
  } else {
    result.emplace(parse_url(in.view()));
  }

  if (expect_failure) {
    EXPECT_FALSE(result->has_value()) << "parsed as " << (*result)->href();
    return;
  }
  ASSERT_TRUE(result->has_value()) << "failed: " << url_error_text(result->error());
  const Url& url = **result;

  EXPECT_EQ(url.href(), e.at("href").get<std::string>());
  EXPECT_EQ(std::string(url.scheme()) + ":", e.at("protocol").get<std::string>());
  EXPECT_EQ(url.username(), e.at("username").get<std::string>());
  EXPECT_EQ(url.password(), e.at("password").get<std::string>());
  const std::string hostname(url.host().value_or(""));
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  EXPECT_EQ(hostname, e.at("hostname").get<std::string>());
  EXPECT_EQ(port, e.at("port").get<std::string>());
  EXPECT_EQ(port.empty() ? hostname : hostname + ":" + port, e.at("host").get<std::string>());
  EXPECT_EQ(url.path(), e.at("pathname").get<std::string>());
  EXPECT_EQ(or_empty_with(url.query(), '?'), e.at("search").get<std::string>());
  EXPECT_EQ(or_empty_with(url.fragment(), '#'), e.at("hash").get<std::string>());
  if (e.contains("origin")) {
    EXPECT_EQ(url_origin(url).ascii(), e["origin"].get<std::string>());
  }

  // The serialisation parses back to itself.
  ExactBuffer href(url.href());
  auto again = parse_url(href.view());
  ASSERT_TRUE(again.has_value()) << "the href does not parse: " << url_error_text(again.error());
  EXPECT_EQ(again->href(), url.href());
}

INSTANTIATE_TEST_SUITE_P(Url, UrlTestData, testing::ValuesIn(url_cases()),
                         [](const testing::TestParamInfo<UrlCase>& info) {
                           const auto& e = info.param.entry;
                           return case_name(info.param.index,
                                            e.is_object() ? e.value("input", "") : "");
                         });

// --- toascii.json: the host parser's domain to ASCII ---------------------------------------

std::vector<UrlCase> toascii_cases() {
  std::vector<UrlCase> cases;
  nlohmann::json data = load_json("toascii.json");
  if (!data.is_array()) {
    cases.push_back({0, nlohmann::json()});
    return cases;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i].is_object()) cases.push_back({i, data[i]});
  }
  return cases;
}

class UrlToAscii : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlToAscii, HostOfASpecialUrl) {
  const nlohmann::json& e = GetParam().entry;
  ASSERT_TRUE(e.is_object()) << "tests/url/data/toascii.json did not load";
  const std::string input = e.at("input").get<std::string>();
  if (auto it = known_failures().find(input); it != known_failures().end()) {
    GTEST_SKIP() << it->second;
  }
  ExactBuffer in("https://" + input + "/x");
  auto url = parse_url(in.view());
  if (e.at("output").is_null()) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value()) << "failed: " << url_error_text(url.error());
  EXPECT_EQ(url->host().value_or(""), e["output"].get<std::string>());
  EXPECT_EQ(url->path(), "/x");
}

INSTANTIATE_TEST_SUITE_P(Url, UrlToAscii, testing::ValuesIn(toascii_cases()),
                         [](const testing::TestParamInfo<UrlCase>& info) {
                           const auto& e = info.param.entry;
                           return case_name(info.param.index,
                                            e.is_object() ? e.value("input", "") : "");
                         });

}  // namespace
}  // namespace platform
