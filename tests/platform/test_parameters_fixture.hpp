// Fixture of the parameter-library tests: a simulated controller started from a cell in a
// temporary state directory, with the library's once-per-boot state cleared.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "SetupValidation.h"
#include "getParameters.h"
#include "sim/control.hpp"
#include "sim/robot_control.hpp"
#include "sim/runtime_hooks.hpp"

namespace gp_test
{

inline std::string cellFile(const std::string& name)
{
    // Three parent steps lead from this header through tests/platform and tests to the directory
    // that holds cells. The path rests on __FILE__, so moving this header to another depth means
    // changing the number of steps.
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "cells" / name)
        .string();
}

// Polls pred about every 5 ms until the timeout. The last call after the deadline catches a
// condition that came true during the final sleep, and it means that pred runs at least once even
// with a zero timeout.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Clears what the library keeps for the whole run (a new boot).
inline void newBoot()
{
    // These globals live as long as the test process. A flag left TRUE by one test would, for
    // example, let the next test's first interpolation-period read skip the setup check.
    std::memset(GP_bGearDataReady, 0, sizeof GP_bGearDataReady);
    gpSetupValidationHasBeenPerformed = FALSE;
    GP_bSpeedFeedbackActivatedThisBoot = FALSE;
}

class ControllerTest : public ::testing::Test
{
protected:
    void startWith(const sim::cell::CellConfig& cell, bool captureConsole = false)
    {
        // A restart within one test keeps the name made here. TearDown deletes the directory but
        // leaves stateDir_ set, so the second start gets the same path without the old contents.
        if (stateDir_.empty())
        {
            // mkdtemp writes the generated name over the X characters, so this must be a writable
            // array and not a pointer to a literal.
            char tmpl[] = "/tmp/velarix2-params-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            stateDir_ = tmpl;
        }
        sim::RuntimeSettings s = sim::runtimeSettingsFor(cell, stateDir_);
        s.captureConsole = captureConsole;
        sim::start(s);
        sim::startRobotCell(cell);
        newBoot();
    }
    void SetUp() override { startWith(sim::cell::defaultCell()); }
    void TearDown() override
    {
        // The simulation is reset before its state directory goes. The error_code overload keeps a
        // failed deletion from throwing out of TearDown.
        sim::reset();
        std::error_code ec;
        if (!stateDir_.empty())
            std::filesystem::remove_all(stateDir_, ec);
    }
    std::string stateDir_;
};

// Runs fn in a controller task (it may block for good); tells whether it returned.
class TaskRun
{
public:
    explicit TaskRun(std::function<void()> fn) : fn_(std::move(fn))
    {
        // The object's address travels as the first task argument and entry() casts it back, so
        // the object must outlive the task. The atomic member makes the class non-copyable, which
        // keeps that address valid.
        id_ = qvCreateTask(3, 0, &TaskRun::entry, reinterpret_cast<QV_TASK_ARG>(this), 0, 0, 0, 0, 0, 0, 0, 0,
                           0);
        EXPECT_NE(id_, -1);
    }
    ~TaskRun()
    {
        // A task that is still blocked must be deleted here, because fn_ and the test's locals
        // captured by it are about to disappear.
        if (!returned_)
            qvDeleteTask(id_);
    }
    bool returned() const { return returned_; }
    bool waitReturned(std::chrono::milliseconds timeout)
    {
        return eventually([&] { return returned_.load(); }, timeout);
    }

private:
    static void entry(QV_TASK_ARG self, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG,
                      QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG, QV_TASK_ARG)
    {
        auto* run = reinterpret_cast<TaskRun*>(self);
        run->fn_();
        // Set only after fn_ has finished, so a test that sees true may also read what fn_ wrote.
        run->returned_ = true;
    }
    std::function<void()> fn_;
    std::atomic<bool> returned_{false};
    int id_ = -1;
};

} // namespace gp_test
