#pragma once
#include <QLoggingCategory>

// Simulator traffic: message number and length only, unless debug text is switched on.
Q_DECLARE_LOGGING_CATEGORY(lcSimulator)
