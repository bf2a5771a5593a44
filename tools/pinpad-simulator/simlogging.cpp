/*
 * Defines the Qt logging category through which the simulator reports its traffic.
 */
#include "simlogging.h"

Q_LOGGING_CATEGORY(lcSimulator, "pinpad.simulator")
