// Linked into the ThreadSanitizer build's test executables only, with qtlockannotations.cpp.
// Qt hands connections, deferred deletions and queued calls from one thread to another
// under its own locks and atomics inside libQt5Core, which ThreadSanitizer does not see.
// These definitions take the place of the exported functions our code calls for those
// hand-overs, call Qt's own, and tell ThreadSanitizer the order Qt guarantees:
// - a connection made (or broken) on one thread comes before every emission of that sender
//   that sees it, and an emission's reads of the connection list before a later emission
//   that deletes a slot object disconnected in between;
// - deleteLater(), moveToThread() and a posted call or event come before the event that the
//   object's own thread delivers for them (its deletion above all);
// - a slot object's making comes before each of its calls, and each call before the next and
//   before its deletion, on whatever threads (connections and invokeMethod with a function);
// - what a QThread's thread did before finished() comes before a wait() that returns true.
// The price: emissions of one sender are ordered among themselves, so a race between two
// threads that only ever meet through the same sender's signals is not reported.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename F>
F real(const char *name)
{
    static_assert(sizeof(F) == sizeof(void *), "a function pointer");
    void *symbol = dlsym(RTLD_NEXT, name);
    F f;
    __builtin_memcpy(&f, &symbol, sizeof f);
    return f;
}

// An event delivered to `object` on its thread: whatever was handed to it before is visible.
void delivered(const QObject *object)
{
    __tsan_acquire(const_cast<QObject *>(object));
}

void handedOver(const QObject *object)
{
    __tsan_release(const_cast<QObject *>(object));
}

} // namespace

namespace {

// A slot object handed to Qt, by a connection or by invokeMethod with a function: its making
// comes before each call, and each call before the next call and before its deletion,
// whichever threads these run on.
class HandedOverCall : public QtPrivate::QSlotObjectBase
{
public:
    explicit HandedOverCall(QtPrivate::QSlotObjectBase *call) : QSlotObjectBase(&impl), m_call(call)
    {
        __tsan_release(this);
    }

private:
    static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *ret)
    {
        auto *handed = static_cast<HandedOverCall *>(self);
        __tsan_acquire(handed);
        switch (which) {
        case Destroy:
            handed->m_call->destroyIfLastRef();
            delete handed;
            break;
        case Call:
            handed->m_call->call(receiver, args);
            __tsan_release(handed);
            break;
        case Compare: *ret = handed->m_call->compare(reinterpret_cast<void **>(args)); break;
        }
    }
    QtPrivate::QSlotObjectBase *m_call;
};

} // namespace

QMetaObject::Connection QObject::connectImpl(const QObject *sender, void **signal, const QObject *receiver,
                                             void **slotPtr, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                             const int *types, const QMetaObject *senderMetaObject)
{
    using Fn =
        QMetaObject::Connection (*)(const QObject *, void **, const QObject *, void **, QtPrivate::QSlotObjectBase *,
                                    Qt::ConnectionType, const int *, const QMetaObject *);
    static const auto qt = real<Fn>("_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14"
                                    "ConnectionTypeEPKiPK11QMetaObject");
    if (sender)
        __tsan_acquire(const_cast<QObject *>(sender));
    // The slot object is called, and deleted, on whichever thread emits or cleans up.
    QMetaObject::Connection c =
        qt(sender, signal, receiver, slotPtr, slot ? new HandedOverCall(slot) : slot, type, types, senderMetaObject);
    if (sender)
        handedOver(sender);
    return c;
}

bool QObject::disconnectImpl(const QObject *sender, void **signal, const QObject *receiver, void **slot,
                             const QMetaObject *senderMetaObject)
{
    using Fn = bool (*)(const QObject *, void **, const QObject *, void **, const QMetaObject *);
    static const auto qt = real<Fn>("_ZN7QObject14disconnectImplEPKS_PPvS1_S3_PK11QMetaObject");
    if (sender)
        __tsan_acquire(const_cast<QObject *>(sender));
    const bool done = qt(sender, signal, receiver, slot, senderMetaObject);
    if (sender)
        handedOver(sender);
    return done;
}

void QMetaObject::activate(QObject *sender, const QMetaObject *m, int local_signal_index, void **argv)
{
    using Fn = void (*)(QObject *, const QMetaObject *, int, void **);
    static const auto qt = real<Fn>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_acquire(sender);
    qt(sender, m, local_signal_index, argv);
    __tsan_release(sender);
}

void QMetaObject::activate(QObject *sender, int signal_offset, int local_signal_index, void **argv)
{
    using Fn = void (*)(QObject *, int, int, void **);
    static const auto qt = real<Fn>("_ZN11QMetaObject8activateEP7QObjectiiPPv");
    __tsan_acquire(sender);
    qt(sender, signal_offset, local_signal_index, argv);
    __tsan_release(sender);
}

void QObject::deleteLater()
{
    static const auto qt = real<void (*)(QObject *)>("_ZN7QObject11deleteLaterEv");
    handedOver(this);
    qt(this);
}

void QObject::moveToThread(QThread *thread)
{
    static const auto qt = real<void (*)(QObject *, QThread *)>("_ZN7QObject12moveToThreadEP7QThread");
    handedOver(this);
    qt(this, thread);
}

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                   void *ret)
{
    using Fn = bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *);
    static const auto qt =
        real<Fn>("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    if (object)
        handedOver(object);
    // Qt takes over the reference the caller's slot object came with, so the wrapper does.
    return qt(object, slot ? new HandedOverCall(slot) : slot, type, ret);
}

void QCoreApplication::postEvent(QObject *receiver, QEvent *event, int priority)
{
    static const auto qt =
        real<void (*)(QObject *, QEvent *, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    if (receiver)
        handedOver(receiver);
    qt(receiver, event, priority);
}

// Every object of ours whose class does not handle events itself gets them here; a thread
// object gets them in QThread::event.
bool QObject::event(QEvent *e)
{
    static const auto qt = real<bool (*)(QObject *, QEvent *)>("_ZN7QObject5eventEP6QEvent");
    delivered(this);
    return qt(this, e);
}

bool QThread::event(QEvent *e)
{
    static const auto qt = real<bool (*)(QThread *, QEvent *)>("_ZN7QThread5eventEP6QEvent");
    delivered(this);
    return qt(this, e);
}

// What a thread did before it finished comes before a wait() for it that returns true. The
// release runs on the finishing thread as it emits finished(), after the slots connected
// before start().
void QThread::start(Priority priority)
{
    static const auto qt = real<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
    QObject::connect(
        this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    qt(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto qt = real<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = qt(this, deadline);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

bool QThread::wait(unsigned long time)
{
    static const auto qt = real<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool finished = qt(this, time);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

// Implicit sharing: the last of the references to shared data (a string, a byte array, a
// list) is released by an atomic decrement on whatever thread drops it, and the data is
// freed there. A decrement inside Qt's libraries is invisible, so a free by Qt, after our
// code dropped its reference on another thread, looks unordered with our reads. The free
// acquires what each decrement of the count released.
void QArrayData::deallocate(QArrayData *data, size_t objectSize, size_t alignment) noexcept
{
    static const auto qt = real<void (*)(QArrayData *, size_t, size_t)>("_ZN10QArrayData10deallocateEPS_mm");
    if (data)
        __tsan_acquire(&data->ref);
    qt(data, objectSize, alignment);
}
