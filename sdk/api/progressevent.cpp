/*
 * Builds one progress event as a record of text values: the timeout is stored as decimal digits,
 * so 30 seconds becomes "30".
 */
#include "progressevent.h"

namespace nuv {
namespace progress {

TransactionRecord event(const char *step, const QString &text, int timeoutSeconds)
{
    TransactionRecord e;
    e.insert(QStringLiteral("Step"), QString::fromLatin1(step));
    if (!text.isEmpty())
        e.insert(QStringLiteral("Text"), text);
    if (timeoutSeconds > 0)
        e.insert(QStringLiteral("TimeoutSeconds"), QString::number(timeoutSeconds));
    return e;
}

} // namespace progress
} // namespace nuv
