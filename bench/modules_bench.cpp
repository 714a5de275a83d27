// Whole module calls through the host stand-in, on a 1024 x 1024 image: what
// a user's call costs, result creation included. The lookup-table modules
// are measured with an unchanged table (the hot path) and with a table that
// every call rebuilds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace {

constexpr qzSize64 side = 1024;

qz::Module& module(const std::string& name) {
  static qz::ModuleCache loaded;
  return loaded.load(std::string(QZ_BENCH_MODULE_DIR) + "/" + name + ".so");
}

qz::ArrayPtr randomImage(qzClassID classID, std::vector<qzSize64> dims, std::uint32_t seed) {
  qz::ArrayPtr image = qz::makeArray(classID, dims);
  std::mt19937 random(seed);
  auto* bytes = static_cast<unsigned char*>(qzGetData(image.get()));
  const std::size_t size = qzGetNumberOfElements_w64(image.get()) * qzGetElementSize(image.get());
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(random());
  if (classID == qzSINGLE_CLASS) {
    float* data = qz::dataOf<float>(image.get());
    for (qzSize64 i = 0; i < qzGetNumberOfElements_w64(image.get()); ++i) {
      data[i] = static_cast<float>(random() % 65536);
    }
  }
  return image;
}

qz::ArrayPtr scalar(double value) {
  qz::ArrayPtr array = qz::makeArray(qzDOUBLE_CLASS, {1, 1});
  *qz::dataOf<double>(array.get()) = value;
  return array;
}

void runCalls(benchmark::State& state, qz::Module& m, const std::vector<const qzArray*>& inputs,
              qzSize64 elements) {
  for (auto _ : state) {
    qz::CallResult outcome = m.call(inputs);
    if (!outcome.ok) {
      state.SkipWithError(outcome.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(qzGetData(outcome.result.get()));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(elements));
}

void pixquotCall(benchmark::State& state, qzClassID classID) {
  qz::ArrayPtr dividend = randomImage(classID, {side, side}, 1);
  qz::ArrayPtr divisor = randomImage(classID, {side, side}, 2);
  runCalls(state, module("pixquot"), {dividend.get(), divisor.get()}, side * side);
}

void lutCall(benchmark::State& state, const char* name, bool rebuildEveryCall) {
  qz::ArrayPtr image = randomImage(qzUINT16_CLASS, {side, side}, 3);
  if (std::string(name) == "lutcurve") {
    qz::ArrayPtr low = scalar(1000);
    qz::ArrayPtr high = scalar(60000);
    qz::ArrayPtr outLow = scalar(0);
    qz::ArrayPtr outHigh = scalar(65535);
    double gammaValue = 0.5;
    for (auto _ : state) {
      if (rebuildEveryCall) gammaValue = gammaValue == 0.5 ? 0.6 : 0.5;
      qz::ArrayPtr gamma = scalar(gammaValue);
      qz::CallResult outcome = module(name).call(
          {image.get(), low.get(), high.get(), outLow.get(), outHigh.get(), gamma.get()});
      benchmark::DoNotOptimize(outcome.ok);
    }
  } else {
    double factorValue = 3.0;
    for (auto _ : state) {
      if (rebuildEveryCall) factorValue = factorValue == 3.0 ? 5.0 : 3.0;
      qz::ArrayPtr factor = scalar(factorValue);
      qz::CallResult outcome = module(name).call({image.get(), factor.get()});
      benchmark::DoNotOptimize(outcome.ok);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(side * side));
}

const bool registered = [] {
  for (qzClassID classID : {qzDOUBLE_CLASS, qzSINGLE_CLASS, qzUINT8_CLASS, qzINT16_CLASS,
                            qzUINT16_CLASS, qzINT32_CLASS}) {
    benchmark::RegisterBenchmark((std::string("module/pixquot/") + qz::className(classID)).c_str(),
                                 pixquotCall, classID);
  }
  for (const char* name : {"lutquot", "lutprod", "lutcurve"}) {
    benchmark::RegisterBenchmark((std::string("module/") + name + "/cached").c_str(), lutCall, name,
                                 false);
    benchmark::RegisterBenchmark((std::string("module/") + name + "/rebuilt").c_str(), lutCall,
                                 name, true);
  }
  return true;
}();

}  // namespace
