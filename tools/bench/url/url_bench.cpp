// URLs parsed per second: every input of the URL Standard's test data, joined to its base when
// it has one (the bases are parsed once, before timing).
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url/url.h"

namespace {

// nlohmann-json refuses the lone surrogate escapes of the data; they become U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t i, unsigned& v) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    v = static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned v = 0, w = 0;
    if (text[i] != '\\') {
      out += text[i++];
    } else if (!hex4(i, v)) {
      out.append(text, i, 2);
      i += 2;
    } else if (v >= 0xD800 && v <= 0xDBFF && hex4(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
      out.append(text, i, 12);
      i += 12;
    } else {
      out += (v >= 0xD800 && v <= 0xDFFF) ? std::string("\\uFFFD") : text.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

struct Input {
  std::string text;
  std::optional<platform::Url> base;
};

std::vector<Input> load_inputs() {
  std::ifstream file(QV_URL_TEST_DATA, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions off, unparseable text gives a discarded value that is not an array, so no
  // inputs load and the benchmark skips.
  auto data = nlohmann::json::parse(replace_lone_surrogates(text.str()), nullptr, false);
  std::vector<Input> inputs;
  if (!data.is_array()) return inputs;
  for (const auto& e : data) {
    if (!e.is_object()) continue;
    Input in{e.at("input").get<std::string>(), std::nullopt};
    if (e.contains("base") && e["base"].is_string()) {
      auto base = platform::parse_url(e["base"].get<std::string>());
      if (!base) continue;  // the case is about a base that fails
      in.base = *base;
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

void BM_ParseUrlTestData(benchmark::State& state) {
  const std::vector<Input> inputs = load_inputs();
  if (inputs.empty()) {
    state.SkipWithError("cannot read " QV_URL_TEST_DATA);
    return;
  }
  std::size_t bytes = 0;
  for (const Input& in : inputs) bytes += in.text.size();
  // Each timed iteration handles every input once, joining to the base when there is one.
  for (auto _ : state) {
    for (const Input& in : inputs) {
      auto url = in.base ? platform::join_url(*in.base, in.text) : platform::parse_url(in.text);
      benchmark::DoNotOptimize(url);
    }
  }
  // Totals scale with iterations: 10 iterations over 500 inputs report 5000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseUrlTestData);

}  // namespace

BENCHMARK_MAIN();
