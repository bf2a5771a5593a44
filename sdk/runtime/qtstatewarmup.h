#pragma once
// Qt makes most of its process-wide state on first use, and each piece registers its own
// exit-time destruction then. Exit handlers run last registered, first run, so whatever Qt
// makes after the SDK has registered its own is destroyed before the SDK's threads stop,
// under threads that still use it (a TLS handshake on Qt's HTTP thread reads such a static).
// Made here, before the SDK registers its exit handler, it outlives the end.

namespace nuv {

// On a thread with a Qt event dispatcher (the core thread, or a thread of its own).
void makeQtStateOfSdkThreads();

// The same from any thread, the host's included: on a short-lived thread of its own when
// the calling thread has no event dispatcher. Returns once it is done.
void makeQtStateOfSdkThreadsFromAnyThread();

} // namespace nuv
