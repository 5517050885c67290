#pragma once

#include <QString>

// One updater at a time per application folder. Whoever stages, switches or repairs files
// there holds this lock; the system lets it go when the holder ends, however it ends. On
// POSIX systems it is a lock on the folder itself (it needs no file and works in a folder
// that cannot be written); on Windows it is a file of the launcher's own in the folder,
// opened without sharing and gone when its holder closes it.
class TFolderLock
{
public:
    enum class TResult {
        Acquired,   // this process holds it now
        Busy,       // another updater holds it
        Unavailable // there is nothing to lock (the folder cannot be opened, or on Windows
                    // written): nobody can update it either
    };

    TFolderLock() = default;
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    // Tries once, without waiting. `directory` is the application directory.
    TResult tryAcquire(const QString& directory);
    void release();
    bool held() const { return FHandle != -1; }

private:
    long long FHandle = -1;
};
