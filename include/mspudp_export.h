/// @file
/// @brief The export macro of the transport library.
///
/// The shared library is built with hidden visibility; only what carries
/// MSP_API is part of its binary interface.
#pragma once

/// @brief Marks what the shared library exports; everything else in it is hidden.
#define MSP_API __attribute__((visibility("default")))
