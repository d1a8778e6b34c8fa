// Cost of base::IsGraphic, the quoting code's test for a raw code point.
//
// The reference, measured in the same run over the same code points, is the
// C library's own table lookup for a wide character, iswprint in the C.UTF-8
// locale; it answers a slightly different question (it takes every space as
// printable) but walks the same kind of data. Two inputs:
//   latin1: U+0000..U+00FF over and over, the fast path;
//   text:   a line of mixed scripts (Latin, Cyrillic, Greek, CJK, Hangul,
//           emoji) over and over, what a quoted non-ASCII value looks like;
//   spread: code points spread evenly over U+0000..U+10FFFF, each a full
//           binary search that the branch predictor cannot learn.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "bench/ratio_reporter.h"

namespace {

constexpr size_t kSampleSize = 4096;

std::vector<char32_t> Latin1() {
  std::vector<char32_t> sample(kSampleSize);
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<char32_t>(i % 0x100);
  return sample;
}

std::vector<char32_t> Text() {
  constexpr std::u32string_view kLine =
      U"Grüße, Привет, Καλημέρα, 你好世界, 안녕하세요, ok 👍 — «ça va?» ";
  std::vector<char32_t> sample(kSampleSize);
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = kLine[i % kLine.size()];
  return sample;
}

// A fixed linear congruential sequence, so every run looks up the same points.
std::vector<char32_t> Spread() {
  std::vector<char32_t> sample(kSampleSize);
  uint32_t x = 12345;
  for (char32_t& r : sample) {
    x = x * 1664525u + 1013904223u;
    r = static_cast<char32_t>((x >> 8) % 0x110000);
  }
  return sample;
}

template <bool (*Classify)(char32_t)>
void Measure(benchmark::State& state, const std::vector<char32_t>& sample) {
  for (auto _ : state) {
    size_t graphic = 0;
    for (char32_t r : sample) graphic += Classify(r) ? 1 : 0;
    benchmark::DoNotOptimize(graphic);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sample.size()));
}

bool LibcPrintable(char32_t r) {
  return std::iswprint(static_cast<wint_t>(r)) != 0;
}

void BM_IsGraphic_latin1(benchmark::State& state) {
  Measure<base::IsGraphic>(state, Latin1());
}
void BM_Iswprint_latin1(benchmark::State& state) {
  Measure<LibcPrintable>(state, Latin1());
}
void BM_IsGraphic_text(benchmark::State& state) {
  Measure<base::IsGraphic>(state, Text());
}
void BM_Iswprint_text(benchmark::State& state) {
  Measure<LibcPrintable>(state, Text());
}
void BM_IsGraphic_spread(benchmark::State& state) {
  Measure<base::IsGraphic>(state, Spread());
}
void BM_Iswprint_spread(benchmark::State& state) {
  Measure<LibcPrintable>(state, Spread());
}
BENCHMARK(BM_IsGraphic_latin1);
BENCHMARK(BM_Iswprint_latin1);
BENCHMARK(BM_IsGraphic_text);
BENCHMARK(BM_Iswprint_text);
BENCHMARK(BM_IsGraphic_spread);
BENCHMARK(BM_Iswprint_spread);

}  // namespace

int main(int argc, char** argv) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    std::fprintf(stderr, "unicode_bench: no C.UTF-8 locale for the iswprint reference\n");
    return 1;
  }
  return bench::RunWithRatios(argc, argv,
                              {{"BM_IsGraphic_latin1", "BM_Iswprint_latin1"},
                               {"BM_IsGraphic_text", "BM_Iswprint_text"},
                               {"BM_IsGraphic_spread", "BM_Iswprint_spread"}});
}
