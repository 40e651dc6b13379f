// Tasks are host threads. A task deleted by another task stops at its next blocking call: the
// blocking call throws TaskDeleted, the task's stack unwinds, and the thread ends where it began.
// On the controller the deleting task runs while the deleted one does not, so after qvDeleteTask
// the deleted task's code never runs again; qvDeleteTask therefore waits until it has stopped.
#include "core/runtime.hpp"

#include <cstdio>

#include "quelvo.h"

namespace sim::detail
{

using TaskEntry = void (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                           intptr_t, intptr_t);

// One task's thread and its stop state. id to args are set before the thread starts and not
// changed afterwards, so they are read without a lock; the two atomics are set from other threads.
struct Tasks::Task
{
    int id = 0;
    int priority = 0;
    int stackSize = 0;
    TaskEntry entry = nullptr;
    std::array<intptr_t, 10> args{};
    std::thread thread;

    std::atomic<bool> deleteRequested{false};
    std::atomic<bool> forcedStop{false}; // a reset: every wait stops, not only deletion points

    std::mutex mutex; // guards the fields below
    // Where the task is blocked at present, or null when it is not inside Tasks::wait. wake uses
    // the pair to reach a task sleeping on a condition variable that belongs to someone else.
    std::mutex* waitMutex = nullptr;
    std::condition_variable* waitCv = nullptr;
    bool running = true;
    bool deleted = false;
    std::condition_variable ended;

    std::mutex sleepMutex; // the task's own wait for qvTaskDelay
    std::condition_variable sleepCv;
};

namespace
{
// Null on a thread that Tasks did not start, such as a test's own thread. The waits use this to
// tell tasks from ordinary threads, which cannot be deleted.
thread_local Tasks::Task* tlsTask = nullptr;

TaskInfo describe(Tasks::Task& task)
{
    TaskInfo info;
    info.id = task.id;
    info.priority = task.priority;
    info.stackSize = task.stackSize;
    info.entry = reinterpret_cast<const void*>(task.entry);
    info.args = task.args;
    // Only running and deleted change during the task's life, so only they need the lock; taken
    // together they describe one moment.
    std::lock_guard<std::mutex> lock(task.mutex);
    info.running = task.running;
    info.deleted = task.deleted;
    return info;
}
} // namespace

// The shared_ptr is taken by value so that the Task outlives its thread, even after waitAll has
// dropped it from the list.
void Tasks::run(std::shared_ptr<Task> task)
{
    tlsTask = task.get();
    rt().realTime.enterTask(task->priority);
    // Starts as true so that a task stopped before its entry was called also counts as deleted.
    // Only a normal return from the entry clears it.
    bool deleted = true;
    if (!task->deleteRequested.load() && !task->forcedStop.load())
    {
        try
        {
            const auto& a = task->args;
            task->entry(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
            deleted = false;
        }
        catch (const TaskDeleted&)
        {
        }
    }
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->running = false;
        task->deleted = deleted;
    }
    task->ended.notify_all();
    tlsTask = nullptr;
}

int Tasks::create(int priority, int stackSize, TaskEntry entry, const std::array<intptr_t, 10>& args)
{
    if (entry == nullptr)
    {
        return -1;
    }
    // Must run before the lock below, because it takes mutex_ itself.
    reapFinished();
    auto task = std::make_shared<Task>();
    task->priority = priority;
    task->stackSize = stackSize;
    task->entry = entry;
    task->args = args;
    // Held from the accepting_ test until the task is in the list. A reset therefore either finds
    // the new task in its copy or has closed the door first; no task can slip between.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_)
    {
        return -1; // a task being stopped by a reset may not leave a new one behind
    }
    task->id = nextId_++;
    try
    {
        task->thread = std::thread(&Tasks::run, task);
    }
    catch (const std::system_error&)
    {
        return -1;
    }
    tasks_.push_back(task);
    return task->id;
}

std::shared_ptr<Tasks::Task> Tasks::find(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& task : tasks_)
    {
        if (task->id == id)
        {
            return task;
        }
    }
    return nullptr;
}

// Joins threads that have ended but leaves their tasks in tasks_, so info, list and waitForEnd
// still know them. A joined thread is no longer joinable and is skipped the next time.
void Tasks::reapFinished()
{
    std::vector<std::shared_ptr<Task>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& task : tasks_)
        {
            std::lock_guard<std::mutex> taskLock(task->mutex);
            // The test against tlsTask keeps a task from joining its own thread, which could never
            // finish.
            if (!task->running && task->thread.joinable() && task.get() != tlsTask)
            {
                finished.push_back(task);
            }
        }
        for (auto& task : finished)
        {
            // Joining under mutex_ keeps two callers from joining the same thread. It cannot block
            // on that lock, as run takes no mutex_ after clearing running.
            task->thread.join(); // the thread has left its entry; it ends at once
        }
    }
}

// The caller sets the stop flag first. A task that has not registered its wait yet is not notified
// here, but sees the flag when it first tests its condition.
void Tasks::wake(Task& task)
{
    std::mutex* waitMutex = nullptr;
    std::condition_variable* waitCv = nullptr;
    {
        // task.mutex is released before waitMutex is taken, because Tasks::wait locks them the
        // other way round; holding both here could deadlock.
        std::lock_guard<std::mutex> lock(task.mutex);
        waitMutex = task.waitMutex;
        waitCv = task.waitCv;
    }
    if (waitCv != nullptr)
    {
        // Taking the waiter's mutex closes the gap between its test and its sleep: the
        // notification cannot fall after the flag was found clear but before the thread is
        // waiting.
        std::lock_guard<std::mutex> lock(*waitMutex);
        waitCv->notify_all();
    }
}

bool Tasks::remove(int id)
{
    // Id 0 stands for the calling task, as does its own id. That case does not return but unwinds
    // the stack up to run; on a thread that is no task, id 0 gives false.
    if (id == 0 || (tlsTask != nullptr && tlsTask->id == id))
    {
        if (tlsTask == nullptr)
        {
            return false;
        }
        tlsTask->deleteRequested = true;
        throw TaskDeleted{};
    }
    auto task = find(id);
    if (!task)
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        if (!task->running)
        {
            return false;
        }
    }
    task->deleteRequested = true;
    wake(*task);
    std::unique_lock<std::mutex> lock(task->mutex);
    // Waits without a time limit until run has recorded the end, so the target must reach a
    // deletion point or return from its entry.
    task->ended.wait(lock, [&] { return !task->running; });
    return true;
}

void Tasks::requestStopAll()
{
    std::vector<std::shared_ptr<Task>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        // Works on a copy, so that mutex_ is not held while wake takes the mutexes the tasks are
        // waiting with.
        all = tasks_;
    }
    for (auto& task : all)
    {
        task->forcedStop = true;
        task->deleteRequested = true;
        wake(*task);
    }
}

// Meant to follow requestStopAll, which makes the tasks stop. The time applies to each task in
// turn: three stuck tasks at 500 ms take 1500 ms in all.
void Tasks::waitAll(std::chrono::milliseconds each)
{
    std::vector<std::shared_ptr<Task>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(tasks_);
    }
    for (auto& task : all)
    {
        bool stopped = false;
        {
            std::unique_lock<std::mutex> lock(task->mutex);
            stopped = task->ended.wait_for(lock, each, [&] { return !task->running; });
        }
        if (stopped && task->thread.joinable())
        {
            task->thread.join();
        }
        else if (!stopped)
        {
            std::fprintf(stderr, "simulator: task %d did not stop at the reset; it is left running\n",
                         task->id);
            // A std::thread destroyed while joinable ends the program, so a task that did not stop
            // has to be detached. abandoned_ keeps its record.
            task->thread.detach();
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_.push_back(task);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Reopens create, which requestStopAll had closed, once every old task has been joined or
    // given up.
    accepting_ = true;
}

std::vector<TaskInfo> Tasks::list()
{
    std::vector<std::shared_ptr<Task>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = tasks_;
    }
    std::vector<TaskInfo> out;
    for (auto& task : all)
    {
        out.push_back(describe(*task));
    }
    return out;
}

std::optional<TaskInfo> Tasks::info(int id)
{
    auto task = find(id);
    if (!task)
    {
        return std::nullopt;
    }
    return describe(*task);
}

bool Tasks::waitForEnd(int id, std::chrono::milliseconds timeout)
{
    auto task = find(id);
    if (!task)
    {
        // An unknown id counts as ended. This includes the tasks that waitAll has taken off the
        // list.
        return true;
    }
    std::unique_lock<std::mutex> lock(task->mutex);
    return task->ended.wait_for(lock, timeout, [&] { return !task->running; });
}

// Called with lock held. Returns true once ready holds and false at the deadline; for a task that
// is to stop it throws TaskDeleted, with the caller's lock held again until the unwinding releases
// it.
bool Tasks::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const std::function<bool()>& ready, std::optional<SteadyTime> deadline, bool deletionPoint)
{
    Task* task = tlsTask;
    if (task == nullptr)
    {
        if (deadline)
        {
            return cv.wait_until(lock, *deadline, ready);
        }
        cv.wait(lock, ready);
        return true;
    }
    // With deletionPoint false a plain deletion request does not interrupt the wait, but the
    // forced stop of a reset still does.
    auto stopping = [&]
    { return task->forcedStop.load() || (deletionPoint && task->deleteRequested.load()); };
    {
        std::lock_guard<std::mutex> guard(task->mutex);
        task->waitMutex = lock.mutex();
        task->waitCv = &cv;
    }
    auto done = [&] { return stopping() || ready(); };
    bool ok = true;
    if (deadline)
    {
        ok = cv.wait_until(lock, *deadline, done);
    }
    else
    {
        cv.wait(lock, done);
    }
    {
        std::lock_guard<std::mutex> guard(task->mutex);
        task->waitMutex = nullptr;
        task->waitCv = nullptr;
    }
    // Tested before the result is returned, so a stop request wins even when ready has become true
    // as well.
    if (stopping())
    {
        throw TaskDeleted{};
    }
    return ok;
}

void Tasks::sleepUntil(SteadyTime until)
{
    Task* task = tlsTask;
    if (task == nullptr)
    {
        std::this_thread::sleep_until(until);
        return;
    }
    std::unique_lock<std::mutex> lock(task->sleepMutex);
    // The condition is never true, so the wait ends only at the deadline or by TaskDeleted.
    wait(
        lock, task->sleepCv, [] { return false; }, until, true);
}

void Tasks::deletionPoint()
{
    Task* task = tlsTask;
    if (task != nullptr && (task->deleteRequested.load() || task->forcedStop.load()))
    {
        throw TaskDeleted{};
    }
}

int Tasks::currentId() const
{
    return tlsTask != nullptr ? tlsTask->id : 0;
}

} // namespace sim::detail

// ---- hooks and control ---------------------------------------------------------------------------
namespace sim
{
using detail::rt;

bool blockingWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& ready, std::optional<SteadyTime> deadline)
{
    return rt().tasks.wait(lock, cv, ready, deadline, true);
}

void blockingSleepUntil(SteadyTime until)
{
    rt().tasks.sleepUntil(until);
}

void deletionPoint()
{
    rt().tasks.deletionPoint();
}

std::vector<TaskInfo> tasks()
{
    return rt().tasks.list();
}

std::optional<TaskInfo> task(int id)
{
    return rt().tasks.info(id);
}

int currentTaskId()
{
    return rt().tasks.currentId();
}

void realTimeClock()
{
    rt().realTime.enterClock();
}

bool realTimeTasks()
{
    return rt().realTime.active();
}

bool waitForTaskEnd(int id, std::chrono::milliseconds timeout)
{
    return rt().tasks.waitForEnd(id, timeout);
}

} // namespace sim

// ---- the C interface -----------------------------------------------------------------------------
extern "C"
{

    int qvCreateTask(int priority, int stackSize, QV_TASK_ENTRY entry, QV_TASK_ARG arg1, QV_TASK_ARG arg2,
                     QV_TASK_ARG arg3, QV_TASK_ARG arg4, QV_TASK_ARG arg5, QV_TASK_ARG arg6, QV_TASK_ARG arg7,
                     QV_TASK_ARG arg8, QV_TASK_ARG arg9, QV_TASK_ARG arg10)
    {
        static auto& site = sim::detail::callSite("qvCreateTask");
        // When consume answers true, the call fails before a task is created.
        if (sim::detail::consume(site, -1))
        {
            return -1;
        }
        return sim::detail::rt().tasks.create(priority, stackSize, entry,
                                              {arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8, arg9, arg10});
    }

    STATUS qvDeleteTask(int taskId)
    {
        static auto& site = sim::detail::callSite("qvDeleteTask");
        if (sim::detail::consume(site, ERROR))
        {
            return ERROR;
        }
        // Does not come back when a task deletes itself: TaskDeleted passes through this function
        // up to Tasks::run.
        return sim::detail::rt().tasks.remove(taskId) ? OK : ERROR;
    }

    int _qvExitUsrRoot(void)
    {
        static auto& site = sim::detail::countedSite("_qvExitUsrRoot");
        sim::detail::count(site);
        auto& reports = sim::detail::rt().reports;
        std::lock_guard<std::mutex> lock(reports.mutex);
        // The call is only recorded; the calling task goes on after it.
        ++reports.exitUsrRoot;
        return OK;
    }

    STATUS qvTaskDelay(int ticks)
    {
        static auto& site = sim::detail::callSite("qvTaskDelay");
        auto& r = sim::detail::rt();
        // Comes before the checks below, so a task to be deleted unwinds here even when the tick
        // count is negative.
        r.tasks.deletionPoint();
        if (sim::detail::consume(site, ERROR) || ticks < 0)
        {
            return ERROR;
        }
        if (ticks == 0)
        {
            std::this_thread::yield();
            // Tested again because a deletion may have been requested while other threads ran
            // during the yield.
            r.tasks.deletionPoint();
            return OK;
        }
        // The wake-up time is that of a whole tick: a delay of 5 called at tick 100 sleeps until
        // the time of tick 105, so the part of tick 100 already gone shortens the wait.
        r.tasks.sleepUntil(r.clock.timeOfTick(r.clock.ticks() + static_cast<uint64_t>(ticks)));
        return OK;
    }

    float qvGetRtc(void)
    {
        static auto& site = sim::detail::countedSite("qvGetRtc");
        sim::detail::count(site);
        return static_cast<float>(sim::detail::rt().clock.tickMs());
    }

    ULONG tickGet(void)
    {
        // Unlike the qv functions here, this one has no call site and leaves no count.
        return static_cast<ULONG>(sim::detail::rt().clock.ticks());
    }

} // extern "C"
