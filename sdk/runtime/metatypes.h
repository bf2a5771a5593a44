#pragma once

namespace nuv {

// Registers, once per process, every type that the SDK's queued hand-overs and Qt's network
// module carry across threads, with the converters Qt attaches to container types. Qt
// checks for a converter and then adds it in two steps, so two threads registering the same
// container at once print "Type conversion already registered": the first manager made
// registers them on the host's thread, before the SDK has a thread of its own.
void registerMetaTypes();

} // namespace nuv
