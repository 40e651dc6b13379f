// Alarms and the controller error. An alarm stays active until it is reset; while any is active
// the alarm status inputs read 1: 50010 for every alarm, 50011 major, 50012 minor, 50013 user
// alarms (those applications raise with qvSetAlarm); 50014 reads 1 while an error is active.
// Raising an alarm that is already active (same number and subcode) adds no second entry.
#include "core/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quelvo.h"

namespace sim::detail
{
namespace
{
// Keeps the active alarms, their history and a single error behind one mutex, and tells registered
// observers when they change. A raise updates the lists under the mutex, then writes a pendant
// line if that is enabled and the entry is new, and calls the observers last, with the mutex
// released. The sim functions and the qv calls work on the same Alarms object, so alarms from
// tests and from applications take one path. The qv calls first ask consume whether they must
// fail, and change nothing if so.
constexpr size_t kAlarmTextMax = 31;

// One write per line, so that lines of other threads never cut into it; a text of an application
// may hold anything, so control characters are shown as '?' to keep it on its line.
void pendantLine(const char* what, int number, uint8_t subcode, const std::string& text)
{
    std::string shown = text;
    for (char& c : shown)
    {
        // The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from comparing as
        // negative where char is signed and turning into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        {
            c = '?';
        }
    }
    char head[96];
    std::snprintf(head, sizeof head, "pendant [%10.3f s] %s %d subcode %u", rt().clock.nowMs() / 1000.0, what,
                  number, static_cast<unsigned>(subcode));
    std::string line = head;
    if (!shown.empty())
    {
        line += ": " + shown;
    }
    line += '\n';
    // The result is dropped on purpose: a failed or partial write to standard error must not
    // affect the raise.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}
} // namespace

// Clears without calling notify, unlike resetAll and cancelError, so observers hear nothing of it.
void Alarms::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    active_.clear();
    history_.clear();
    error_.reset();
}

// Calls a copy of the observer list, so an observer may itself query alarms or add and remove
// observers without deadlocking on mutex_. Such additions and removals take effect from the next
// event.
void Alarms::notify(AlarmEvent event, int number)
{
    std::vector<std::function<void(AlarmEvent, int)>> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, fn] : observers_)
        {
            observers.push_back(fn);
        }
    }
    for (auto& fn : observers)
    {
        fn(event, number);
    }
}

void Alarms::raise(int number, uint8_t subcode, const std::string& text, size_t requestedLength,
                   AlarmClass kind)
{
    AlarmRecord record;
    record.number = number;
    record.subcode = subcode;
    record.text = text.substr(0, kAlarmTextMax);
    record.requestedLength = requestedLength;
    record.kind = kind;
    record.tick = rt().clock.ticks();
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The history takes repeats too. Raising 8011 subcode 3 twice gives two history records,
        // one active entry and one pendant line, but two AlarmRaised events; subcode 4 would
        // become a second active entry. A repeat leaves the text, class and tick of the active
        // entry as first raised.
        history_.push_back(record);
        for (auto& a : active_)
        {
            known = known || (a.number == number && a.subcode == subcode);
        }
        if (!known)
        {
            active_.push_back(record);
        }
    }
    // Outside the lock: a slow reader of standard error must not hold up the alarm inputs.
    if (!known && pendant_)
    {
        pendantLine("alarm", number, subcode, record.text);
    }
    notify(AlarmEvent::AlarmRaised, number);
}

void Alarms::raiseError(int number, uint8_t subcode)
{
    bool shown = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compared before the overwrite, since there is only one error slot. Raising error 10,
        // then 20, then 10 again prints three lines, while 10 twice in a row prints one.
        shown = error_ && error_->number == number && error_->subcode == subcode;
        error_ = Error{number, subcode};
    }
    if (!shown && pendant_)
    {
        pendantLine("error", number, subcode, "");
    }
    notify(AlarmEvent::ErrorRaised, number);
}

void Alarms::resetAll()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the active list is emptied; the history and the error stay.
        active_.clear();
    }
    notify(AlarmEvent::AlarmsReset, 0);
}

void Alarms::cancelError()
{
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read before the slot is cleared, so that observers learn which error ended. With no
        // error active they are still called, with number 0.
        number = error_ ? error_->number : 0;
        error_.reset();
    }
    notify(AlarmEvent::ErrorCancelled, number);
}

bool Alarms::hasAlarm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !active_.empty();
}

bool Alarms::hasError()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_.has_value();
}

std::vector<AlarmRecord> Alarms::active()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

std::vector<AlarmRecord> Alarms::history()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

std::optional<Alarms::Error> Alarms::error()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::optional<uint16_t> Alarms::signal(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs with mutex_ already held, so it must not call hasAlarm() or active(), which lock it
    // again. With one Minor alarm active, 50010 and 50012 read 1 while 50011 and 50013 read 0.
    auto any = [&](std::optional<AlarmClass> kind)
    {
        for (auto& a : active_)
        {
            if (!kind || a.kind == *kind)
            {
                return uint16_t{1};
            }
        }
        return uint16_t{0};
    };
    switch (address)
    {
    case 50010:
        return any(std::nullopt);
    case 50011:
        return any(AlarmClass::Major);
    case 50012:
        return any(AlarmClass::Minor);
    case 50013:
        return any(AlarmClass::User);
    case 50014:
        return static_cast<uint16_t>(error_ ? 1 : 0);
    default:
        // Tells the caller that the address is not an alarm input, as distinct from an input that
        // reads 0.
        return std::nullopt;
    }
}

int Alarms::addObserver(std::function<void(AlarmEvent, int)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids only count up, so the id of a removed observer is not handed to a later one.
    const int id = nextObserver_++;
    observers_[id] = std::move(observer);
    return id;
}

void Alarms::removeObserver(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(id);
}

} // namespace sim::detail

namespace sim
{
using detail::rt;

void raiseAlarm(int number, uint8_t subcode, const std::string& text, AlarmClass kind)
{
    // The uncut length goes along, because raise shortens the text it stores.
    rt().alarms.raise(number, subcode, text, text.size(), kind);
}

void raiseError(int number, uint8_t subcode)
{
    rt().alarms.raiseError(number, subcode);
}

void resetAlarms()
{
    rt().alarms.resetAll();
}

void cancelError()
{
    rt().alarms.cancelError();
}

bool hasAlarm()
{
    return rt().alarms.hasAlarm();
}

bool hasError()
{
    return rt().alarms.hasError();
}

std::vector<AlarmRecord> activeAlarms()
{
    return rt().alarms.active();
}

std::vector<AlarmRecord> alarmHistory()
{
    return rt().alarms.history();
}

int addAlarmObserver(std::function<void(AlarmEvent event, int number)> observer)
{
    return rt().alarms.addObserver(std::move(observer));
}

void removeAlarmObserver(int id)
{
    rt().alarms.removeObserver(id);
}

} // namespace sim

using sim::detail::callSite;
using sim::detail::consume;

namespace
{
// The frame of the calls that clear something and answer errNo 0.
template <typename Clear> int clearAndAnswer(sim::detail::CallSite& site, QV_STD_RSP_DATA* rsp, Clear clear)
{
    // An injected failure returns its own code here and leaves both the alarm state and rsp
    // untouched.
    if (auto code = consume(site, ERROR))
    {
        return *code;
    }
    clear();
    // A null rsp is accepted: the clearing has already happened and the call still returns OK.
    if (rsp != nullptr)
    {
        rsp->errNo = 0;
    }
    return OK;
}
} // namespace

extern "C"
{

    int qvSetAlarm(int alarmNo, const char* text, UCHAR subcode)
    {
        static auto& site = callSite("qvSetAlarm");
        if (consume(site, ERROR) || text == nullptr)
        {
            return ERROR;
        }
        const size_t length = std::strlen(text);
        // Cut here already, so the original length is passed separately: a 40-character text is
        // stored as 31 characters with requestedLength 40.
        sim::detail::rt().alarms.raise(alarmNo, subcode, std::string(text, std::min<size_t>(length, 31)),
                                       length, sim::AlarmClass::User);
        return OK;
    }

    int qvGetAlarmCode(QV_ALARM_CODE_RSP_DATA* rsp)
    {
        static auto& site = callSite("qvGetAlarmCode");
        if (consume(site, ERROR) || rsp == nullptr)
        {
            return ERROR;
        }
        auto& alarms = sim::detail::rt().alarms;
        const auto active = alarms.active();
        const auto error = alarms.error();
        // Zeroed first, so the error fields read 0 without an error, as do the alarm slots past
        // the last one filled.
        std::memset(rsp, 0, sizeof *rsp);
        if (error)
        {
            rsp->errorNo = static_cast<UINT16>(error->number);
            rsp->errorData = error->subcode;
        }
        // Counts every active alarm, even those that do not fit the arrays, so it can exceed
        // QV_MAX_ALARMS_REPORTED. The entries that do fit are the oldest, in the order raised.
        rsp->alarmCount = static_cast<UINT16>(active.size());
        for (size_t i = 0; i < active.size() && i < QV_MAX_ALARMS_REPORTED; ++i)
        {
            rsp->alarmNo[i] = static_cast<UINT16>(active[i].number);
            rsp->alarmData[i] = active[i].subcode;
        }
        return OK;
    }

    int qvResetAlarm(QV_STD_RSP_DATA* rsp)
    {
        static auto& site = callSite("qvResetAlarm");
        return clearAndAnswer(site, rsp, [] { sim::detail::rt().alarms.resetAll(); });
    }

    int qvCancelError(QV_STD_RSP_DATA* rsp)
    {
        static auto& site = callSite("qvCancelError");
        return clearAndAnswer(site, rsp, [] { sim::detail::rt().alarms.cancelError(); });
    }

} // extern "C"
