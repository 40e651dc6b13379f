// A session on a FakeTransport, freed at the end of each test.
#pragma once

#include "fake_transport.hpp"

#include <gtest/gtest.h>

namespace xrce_test
{

class SessionTest : public ::testing::Test
{
protected:
    void TearDown() override { uxr::Session::destroy(session); }

    uxr::Session* make(uint32_t key, uxr::SessionConfig config = {})
    {
        config.client_key = key;
        session = uxr::Session::create(transport, config);
        return session;
    }
    // Opens against a canned STATUS_AGENT reply.
    bool open_with(const Bytes& status_agent)
    {
        transport.set_responder(
            [this, status_agent](const Bytes& sent)
            {
                if (submessage_ids(sent) == std::vector<uint8_t>{0x00}) // CREATE_CLIENT
                    transport.push(status_agent);
            });
        bool ok = session->open(1, 1000);
        transport.set_responder(nullptr);
        transport.take_sent();
        return ok;
    }
    void feed(const Bytes& datagram) { session->process_datagram(datagram.data(), datagram.size()); }

    FakeTransport transport;
    uxr::Session* session = nullptr;
};

} // namespace xrce_test
