// A call streamed from its TIFF files to its TIFF output, a band of rows at
// a time. On this kind of machine a fresh page costs more than the work
// done in it: a whole 4096 x 4096 uint16 call faults in its image's and its
// result's arrays (64 MiB) before the output's page cache, where a band's
// memory, faulted in once, serves every band after it.
#include "streamed_call.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "arguments.h"
#include "catalog/catalog.h"
#include "file_error.h"
#include "files.h"
#include "usage_error.h"

namespace qzrun {

namespace {

// Images below this size together are called whole: a band or two would
// hold them, and the whole call costs them nothing more.
constexpr std::size_t streamedBytes = std::size_t{8} << 20;
// About this much of the widest image (or result) a band: large enough that
// the module's threads and a band's writes take long runs, small enough that
// the bands' memory stays a fraction of the image's.
constexpr std::size_t bandBytes = std::size_t{4} << 20;

// Ends a streamed call that would differ from the whole one: caught below,
// never seen by the caller.
struct Abandoned {};

// The thread that writes each band's result while the calling thread reads
// and calls the next band: one for the whole call, since a thread started
// for each band waited up to a millisecond for a core that the module's
// workers held. It touches no host service and raises nothing there; the
// failure of a write is raised on the calling thread by finish. However the
// call ends, the destructor waits for the write under way, then stops and
// joins the thread, so that no write outlives what it writes from.
class WritingThread {
 public:
  WritingThread() = default;
  WritingThread(const WritingThread&) = delete;
  WritingThread& operator=(const WritingThread&) = delete;
  ~WritingThread() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return !busy_; });
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Starts write on the thread; where the system will not start one, it is
  // done here, at once.
  void start(std::function<void()> write) {
    if (!thread_.joinable() && !threadless_) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        threadless_ = true;
      }
    }
    if (threadless_) {
      run(write);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      write_ = std::move(write);
      busy_ = true;
    }
    wake_.notify_one();
  }

  // Waits for the write started last, and raises its failure.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run(const std::function<void()>& write) {
    try {
      write();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      run(write_);
      lock.lock();
      busy_ = false;
      done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void()> write_;
  std::exception_ptr failure_;
  bool busy_ = false;
  bool stopping_ = false;
  bool threadless_ = false;
  std::thread thread_;
};

}  // namespace

std::vector<std::unique_ptr<TiffBands>> streamableImages(const std::vector<std::string>& arguments,
                                                         std::size_t images,
                                                         const std::string& output,
                                                         const WriteOptions& options) {
  std::vector<std::unique_ptr<TiffBands>> bands;
  const std::string extension = extensionOf(output);
  if (images == 0 || arguments.size() < images || options.compression != Compression::none ||
      (extension != ".tif" && extension != ".tiff")) {
    return bands;
  }
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < images; ++i) {
    // The file as it stands: no class prefix, no rgb:, no page selector.
    const std::string& argument = arguments[i];
    const std::string fileExtension = extensionOf(argument);
    if (filePartOf(argument) != 0 || (fileExtension != ".tif" && fileExtension != ".tiff") ||
        imageSourceOf(argument).path != argument) {
      return {};
    }
    std::unique_ptr<TiffBands> image = tiffBands(argument);
    if (!image ||
        (i > 0 && (image->height() != bands[0]->height() || image->width() != bands[0]->width()))) {
      return {};
    }
    bytes += std::size_t{image->height()} * image->width() * qz::elementSize(image->classID());
    bands.push_back(std::move(image));
  }
  if (bytes < streamedBytes) return {};
  return bands;
}

Streamed callStreamed(qz::Module& module, const std::string& name,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::unique_ptr<TiffBands>>& images,
                      const std::vector<const qzArray*>& inputs, int numResults,
                      const std::string& output, const WriteOptions& options) {
  Streamed streamed;
  const fotrel::ModuleInfo* info = fotrel::findModuleInfo(name);
  if (info == nullptr || images.empty()) return streamed;
  const std::string resultName =
      fotrel::resultClassName(*info, qz::className(images[0]->classID()));
  if (resultName.empty()) return streamed;
  const qzClassID resultClass = qz::classFromName(resultName);
  // The result must be one a TIFF file holds; the whole call refuses it
  // with its message otherwise.
  if (resultClass != qzUINT8_CLASS && resultClass != qzUINT16_CLASS &&
      resultClass != qzSINGLE_CLASS && resultClass != qzDOUBLE_CLASS) {
    return streamed;
  }
  const std::uint32_t height = images[0]->height();
  const std::uint32_t width = images[0]->width();
  std::size_t widest = qz::elementSize(resultClass);
  for (const auto& image : images) widest = std::max(widest, qz::elementSize(image->classID()));

  std::vector<const qzArray*> pieceInputs(inputs);
  try {
    writeWhole(output, [&](const std::string& file) {
      std::unique_ptr<TiffBandWriter> writer =
          writeTiffBands(file, resultClass, height, width, options);
      // Whole strips of the output a band.
      const std::uint32_t strip = writer->stripRows();
      const std::size_t rowBytes = std::size_t{width} * widest;
      const std::uint32_t bandRows = static_cast<std::uint32_t>(std::min<std::size_t>(
          height, std::max<std::size_t>(1, bandBytes / rowBytes / strip) * strip));
      // Host memory, page-aligned, that every band is read into again.
      std::vector<qz::ArrayPtr> buffers;
      for (const auto& image : images) {
        const std::vector<qzSize64> dims{qzSize64{bandRows} * width, 1};
        buffers.push_back(qz::ArrayPtr(
            qzCreateUninitNumericArray_w64(dims.size(), dims.data(), image->classID(), qzREAL)));
      }
      // The result of the band before, written on a thread of its own while
      // this band is read and called: the writes into the page cache take as
      // long as the rest of a band together. The writer touches no host
      // service and raises nothing there; its failure is raised here.
      qz::ArrayPtr previous;
      WritingThread writing;
      std::uint32_t previousFirst = 0;
      std::uint32_t previousCount = 0;
      const auto writePrevious = [&] {
        writer->rows(qzGetData(previous.get()), previousFirst, previousCount);
      };
      for (std::uint32_t first = 0; first < height; first += bandRows) {
        const std::uint32_t count = std::min(bandRows, height - first);
        const std::vector<qzSize64> pieceDims{qzSize64{count} * width, 1};
        if (previous) writing.start(writePrevious);
        std::size_t failedImage = images.size();
        int readFailure = 0;
        for (std::size_t i = 0; i < images.size() && readFailure == 0; ++i) {
          readFailure = images[i]->read(first, count, qzGetData(buffers[i].get()));
          failedImage = i;
        }
        qz::CallResult outcome;
        if (readFailure == 0) {
          std::vector<qz::ArrayPtr> pieces;
          for (std::size_t i = 0; i < images.size(); ++i) {
            pieces.push_back(
                qz::wrapArray(images[i]->classID(), pieceDims, qzGetData(buffers[i].get())));
            pieceInputs[i] = pieces.back().get();
          }
          const auto start = std::chrono::steady_clock::now();
          outcome = module.call(pieceInputs, numResults);
          streamed.seconds +=
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        writing.finish();
        if (readFailure != 0) {
          try {
            images[failedImage]->refuse(readFailure);
          } catch (const FileError& error) {
            // The input's failure, which the output's writing must not take
            // for its own.
            usageError(error.message("argument " + std::to_string(failedImage + 1) + ", file",
                                     arguments[failedImage]));
          }
        }
        const qzArray* result = outcome.result.get();
        if (!outcome.ok || !outcome.warnings.empty() || result == nullptr ||
            qzGetClassID(result) != resultClass || qzIsComplex(result) ||
            qzGetNumberOfElements_w64(result) != pieceDims[0]) {
          throw Abandoned{};
        }
        previous = std::move(outcome.result);
        previousFirst = first;
        previousCount = count;
      }
      writePrevious();
      writer->finish();
    });
  } catch (const Abandoned&) {
    return Streamed();
  }
  streamed.ran = true;
  streamed.classID = resultClass;
  streamed.dims = {width, height};
  return streamed;
}

}  // namespace qzrun
