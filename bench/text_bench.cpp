// Throughput of the renderers on ASCII and on mixed multilingual text.
#include <benchmark/benchmark.h>

#include <string>

#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace {

// Appends whole units only, so a multi-byte character is never cut at the end; the result may run
// past the requested size by less than one unit. The unit must not be empty, or the loop never
// ends.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

const std::string kAscii = repeat("phase 30 scan-emit test body, type=\"file_drop\" kind=\"commune\"\n", 1 << 20);
// One unit is 45 bytes and mixes UTF-8 sequences of one to four bytes; 23302 units reach the 1 MiB
// mark, giving 1048590 bytes.
const std::string kMixed = repeat(
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
    "\xF0\x9F\x98\x80 ascii part\n",
    1 << 20);

void BM_DecodeAscii(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from dropping a result that nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(fdi::decode_utf8_lossy(kAscii));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kAscii.size()));
}
BENCHMARK(BM_DecodeAscii);

void BM_DecodeMixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fdi::decode_utf8_lossy(kMixed));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kMixed.size()));
}
BENCHMARK(BM_DecodeMixed);

void BM_QuotedAscii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fdi::quoted_text(kAscii));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kAscii.size()));
}
BENCHMARK(BM_QuotedAscii);

void BM_QuotedMixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fdi::quoted_text(kMixed));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kMixed.size()));
}
BENCHMARK(BM_QuotedMixed);

// The floor for any renderer: copying the bytes.
void BM_CopyBaseline(benchmark::State& state) {
  // The explicit temporary makes a fresh copy on each pass; passing kMixed itself would copy
  // nothing.
  for (auto _ : state) benchmark::DoNotOptimize(std::string(kMixed));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kMixed.size()));
}
BENCHMARK(BM_CopyBaseline);

}  // namespace
