// Trace lines: levels, settings, sinks and the one line format.
//
// Levels: 0 hard limits, 1 errors and losses, 2 state changes and sampled
// traffic, 3 per-packet detail. A line is formatted and written only when the
// current level is at least its own, so a disabled line costs one load.
//
// Settings (read once, at first use; the calls below override them):
//   ZOR_CONF_TRACE_LEVEL      off or 0..3 (default 1; another value is reported
//                             once on standard error and leaves the default)
//   ZOR_CONF_TRACE_FILE       path of a file to append lines to (default: standard error)
//   ZOR_CONF_TRACE_FILE_LINE  1 to start every line with "[file: line] "
// A host program (or a test) may install a callback that receives every
// written line instead of the file or standard error.
#pragma once

#include "mc_base.h"
#include "mc_text_stream.h"

// No line at all, not even level 0's.
#define MC_TRACE_LEVEL_OFF (-1)

MC_API int mc_trace_level();
// Clamps to 0..3; MC_TRACE_LEVEL_OFF turns tracing off.
MC_API void mc_set_trace_level(int level);
MC_API int mc_get_trace_file_line();
MC_API void mc_set_trace_file_line(int on);
// Path of the file that lines go to; null or empty: standard error. 0 on success.
MC_API int mc_set_trace_file(const char* path);

// Receives each line (without a line end) with its level. Called on the
// tracing thread, one line at a time; it must not install or remove callbacks.
typedef void (*MC_Trace_Callback)(void* user, int level, const char* line);
// Installs cb (null removes it). Once it returns, the previous callback is no
// longer running and will not be called again.
MC_API void mc_set_trace_callback(MC_Trace_Callback cb, void* user);

// Writes one formatted line to the callback, the file or standard error.
MC_API void mc_trace_write(int level, const char* text, int flags);
// Counts the line by level, for operators and tests (mc_trace_line_count).
MC_API void mc_trace_input_error_msg(int level, const char* text);
MC_API u64 mc_trace_line_count(int level);

// File name part of a path such as __FILE__.
MC_API const char* mc_trace_base_name(const char* path);

// Builds and writes one line: optional "[file: line] ", then "[T120] [", the
// key, "] " and the message, which is a chain of text-stream insertions:
//   MC_TRACE(2, get_obj_key(), "bind successed: " << ip << ":" << port);
// msg is a chain of << operands: it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MC_TRACE_LINE_(level, key_part, msg)                                                    \
    do {                                                                                        \
        if (mc_trace_level() >= (level)) {                                                      \
            char mc_trace_buf_[1024];                                                           \
            MC_Text_Stream mc_trace_s_(mc_trace_buf_, sizeof(mc_trace_buf_));                   \
            mc_trace_s_.set_mode(4);                                                            \
            if (mc_get_trace_file_line())                                                       \
                mc_trace_s_ << "[" << mc_trace_base_name(__FILE__) << ": " << __LINE__ << "] "; \
            key_part;                                                                           \
            mc_trace_s_ << msg;                                                                 \
            mc_trace_write((level), mc_trace_s_.c_str(), 0);                                    \
            mc_trace_input_error_msg((level), mc_trace_s_.c_str());                             \
        }                                                                                       \
    } while (0)
// NOLINTEND(bugprone-macro-parentheses)

#define MC_TRACE(level, key, msg) MC_TRACE_LINE_(level, (mc_trace_s_ << "[T120] [" << (key) << "] "), msg)
// A line without the tag and key part (for lines that belong to no object).
#define MC_TRACE_TEXT(level, msg) MC_TRACE_LINE_(level, (void)0, msg)
