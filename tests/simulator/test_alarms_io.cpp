// Alarms and errors seen through the status inputs, and the I/O image's address rules.
#include <cstring>

#include "quelvo.h"
#include "runtime_fixture.hpp"
#include "sim/runtime_hooks.hpp"

namespace
{
// Reads the addresses in one qvReadIO call and returns the values in the same order. The 0xEEEE
// filler marks an entry the call did not write, so a refused read cannot pass for a row of zeros.
// EXPECT rather than ASSERT is needed here, because ASSERT can only be used in a function
// returning void.
std::vector<UINT16> readSignals(std::vector<UINT32> addresses)
{
    std::vector<QV_IO_INFO> info;
    for (auto a : addresses)
    {
        info.push_back({a});
    }
    std::vector<UINT16> values(addresses.size(), 0xEEEE);
    EXPECT_EQ(qvReadIO(info.data(), values.data(), static_cast<int>(info.size())), OK);
    return values;
}
} // namespace

using AlarmIoTest = RuntimeTest;

TEST_F(AlarmIoTest, AlarmRaisedByTheApplicationShowsInTheStatusInputsUntilReset)
{
    // The expectations of this test and of ErrorsAndAlarmKindsEachHaveTheirInput together fix the
    // meaning: 50010 follows active alarms of either source, 50011 major alarms, 50012 minor
    // alarms, 50013 alarms from qvSetAlarm, and 50014 an error.
    const std::vector<UINT32> alarmInputs{50010, 50011, 50012, 50013, 50014};
    EXPECT_EQ(readSignals(alarmInputs), (std::vector<UINT16>{0, 0, 0, 0, 0}));

    ASSERT_EQ(qvSetAlarm(8011, "Velarix2 - Multiple Instances", 20), OK);
    EXPECT_EQ(readSignals(alarmInputs), (std::vector<UINT16>{1, 0, 0, 1, 0}));

    QV_ALARM_CODE_RSP_DATA codes;
    // Filling with 0xFF proves that the call itself writes the zeros expected below, in errorNo
    // and in the unused slot alarmNo[1].
    std::memset(&codes, 0xFF, sizeof codes);
    ASSERT_EQ(qvGetAlarmCode(&codes), OK);
    EXPECT_EQ(codes.errorNo, 0);
    EXPECT_EQ(codes.alarmCount, 1);
    EXPECT_EQ(codes.alarmNo[0], 8011);
    EXPECT_EQ(codes.alarmData[0], 20);
    EXPECT_EQ(codes.alarmNo[1], 0);

    // errNo starts at 0xFFFF so that the 0 checked afterwards must come from the call.
    QV_STD_RSP_DATA rsp{0xFFFF, 0};
    ASSERT_EQ(qvResetAlarm(&rsp), OK);
    EXPECT_EQ(rsp.errNo, 0);
    EXPECT_EQ(readSignals(alarmInputs), (std::vector<UINT16>{0, 0, 0, 0, 0}));
    ASSERT_EQ(sim::alarmHistory().size(), 1u) << "the history keeps what was reset";
    EXPECT_EQ(sim::alarmHistory()[0].text, "Velarix2 - Multiple Instances");
}

TEST_F(AlarmIoTest, AlarmTextsAreCutTo31CharactersAndCountsGoBeyondFour)
{
    // 40 characters against a limit of 31: the stored text is cut, while requestedLength still
    // reports 40, so a test can tell that a text was too long.
    const std::string longText(40, 'x');
    qvSetAlarm(8013, longText.c_str(), 1);
    // An alarm is identified by its number together with its data byte. Number 8014 with data 0 to
    // 3 makes four entries beside 8013, five in all, and repeating 8014 with data 0 adds none.
    for (int i = 0; i < 4; ++i)
    {
        qvSetAlarm(8014, "job", static_cast<UCHAR>(i));
    }
    qvSetAlarm(8014, "job", 0); // already active: no second entry
    auto active = sim::activeAlarms();
    ASSERT_EQ(active.size(), 5u);
    EXPECT_EQ(active[0].text, std::string(31, 'x'));
    EXPECT_EQ(active[0].requestedLength, 40u);
    QV_ALARM_CODE_RSP_DATA codes{};
    qvGetAlarmCode(&codes);
    EXPECT_EQ(codes.alarmCount, 5) << "the count is every active alarm; four are listed";
    EXPECT_EQ(codes.alarmNo[3], 8014);
    // 8013 with data 0 is not active yet, so the refusal is due to the null text and not to a
    // duplicate.
    EXPECT_EQ(qvSetAlarm(8013, nullptr, 0), ERROR);
}

TEST_F(AlarmIoTest, ErrorsAndAlarmKindsEachHaveTheirInput)
{
    // Raised through the runtime hook with a class, these alarms do not count as application
    // alarms, which is why 50013 stays 0 in the row below.
    sim::raiseAlarm(4100, 2, "overrun", sim::AlarmClass::Major);
    sim::raiseAlarm(4200, 0, "minor", sim::AlarmClass::Minor);
    sim::raiseError(3300, 7);
    EXPECT_EQ(readSignals({50010, 50011, 50012, 50013, 50014}), (std::vector<UINT16>{1, 1, 1, 0, 1}));
    QV_ALARM_CODE_RSP_DATA codes{};
    qvGetAlarmCode(&codes);
    EXPECT_EQ(codes.errorNo, 3300);
    // The error is reported in errorNo only; the count covers the major and the minor alarm.
    EXPECT_EQ(codes.alarmCount, 2);

    QV_STD_RSP_DATA rsp{};
    ASSERT_EQ(qvCancelError(&rsp), OK);
    EXPECT_EQ(sim::getSignal(50014), 0);
    EXPECT_TRUE(sim::hasAlarm()) << "cancelling the error leaves the alarms";
    // An injected failure returns before the call does its work, so the alarms are still active
    // afterwards.
    sim::failCall("qvResetAlarm");
    EXPECT_NE(qvResetAlarm(&rsp), OK);
    EXPECT_TRUE(sim::hasAlarm());
}

TEST_F(AlarmIoTest, AlarmObserversHearRaiseAndReset)
{
    std::vector<std::pair<sim::AlarmEvent, int>> events;
    // The callback holds a reference to the local vector, so it has to be removed before the test
    // returns. Removing it ahead of the second alarm also shows that a removed observer hears
    // nothing: two events are recorded, not three.
    const int id = sim::addAlarmObserver([&](sim::AlarmEvent e, int n) { events.emplace_back(e, n); });
    qvSetAlarm(8010, "Velarix2 FAILED TO CREATE TASK", 2);
    QV_STD_RSP_DATA rsp{};
    qvResetAlarm(&rsp);
    sim::removeAlarmObserver(id);
    qvSetAlarm(8010, "again", 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(sim::AlarmEvent::AlarmRaised, 8010));
    // Only the kind of event is compared; the number passed along with a reset is not pinned down
    // here.
    EXPECT_EQ(events[1].first, sim::AlarmEvent::AlarmsReset);
}

struct AddressCase
{
    // One address with the outcome of a read (exists) and of writing the value 1 (writable). In
    // the table below a writable address also exists.
    UINT32 address;
    bool exists;
    bool writable;
};

class AddressRules : public AlarmIoTest, public ::testing::WithParamInterface<AddressCase>
{
};

TEST_P(AddressRules, ReadAndWriteFollowTheControllerAddressSpace)
{
    const auto c = GetParam();
    QV_IO_INFO info{c.address};
    UINT16 value = 0x5555;
    EXPECT_EQ(qvReadIO(&info, &value, 1) == OK, c.exists);
    if (!c.exists)
    {
        EXPECT_EQ(value, 0x5555) << "nothing is written on a failed read";
    }
    // The value 1 fits both a single-bit signal and a register, so a refusal can only be due to
    // the address.
    QV_IO_DATA data{c.address, 1};
    EXPECT_EQ(qvWriteIO(&data, 1) == OK, c.writable);
    if (c.writable)
    {
        EXPECT_EQ(sim::getSignal(c.address), 1);
    }
}

// Many rows sit on either side of a limit: 5127 can be read and 5128 cannot, 1000559 is the last
// writable register, 1000560 is read-only, and 1001000 is past the end. 10018 and 10019 are absent
// because the last digit of a signal address runs from 0 to 7. The address becomes the test name,
// so a row may not repeat an address.
INSTANTIATE_TEST_SUITE_P(
    Io, AddressRules,
    ::testing::Values(
        AddressCase{10, true, false}, AddressCase{5127, true, false}, AddressCase{5128, false, false},
        AddressCase{10010, true, true}, AddressCase{10018, false, false}, AddressCase{10019, false, false},
        AddressCase{11120, true, true}, AddressCase{11127, true, true}, AddressCase{11137, true, true},
        AddressCase{15127, true, true}, AddressCase{15130, false, false}, AddressCase{27010, true, true},
        AddressCase{50010, true, false}, AddressCase{50727, true, false}, AddressCase{60647, true, true},
        AddressCase{80025, true, false}, AddressCase{81702, true, false}, AddressCase{87207, true, false},
        AddressCase{90010, false, false}, AddressCase{999999, false, false}, AddressCase{1000000, true, true},
        AddressCase{1000559, true, true}, AddressCase{1000560, true, false},
        AddressCase{1000999, true, false}, AddressCase{1001000, false, false}),
    [](const auto& info) { return std::to_string(info.param.address); });

TEST_F(AlarmIoTest, WritesAreAllOrNothingAndValuesMustFit)
{
    // The valid pair comes first on purpose: a write loop that checked each pair as it went would
    // already have set 11130 before reaching the read-only 50010.
    QV_IO_DATA mixed[] = {{11130, 1}, {50010, 1}};
    EXPECT_EQ(qvWriteIO(mixed, 2), ERROR);
    EXPECT_EQ(sim::getSignal(11130), 0) << "the valid pair of a refused call is not written";

    QV_IO_DATA tooBig[] = {{11131, 2}};
    EXPECT_EQ(qvWriteIO(tooBig, 1), ERROR);
    // Signals take 0 or 1, registers a full 16 bits. 65535 is accepted and 65536 refused, and the
    // later read shows the register still holding 65535 rather than a wrapped 0.
    QV_IO_DATA reg[] = {{1000050, 65535}, {1000051, 1}};
    EXPECT_EQ(qvWriteIO(reg, 2), OK);
    QV_IO_DATA regTooBig[] = {{1000050, 65536}};
    EXPECT_EQ(qvWriteIO(regTooBig, 1), ERROR);
    EXPECT_EQ(readSignals({1000050, 1000051}), (std::vector<UINT16>{65535, 1}));

    // The log holds just the two register writes; the three refused calls before this point left
    // no entry.
    ASSERT_EQ(sim::signalWrites().size(), 2u);
    EXPECT_EQ(sim::signalWrites()[0].address, 1000050u);
    EXPECT_EQ(qvWriteIO(nullptr, 1), ERROR);
    // With a count of zero there is nothing to read, so null pointers are accepted.
    EXPECT_EQ(qvReadIO(nullptr, nullptr, 0), OK);
}

TEST_F(AlarmIoTest, StatusInputsStartWithCircuitsClosedAndFollowTestsAndProviders)
{
    EXPECT_EQ(readSignals({80025, 80026, 80027, 50054, 80011, 50053, 50073}),
              (std::vector<UINT16>{1, 1, 1, 1, 1, 0, 0}));
    sim::setSignal(80026, 0);
    EXPECT_EQ(sim::getSignal(80026), 0);

    // The provider captures servo by reference and is asked again on each read, so changing the
    // variable changes the signal at once. It must be removed before servo goes out of scope.
    // Returning nullopt declines an address within the registered range.
    uint16_t servo = 1;
    const int id = sim::addSignalProvider(50070, 50073,
                                          [&](uint32_t a) -> std::optional<uint16_t>
                                          {
                                              if (a == 50073)
                                              {
                                                  return servo;
                                              }
                                              return std::nullopt;
                                          });
    EXPECT_EQ(sim::getSignal(50073), 1);
    servo = 0;
    EXPECT_EQ(sim::getSignal(50073), 0);
    // A forced value takes precedence over the provider. Clearing it brings back the computed
    // value, here 0, since servo was set to 0 before.
    sim::setSignal(50073, 1); // a test forces a computed signal
    EXPECT_EQ(sim::getSignal(50073), 1);
    sim::clearSignalOverride(50073);
    EXPECT_EQ(sim::getSignal(50073), 0);
    sim::removeSignalProvider(id);

    // 50010 cannot be written with qvWriteIO, but setSignal may force it, and it then reads 1 with
    // no alarm active.
    sim::setSignal(50010, 1); // forcing an alarm input holds until cleared
    EXPECT_EQ(sim::getSignal(50010), 1);
    sim::clearSignalOverride(50010);
    EXPECT_EQ(sim::getSignal(50010), 0);
}

TEST_F(AlarmIoTest, ObserversSeeApplicationWrites)
{
    std::vector<std::pair<uint32_t, uint16_t>> seen;
    const int id = sim::addSignalObserver([&](uint32_t a, uint16_t v) { seen.emplace_back(a, v); });
    QV_IO_DATA data{11121, 1};
    qvWriteIO(&data, 1);
    sim::removeSignalObserver(id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(11121u, uint16_t{1}));
}

TEST_F(AlarmIoTest, SystemParametersAndByteTables)
{
    sim::setSystemParameter(9, 0, 261, 4);
    sim::setSystemParameter(9, 0, 262, 1);
    QV_GET_SYS_PRM_SEND_DATA requests[] = {{9, 0, 261}, {9, 0, 262}};
    INT32 values[2] = {-1, -1};
    ASSERT_EQ(qvGetSystemPrm(requests, values, 2), OK);
    EXPECT_EQ(values[0], 4);
    EXPECT_EQ(values[1], 1);

    // The first request is known and the second is not. kept[0] staying at -7 shows that values
    // are handed over only once each request has been found.
    QV_GET_SYS_PRM_SEND_DATA unknown[] = {{9, 0, 261}, {9, 0, 263}};
    INT32 kept[2] = {-7, -7};
    EXPECT_EQ(qvGetSystemPrm(unknown, kept, 2), ERROR);
    EXPECT_EQ(kept[0], -7) << "a failed read leaves the values as they were";

    sim::setTableByte(sim::ByteTable::S2C, 1402, 3);
    sim::setTableByte(sim::ByteTable::RS, 0, 2);
    EXPECT_EQ(s2cs[1402], 3);
    EXPECT_EQ(irs[0], 2);
    // A reset zeroes the byte tables and forgets the system parameters, so the request that
    // succeeded above now fails. TearDown resets once more, which therefore has to be harmless.
    sim::reset();
    EXPECT_EQ(s2cs[1402], 0);
    EXPECT_EQ(qvGetSystemPrm(requests, values, 2), ERROR);
}
