#include "flowline.h"

#include "countedthread.h"
#include "sdklifetime.h"

namespace nuv {

void FlowLine::admit(QObject *worker, std::function<void()> begin)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread) {
        auto *thread = new CountedThread;
        thread->setObjectName(QStringLiteral("nuvsdk-flow"));
        // The pinpad's and the gateway's threads post into the workers: the end of the process
        // stops this one after them, once its loop runs.
        lifetime::stopLast(thread);
        // The thread object's own deferred deletion needs a running event loop.
        adoptIntoCoreLoop(thread);
        QObject::connect(
            thread, &QThread::started, thread, [thread] { lifetime::readyToStop(thread); }, Qt::DirectConnection);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
        thread->start(QThread::InheritPriority);
        m_thread = thread;
    }
    ++m_users;
    // Held while the worker is handed over: its users keep the thread from quitting, and the
    // post is made before this returns. As the thread finishes (the end of the process stops
    // it), a worker still on it goes with it.
    QObject::connect(m_thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    worker->moveToThread(m_thread);
    // From the admitting thread (a host's posting thread, or this line's thread as a
    // transaction before it ends) to the line's thread: queued.
    QMetaObject::invokeMethod(worker, std::move(begin), Qt::QueuedConnection);
}

void FlowLine::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_users > 0 || !m_thread)
        return;
    // Nothing is posted to the thread once it has no worker: the next admission makes another.
    m_thread->quit();
    m_thread = nullptr;
}

} // namespace nuv
