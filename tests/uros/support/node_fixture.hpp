// A controller heap, the test agent, and an rclc support and node connected to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <rclc/executor.h>
#include <rclc/rclc.h>
#include <rmw_microros/rmw_microros.h>

#include "agent.hpp"
#include "heap.hpp"

namespace uros_test
{

// Brings the pieces up in dependency order and takes them down in reverse: the agent has to be
// there while the node is finished, and node and support take their memory from heap_. The ready
// flags record how far set-up came, so tear-down finishes only what was made.
class NodeFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        heap_ = std::make_unique<ControllerHeap>();
        agent_ = std::make_unique<TestAgent>();
    }

    void TearDown() override
    {
        finiNode();
        agent_.reset();
        heap_.reset();
    }

    // Init options aimed at the agent, with a fixed client key.
    void initOptions(size_t domain = 0)
    {
        init_options_ = rcl_get_zero_initialized_init_options();
        ASSERT_EQ(RCL_RET_OK, rcl_init_options_init(&init_options_, heap_->allocator()));
        ASSERT_EQ(RCL_RET_OK, rcl_init_options_set_domain_id(&init_options_, domain));
        rmw_init_options_t* rmw = rcl_init_options_get_rmw_init_options(&init_options_);
        ASSERT_NE(nullptr, rmw);
        ASSERT_EQ(RMW_RET_OK, rmw_uros_options_set_client_key(0x1a2b3c4d, rmw));
        ASSERT_EQ(RMW_RET_OK,
                  rmw_uros_options_set_udp_address("127.0.0.1", agent_->udpPortText().c_str(), rmw));
        options_ready_ = true;
    }

    // Support and node; `rules` are remap rules given as the driver gives them ("-r" each).
    void initNode(const char* name, const char* name_space, std::vector<const char*> rules = {})
    {
        // A test that wants another domain calls initOptions itself first; otherwise domain 0 is
        // used.
        if (!options_ready_)
        {
            initOptions();
        }
        ASSERT_EQ(RCL_RET_OK,
                  rclc_support_init_with_options(&support_, 0, nullptr, &init_options_, &heap_->allocator()));
        support_ready_ = true;
        rcl_node_options_t node_options = rcl_node_get_default_options();
        if (!rules.empty())
        {
            // One rule "a:=b" becomes --ros-args -r a:=b --, where the last token closes the ROS
            // argument section.
            std::vector<const char*> argv{"--ros-args"};
            for (const char* r : rules)
            {
                argv.push_back("-r");
                argv.push_back(r);
            }
            argv.push_back("--");
            ASSERT_EQ(RCL_RET_OK, rcl_parse_arguments(static_cast<int>(argv.size()), argv.data(),
                                                      heap_->allocator(), &node_options.arguments));
        }
        node_ = rcl_get_zero_initialized_node();
        ASSERT_EQ(RCL_RET_OK,
                  rclc_node_init_with_options(&node_, name, name_space, &support_, &node_options));
        // The parsed arguments belong to this local variable, so they are released here; finiNode
        // knows nothing of them.
        EXPECT_EQ(RCL_RET_OK, rcl_node_options_fini(&node_options));
        node_ready_ = true;
    }

    // Each flag is cleared as its object is finished, so a second call does nothing: a test may
    // finish the node itself and TearDown can still call this. The node goes before the support it
    // was made from.
    void finiNode()
    {
        if (node_ready_)
        {
            EXPECT_EQ(RCL_RET_OK, rcl_node_fini(&node_));
            node_ready_ = false;
        }
        if (options_ready_)
        {
            EXPECT_EQ(RCL_RET_OK, rcl_init_options_fini(&init_options_));
            options_ready_ = false;
        }
        if (support_ready_)
        {
            EXPECT_EQ(RCL_RET_OK, rclc_support_fini(&support_));
            support_ready_ = false;
        }
    }

    Json agent(const std::string& request)
    {
        // A refused request fails the test but does not stop it, and the answer is still returned.
        // Tests that expect a refusal call agent_->command instead.
        Json answer = agent_->command(request);
        EXPECT_TRUE(answer.ok()) << request << " -> " << answer.str();
        return answer;
    }

    std::unique_ptr<ControllerHeap> heap_;
    std::unique_ptr<TestAgent> agent_;
    rcl_init_options_t init_options_{};
    rclc_support_t support_{};
    rcl_node_t node_{};
    bool options_ready_ = false;
    bool support_ready_ = false;
    bool node_ready_ = false;
};

} // namespace uros_test
