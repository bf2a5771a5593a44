#include "ZPinpadInterface.h"

#include "logging.h"

// The iPP3xx service is not part of the library yet: no service can be made, and the
// caller sees a null service instead of one that pretends to work.
extern "C" __attribute__((visibility("default"))) pinpad::ZPinpadInterface *createPinpadObject(int channelType)
{
    qCCritical(lcPinpadService, "createPinpadObject(%d): no pinpad service is available in this build", channelType);
    return nullptr;
}
