#pragma once
#include <QLoggingCategory>

// One category per subsystem. Card data never goes to any of them: frames are logged by
// length and message number, gateway replies by length.
Q_DECLARE_LOGGING_CATEGORY(lcSdk)         // nuv.sdk: manager, core application, payment worker
Q_DECLARE_LOGGING_CATEGORY(lcGateway)     // nuv.gateway: payment connector, HTTPS client
Q_DECLARE_LOGGING_CATEGORY(lcTerminal)    // nuv.terminal
Q_DECLARE_LOGGING_CATEGORY(lcPinpadService) // pinpad.service
Q_DECLARE_LOGGING_CATEGORY(lcPinpadLink)  // pinpad.link
Q_DECLARE_LOGGING_CATEGORY(lcPinpadCodec) // pinpad.codec
Q_DECLARE_LOGGING_CATEGORY(lcBinding)     // nuv.binding: JNI side
// nuv.progress (info): one line per step of a transaction, for hosts and tools that show
// what is happening; card numbers appear only masked.
Q_DECLARE_LOGGING_CATEGORY(lcProgress)
