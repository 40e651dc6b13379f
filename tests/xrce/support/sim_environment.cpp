// On the simulated controller the heap exists once the controller has started.
#ifdef XRCE_TEST_ON_SIM
#include "sim/control.hpp"

#include <gtest/gtest.h>

namespace
{

class SimulatedController : public ::testing::Environment
{
public:
    void SetUp() override
    {
        sim::RuntimeSettings settings;
        settings.captureConsole = false;
        sim::start(settings);
    }
    void TearDown() override { sim::shutdown(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SimulatedController);

} // namespace
#endif
