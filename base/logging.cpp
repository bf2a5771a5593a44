#include "logging.h"

Q_LOGGING_CATEGORY(lcSdk, "nuv.sdk")
Q_LOGGING_CATEGORY(lcGateway, "nuv.gateway")
Q_LOGGING_CATEGORY(lcTerminal, "nuv.terminal")
Q_LOGGING_CATEGORY(lcPinpadService, "pinpad.service")
Q_LOGGING_CATEGORY(lcPinpadLink, "pinpad.link")
Q_LOGGING_CATEGORY(lcPinpadCodec, "pinpad.codec")
Q_LOGGING_CATEGORY(lcBinding, "nuv.binding")
Q_LOGGING_CATEGORY(lcProgress, "nuv.progress")
