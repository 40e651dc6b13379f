// The Python test agent as a child process, driven over its JSON-lines control connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace uros_test
{

// A parsed JSON value (just enough for the agent's answers).
struct Json
{
    enum class Kind
    {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object
    };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    static Json parse(const std::string& text);
    const Json& operator[](const std::string& key) const; // Null when absent
    const Json& operator[](size_t index) const;
    size_t size() const { return kind == Kind::Array ? items.size() : members.size(); }
    bool ok() const { return (*this)["ok"].boolean; }
    std::string str() const; // compact JSON text again (for messages in failures)
};

class TestAgent
{
public:
    // Starts the agent on loopback ports of its choosing and connects to its control port.
    TestAgent();
    ~TestAgent();
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    uint16_t udpPort() const { return udp_port_; }
    std::string udpPortText() const { return std::to_string(udp_port_); }

    // Sends one request line (a JSON object) and returns the answer.
    Json command(const std::string& request);

private:
    int pid_ = -1;
    int control_ = -1;
    uint16_t udp_port_ = 0;
    std::string pending_;
    std::string readLine(int fd, int timeout_ms);
};

} // namespace uros_test
