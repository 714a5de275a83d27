// The image plugin's entry point: the table of its readers and writers.
#include "image_plugin.h"

#include "image_shared.h"

#ifndef QZRUN_VERSION
#error "QZRUN_VERSION: the project version"
#endif

// Returns the address of one constant table through an unmangled C name, so a caller can look the
// function up by that name and reach the rest through pointers.
extern "C" const qzrun::ImageFunctions* qzrunImageFunctions() {
  using namespace qzrun;
  // Entries are matched to members by position, so their order must follow the struct's
  // declaration; two of the same type swapped would still compile. The size is the struct's as
  // this build sees it.
  static const ImageFunctions functions = {sizeof(ImageFunctions),
                                           QZRUN_VERSION,
                                           pngPages,
                                           readPng,
                                           writePng,
                                           wholePng,
                                           tiffPages,
                                           readTiff,
                                           writeTiff,
                                           wholeTiff,
                                           imageResolution,
                                           writeTiffPages,
                                           imageJDescription,
                                           tiffBands,
                                           writeTiffBands};
  // Static storage keeps the table valid after the return; the caller doesn't own it.
  return &functions;
}
