#pragma once
#include <QObject>
#include <QString>

class QThread;

// Makes sure a Qt core application with a running event loop exists in the host process.
// A host that does not run Qt itself (an Android application) gets one, started once per
// process on a core thread of its own; a host that has one keeps it and this object stays
// inert. The core thread and its event loop run until the process ends or the library is
// unloaded; then they stop last of the SDK's threads (sdklifetime.h).
class NUVCoreApp : public QObject
{
    Q_OBJECT
public:
    NUVCoreApp();
    ~NUVCoreApp() override;

    // The core thread this process started, or null when the host brought its own
    // application (also while none has been started).
    static QThread *coreThread();

public slots:
    void onStarted();

private:
    // The directory of the SDK's files: NUVSDK_APP_DIR when set; inside an Android
    // application the native library directory, asked through JNI; else the library's own.
    bool getApplicationPath(QString &path);

    QThread *m_coreThread = nullptr;
};
