// A started controller with its state directory in a fresh temporary folder, reset afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/control.hpp"

class RuntimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/simrt-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        stateDir_ = pattern;
        settings_.stateDir = stateDir_;
        adjust(settings_);
        sim::start(settings_);
    }
    void TearDown() override
    {
        sim::reset();
        std::error_code ec;
        std::filesystem::remove_all(stateDir_, ec);
    }
    // Tests change the settings here before the controller starts.
    virtual void adjust(sim::RuntimeSettings&) {}

    std::string stateDir_;
    sim::RuntimeSettings settings_;
};
