#pragma once
// Running out of file descriptors, told before it happens where it cannot be handled: every
// thread the SDK starts makes an event loop whose wake-up descriptor GLib aborts the whole
// process for when it cannot get one. The SDK asks first and answers the post instead.

namespace nuv {

// Descriptors one transaction may need at once: its threads' event loops, its exchange's
// socket and the pinpad link's.
constexpr int kDescriptorsPerTransaction = 8;

// True when `count` more descriptors can be opened now (each opened and closed again).
bool descriptorsToSpare(int count);

} // namespace nuv
