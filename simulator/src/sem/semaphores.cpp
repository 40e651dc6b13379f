// Binary semaphores, recursive mutexes and named semaphores.
//
// Semaphore objects are never freed while the process lives: a deleted one keeps its memory and
// answers every later call with ERROR, so a stale handle cannot reach freed memory. A reset
// deletes binary and named semaphores and releases every mutex (their owners have stopped); mutex
// handles stay valid across resets, as libraries keep them in long-lived objects.
#include "core/runtime.hpp"

#include <cerrno>
#include <deque>

#include "quelvo.h"

// One struct serves both kinds. A binary semaphore keeps its state in count and a mutex keeps it
// in owner and depth. The fields that change after creation are read and written under the
// object's own mutex.
struct sim_semaphore
{
    static constexpr uint32_t kMagic = 0x53454d31;
    uint32_t magic = kMagic;
    bool mutexKind = false;
    std::mutex mutex;
    std::condition_variable cv;
    bool deleted = false;
    int count = 0;         // binary: 1 available, 0 taken
    std::thread::id owner; // mutex: the owning thread
    // Zero means free. An owner that takes twice has depth 2 and must give twice before another
    // thread can get in.
    int depth = 0;         // mutex: takes not yet given back
    std::string name;      // named semaphores
};

namespace sim::detail
{
namespace
{

// Owns each semaphore through all, while named holds plain pointers into it. Where both locks are
// held, the registry mutex is taken first and the semaphore's mutex second; the reverse order
// could deadlock against a reset.
struct Registry
{
    std::mutex mutex;
    std::deque<std::unique_ptr<sim_semaphore>> all;
    std::map<std::string, sim_semaphore*> named;
};

Registry& registry()
{
    // Allocated once and not deleted, so threads still running while the process exits can go on
    // using it.
    static auto* r = new Registry();
    return *r;
}

// Locks the registry itself, so the caller must not hold r.mutex. The name is set before the
// handle is handed out and does not change later, which lets destroy read it without the
// semaphore's lock.
sim_semaphore* make(bool mutexKind, int count, const std::string& name = {})
{
    auto sem = std::make_unique<sim_semaphore>();
    sem->mutexKind = mutexKind;
    sem->count = count;
    sem->name = name;
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.all.push_back(std::move(sem));
    return r.all.back().get();
}

// A deleted semaphore still passes here, because its magic stays. Callers therefore check deleted
// as well, under the semaphore's mutex.
bool valid(SEM_ID sem)
{
    if (sem == nullptr || sem->magic != sim_semaphore::kMagic)
    {
        setErrno(S_objLib_OBJ_ID_ERROR);
        return false;
    }
    return true;
}

STATUS failWith(int code)
{
    setErrno(code);
    return ERROR;
}

// No value means wait without limit, which a negative timeout selects. Otherwise the timeout is
// counted from the current tick: at tick 100 a timeout of 5 gives the time of tick 105.
std::optional<SteadyTime> deadlineOf(int timeout)
{
    if (timeout < 0)
    {
        return std::nullopt;
    }
    auto& clock = rt().clock;
    return clock.timeOfTick(clock.ticks() + static_cast<uint64_t>(timeout));
}

// With deletionPoint set, a delete request for the calling task ends the call by throwing
// TaskDeleted, both here and during the wait. Without it only a forced stop does that.
STATUS take(SEM_ID sem, int timeout, bool deletionPoint)
{
    if (deletionPoint)
    {
        rt().tasks.deletionPoint();
    }
    if (!valid(sem))
    {
        return ERROR;
    }
    std::unique_lock<std::mutex> lock(sem->mutex);
    if (sem->deleted)
    {
        return failWith(S_objLib_OBJ_ID_ERROR);
    }
    const auto me = std::this_thread::get_id();
    // The owner's nested take must be answered before the wait, since available() is false while
    // depth is above zero and the thread would wait for itself.
    if (sem->mutexKind && sem->depth > 0 && sem->owner == me)
    {
        ++sem->depth;
        return OK;
    }
    // Deletion counts as available so that waiters wake for it; the check after the wait then
    // tells the two cases apart.
    auto available = [&] { return sem->deleted || (sem->mutexKind ? sem->depth == 0 : sem->count > 0); };
    if (!available() && timeout == NO_WAIT)
    {
        return failWith(S_objLib_OBJ_UNAVAILABLE);
    }
    // If the task is being stopped this throws instead of returning. The semaphore's state is
    // changed only further down, so a stopped task leaves without having taken it.
    const bool got = rt().tasks.wait(lock, sem->cv, available, deadlineOf(timeout), deletionPoint);
    // Deleted during the wait gives OBJ_DELETED, while a semaphore already deleted on entry gives
    // OBJ_ID_ERROR above.
    if (sem->deleted)
    {
        return failWith(S_objLib_OBJ_DELETED);
    }
    if (!got)
    {
        return failWith(S_objLib_OBJ_TIMEOUT);
    }
    if (sem->mutexKind)
    {
        sem->owner = me;
        sem->depth = 1;
    }
    else
    {
        sem->count = 0;
    }
    return OK;
}

STATUS give(SEM_ID sem)
{
    if (!valid(sem))
    {
        return ERROR;
    }
    std::lock_guard<std::mutex> lock(sem->mutex);
    if (sem->deleted)
    {
        return failWith(S_objLib_OBJ_ID_ERROR);
    }
    if (sem->mutexKind)
    {
        // Only the owning thread may give a mutex, and only while it is held. Binary semaphores
        // have no such rule: any thread may give them.
        if (sem->depth == 0 || sem->owner != std::this_thread::get_id())
        {
            return failWith(S_semLib_INVALID_OPERATION);
        }
        if (--sem->depth > 0)
        {
            return OK;
        }
        sem->owner = std::thread::id();
    }
    else
    {
        // Set, not incremented: two gives with no take between them let only one take through.
        sem->count = 1;
    }
    sem->cv.notify_one();
    return OK;
}

STATUS destroy(SEM_ID sem)
{
    if (!valid(sem))
    {
        return ERROR;
    }
    {
        // This lock ends with the block, before the registry is locked below, which keeps to the
        // registry-first order.
        std::lock_guard<std::mutex> lock(sem->mutex);
        if (sem->deleted)
        {
            return failWith(S_objLib_OBJ_ID_ERROR);
        }
        sem->deleted = true;
        sem->cv.notify_all();
    }
    if (!sem->name.empty())
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.named.find(sem->name);
        // The name may by now belong to another object, for instance one opened after a reset
        // cleared the table, so the entry goes only if it still points at this one.
        if (it != r.named.end() && it->second == sem)
        {
            r.named.erase(it);
        }
    }
    return OK;
}

} // namespace

void resetSemaphores()
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& sem : r.all)
    {
        std::lock_guard<std::mutex> semLock(sem->mutex);
        // A mutex made by semOpen has a name and so is deleted with the other named ones; only
        // unnamed mutexes are released and stay usable.
        if (sem->mutexKind && sem->name.empty())
        {
            sem->depth = 0;
            sem->owner = std::thread::id();
        }
        else
        {
            sem->deleted = true;
        }
        sem->cv.notify_all();
    }
    // Later opens of the same names find nothing and need OM_CREATE to get a new object. The old
    // objects stay in all.
    r.named.clear();
}

} // namespace sim::detail

using sim::detail::callSite;
using sim::detail::consume;

extern "C"
{

    SEM_ID qvSemBCreate(int options, int initialState)
    {
        static auto& site = callSite("qvSemBCreate");
        if (consume(site, 0) || (initialState != SEM_EMPTY && initialState != SEM_FULL))
        {
            return nullptr;
        }
        return sim::detail::make(false, initialState == SEM_FULL ? 1 : 0);
    }

    STATUS qvSemTake(SEM_ID sem, int timeout)
    {
        static auto& site = callSite("qvSemTake");
        // A site of its own for takes that wait without limit, so that a test can fail a join
        // without failing the lock takes that run beside it.
        static auto& foreverSite = callSite("qvSemTake:forever");
        // The second site is asked only when the first lets the call pass and the timeout is
        // WAIT_FOREVER.
        if (consume(site, ERROR) || (timeout == WAIT_FOREVER && consume(foreverSite, ERROR)))
        {
            return ERROR;
        }
        return sim::detail::take(sem, timeout, true);
    }

    STATUS qvSemGive(SEM_ID sem)
    {
        static auto& site = callSite("qvSemGive");
        if (consume(site, ERROR))
        {
            return ERROR;
        }
        return sim::detail::give(sem);
    }

    STATUS qvSemDelete(SEM_ID sem)
    {
        static auto& site = callSite("qvSemDelete");
        if (consume(site, ERROR))
        {
            return ERROR;
        }
        return sim::detail::destroy(sem);
    }

    SEM_ID semMCreate(int options)
    {
        static auto& site = callSite("semMCreate");
        if (consume(site, 0))
        {
            return nullptr;
        }
        // The count is unused for a mutex; depth 0 already makes it free.
        return sim::detail::make(true, 0);
    }

    // Not a deletion point, unlike qvSemTake: a task with a pending delete request can still take
    // the semaphore here, and stops at its next deletion point.
    STATUS semTake(SEM_ID sem, int timeout)
    {
        return sim::detail::take(sem, timeout, false);
    }

    STATUS semGive(SEM_ID sem)
    {
        return sim::detail::give(sem);
    }

    STATUS semDelete(SEM_ID sem)
    {
        return sim::detail::destroy(sem);
    }

    SEM_ID semOpen(const char* name, SEM_TYPE type, int initState, int options, int mode, void* context)
    {
        static auto& site = callSite("semOpen");
        if (auto code = consume(site, S_objLib_OBJ_ID_ERROR))
        {
            sim::detail::setErrno(*code);
            return nullptr;
        }
        if (name == nullptr || name[0] == '\0' || (type != SEM_TYPE_MUTEX && type != SEM_TYPE_BINARY))
        {
            sim::detail::setErrno(S_objLib_OBJ_ID_ERROR);
            return nullptr;
        }
        auto& r = sim::detail::registry();
        std::unique_lock<std::mutex> lock(r.mutex);
        auto it = r.named.find(name);
        if (it != r.named.end())
        {
            if ((mode & OM_CREATE) && (mode & OM_EXCL))
            {
                sim::detail::setErrno(S_objLib_OBJ_NAME_CLASH);
                return nullptr;
            }
            // An existing semaphore is returned as it is; type and initState are not compared with
            // it.
            return it->second;
        }
        if (!(mode & OM_CREATE))
        {
            sim::detail::setErrno(S_objLib_OBJ_NOT_FOUND);
            return nullptr;
        }
        // make locks the registry mutex, which is not recursive, so it must be released here.
        // Another task can add the same name in this gap.
        lock.unlock();
        SEM_ID sem = sim::detail::make(type == SEM_TYPE_MUTEX,
                                       type == SEM_TYPE_MUTEX || initState != SEM_EMPTY ? 1 : 0, name);
        lock.lock();
        // emplace leaves an existing entry alone. If another task was first, then without OM_EXCL
        // both callers get that task's semaphore and the one made here stays unused in the
        // registry.
        auto [slot, inserted] = r.named.emplace(name, sem);
        if (!inserted && (mode & OM_EXCL))
        {
            sim::detail::setErrno(S_objLib_OBJ_NAME_CLASH); // another task won the race for the name
            std::lock_guard<std::mutex> semLock(sem->mutex);
            sem->deleted = true;
            return nullptr;
        }
        return slot->second;
    }

    int errnoGet(void)
    {
        return errno;
    }

} // extern "C"
