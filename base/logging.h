#pragma once
#include <QLoggingCategory>
#include <QString>

// One category per subsystem. Card data never goes to any of them: frames are logged by
// length and message number, gateway replies by length.
//
// Every category starts at warning level, so a host that configured nothing sees warnings
// and critical lines only. A host's own rules (QT_LOGGING_RULES, qtlogging.ini,
// QLoggingCategory::setFilterRules) turn more on as for any Qt category, and the log/rules
// key of nuvsdk.ini adds rules of the same form for the SDK's categories.
Q_DECLARE_LOGGING_CATEGORY(lcSdk)           // nuv.sdk: manager, core application, payment worker
Q_DECLARE_LOGGING_CATEGORY(lcGateway)       // nuv.gateway: payment connector, HTTPS client
Q_DECLARE_LOGGING_CATEGORY(lcTerminal)      // nuv.terminal
Q_DECLARE_LOGGING_CATEGORY(lcPinpadService) // pinpad.service
Q_DECLARE_LOGGING_CATEGORY(lcPinpadLink)    // pinpad.link
Q_DECLARE_LOGGING_CATEGORY(lcPinpadCodec)   // pinpad.codec
Q_DECLARE_LOGGING_CATEGORY(lcBinding)       // nuv.binding: JNI side
// nuv.progress (info): one line per step of a transaction, for hosts and tools that show
// what is happening; card numbers appear only masked.
Q_DECLARE_LOGGING_CATEGORY(lcProgress)

namespace nuv {

// Adds filter rules for the SDK's categories (nuv.*, pinpad.*) on top of whatever the host
// configured: Qt's rules and any category filter the host installed run first, these
// rules then decide for the SDK's categories they name. The form is Qt's
// ("category[.type]=true|false", '*' at either end of the category), one rule per line or
// separated by ';'. A malformed rule is skipped with a warning. Replaces the rules an
// earlier call added; an empty text removes them.
void addSdkLogRules(const QString &rules);

// A warning that names a deployment mistake (a setting, a file): said once per process, the
// first time, however often the setting is read. The same text again is dropped.
void warnOnce(const QLoggingCategory &category, const QString &message);
// The same, said once per `key`: the first message given with a key is said, later ones
// with that key are dropped whatever their text.
void warnOnceFor(const QLoggingCategory &category, const QString &key, const QString &message);

} // namespace nuv
