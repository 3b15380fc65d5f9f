/// @file
/// @brief The export macro of the transport library.
///
/// The shared library is built with hidden visibility; only what carries
/// MSP_API is part of its binary interface. On Windows the DLL exports it and
/// its users import it.
#pragma once

/// @brief Marks what the shared library exports; everything else in it is hidden.
#if defined(_WIN32)
#if defined(MSP_BUILD)
#define MSP_API __declspec(dllexport)
#else
#define MSP_API __declspec(dllimport)
#endif
#else
#define MSP_API __attribute__((visibility("default")))
#endif

/// @brief The calling convention of the C functions and callbacks: cdecl,
/// also for a caller that builds with another default (MSVC's /Gz).
#if defined(_WIN32)
#define MSPUDP_CALL __cdecl
#else
#define MSPUDP_CALL
#endif
