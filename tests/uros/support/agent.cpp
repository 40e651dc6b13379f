/*
 * Starts a Python agent as a child process, talks to it in lines of JSON over a loopback TCP
 * connection, and turns the answers into a tree of values that tests can index. The constructor
 * learns the ports from the first line the child prints and connects; after that command() writes
 * one request and waits for one line back. readLine() serves both the pipe and the socket through
 * the shared pending_ buffer, so bytes left from one source must be dropped before the other is
 * read.
 */
#include "agent.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace uros_test
{

namespace
{

// Recursive-descent reader over one text: i_ is the next unread character, and each reading method
// leaves it just past what it consumed. s_ is a reference, so the text must outlive the parser, as
// it does within the single expression in Json::parse.
class Parser
{
public:
    explicit Parser(const std::string& s) : s_(s) {}

    Json value()
    {
        skip();
        Json j;
        char c = peek();
        if (c == '{')
        {
            j.kind = Json::Kind::Object;
            ++i_;
            skip();
            if (peek() == '}')
            {
                ++i_;
                return j;
            }
            while (true)
            {
                skip();
                std::string key = string();
                skip();
                expect(':');
                j.members.emplace_back(key, value());
                skip();
                if (peek() == ',')
                {
                    ++i_;
                    continue;
                }
                expect('}');
                return j;
            }
        }
        if (c == '[')
        {
            j.kind = Json::Kind::Array;
            ++i_;
            skip();
            if (peek() == ']')
            {
                ++i_;
                return j;
            }
            while (true)
            {
                j.items.push_back(value());
                skip();
                if (peek() == ',')
                {
                    ++i_;
                    continue;
                }
                expect(']');
                return j;
            }
        }
        if (c == '"')
        {
            j.kind = Json::Kind::String;
            j.text = string();
            return j;
        }
        // At the end of the text compare() sees an empty piece and no literal matches, so
        // truncated input falls through to std::stod, which throws std::invalid_argument.
        if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0)
        {
            j.kind = Json::Kind::Bool;
            j.boolean = s_[i_] == 't';
            i_ += j.boolean ? 4 : 5;
            return j;
        }
        if (s_.compare(i_, 4, "null") == 0)
        {
            i_ += 4;
            return j;
        }
        j.kind = Json::Kind::Number;
        // stod reports how many characters it took, which moves i_ on: for "12.5," used is 4 and
        // the comma is left for the caller.
        size_t used = 0;
        j.number = std::stod(s_.substr(i_), &used);
        i_ += used;
        return j;
    }

private:
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skip()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
        {
            ++i_;
        }
    }
    void expect(char c)
    {
        if (peek() != c)
        {
            throw std::runtime_error(std::string("JSON: expected '") + c + "' at " + std::to_string(i_) +
                                     " in " + s_);
        }
        ++i_;
    }
    std::string string()
    {
        expect('"');
        std::string out;
        while (peek() != '"')
        {
            char c = s_[i_++];
            if (c == '\\')
            {
                char e = s_[i_++];
                switch (e)
                {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    out += static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16) & 0x7F);
                    i_ += 4;
                    break;
                default:
                    out += e;
                }
            }
            else
            {
                out += c;
            }
        }
        ++i_;
        return out;
    }

    const std::string& s_;
    size_t i_ = 0;
};

// Returned for absent keys and indexes, so chained lookups such as a["x"]["y"].number need no
// checks and read as 0, false or an empty string.
const Json kNull{};

std::string quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

Json Json::parse(const std::string& text)
{
    return Parser(text).value();
}

const Json& Json::operator[](const std::string& key) const
{
    // A linear search in document order: of duplicate keys the first one wins. Values that are not
    // objects have no members and give kNull.
    for (const auto& m : members)
    {
        if (m.first == key)
        {
            return m.second;
        }
    }
    return kNull;
}

const Json& Json::operator[](size_t index) const
{
    return index < items.size() ? items[index] : kNull;
}

std::string Json::str() const
{
    switch (kind)
    {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return boolean ? "true" : "false";
    case Kind::Number:
    {
        char buffer[64];
        // 17 significant digits bring back the same double when parsed again; whole numbers stay
        // short, 200 prints as 200.
        snprintf(buffer, sizeof buffer, "%.17g", number);
        return buffer;
    }
    case Kind::String:
        return quote(text);
    case Kind::Array:
    {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i)
        {
            out += (i ? "," : "") + items[i].str();
        }
        return out + "]";
    }
    case Kind::Object:
    {
        std::string out = "{";
        for (size_t i = 0; i < members.size(); ++i)
        {
            out += (i ? "," : "") + quote(members[i].first) + ":" + members[i].second.str();
        }
        return out + "}";
    }
    }
    return "null";
}

TestAgent::TestAgent()
{
    int out[2];
    if (pipe(out) != 0)
    {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ == 0)
    {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::string script = std::string(VELARIX2_SOURCE_DIR) + "/tests/agent/agent_server.py";
        // UROS_AGENT_VERBOSE=1 logs every datagram on standard error.
        const char* verbose = getenv("UROS_AGENT_VERBOSE") ? "--verbose" : static_cast<const char*>(nullptr);
        // When verbose is null it ends the argument list itself, and the null after it is ignored.
        execl(VELARIX2_PYTHON, VELARIX2_PYTHON, script.c_str(), "--port", "0", "--control-port", "0",
              "--accept-timeout", "20", verbose, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    // Without this the parent would itself hold the pipe open, and a child that dies early would
    // show up only after the 20 s timeout instead of as end of file.
    close(out[1]);
    std::string line = readLine(out[0], 20000);
    close(out[0]);
    if (line.empty())
    {
        throw std::runtime_error("test agent did not start (no port line)");
    }
    Json ports = Json::parse(line);
    udp_port_ = static_cast<uint16_t>(ports["udp_port"].number);
    auto control_port = static_cast<uint16_t>(ports["control_port"].number);
    control_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(control_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(control_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        throw std::runtime_error("cannot connect to the test agent's control port");
    }
    // readLine may have taken bytes after the port line from the pipe; they must not be read as
    // the first answer on the socket.
    pending_.clear();
}

TestAgent::~TestAgent()
{
    if (control_ >= 0)
    {
        const char quit[] = "{\"cmd\": \"quit\"}\n";
        (void)!write(control_, quit, sizeof quit - 1);
        close(control_);
    }
    if (pid_ > 0)
    {
        // Up to 50 polls 100 ms apart give the child about 5 s to leave after quit; then it is
        // killed, and the blocking waitpid reaps it so that no zombie stays.
        for (int i = 0; i < 50; ++i)
        {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            {
                return;
            }
            usleep(100000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string TestAgent::readLine(int fd, int timeout_ms)
{
    // The timeout counts for each poll, so a line arriving in pieces can take longer overall.
    // Timeout, end of file and read error all return an empty string, and an incomplete line stays
    // in pending_.
    while (true)
    {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos)
        {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
        {
            return "";
        }
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
        {
            return "";
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

Json TestAgent::command(const std::string& request)
{
    std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size())
    {
        ssize_t n = write(control_, line.data() + sent, line.size() - sent);
        if (n <= 0)
        {
            throw std::runtime_error("test agent control connection lost");
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer = readLine(control_, 120000);
    if (answer.empty())
    {
        throw std::runtime_error("no answer from the test agent to " + request);
    }
    return Json::parse(answer);
}

} // namespace uros_test
