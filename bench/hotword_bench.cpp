// Building the corpus text from a 10,000-line hotword file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hotword/corpus.h"

namespace {

std::string writeHotwordFile(int lines) {
  char path[] = "/tmp/zemlo-hotwords-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  // mkstemp has already created the file, so the stream below can reopen it by name.
  close(fd);
  std::ofstream out(path);
  out << "# generated terms\n";
  for (int i = 0; i < lines; ++i) {
    // Each term is unique, but the last column repeats after 97 lines: i = 97 ends in 0 again,
    // like i = 0.
    out << "Term" << i << "\tcategory\tnote\tlevel\t音近" << i % 97 << "\n";
  }
  return path;
}

void BM_BuildCorpus10k(benchmark::State& state) {
  // Static, so the file is written on the first call and shared by later repetitions.
  static const std::string path = writeHotwordFile(10'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string corpus = zemlo::buildCorpusText(path);
    bytes = corpus.size();
    benchmark::DoNotOptimize(corpus);
  }
  state.counters["corpus_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildCorpus10k)->Unit(benchmark::kMillisecond)->Repetitions(9);

}  // namespace

BENCHMARK_MAIN();
