/*
 * Reads the requests of a run and fills in values taken from earlier responses. readRequests()
 * builds the list, checkReferences() tests it as a whole before anything is posted, and
 * resolveReferences() rewrites one request once the responses before it are in. Both reference
 * steps share parseReference() and target(), so they agree on what a reference is and where it
 * points. Only top-level string values are looked at; nested objects and arrays pass through
 * untouched.
 */
#include "requests.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace nuvpos {

namespace {

struct Reference
{
    int request = -1; // 0-based; -1 for "prev"
    QString key;
};

// "@prev.KEY" or "@N.KEY"; anything else is a plain value.
bool parseReference(const QJsonValue &value, Reference &ref)
{
    if (!value.isString())
        return false;
    // Numbers start at 1 without leading zeros, so "@0.X" is a plain value. The key is all that
    // follows the first dot and may contain dots itself.
    static const QRegularExpression form(QStringLiteral("^@(prev|[1-9][0-9]*)\\.(.+)$"));
    const QRegularExpressionMatch m = form.match(value.toString());
    if (!m.hasMatch())
        return false;
    // "@3.KEY" gives 2, the 0-based index; "prev" stays -1 until target() knows which request is
    // asking.
    ref.request = m.captured(1) == QLatin1String("prev") ? -1 : m.captured(1).toInt() - 1;
    ref.key = m.captured(2);
    return true;
}

// The request the reference points to, seen from the request at `index`.
int target(const Reference &ref, int index)
{
    return ref.request < 0 ? index - 1 : ref.request;
}

bool parseObject(const QByteArray &text, QJsonObject &object)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    object = doc.object();
    return true;
}

} // namespace

bool readRequests(const QString &text, const QString &origin, QVector<QJsonObject> &requests, QString &error)
{
    QJsonObject whole;
    // The whole text is tried first, since an object spread over several lines would fail line by
    // line.
    if (parseObject(text.toUtf8(), whole)) {
        requests.append(whole);
        return true;
    }
    const QStringList lines = text.split(QLatin1Char('\n'));
    int found = 0;
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also removes the carriage return of a Windows line ending.
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        QJsonObject object;
        if (!parseObject(line.toUtf8(), object)) {
            error = QStringLiteral("%1, line %2: not a JSON object (one request per line, such as "
                                   "{\"TransType\":\"Sale\",\"MainAmt\":\"1000\",...})")
                        .arg(origin)
                        .arg(i + 1);
            // Requests read before the bad line stay in `requests`, so the caller must not use the
            // list after a failure.
            return false;
        }
        requests.append(object);
        ++found;
    }
    if (found == 0) {
        error = origin + QStringLiteral(": no request in it");
        return false;
    }
    return true;
}

bool checkReferences(const QVector<QJsonObject> &requests, QString &error)
{
    for (int index = 0; index < requests.size(); ++index) {
        const QJsonObject &request = requests.at(index);
        for (auto it = request.begin(); it != request.end(); ++it) {
            Reference ref;
            if (!parseReference(it.value(), ref))
                continue;
            const int to = target(ref, index);
            // Catches "@prev" in the first request (-1) as well as a request naming itself or a
            // later one: "@2.X" in request 2 gives to = 1 and index = 1.
            if (to < 0 || to >= index) {
                error = QStringLiteral("request %1: \"%2\" in %3 does not name an earlier request of this run")
                            .arg(index + 1)
                            .arg(it.value().toString(), it.key());
                return false;
            }
        }
    }
    return true;
}

bool resolveReferences(QJsonObject &request, int index, const QVector<QJsonObject> &responses, QString &error)
{
    for (auto it = request.begin(); it != request.end(); ++it) {
        Reference ref;
        if (!parseReference(it.value(), ref))
            continue;
        const int to = target(ref, index);
        // `responses` is indexed by request, so it needs one entry per earlier request, even one
        // without a usable answer; otherwise later references would read the wrong response.
        const QJsonValue value = to >= 0 && to < responses.size() ? responses.at(to).value(ref.key) : QJsonValue();
        if (value.isUndefined() || value.isNull()) {
            error = QStringLiteral("request %1: \"%2\" in %3: the response to request %4 has no key %5")
                        .arg(index + 1)
                        .arg(it.value().toString(), it.key())
                        .arg(to + 1)
                        .arg(ref.key);
            // References replaced before this one keep their new values, so after a failure the
            // request is partly resolved.
            return false;
        }
        // The JSON type is kept: a number in the response stays a number in the request.
        it.value() = value;
    }
    return true;
}

} // namespace nuvpos
