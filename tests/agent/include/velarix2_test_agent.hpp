// The Python test agent as a child process of a C++ test, driven over its JSON-lines control
// connection (see tests/agent/README.md). Header only; link the `velarix2_test_agent` target.
//
//     velarix2::testagent::AgentProcess agent;           // starts agent_server.py on loopback
//     int port = agent.udpPort();                        // give this to the client
//     auto rsp = agent.command("wait_client", {{"timeout", 10}});
//     if (!rsp["ok"].asBool()) FAIL() << rsp["error"].asString();
//     auto sample = agent.command("take", {{"topic", "joint_states"}, {"timeout", 2}});
//     double p0 = sample["message"]["position"][0].asDouble();
//
// The agent exits when the AgentProcess is destroyed (its control connection closes), and also
// when the test process dies, so no agent outlives its test.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELARIX2_TEST_AGENT_SERVER
#error "VELARIX2_TEST_AGENT_SERVER (path of agent_server.py) must be defined; link velarix2_test_agent"
#endif

namespace velarix2::testagent
{

// A JSON value: enough of JSON for the control protocol.
class Json
{
public:
    // Selects which of the value fields below is meaningful. The other fields keep their defaults,
    // so the accessors test the type before they touch bool_, number_, string_ or the two
    // pointers.
    enum class Type
    {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object
    };
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>; // keeps the order given

    Json() = default;
    Json(std::nullptr_t) {}
    // Pointers convert to bool implicitly, so without the const char* constructor below a string
    // literal would land here and become true.
    Json(bool b) : type_(Type::Bool), bool_(b) {}
    Json(int v) : Json(static_cast<long long>(v)) {}
    Json(unsigned v) : Json(static_cast<long long>(v)) {}
    Json(long v) : Json(static_cast<long long>(v)) {}
    // Integers are stored twice: exactly in integer_ and rounded in number_, so asDouble() needs
    // no conversion. A double holds 53 bits of integer precision, so 18446744073709551 survives
    // only through integer_.
    Json(long long v) : type_(Type::Number), number_(static_cast<double>(v)), integer_(v), isInteger_(true) {}
    // isInteger_ stays false even for a whole value. Json(2.0) still dumps as 2, and parsing that
    // text gives an integer.
    Json(double v) : type_(Type::Number), number_(v) {}
    Json(const char* s) : type_(Type::String), string_(s) {}
    Json(std::string s) : type_(Type::String), string_(std::move(s)) {}
    // The elements sit behind a shared_ptr, so copying a Json array or object copies the pointer,
    // not the contents. A push() or set() through one copy is seen through the others.
    Json(Array a) : type_(Type::Array), array_(std::make_shared<Array>(std::move(a))) {}
    Json(Object o) : type_(Type::Object), object_(std::make_shared<Object>(std::move(o))) {}
    // {{"key", value}, ...} builds an object
    Json(std::initializer_list<std::pair<const char*, Json>> members) : type_(Type::Object)
    {
        object_ = std::make_shared<Object>();
        for (auto& m : members)
            object_->emplace_back(m.first, m.second);
    }

    // Makes a new empty container by default. This matters because a default Json is null, and
    // push() and set() throw on null instead of turning it into a container.
    static Json array(Array a = {}) { return Json(std::move(a)); }
    static Json object(Object o = {}) { return Json(std::move(o)); }

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }

    bool asBool() const
    {
        expect(Type::Bool, "a boolean");
        return bool_;
    }
    double asDouble() const
    {
        // The counterpart of dumpTo(), which writes non-finite numbers as these three strings.
        // Other strings fall through to expect() and throw.
        if (type_ == Type::String) // non-finite floats travel as "nan", "inf", "-inf"
        {
            if (string_ == "nan")
                return std::nan("");
            if (string_ == "inf")
                return HUGE_VAL;
            if (string_ == "-inf")
                return -HUGE_VAL;
        }
        expect(Type::Number, "a number");
        return number_;
    }
    long long asInt() const
    {
        expect(Type::Number, "a number");
        // A number parsed with a fraction or an exponent is cut toward zero: 2.5 gives 2, and 1e3
        // gives 1000.
        return isInteger_ ? integer_ : static_cast<long long>(number_);
    }
    const std::string& asString() const
    {
        expect(Type::String, "a string");
        return string_;
    }
    const Array& asArray() const
    {
        expect(Type::Array, "an array");
        return *array_;
    }
    const Object& asObject() const
    {
        expect(Type::Object, "an object");
        return *object_;
    }

    // Counts elements or members. Scalars, strings and null give 0, so this is not a string
    // length.
    size_t size() const
    {
        if (type_ == Type::Array)
            return array_->size();
        if (type_ == Type::Object)
            return object_->size();
        return 0;
    }
    // Tells a member that is present but null from one that is absent; operator[] gives null for
    // both.
    bool contains(const std::string& key) const
    {
        if (type_ != Type::Object)
            return false;
        for (auto& m : *object_)
            if (m.first == key)
                return true;
        return false;
    }
    // Missing members and indexes read as null, so chains like rsp["a"]["b"] never throw here.
    const Json& operator[](const std::string& key) const
    {
        // Linear search in stored order. The parser keeps duplicate names, so for {"a":1,"a":2}
        // this finds 1. The reference points into the shared container and may dangle after a
        // set() or push() that makes the vector grow.
        if (type_ == Type::Object)
            for (auto& m : *object_)
                if (m.first == key)
                    return m.second;
        return null();
    }
    const Json& operator[](const char* key) const { return (*this)[std::string(key)]; }
    const Json& operator[](size_t i) const
    {
        if (type_ == Type::Array && i < array_->size())
            return (*array_)[i];
        return null();
    }
    // An exact match for int arguments. Without it the literal in v[0] would be ambiguous, since 0
    // converts equally well to size_t and to const char*. A negative index becomes a huge size_t
    // and reads as null.
    const Json& operator[](int i) const { return (*this)[static_cast<size_t>(i)]; }

    // Adds or replaces a member (this must be an object).
    void set(const std::string& key, Json value)
    {
        expect(Type::Object, "an object");
        // Replacing in place keeps the member's position, so the dumped order follows the first
        // insertion of a name.
        for (auto& m : *object_)
            if (m.first == key)
            {
                m.second = std::move(value);
                return;
            }
        object_->emplace_back(key, std::move(value));
    }
    void push(Json value)
    {
        expect(Type::Array, "an array");
        array_->push_back(std::move(value));
    }

    std::string dump() const
    {
        std::string out;
        dumpTo(out);
        return out;
    }

    static Json parse(const std::string& text)
    {
        size_t pos = 0;
        Json v = parseValue(text, pos);
        skipSpace(text, pos);
        // parseValue() stops right after one value, so leftovers have to be caught here. For "1 2"
        // it stops at 1, the space is skipped to position 2, and 2 != 3 throws.
        if (pos != text.size())
            throw std::runtime_error("JSON: trailing characters at " + std::to_string(pos));
        return v;
    }

private:
    static const Json& null()
    {
        // One shared null that lives until the program ends, so operator[] can return a reference
        // even when nothing was found.
        static const Json n;
        return n;
    }

    void expect(Type t, const char* what) const
    {
        // The message includes the value itself, so a failed test shows what the agent sent, as
        // in: JSON: expected a number, got "x".
        if (type_ != t)
            throw std::runtime_error(std::string("JSON: expected ") + what + ", got " + dump());
    }

    static void dumpString(std::string& out, const std::string& s)
    {
        out += '"';
        // The unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be
        // negative, pass the c < 0x20 test and be escaped one by one. As written they are copied
        // unchanged.
        for (unsigned char c : s)
        {
            switch (c)
            {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            // Escaping line breaks is required by the protocol, not just by JSON: request() ends a
            // message with a raw newline, so one inside a string would split the request in two.
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20)
                {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                }
                else
                    out += static_cast<char>(c);
            }
        }
        out += '"';
    }

    void dumpTo(std::string& out) const
    {
        switch (type_)
        {
        case Type::Null:
            out += "null";
            break;
        case Type::Bool:
            out += bool_ ? "true" : "false";
            break;
        case Type::Number:
            // The integer test comes first so that large integers keep their digits. NaN and
            // infinity have no JSON number form and go out as strings that asDouble() understands.
            if (isInteger_)
                out += std::to_string(integer_);
            else if (!std::isfinite(number_))
                out += std::isnan(number_) ? "\"nan\"" : (number_ > 0 ? "\"inf\"" : "\"-inf\"");
            else
            {
                char buf[32];
                // 17 significant digits are enough for a double to read back as the same value.
                // The longest result, with sign, point and a three-digit exponent, is 24
                // characters.
                std::snprintf(buf, sizeof buf, "%.17g", number_);
                out += buf;
            }
            break;
        case Type::String:
            dumpString(out, string_);
            break;
        case Type::Array:
        {
            out += '[';
            bool first = true;
            for (auto& v : *array_)
            {
                if (!first)
                    out += ',';
                first = false;
                v.dumpTo(out);
            }
            out += ']';
            break;
        }
        case Type::Object:
        {
            out += '{';
            bool first = true;
            for (auto& m : *object_)
            {
                if (!first)
                    out += ',';
                first = false;
                dumpString(out, m.first);
                out += ':';
                m.second.dumpTo(out);
            }
            out += '}';
            break;
        }
        }
    }

    static void skipSpace(const std::string& t, size_t& p)
    {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r'))
            ++p;
    }

    // Being noreturn lets the parsers call this at the end of a branch without a return value. The
    // position is a byte offset into the text.
    [[noreturn]] static void fail(const char* what, size_t p)
    {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(p));
    }

    // Packs the code point into one to four bytes, six bits in each continuation byte. U+00E9
    // takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
    static void appendUtf8(std::string& out, unsigned cp)
    {
        if (cp < 0x80)
            out += static_cast<char>(cp);
        else if (cp < 0x800)
        {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    static unsigned parseHex4(const std::string& t, size_t& p)
    {
        // Checked once up front, so the loop can read four characters without testing the end
        // again. On return p is just past the digits.
        if (p + 4 > t.size())
            fail("short \\u escape", p);
        unsigned v = 0;
        for (int i = 0; i < 4; ++i)
        {
            char c = t[p++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                fail("bad \\u escape", p);
        }
        return v;
    }

    // Expects p on the opening quote and leaves it just past the closing one. Unescaped bytes are
    // copied as they are, so UTF-8 text passes through untouched.
    static std::string parseString(const std::string& t, size_t& p)
    {
        std::string out;
        ++p; // opening quote
        while (true)
        {
            if (p >= t.size())
                fail("unterminated string", p);
            char c = t[p++];
            if (c == '"')
                return out;
            if (c != '\\')
            {
                out += c;
                continue;
            }
            if (p >= t.size())
                fail("unterminated escape", p);
            char e = t[p++];
            switch (e)
            {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
            {
                unsigned cp = parseHex4(t, p);
                if (cp >= 0xD800 && cp < 0xDC00 && p + 1 < t.size() && t[p] == '\\' && t[p + 1] == 'u')
                {
                    p += 2;
                    unsigned lo = parseHex4(t, p);
                    // Characters above U+FFFF arrive as two escapes, each half carrying ten bits.
                    // For d83d de00: 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 is
                    // U+1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                fail("bad escape", p);
            }
        }
    }

    static Json parseNumber(const std::string& t, size_t& p)
    {
        size_t start = p;
        bool integral = true;
        if (t[p] == '-')
            ++p;
        // Collects characters that can occur in a number without checking their order. Misplaced
        // ones, as in 1-2, are caught below because strtoll and strtod then stop before the end of
        // the text.
        while (p < t.size() && ((t[p] >= '0' && t[p] <= '9') || t[p] == '.' || t[p] == 'e' || t[p] == 'E' ||
                                t[p] == '+' || t[p] == '-'))
        {
            if (t[p] == '.' || t[p] == 'e' || t[p] == 'E')
                integral = false;
            ++p;
        }
        std::string text = t.substr(start, p - start);
        if (text.empty() || text == "-")
            fail("bad number", start);
        if (integral)
        {
            // strtoll reports overflow only through errno, which has to be cleared first. An
            // integer too large for long long, such as 9223372036854775808, falls through to
            // strtod and is kept as a double.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(text.c_str(), &end, 10);
            if (errno == 0 && *end == '\0')
                return Json(v);
        }
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        if (*end != '\0')
            fail("bad number", start);
        return Json(d);
    }

    // Recursive descent: skips leading space, picks the form from the first character and leaves p
    // just past the value. Callers skip the space that follows.
    static Json parseValue(const std::string& t, size_t& p)
    {
        skipSpace(t, p);
        if (p >= t.size())
            fail("unexpected end", p);
        char c = t[p];
        if (c == '{')
        {
            ++p;
            Json obj = Json::object();
            skipSpace(t, p);
            if (p < t.size() && t[p] == '}')
            {
                ++p;
                return obj;
            }
            while (true)
            {
                skipSpace(t, p);
                if (p >= t.size() || t[p] != '"')
                    fail("expected a member name", p);
                std::string key = parseString(t, p);
                skipSpace(t, p);
                if (p >= t.size() || t[p] != ':')
                    fail("expected ':'", p);
                ++p;
                // Appends directly instead of calling set(), which keeps duplicate names and
                // avoids a search through the earlier members.
                obj.object_->emplace_back(std::move(key), parseValue(t, p));
                skipSpace(t, p);
                if (p < t.size() && t[p] == ',')
                {
                    // After a comma the loop insists on another member name, so {"a":1,} fails at
                    // the closing brace.
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == '}')
                {
                    ++p;
                    return obj;
                }
                fail("expected ',' or '}'", p);
            }
        }
        if (c == '[')
        {
            ++p;
            Json arr = Json::array();
            skipSpace(t, p);
            if (p < t.size() && t[p] == ']')
            {
                ++p;
                return arr;
            }
            while (true)
            {
                // After a comma this call must find a value, so [1,] fails on the bracket. Only
                // the check before the loop accepts an empty array.
                arr.array_->push_back(parseValue(t, p));
                skipSpace(t, p);
                if (p < t.size() && t[p] == ',')
                {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == ']')
                {
                    ++p;
                    return arr;
                }
                fail("expected ',' or ']'", p);
            }
        }
        if (c == '"')
            return Json(parseString(t, p));
        // compare() clamps the length to the end of the text, so a cut-off word such as "tru"
        // compares unequal and ends in the failure below.
        if (t.compare(p, 4, "true") == 0)
        {
            p += 4;
            return Json(true);
        }
        if (t.compare(p, 5, "false") == 0)
        {
            p += 5;
            return Json(false);
        }
        if (t.compare(p, 4, "null") == 0)
        {
            p += 4;
            return Json();
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return parseNumber(t, p);
        fail("unexpected character", p);
    }

    Type type_ = Type::Null;
    bool bool_ = false;
    double number_ = 0.0;
    long long integer_ = 0;
    // Decides whether asInt() and dumpTo() use integer_ or number_; integer_ means nothing while
    // this is false.
    bool isInteger_ = false;
    std::string string_;
    std::shared_ptr<Array> array_;
    std::shared_ptr<Object> object_;
};

// agent_server.py as a child process with its control connection.
class AgentProcess
{
public:
    // extraArgs go to agent_server.py (e.g. {"--verbose"}); the ports are always picked freely.
    explicit AgentProcess(std::vector<std::string> extraArgs = {}, int startTimeoutMs = 20000)
    {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error(std::string("test agent: pipe failed: ") + std::strerror(errno));
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("test agent: fork failed: ") + std::strerror(errno));
        if (pid_ == 0)
            execChild(out, extraArgs);
        // The parent must drop its copy of the write end before reading. Otherwise a child that
        // dies early would not produce end of file, and readStartLine() would sit out its timeout.
        close(out[1]);
        std::string line = readStartLine(out[0], startTimeoutMs);
        close(out[0]);
        Json ports = Json::parse(line);
        // The start line is a JSON object with both ports. A missing one reads as null, so asInt()
        // throws here instead of leaving port 0.
        udpPort_ = static_cast<int>(ports["udp_port"].asInt());
        controlPort_ = static_cast<int>(ports["control_port"].asInt());
        connectControl();
    }

    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    ~AgentProcess()
    {
        // Closing comes before reap(), because the closed connection is what tells the agent to
        // exit. In the other order reap() would wait its full 5 s and then kill it.
        if (fd_ >= 0)
            close(fd_); // the agent exits at the end of its control connection
        if (pid_ > 0)
            reap();
    }

    int udpPort() const { return udpPort_; }
    int controlPort() const { return controlPort_; }
    pid_t pid() const { return pid_; }

    // Sends one request object and returns the response object. Throws on a broken connection.
    Json request(const Json& req)
    {
        // The newline marks the end of the request. The next line received is taken as its answer,
        // so requests from two threads must not overlap.
        std::string line = req.dump() + "\n";
        for (size_t off = 0; off < line.size();)
        {
            // send() may accept just part of the line, hence the offset loop. MSG_NOSIGNAL turns a
            // connection closed by the agent into an error that is thrown below, where SIGPIPE
            // would end the whole test process.
            ssize_t n = send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error(std::string("test agent: send failed: ") + std::strerror(errno));
            off += static_cast<size_t>(n);
        }
        return Json::parse(readLine());
    }

    // command("take", {{"topic", "x"}}) == request({{"cmd", "take"}, {"topic", "x"}})
    Json command(const std::string& cmd, Json args = Json::object())
    {
        Json req = Json::object();
        req.set("cmd", cmd);
        // Members are copied into a fresh object, which leaves the caller's args unchanged even
        // though Json copies share storage. A member named cmd would replace the command name, and
        // args that are not an object are ignored.
        if (args.type() == Json::Type::Object)
            for (auto& m : args.asObject())
                req.set(m.first, m.second);
        return request(req);
    }

private:
    [[noreturn]] static void execChild(int out[2], const std::vector<std::string>& extraArgs)
    {
        // The setting survives execv. Linux ties it to the thread that forked, so an agent started
        // from a short-lived thread gets SIGTERM when that thread ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive the test
        // Only stdout goes into the pipe. stderr stays shared with the test, so the agent's error
        // messages appear in the test output.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // Port 0 asks the system for a free port, which lets several agents run side by side. The
        // real numbers come back in the start line.
        std::vector<std::string> args = {"/usr/bin/python3", "-B", VELARIX2_TEST_AGENT_SERVER, "--port", "0",
                                         "--control-port",   "0"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must not change between this loop and
        // execv.
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "test agent: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent then sees end of file on the pipe and throws.
        _exit(127);
    }

    std::string readStartLine(int fd, int timeoutMs)
    {
        std::string line;
        char c;
        while (true)
        {
            pollfd p{fd, POLLIN, 0};
            // The timeout starts afresh for each byte, so it limits the silence between bytes, not
            // the time for the whole line.
            int r = poll(&p, 1, timeoutMs);
            if (r == 0)
                throw std::runtime_error("test agent: no start line within " + std::to_string(timeoutMs) +
                                         " ms");
            if (r < 0 && errno == EINTR)
                continue;
            ssize_t n = read(fd, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("test agent: agent_server.py ended before printing its ports "
                                         "(see its messages above)");
            if (c == '\n')
                return line;
            line += c;
        }
    }

    void connectControl()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error(std::string("test agent: socket failed: ") + std::strerror(errno));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("test agent: cannot connect to its control port: ") +
                                     std::strerror(errno));
        int one = 1;
        // Requests are small and wait for an answer, so Nagle's algorithm is turned off to send
        // them without delay.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    std::string readLine()
    {
        while (true)
        {
            // TCP has no message borders: one recv() may bring half a line or more than one. With
            // "A\nB" in buffer_ this returns A and keeps B for the next call.
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos)
            {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("test agent: control connection closed by the agent");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void reap()
    {
        for (int i = 0; i < 100; ++i) // up to 5 s for a command still running to finish
        {
            // WNOHANG makes waitpid return 0 while the agent is still running. Collecting its
            // status also removes the zombie entry, which would otherwise keep the pid in use.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            usleep(50000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // -1 until fork. waitpid and kill give -1 a wide meaning (any child, every process that may be
    // signalled), so reap() must not run with it.
    pid_t pid_ = -1;
    int fd_ = -1;
    int udpPort_ = 0;
    int controlPort_ = 0;
    std::string buffer_;
};

} // namespace velarix2::testagent
