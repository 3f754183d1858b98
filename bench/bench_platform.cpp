// Throughput of the logger (a filtered-out line, a line into a rotating
// file, with and without a dump), of MD5 and of the number parsers.
#include <korvodds/arch.h>
#include <korvodds/glog.h>
#include <korvodds/md5.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file logger in a fresh temporary directory, removed afterwards.
class TempFileLogger {
 public:
  TempFileLogger() {
    std::string tmpl = (fs::temp_directory_path() / "korvo_bench_glog_XXXXXX").string();
    // mkdtemp fills in the name inside `tmpl` itself. On failure `dir_` stays empty, which the
    // destructor checks before it removes anything.
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    path_ = (dir_ / "bench").string();
    glog_config config;
    glog_copy_default_config_file(&config, path_.c_str());
    config.tag = "bench";
    // The limit is 8,388,608, large enough that many short lines fit between two rotations.
    config.max_size = 8u << 20;
    config.max_rotation = 2;
    log_ = glog_create(&config);
  }
  ~TempFileLogger() {
    // The logger is destroyed before its directory is removed, so it no longer uses the files by
    // then.
    glog_destroy(log_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  glog *get() const { return log_; }

 private:
  fs::path dir_;
  // Kept as a member because the configuration is given its character pointer; it outlives the
  // logger, which is destroyed in the destructor's body.
  std::string path_;
  glog *log_ = nullptr;
};

// The caller-side check that keeps filtered-out lines nearly free.
void BM_GlogFilteredOut(benchmark::State &state) {
  TempFileLogger logger;
  // WARN is set so that the DEBUG line in the loop falls below the threshold and is dropped.
  glog_set_level(logger.get(), GLOG_LEVEL_WARN);
  int i = 0;
  for (auto _ : state) {
    GLOG_WRITE(logger.get(), GLOG_LEVEL_DEBUG, "value %d of %s", ++i, "something");
    // The barrier makes the compiler assume memory is observed, so it cannot drop or merge stores
    // across passes.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GlogFilteredOut);

void BM_GlogWriteFile(benchmark::State &state) {
  TempFileLogger logger;
  if (logger.get() == nullptr) {
    state.SkipWithError("cannot create the file logger");
    return;
  }
  const std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x41);
  int64_t bytes = 0;
  int i = 0;
  for (auto _ : state)
    bytes += glog_write(logger.get(), GLOG_LEVEL_INFO, 0, block.empty() ? nullptr : block.data(), block.size(),
                        "participant %d matched writer %08x", ++i, 0xC2u);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlogWriteFile)->Arg(0)->Arg(64);

void BM_GlogWriteFileThreads(benchmark::State &state) {
  // Static, so that all threads of a run write through one logger and the figure includes their
  // contention.
  static TempFileLogger *shared = nullptr;
  // Thread 0 alone creates the logger. The library holds all threads at the start of the loop
  // until each has arrived, so the others read the pointer only after it is set.
  if (state.thread_index() == 0) shared = new TempFileLogger;
  int i = 0;
  for (auto _ : state) glog_write(shared->get(), GLOG_LEVEL_INFO, 0, nullptr, 0, "line %d", ++i);
  state.SetItemsProcessed(state.iterations());
  // The threads also meet at the end of the loop, so none is still writing when thread 0 deletes
  // the logger. Resetting the pointer leaves a clean start for the next run.
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_GlogWriteFileThreads)->Threads(1)->Threads(4);

void BM_Md5(benchmark::State &state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t digest[16];
  for (auto _ : state) {
    // Each pass hashes from a new context, so the 16-byte case shows mostly the fixed cost of init
    // and final, and the 64 KiB case the cost per byte.
    crypto_md5_ctx context;
    crypto_md5_init(&context);
    crypto_md5_update(&context, data.data(), data.size());
    crypto_md5_final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(16)->Arg(1024)->Arg(64 * 1024);

void BM_Strtoll(benchmark::State &state) {
  const char *texts[] = {"42", "-9223372036854775807", "0x7fffffff", "  017"};
  size_t i = 0;
  // The mask 3 cycles through the four texts and relies on the array having exactly four entries.
  // Base 0 lets the prefix choose the radix, so the hexadecimal and octal forms are exercised too.
  for (auto _ : state) benchmark::DoNotOptimize(arch_strtoll(texts[i++ & 3], nullptr, 0));
}
BENCHMARK(BM_Strtoll);

void BM_Strtold(benchmark::State &state) {
  // The mix covers an exponent, a negative fraction, more digits than a double can hold and a
  // larger power of ten.
  const char *texts[] = {"1.5e3", "-0.000123456789", "3.14159265358979323846", "6.02e23"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(arch_strtold(texts[i++ & 3], nullptr));
}
BENCHMARK(BM_Strtold);

}  // namespace

BENCHMARK_MAIN();
