// qzdemo: the four modules at work on a 16-bit imaging session. It makes a
// vignetted 12-bit microscope frame, its flat field and a colour-cast RGB
// slide (deterministically, no files needed), runs the modules on them as a
// host session would, writes every input and result as a PNG into one
// folder, prints one line per step, and leaves a batch file that replays
// the session through qzrun.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "image.h"
#include "qzembed/embedding.h"
#include "summary.h"
#include "usage_error.h"

namespace {

constexpr qzSize64 height = 384;
constexpr qzSize64 width = 512;

// A small deterministic generator, so every run makes the same pictures.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  double uniform() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }
  double gaussian() {
    const double u = std::max(uniform(), 1e-12);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
  }

 private:
  std::uint64_t state_;
};

// Lens falloff towards the corners: 1 in the centre, 0.45 in the corners.
double vignette(double row, double column) {
  const double dy = (row - height / 2.0) / (height / 2.0);
  const double dx = (column - width / 2.0) / (width / 2.0);
  return 1.0 - 0.55 * (dx * dx + dy * dy) / 2.0;
}

std::uint16_t toUint16(double value) {
  return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0L, 65535L));
}

struct Cell {
  double row, column, radius, brightness;
};

std::vector<Cell> makeCells(Noise& noise, int count) {
  std::vector<Cell> cells;
  for (int i = 0; i < count; ++i) {
    cells.push_back({noise.uniform() * height, noise.uniform() * width,
                     8.0 + noise.uniform() * 14.0, 0.4 + noise.uniform() * 0.6});
  }
  return cells;
}

// Fluorescent cells with bright nuclei on a dim background, 0..1.
double specimen(const std::vector<Cell>& cells, double row, double column,
                double background = 0.2) {
  double value = background;
  for (const Cell& cell : cells) {
    const double d2 =
        ((row - cell.row) * (row - cell.row) + (column - cell.column) * (column - cell.column)) /
        (cell.radius * cell.radius);
    value += cell.brightness * (0.55 * std::exp(-d2) + 0.45 * std::exp(-6.0 * d2));
  }
  return std::min(value, 1.0);
}

// A 12-bit camera frame of the specimen through the vignetting optics, and a
// flat field of the same optics, both in uint16 containers.
void makeMicroscopeFrames(qz::ArrayPtr& raw, qz::ArrayPtr& flat) {
  Noise noise(20261222);
  const std::vector<Cell> cells = makeCells(noise, 60);
  raw = qz::makeArray(qzUINT16_CLASS, {height, width});
  flat = qz::makeArray(qzUINT16_CLASS, {height, width});
  std::uint16_t* rawData = qz::dataOf<std::uint16_t>(raw.get());
  std::uint16_t* flatData = qz::dataOf<std::uint16_t>(flat.get());
  for (qzSize64 c = 0; c < width; ++c) {
    for (qzSize64 r = 0; r < height; ++r) {
      const double v = vignette(static_cast<double>(r), static_cast<double>(c));
      const double signal =
          3900.0 * v * specimen(cells, static_cast<double>(r), static_cast<double>(c));
      rawData[c * height + r] =
          std::min<std::uint16_t>(toUint16(signal + 8.0 + 6.0 * noise.gaussian()), 4095);
      flatData[c * height + r] =
          std::min<std::uint16_t>(toUint16(3600.0 * v + 4.0 * noise.gaussian()), 4095);
    }
  }
}

// A stained slide photographed under warm light: the channels' gains are off
// by the factors that white balance divides out.
const double colourCast[3] = {1.35, 1.0, 0.7};

qz::ArrayPtr makeSlide() {
  Noise noise(7);
  const std::vector<Cell> nuclei = makeCells(noise, 90);
  qz::ArrayPtr slide = qz::makeArray(qzUINT16_CLASS, {height, width, 3});
  std::uint16_t* data = qz::dataOf<std::uint16_t>(slide.get());
  // Stain colours: pink tissue, purple nuclei, on a near-white background.
  const double background[3] = {0.93, 0.92, 0.94};
  const double tissue[3] = {0.85, 0.45, 0.65};
  const double nucleus[3] = {0.35, 0.2, 0.55};
  for (qzSize64 c = 0; c < width; ++c) {
    for (qzSize64 r = 0; r < height; ++r) {
      const double row = static_cast<double>(r);
      const double column = static_cast<double>(c);
      const double t = 0.5 + 0.5 * std::sin(row / 37.0) * std::cos(column / 53.0);
      const double n = specimen(nuclei, row, column, 0.0);
      for (int p = 0; p < 3; ++p) {
        double value = background[p] * (1.0 - t) + tissue[p] * t;
        value = value * (1.0 - n) + nucleus[p] * n;
        value *= 48000.0 / colourCast[2] * colourCast[p] / 1.35;
        data[(static_cast<qzSize64>(p) * width + c) * height + r] =
            toUint16(value + 30.0 * noise.gaussian());
      }
    }
  }
  return slide;
}

// Host-side class conversions, by the host's rules, as qzrun's class
// prefixes (single:FILE, uint16:FILE) do them.
qz::ArrayPtr toSingle(const qzArray* array) { return qzrun::convertArray(array, qzSINGLE_CLASS); }

qz::ArrayPtr toUint16(const qzArray* array) { return qzrun::convertArray(array, qzUINT16_CLASS); }

// A single array of the dimensions with every element the value.
qz::ArrayPtr filledSingle(const std::vector<qzSize64>& dims, float value) {
  qz::ArrayPtr out = qz::makeArray(qzSINGLE_CLASS, dims);
  float* data = qz::dataOf<float>(out.get());
  std::fill(data, data + qzGetNumberOfElements_w64(out.get()), value);
  return out;
}

double meanOf(const qzArray* array) {
  const std::uint16_t* data = qz::dataOf<std::uint16_t>(array);
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  double sum = 0;
  for (qzSize64 i = 0; i < count; ++i) sum += data[i];
  return sum / static_cast<double>(count);
}

qz::ArrayPtr rowOf(const std::vector<double>& values) {
  qz::ArrayPtr out = qz::makeArray(qzDOUBLE_CLASS, {1, values.size()});
  std::copy(values.begin(), values.end(), qz::dataOf<double>(out.get()));
  return out;
}

std::string formatRange(const qzArray* array) {
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  double low = INFINITY;
  double high = -INFINITY;
  const auto scan = [&](auto* data) {
    for (qzSize64 i = 0; i < count; ++i) {
      low = std::min(low, static_cast<double>(data[i]));
      high = std::max(high, static_cast<double>(data[i]));
    }
  };
  if (qzGetClassID(array) == qzSINGLE_CLASS) {
    scan(qz::dataOf<float>(array));
  } else {
    scan(qz::dataOf<std::uint16_t>(array));
  }
  char text[64];
  if (qzGetClassID(array) == qzSINGLE_CLASS) {
    std::snprintf(text, sizeof text, "%.2f..%.2f", low, high);
  } else {
    std::snprintf(text, sizeof text, "%.0f..%.0f", low, high);
  }
  return text;
}

class Session {
 public:
  Session(std::string moduleDir, std::string outDir)
      : moduleDir_(std::move(moduleDir)), outDir_(std::move(outDir)) {
    std::printf("%-4s %-9s %-22s %-34s %-18s %-20s %s\n", "step", "module", "input", "parameters",
                "result", "range", "time");
  }

  qz::Module& module(const std::string& name) {
    return modules_.load(moduleDir_ + "/" + name + ".so");
  }

  void save(const std::string& file, const qzArray* array) {
    qzrun::writeImage(outDir_ + "/" + file, array);
  }

  // Calls the module, prints the step's line, writes the result (when a
  // file is named) and returns it.
  qz::ArrayPtr run(const std::string& name, const std::string& inputName,
                   const std::string& parameters, const std::vector<const qzArray*>& inputs,
                   const std::string& resultFile) {
    qz::Module& loaded = module(name);
    const auto start = std::chrono::steady_clock::now();
    qz::CallResult outcome = loaded.call(inputs);
    const auto stop = std::chrono::steady_clock::now();
    if (!outcome.ok || !outcome.result) {
      throw std::runtime_error(name + " failed: " + outcome.message + " [" + outcome.identifier +
                               "]");
    }
    for (const std::string& warning : outcome.warnings) {
      std::printf("     warning: %s: %s\n", name.c_str(), warning.c_str());
    }
    const double ms = std::chrono::duration<double, std::milli>(stop - start).count();
    const std::string result = std::string(qzGetClassName(outcome.result.get())) + " " +
                               qzrun::dimsText(outcome.result.get());
    std::printf("%-4d %-9s %-22s %-34s %-18s %-20s %.3f ms\n", ++step_, name.c_str(),
                inputName.c_str(), parameters.c_str(), result.c_str(),
                formatRange(outcome.result.get()).c_str(), ms);
    if (!resultFile.empty()) save(resultFile, outcome.result.get());
    return std::move(outcome.result);
  }

 private:
  std::string moduleDir_;
  std::string outDir_;
  qz::ModuleCache modules_;
  int step_ = 0;
};

std::string number(double value) {
  std::ostringstream text;
  text.precision(6);
  text << value;
  return text.str();
}

void writeBatch(const std::string& path, double flatMean) {
  std::ofstream batch(path);
  batch << "# The demo's uint16 steps replayed through qzrun: one call a line, the modules\n"
           "# staying loaded, so a repeated factor or curve reuses its cached table.\n"
        << "lutprod raw.png 16 -o batch_raw16.png\n"
        << "lutprod flat.png 16 -o batch_flat16.png\n"
        << "lutprod raw.png 16\n"
        << "lutquot flat.png " << number(flatMean / 16.0) << "\n"
        << "lutcurve corrected.png 9000 56000 0 65535 0.6 -o batch_display.png\n"
        << "lutcurve corrected.png 9000 56000 0 65535 0.6\n"
        << "lutquot slide.png [" << colourCast[0] << " " << colourCast[1] << " " << colourCast[2]
        << "] -o batch_slide_balanced.png\n";
}

// Two calls the modules refuse, on purpose: each failure is reported with
// the module's own text and qzrun's hint, and the batch goes on.
void writeRefusals(const std::string& path) {
  std::ofstream batch(path);
  batch << "# Two calls refused on purpose, to show what a failure looks like:\n"
           "# a divisor must have the dividend's class and size,\n"
        << "pixquot raw16.png uint16:16\n"
        << "# and an RGB image takes one factor per channel.\n"
        << "lutquot slide.png 2\n";
}

int runDemo(const std::string& moduleDir, const std::string& outDir) {
  std::filesystem::create_directories(outDir);
  Session session(moduleDir, outDir);

  qz::ArrayPtr raw;
  qz::ArrayPtr flat;
  makeMicroscopeFrames(raw, flat);
  session.save("raw.png", raw.get());
  session.save("flat.png", flat.get());

  // Flat-field correction: scale the 12-bit frames to the 16-bit range,
  // then divide the frame by the flat normalised to a mean of 1.
  qz::ArrayPtr factor = rowOf({16});
  qz::ArrayPtr raw16 =
      session.run("lutprod", "raw.png", "factor 16", {raw.get(), factor.get()}, "raw16.png");
  qz::ArrayPtr flat16 = session.run("lutprod", "flat.png", "factor 16 (table cached)",
                                    {flat.get(), factor.get()}, "flat16.png");
  const double flatMean = meanOf(flat16.get());
  qz::ArrayPtr flatSingle = toSingle(flat16.get());
  qz::ArrayPtr meanImage = filledSingle(qz::dimsOf(flat16.get()), static_cast<float>(flatMean));
  qz::ArrayPtr gain = session.run("pixquot", "single(flat16.png)", "/ mean " + number(flatMean),
                                  {flatSingle.get(), meanImage.get()}, "");
  qz::ArrayPtr rawSingle = toSingle(raw16.get());
  qz::ArrayPtr correctedSingle = session.run("pixquot", "single(raw16.png)", "/ normalised flat",
                                             {rawSingle.get(), gain.get()}, "");
  qz::ArrayPtr corrected = toUint16(correctedSingle.get());
  session.save("corrected.png", corrected.get());

  // The same division in uint16, rounded half away from zero: dividing the
  // scaled frame by 16 gives back the 12-bit frame exactly.
  qz::ArrayPtr sixteen = qz::makeArray(qzUINT16_CLASS, qz::dimsOf(raw16.get()));
  std::fill_n(qz::dataOf<std::uint16_t>(sixteen.get()), qzGetNumberOfElements_w64(raw16.get()),
              std::uint16_t{16});
  qz::ArrayPtr back =
      session.run("pixquot", "raw16.png", "/ 16 (uint16)", {raw16.get(), sixteen.get()}, "");
  const bool same =
      std::equal(qz::dataOf<std::uint16_t>(back.get()),
                 qz::dataOf<std::uint16_t>(back.get()) + qzGetNumberOfElements_w64(back.get()),
                 qz::dataOf<std::uint16_t>(raw.get()));
  std::printf("     %s\n", same ? "equals raw.png element for element" : "DIFFERS from raw.png");

  // A display curve: stretch the corrected frame's useful range, with a gamma
  // that lifts the dim cytoplasm.
  qz::ArrayPtr inLow = rowOf({9000});
  qz::ArrayPtr inHigh = rowOf({56000});
  qz::ArrayPtr outLow = rowOf({0});
  qz::ArrayPtr outHigh = rowOf({65535});
  qz::ArrayPtr gamma = rowOf({0.6});
  session.run(
      "lutcurve", "corrected.png", "in 9000..56000 out 0..65535 g 0.6",
      {corrected.get(), inLow.get(), inHigh.get(), outLow.get(), outHigh.get(), gamma.get()},
      "display.png");
  session.run(
      "lutcurve", "corrected.png", "the same curve (table cached)",
      {corrected.get(), inLow.get(), inHigh.get(), outLow.get(), outHigh.get(), gamma.get()}, "");

  // Per-channel work on a 16-bit RGB slide: white balance divides out each
  // channel's gain, then a curve per channel sets black and white points.
  qz::ArrayPtr slide = makeSlide();
  session.save("slide.png", slide.get());
  qz::ArrayPtr cast = rowOf({colourCast[0], colourCast[1], colourCast[2]});
  qz::ArrayPtr balanced = session.run(
      "lutquot", "slide.png",
      "[" + number(colourCast[0]) + " " + number(colourCast[1]) + " " + number(colourCast[2]) + "]",
      {slide.get(), cast.get()}, "slide_balanced.png");
  qz::ArrayPtr boost = rowOf({1.0, 1.0, 1.2});
  qz::ArrayPtr boosted = session.run("lutprod", "slide_balanced.png", "[1 1 1.2]",
                                     {balanced.get(), boost.get()}, "slide_boosted.png");
  qz::ArrayPtr lows = rowOf({6000, 4000, 8000});
  qz::ArrayPtr highs = rowOf({47000, 46000, 50000});
  qz::ArrayPtr outLows = rowOf({0, 0, 0});
  qz::ArrayPtr outHighs = rowOf({65535, 65535, 65535});
  qz::ArrayPtr gammas = rowOf({0.9, 1.0, 1.1});
  session.run("lutcurve", "slide_boosted.png", "per channel, g [0.9 1 1.1]",
              {boosted.get(), lows.get(), highs.get(), outLows.get(), outHighs.get(), gammas.get()},
              "slide_display.png");

  writeBatch(outDir + "/session.qzb", flatMean);
  writeRefusals(outDir + "/refusals.qzb");
  std::printf("\nPictures in %s/ ; replay the session with qzrun --batch %s/session.qzb\n",
              outDir.c_str(), outDir.c_str());
  // The demo goes to the end and leaves every picture, but a check it printed
  // as failed makes the exit status say so, for scripts and the test suite.
  if (!same) {
    std::fprintf(stderr, "qzdemo: uint16 division by 16 did not give back raw.png\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 ||
      (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::printf(
        "usage: qzdemo [OUTPUT_DIR]\n"
        "Runs pixquot, lutquot, lutprod and lutcurve on generated 16-bit images and writes\n"
        "inputs and results as PNG files into OUTPUT_DIR (default demo-out).\n");
    return argc > 2 ? 2 : 0;
  }
  const std::string outDir = argc == 2 ? argv[1] : "demo-out";
  try {
    return runDemo(QZDEMO_MODULE_DIR, outDir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qzdemo: %s\n", error.what());
    return 1;
  }
}
