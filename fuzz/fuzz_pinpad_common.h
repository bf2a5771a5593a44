#pragma once
// Shared set-up of the fuzz targets: the log lines are switched off so that the runs measure
// parsing, not printing.

#include <QByteArray>
#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>

inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

inline void fuzzQuietLogs()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
}

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            __builtin_trap();                                                                                          \
    } while (0)
