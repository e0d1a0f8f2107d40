#include "platform/IpcMutex.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace tessaline {

namespace {

pthread_mutex_t* mutexIn(const IpcSegment& segment) { return static_cast<pthread_mutex_t*>(segment.view()); }

int initialiseMutex(IpcSegment& segment)
{
    if (int error = segment.map()) return error;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int error = pthread_mutex_init(mutexIn(segment), &attributes);
    pthread_mutexattr_destroy(&attributes);
    return error;
}

}  // namespace

timespec ipcDeadline(uint32_t ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

int NamedMutex::create(const std::string& systemName, bool initiallyOwned, bool& existed)
{
    close();
    if (int e = segment.open(ipcName(systemName), sizeof(pthread_mutex_t), true, initialiseMutex)) return error = e;
    if (int e = segment.map()) {
        segment.close();
        return error = e;
    }
    existed = !segment.madeAnew();
    // Nobody else can have it yet: taking it cannot wait.
    if (!existed && initiallyOwned && pthread_mutex_lock(mutexIn(segment)) != 0) {
        segment.close();
        return error = EINVAL;
    }
    return 0;
}

int NamedMutex::open(const std::string& systemName)
{
    close();
    if (int e = segment.open(ipcName(systemName), sizeof(pthread_mutex_t), false)) return error = e;
    if (int e = segment.map()) {
        segment.close();
        return error = e;
    }
    return 0;
}

void NamedMutex::close()
{
    if (!isOpen()) return;
    // A mutex the closing thread still owns stays mapped until the process ends: the
    // kernel finds it there when the thread dies and marks it abandoned for the next
    // taker. Unmapped, it would stay taken for ever.
    const pthread_mutex_t* mutex = mutexIn(segment);
    if ((mutex->__data.__lock & FUTEX_TID_MASK) == gettid()) {
        static auto* kept = new std::vector<IpcSegment*>;  // never destroyed, never unmapped
        kept->push_back(new IpcSegment);
        kept->back()->adopt(segment);
        return;
    }
    segment.close();
}

WaitResult NamedMutex::wait(uint32_t timeoutMs)
{
    if (!isOpen()) {
        error = EBADF;
        return WaitResult::failed;
    }
    pthread_mutex_t* mutex = mutexIn(segment);
    int result;
    if (timeoutMs == 0) {
        result = pthread_mutex_trylock(mutex);
    } else if (timeoutMs == ipcInfinite) {
        result = pthread_mutex_lock(mutex);
    } else {
        const timespec deadline = ipcDeadline(timeoutMs);
        result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (result) {
    case 0: return WaitResult::signalled;
    case EOWNERDEAD: pthread_mutex_consistent(mutex); return WaitResult::abandoned;
    case EBUSY:
    case ETIMEDOUT: return WaitResult::timeout;
    default: error = result; return WaitResult::failed;
    }
}

bool NamedMutex::release()
{
    if (!isOpen()) {
        error = EBADF;
        return false;
    }
    if (int result = pthread_mutex_unlock(mutexIn(segment))) {
        error = result;
        return false;
    }
    return true;
}

uint32_t NamedMutex::holder() const
{
    if (!isOpen()) return 0;
    // The robust mutex's word: the owner's thread id, with FUTEX_OWNER_DIED set by the
    // kernel (and the id cleared) when the owner died holding it.
    auto word = std::atomic_ref<int>(mutexIn(segment)->__data.__lock);
    const uint32_t value = uint32_t(word.load());
    if (value & FUTEX_OWNER_DIED) return ownerDied;
    return value & FUTEX_TID_MASK;
}

}  // namespace tessaline
