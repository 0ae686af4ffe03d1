// pacs.008 build and parse against pugixml's raw parse of the same document.
//   message_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "products/pellory/message/message_testing.h"
#include "products/pellory/message/xml.h"

namespace vantri::pellory::message {
namespace {

Pacs008 Sample() { return testing::CompletePacs008(); }

// Sample building stays outside the timed loop, and the same record is encoded on each pass. bytes
// keeps the size of the last document and is multiplied by the iteration count for the total,
// which holds as long as repeated encodings have equal length.
void BM_GeneratePacs008(benchmark::State& state) {
  Pacs008 p = Sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto xml = GeneratePacs008(&p);
    bytes = xml->size();
    // Marks the result as used, so the compiler cannot drop the work that made it.
    benchmark::DoNotOptimize(xml);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GeneratePacs008);

void BM_ParsePacs008(benchmark::State& state) {
  Pacs008 p = Sample();
  // Generated once ahead of the loop, so the figures below are for parsing alone.
  std::string xml = *GeneratePacs008(&p);
  for (auto _ : state) {
    auto rec = ParsePacs008(xml);
    if (!rec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ParsePacs008);

// The DOM alone, with the options the message reader uses and with pugixml's defaults.
void BM_PugixmlRawParse(benchmark::State& state) {
  Pacs008 p = Sample();
  std::string xml = *GeneratePacs008(&p);
  // Argument 0 selects pugixml's defaults. Argument 1 adds doctype nodes and whitespace-only text,
  // then clears attribute whitespace conversion; the parentheses matter, because that flag is part
  // of parse_default and must be masked out of the combined value.
  unsigned options = state.range(0) == 0
                         ? pugi::parse_default
                         : (pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata) & ~pugi::parse_wconv_attribute;
  for (auto _ : state) {
    // A new document on each pass puts the allocation and release of the tree inside the timing.
    // load_buffer works on its own copy, so xml stays intact for the next pass.
    pugi::xml_document doc;
    auto r = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetLabel(state.range(0) == 0 ? "parse_default" : "reader options");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_PugixmlRawParse)->Arg(0)->Arg(1);

// One element with state.range(0) attributes: the reader's time grows with
// the count as pugixml's does (the anchor), not with its square.
std::string ManyAttributes(std::int64_t n) {
  // The Dbtr tag is left open here so the loop can append to it. For n = 2 it ends as <Dbtr a0=""
  // a1=""/>; the index keeps the names distinct, as XML forbids a repeated attribute in one
  // element.
  std::string xml = "<Document><FIToFICstmrCdtTrf><CdtTrfTxInf><IntrBkSttlmAmt>1</IntrBkSttlmAmt><Dbtr";
  for (std::int64_t i = 0; i < n; ++i) xml += " a" + std::to_string(i) + "=\"\"";
  return xml + "/></CdtTrfTxInf></FIToFICstmrCdtTrf></Document>";
}

void BM_ParseManyAttributes(benchmark::State& state) {
  std::string xml = ManyAttributes(state.range(0));
  for (auto _ : state) {
    auto rec = ParsePacs008(xml);
    if (!rec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
// The counts rise eightfold from step to step, so linear work takes about 8 times longer at the
// next size, while quadratic work would take about 64 times longer.
BENCHMARK(BM_ParseManyAttributes)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

void BM_PugixmlManyAttributes(benchmark::State& state) {
  // Uses the same generated text as the reader's benchmark, so the times at equal counts can be
  // set side by side.
  std::string xml = ManyAttributes(state.range(0));
  for (auto _ : state) {
    pugi::xml_document doc;
    auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_PugixmlManyAttributes)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

// Times encoding and parsing together, with a new document made on each pass. It reports items per
// second and no byte rate.
void BM_RoundTripPacs008(benchmark::State& state) {
  Pacs008 p = Sample();
  for (auto _ : state) {
    auto rec = ParsePacs008(*GeneratePacs008(&p));
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripPacs008);

}  // namespace
}  // namespace vantri::pellory::message

BENCHMARK_MAIN();
