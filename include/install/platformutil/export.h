#pragma once

// Marks what leaves libzvrunningprocessfinder; everything else stays hidden.
#if defined(_WIN32)
#if defined(LIBZVRUNNINGPROCESSFINDER_BUILDING)
#define LIBZVRUNNINGPROCESSFINDER_EXPORT __declspec(dllexport)
#else
#define LIBZVRUNNINGPROCESSFINDER_EXPORT __declspec(dllimport)
#endif
#else
#define LIBZVRUNNINGPROCESSFINDER_EXPORT __attribute__((visibility("default")))
#endif
