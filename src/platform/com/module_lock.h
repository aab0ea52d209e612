// The module's count of live objects and server locks, which DllCanUnloadNow reads. Every
// component object, device object and class factory holds one lock while it lives, and
// IClassFactory::LockServer(TRUE) takes a server lock. Safe from any thread.
#ifndef KVXCPS_PLATFORM_COM_MODULE_LOCK_H
#define KVXCPS_PLATFORM_COM_MODULE_LOCK_H

#include <cstdint>

namespace kvx::com {

// One lock per live object.
void lockModule();
// Drops one object lock; false (and no change) when none is held, so an unbalanced release
// cannot make the count negative.
bool unlockModule();

// The locks that hosts take with IClassFactory::LockServer, counted apart from the objects'
// so that a host's unbalanced LockServer(FALSE) cannot drop a live object's lock.
void lockServer();
bool unlockServer();

// Object locks plus server locks.
int32_t moduleLockCount();

// Holds one module lock for its lifetime; a member of every object that counts as live.
class ModuleLock {
public:
    ModuleLock() { lockModule(); }
    ~ModuleLock() { unlockModule(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace kvx::com

#endif  // KVXCPS_PLATFORM_COM_MODULE_LOCK_H
