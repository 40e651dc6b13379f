// The I/O image: single-bit signals addressed by controller I/O number (the last decimal digit of a
// signal number is 0-7; numbers ending in 8 or 9 do not exist) and the 16-bit M registers at
// 1000000 + n. The address space is the controller's: general inputs and outputs, external,
// network and system signals, and M registers 0-999; applications may write only the general
// outputs (10010-15127), network outputs (27010-29567), 60010-60647 and M registers 0-559.
//
// A signal reads, in this order: a value a test forced on it, the alarm state (50010-50014), a
// provider of the robot model, the stored value. At start the e-stop circuits (80025-80027) are
// closed (1), and play (50054) and remote (80011) mode are on.
#include "core/runtime.hpp"

#include "quelvo.h"

namespace sim::detail
{
namespace
{
// Both ends belong to the range.
struct Range
{
    uint32_t first, last;
};
// Each range must lie wholly below or wholly above the start of the registers, because
// addressesText classifies a range by its first address alone.
constexpr Range kReadable[] = {{10, 5127},        {10010, 15127}, {20010, 25127}, {27010, 29567},
                               {30010, 35127},    {37010, 39567}, {40010, 42567}, {50010, 55127},
                               {60010, 60647},    {70010, 79997}, {80010, 85127}, {87010, 87207},
                               {1000000, 1000999}};
// Ranges here don't exclude last digits 8 and 9; writable gets that rule by asking exists as well.
constexpr Range kWritable[] = {{10010, 15127}, {27010, 29567}, {60010, 60647}, {1000000, 1000559}};
constexpr uint32_t kMRegisterBase = 1000000;

bool inRanges(uint32_t address, const Range* begin, const Range* end)
{
    for (const Range* r = begin; r != end; ++r)
    {
        if (address >= r->first && address <= r->last)
        {
            return true;
        }
    }
    return false;
}

// Only tells the two kinds of address apart. It is also true for numbers past the last register,
// so existence needs its own test.
bool isRegister(uint32_t address)
{
    return address >= kMRegisterBase;
}
} // namespace

// The digit rule applies to bits only: 10018 lies in a range but ends in 8, so it does not exist,
// while 1000008 is a register and does.
bool IoImage::exists(uint32_t address)
{
    return inRanges(address, std::begin(kReadable), std::end(kReadable)) &&
           (isRegister(address) || address % 10 <= 7);
}

// Built from the table that exists uses, so the text follows a change to the ranges. Bits and
// registers are gathered apart because the digit rule holds for the bits alone.
std::string IoImage::addressesText()
{
    std::string bits, registers;
    for (const Range& r : kReadable)
    {
        std::string& list = isRegister(r.first) ? registers : bits;
        list += (list.empty() ? "" : ", ") + std::to_string(r.first) + " to " + std::to_string(r.last);
    }
    return bits + " with a last digit of 0 to 7, and the registers " + registers;
}

bool IoImage::writable(uint32_t address)
{
    return exists(address) && inRanges(address, std::begin(kWritable), std::end(kWritable));
}

// Takes the full 32-bit value so that 65536 is refused for a register before narrowing would turn
// it into 0. It doesn't check that the address exists.
bool IoImage::valueFits(uint32_t address, uint32_t value)
{
    return isRegister(address) ? value <= 0xffff : value <= 1;
}

// Drops values, forced values and the write log. Providers and observers stay registered, so the
// robot model need not register again after a reset.
void IoImage::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stored_.clear();
    overrides_.clear();
    writes_.clear();
    for (uint32_t address : {80025u, 80026u, 80027u, 50054u, 80011u})
    {
        stored_[address] = 1;
    }
}

// Hands out a snapshot. Published lists are replaced, never edited, so a holder can go through one
// without the lock.
std::shared_ptr<const IoImage::Providers> IoImage::providers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return providers_;
}

// All or nothing: one address that does not exist fails the call before any value is stored for
// the caller. The count must not be negative; zero succeeds and touches neither array.
bool IoImage::readMany(const uint32_t* addresses, uint16_t* values, int count)
{
    for (int i = 0; i < count; ++i)
    {
        if (!exists(addresses[i]))
        {
            return false;
        }
    }
    std::vector<uint16_t> out(static_cast<size_t>(count), 0);
    // Marks the forced values, so the second pass does not replace them with an alarm state or a
    // provider's answer.
    std::vector<bool> settled(static_cast<size_t>(count), false);
    {
        // The lock covers the two maps only. It must be free before providers() takes it again,
        // and while provider functions run, so that they may read signals themselves.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < count; ++i)
        {
            auto forced = overrides_.find(addresses[i]);
            if (forced != overrides_.end())
            {
                out[i] = forced->second;
                settled[i] = true;
                continue;
            }
            auto stored = stored_.find(addresses[i]);
            // An address nobody has written reads 0. This value also stands when neither the
            // alarms nor a provider answers below.
            out[i] = stored != stored_.end() ? stored->second : 0;
        }
    }
    auto computed = providers();
    for (int i = 0; i < count; ++i)
    {
        if (settled[i])
        {
            continue;
        }
        // Tests whether there is an answer, not whether it is nonzero, so an alarm signal that is
        // 0 still wins over providers and the stored value.
        if (auto alarm = rt().alarms.signal(addresses[i]))
        {
            out[i] = *alarm;
            continue;
        }
        for (const auto& p : *computed)
        {
            if (addresses[i] >= p.first && addresses[i] <= p.last)
            {
                // A provider can decline by returning no value, and the next one covering the
                // address is then asked. Where ranges overlap, the one registered first that
                // answers wins.
                if (auto value = p.fn(addresses[i]))
                {
                    out[i] = *value;
                    break;
                }
            }
        }
    }
    std::copy(out.begin(), out.end(), values);
    return true;
}

std::optional<uint16_t> IoImage::read(uint32_t address)
{
    uint16_t value = 0;
    if (!readMany(&address, &value, 1))
    {
        return std::nullopt;
    }
    return value;
}

// Checks nothing itself: set and qvWriteIO test the addresses before calling. Writing to an
// address with a forced value changes what is stored, not what is read, though observers are told
// the written value.
void IoImage::write(const std::vector<std::pair<uint32_t, uint16_t>>& pairs, bool recordAsApplication)
{
    {
        // One lock for the whole batch, so a reader collecting stored values sees either none of
        // these pairs or all of them.
        std::lock_guard<std::mutex> lock(mutex_);
        const int taskId = rt().tasks.currentId();
        for (auto& [address, value] : pairs)
        {
            stored_[address] = value;
            if (recordAsApplication)
            {
                // Keeps the log bounded. At 100000 entries the oldest 50000 go at once, leaving
                // 50001 after the push, so the costly shift of the vector is rare.
                if (writes_.size() >= 100000)
                {
                    writes_.erase(writes_.begin(), writes_.begin() + 50000);
                }
                writes_.push_back({address, value, taskId});
            }
        }
    }
    // Called after the lock's scope has ended, because notify takes the same mutex.
    notify(pairs);
}

// An address that does not exist is silently ignored. Where the alarms or a provider would answer,
// a stored value could be hidden by theirs, so the value is forced instead; elsewhere it is simply
// stored.
void IoImage::set(uint32_t address, uint16_t value)
{
    if (!exists(address))
    {
        return;
    }
    bool computed = address >= 50010 && address <= 50014;
    for (const auto& p : *providers())
    {
        computed = computed || (address >= p.first && address <= p.last);
    }
    if (computed)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            overrides_[address] = value;
        }
        notify({{address, value}});
        return;
    }
    // Passes false so that the log returned by writes holds only what the application wrote.
    write({{address, value}}, false);
}

// The signal goes back to its alarm state, provider or stored value. Observers are not told, even
// if the value read changes.
void IoImage::clearOverride(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.erase(address);
}

std::vector<SignalWrite> IoImage::writes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

// Copies the list, adds to the copy and swaps it in, so readers holding the old snapshot are
// undisturbed. Providers and observers draw ids from one counter, so no id is used for both.
int IoImage::addProvider(uint32_t first, uint32_t last, SignalProvider provider)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<Providers>(*providers_);
    const int id = nextId_++;
    next->push_back({id, first, last, std::move(provider)});
    providers_ = next;
    return id;
}

// A read that took its snapshot earlier can still call the provider after this returns, so
// whatever the function uses must outlive such reads.
void IoImage::removeProvider(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<Providers>();
    for (const auto& p : *providers_)
    {
        if (p.id != id)
        {
            next->push_back(p);
        }
    }
    providers_ = next;
}

int IoImage::addObserver(SignalObserver observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextId_++;
    observers_[id] = std::move(observer);
    return id;
}

void IoImage::removeObserver(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(id);
}

// Observers are copied out and called without the lock, so they may read or set signals. Each one
// gets the whole batch in order before the next is called, even for values that did not change.
void IoImage::notify(const std::vector<std::pair<uint32_t, uint16_t>>& pairs)
{
    std::vector<SignalObserver> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, fn] : observers_)
        {
            observers.push_back(fn);
        }
    }
    for (auto& fn : observers)
    {
        for (auto& [address, value] : pairs)
        {
            fn(address, value);
        }
    }
}

} // namespace sim::detail

namespace sim
{
using detail::rt;

bool signalExists(uint32_t address)
{
    return detail::IoImage::exists(address);
}

bool signalWritable(uint32_t address)
{
    return detail::IoImage::writable(address);
}

void setSignal(uint32_t address, uint16_t value)
{
    rt().io.set(address, value);
}

// Returns 0 both for a signal that is off and for an address that does not exist; signalExists
// tells them apart.
uint16_t getSignal(uint32_t address)
{
    return rt().io.read(address).value_or(0);
}

void clearSignalOverride(uint32_t address)
{
    rt().io.clearOverride(address);
}

std::vector<SignalWrite> signalWrites()
{
    return rt().io.writes();
}

int addSignalProvider(uint32_t first, uint32_t last, SignalProvider provider)
{
    return rt().io.addProvider(first, last, std::move(provider));
}

void removeSignalProvider(int id)
{
    rt().io.removeProvider(id);
}

int addSignalObserver(SignalObserver observer)
{
    return rt().io.addObserver(std::move(observer));
}

void removeSignalObserver(int id)
{
    rt().io.removeObserver(id);
}

} // namespace sim

extern "C"
{

    int qvReadIO(const QV_IO_INFO* addrs, UINT16* values, int count)
    {
        // Looked up on the first call only; later calls skip the map and its lock.
        static auto& site = sim::detail::callSite("qvReadIO");
        // Comes before the argument checks, so a call with bad arguments is counted too and can
        // use up an injected failure.
        if (auto code = sim::detail::consume(site, ERROR))
        {
            return *code;
        }
        // Null pointers are accepted with a count of zero. A negative count must stop here, as it
        // would become a huge size below.
        if (count < 0 || (count > 0 && (addrs == nullptr || values == nullptr)))
        {
            return ERROR;
        }
        std::vector<uint32_t> addresses(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            addresses[i] = addrs[i].ulAddr;
        }
        return sim::detail::rt().io.readMany(addresses.data(), values, count) ? OK : ERROR;
    }

    int qvWriteIO(const QV_IO_DATA* data, int count)
    {
        static auto& site = sim::detail::callSite("qvWriteIO");
        if (auto code = sim::detail::consume(site, ERROR))
        {
            return *code;
        }
        if (count < 0 || (count > 0 && data == nullptr))
        {
            return ERROR;
        }
        // All pairs are checked before any is written: if the third of three is refused, the first
        // two are not stored or logged, and no observer is called.
        std::vector<std::pair<uint32_t, uint16_t>> pairs;
        for (int i = 0; i < count; ++i)
        {
            if (!sim::detail::IoImage::writable(data[i].ulAddr) ||
                !sim::detail::IoImage::valueFits(data[i].ulAddr, data[i].ulValue))
            {
                return ERROR;
            }
            // The narrowing loses nothing, since valueFits has limited the value to 1 for a bit or
            // 0xffff for a register.
            pairs.emplace_back(data[i].ulAddr, static_cast<uint16_t>(data[i].ulValue));
        }
        sim::detail::rt().io.write(pairs, true);
        return OK;
    }

} // extern "C"
