#include "logging.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcSdk, "nuv.sdk", QtWarningMsg)
Q_LOGGING_CATEGORY(lcGateway, "nuv.gateway", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTerminal, "nuv.terminal", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPinpadService, "pinpad.service", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPinpadLink, "pinpad.link", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPinpadCodec, "pinpad.codec", QtWarningMsg)
Q_LOGGING_CATEGORY(lcBinding, "nuv.binding", QtWarningMsg)
Q_LOGGING_CATEGORY(lcProgress, "nuv.progress", QtWarningMsg)

namespace nuv {

namespace {

struct LogRule
{
    QString pattern; // the category without its '*'s
    bool leadingStar = false;
    bool trailingStar = false;
    int type = -1; // a QtMsgType, or -1 for every type
    bool enabled = false;

    bool matches(const QString &category) const
    {
        if (leadingStar && trailingStar)
            return category.contains(pattern);
        if (leadingStar)
            return category.endsWith(pattern);
        if (trailingStar)
            return category.startsWith(pattern);
        return category == pattern;
    }
};

// Read by the filter, which Qt calls with its registry locked, from any thread that makes
// or re-filters a category; written only by addSdkLogRules.
std::mutex g_rulesMutex;
std::vector<LogRule> g_rules;
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;
// Serializes addSdkLogRules: managers may be made on several threads at once.
std::mutex g_installMutex;
bool g_installed = false;

bool parseRule(QString text, LogRule &rule)
{
    const int equals = text.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return false;
    const QString value = text.mid(equals + 1).trimmed();
    if (value == QLatin1String("true"))
        rule.enabled = true;
    else if (value == QLatin1String("false"))
        rule.enabled = false;
    else
        return false;
    QString category = text.left(equals).trimmed();
    static const struct
    {
        const char *suffix;
        QtMsgType type;
    } types[] = {{".debug", QtDebugMsg},
                 {".info", QtInfoMsg},
                 {".warning", QtWarningMsg},
                 {".critical", QtCriticalMsg}};
    for (const auto &t : types) {
        if (category.endsWith(QLatin1String(t.suffix))) {
            rule.type = t.type;
            category.chop(int(qstrlen(t.suffix)));
            break;
        }
    }
    rule.leadingStar = category.startsWith(QLatin1Char('*'));
    if (rule.leadingStar)
        category.remove(0, 1);
    rule.trailingStar = category.endsWith(QLatin1Char('*'));
    if (rule.trailingStar)
        category.chop(1);
    if (category.contains(QLatin1Char('*')) || (category.isEmpty() && !rule.leadingStar && !rule.trailingStar))
        return false;
    rule.pattern = category;
    return true;
}

bool isSdkCategory(const QString &name)
{
    return name.startsWith(QLatin1String("nuv.")) || name.startsWith(QLatin1String("pinpad."));
}

void sdkCategoryFilter(QLoggingCategory *category)
{
    std::lock_guard<std::mutex> lock(g_rulesMutex);
    if (!g_previousFilter)
        return; // only while it is being installed; it runs again at once
    g_previousFilter(category);
    const QString name = QString::fromLatin1(category->categoryName());
    if (!isSdkCategory(name))
        return;
    for (const LogRule &rule : g_rules) {
        if (!rule.matches(name))
            continue;
        for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg}) {
            if (rule.type < 0 || rule.type == type)
                category->setEnabled(type, rule.enabled);
        }
    }
}

} // namespace

void addSdkLogRules(const QString &rules)
{
    std::vector<LogRule> parsed;
    QStringList rejected;
    static const QRegularExpression &separators = *new QRegularExpression(QStringLiteral("[;\\n]"));
    const QStringList lines = rules.split(separators, Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QString text = line.trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            continue;
        LogRule rule;
        if (parseRule(text, rule))
            parsed.push_back(rule);
        else
            rejected << text;
    }
    std::lock_guard<std::mutex> once(g_installMutex);
    {
        std::lock_guard<std::mutex> lock(g_rulesMutex);
        g_rules = std::move(parsed);
    }
    if (!g_installed) {
        // Once per process: whatever filter was in place (Qt's, or the host's) stays first.
        g_installed = true;
        const QLoggingCategory::CategoryFilter previous = QLoggingCategory::installFilter(sdkCategoryFilter);
        std::lock_guard<std::mutex> lock(g_rulesMutex);
        g_previousFilter = previous;
    }
    // Runs the filter now in place (ours, or a host's installed later that calls ours) over
    // every category again, without changing which filter that is.
    QLoggingCategory::installFilter(QLoggingCategory::installFilter(nullptr));
    for (const QString &text : qAsConst(rejected))
        qCWarning(lcSdk, "setting log/rules: \"%s\" is not a rule; ignoring it", qPrintable(text));
}

void warnOnce(const QLoggingCategory &category, const QString &message)
{
    warnOnceFor(category, message, message);
}

void warnOnceFor(const QLoggingCategory &category, const QString &key, const QString &message)
{
    static std::mutex mutex;
    // Never destroyed: SDK threads may still warn while the process ends.
    static QSet<QString> &said = *new QSet<QString>;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (said.contains(key))
            return;
        // Bounded: a file rewritten with ever new mistakes does not grow this without end
        // (past the bound a mistake is said each time again).
        if (said.size() < 1024)
            said.insert(key);
    }
    qCWarning(category, "%s", qPrintable(message));
}

} // namespace nuv
