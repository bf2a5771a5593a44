/*
 * Makes the pinpad service for a Bluetooth or TLS channel number, without a parent; any other
 * number is logged and gives null.
 */
#include "zpinpadinterface.h"

#include "zservice.h"
#include "logging.h"

extern "C" __attribute__((visibility("default"))) pinpad::ZPinpadInterface *createPinpadObject(int channelType)
{
    switch (channelType) {
    case pinpad::ChannelBluetooth:
    case pinpad::ChannelEthernet:
        return new pinpad::ZIPP3xxPinpadService(pinpad::CommunicationChannelType(channelType), nullptr);
    default:
        qCCritical(lcPinpadService, "createPinpadObject(%d): no pinpad link of that type", channelType);
        return nullptr;
    }
}
