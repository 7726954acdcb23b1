// The updater's log lines, in the "Update" category.
#pragma once

#include "Common/PlatformKit/core/LogSink.h"

#define UPDATE_LOG(level, ...) writeToLog(BXLogCategoryUpdate, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
// The arguments are evaluated only while trace logging is on: some describe whole dictionaries.
#define UPDATE_TRACE(marker, ...)                                                                    \
    do {                                                                                             \
        if (pk::PlatformLogSink().TraceLoggingEnabled())                                             \
            writeTraceToLog(BXLogCategoryUpdate, marker, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (false)
