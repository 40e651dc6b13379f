// Cell file reader: libyaml's document API, then a strict walk that names the line of every fault.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cell_config.hpp"
#include "parameters.hpp"

// The driver links its own libyaml copy; ours is renamed so the two never meet.
#if defined(__has_include)
#if __has_include("velarix2_sim_yaml_names.h")
#include "velarix2_sim_yaml_names.h"
#endif
#endif
#include <yaml.h>

namespace sim::cell
{
namespace
{

// Owns one parsed libyaml document. Every Node points into it, so a Document must outlive the
// Nodes made from it; parseCellText keeps it on its stack for the whole walk. The constructor
// either leaves a loaded document or throws, so there is no half-built state to test for.
class Document
{
public:
    Document(const std::string& text, const std::string& origin) : origin_(origin)
    {
        yaml_parser_t parser;
        if (!yaml_parser_initialize(&parser))
            throw std::runtime_error(origin + ": cannot start the YAML parser");
        // The parser reads straight from the caller's buffer without copying it. That is enough
        // here, because loading finishes inside this constructor while `text` is still alive.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        // Loads one document of the stream. A text without any content still loads successfully
        // but has no root node, which is why parseCellText tests root() separately.
        const bool ok = yaml_parser_load(&parser, &doc_) != 0;
        std::string problem = parser.problem ? parser.problem : "malformed YAML";
        const size_t line = parser.problem_mark.line + 1;
        yaml_parser_delete(&parser);
        if (!ok)
            throw std::runtime_error(origin + ":" + std::to_string(line) + ": " + problem);
        // Set only after a successful load: on failure libyaml has already released the document,
        // and a second delete must not follow.
        loaded_ = true;
    }
    ~Document()
    {
        if (loaded_)
            yaml_document_delete(&doc_);
    }
    // A copy would share the node memory and both destructors would free it.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
    // Mapping pairs and sequence items store node indexes, not pointers; libyaml counts them from
    // 1 and gives null for an index outside the document.
    yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }
    const std::string& origin() const { return origin_; }

private:
    yaml_document_t doc_{};
    bool loaded_ = false;
    std::string origin_;
};

// Limits of what a controller can have; the simulator also builds its clock, heap and robot
// timing from these values, so one outside them would not be simulated faithfully.
constexpr double kMinTickMs = 0.1;
constexpr double kMaxTickMs = 100;
// The limits passed to int32In are narrowed to int32_t on the way, so a new one has to stay within
// that range.
constexpr long long kMaxInterpolationPeriodMs = 1000;
constexpr long long kMinHeapBytes = 64 * 1024; // too little even for the controller's own tables
// 1 GiB, which is 1073741824 and still fits the uint32_t that heapBytes is stored in.
constexpr long long kMaxHeapBytes = 1024 * 1024 * 1024;
constexpr long long kMaxEcoTimeout = 65535;
constexpr long long kMaxFeedbackLagCycles = 1000;
constexpr long long kMaxServoRiseMs = 60000;
// Has to agree with lastId(GroupKind::Station), the highest id of any kind.
constexpr long long kMaxGroupId = 39;
constexpr long long kMaxToolNumber = kHighestToolNumber;
constexpr long long kMaxCalibrationFile = 31;

// A node of the document with the key it is the value of (items of a list take the list's key), so
// that every fault names the file, the line and the key.
class Node
{
public:
    // Holds bare pointers into the document and owns only its key text, so a Node can be copied
    // freely and kept for a later message, as readController and readGroup do.
    Node(Document& doc, yaml_node_t* n, std::string key = "") : doc_(&doc), n_(n), key_(std::move(key)) {}

    // Builds "origin:line: key: reason", leaving out the key part when there is none. Being
    // noreturn, it lets boolean() and readKind() end in a call to it without a return value. For
    // an alias libyaml hands out the anchored node itself, so the line named is the anchor's.
    [[noreturn]] void fail(const std::string& why) const
    {
        const size_t line = n_ ? n_->start_mark.line + 1 : 0;
        const std::string key = key_.empty() ? "" : key_ + ": ";
        throw std::runtime_error(doc_->origin() + ":" + std::to_string(line) + ": " + key + why);
    }
    bool isMap() const { return n_ && n_->type == YAML_MAPPING_NODE; }
    bool isSeq() const { return n_ && n_->type == YAML_SEQUENCE_NODE; }
    bool isScalar() const { return n_ && n_->type == YAML_SCALAR_NODE; }

    std::string text() const
    {
        if (!isScalar())
            fail("expected a single value");
        // Built from pointer and length, as a YAML scalar may contain zero bytes. Quoting style is
        // not looked at: '5' in quotes reads the same as a plain 5.
        return std::string(reinterpret_cast<const char*>(n_->data.scalar.value), n_->data.scalar.length);
    }
    long long integer() const
    {
        const std::string t = text();
        // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
        // earlier call would otherwise refuse a good number.
        errno = 0;
        char* end = nullptr;
        // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8, not 10.
        const long long v = std::strtoll(t.c_str(), &end, 0);
        // The empty text needs its own test, since there `end` already stands on the terminator
        // and looks like a full match. Any other leftover is a fault, so "12ms" is refused rather
        // than read as 12.
        if (t.empty() || *end != '\0' || errno == ERANGE)
            fail("expected an integer, got '" + t + "'");
        return v;
    }
    // Both ends are allowed values. The message quotes the text as written, so a hex entry is
    // shown in hex.
    long long integerIn(long long lowest, long long highest) const
    {
        const long long v = integer();
        if (v < lowest || v > highest)
            fail("must be " + std::to_string(lowest) + " to " + std::to_string(highest) + ", got " + text());
        return v;
    }
    int32_t int32() const
    {
        const long long v = integer();
        if (v < INT32_MIN || v > INT32_MAX)
            fail("value out of the signed 32-bit range");
        return static_cast<int32_t>(v);
    }
    // The cast cannot lose anything: both limits are 32-bit, and integerIn has thrown for a value
    // outside them.
    int32_t int32In(int32_t lowest, int32_t highest) const
    {
        return static_cast<int32_t>(integerIn(lowest, highest));
    }
    double number() const
    {
        const std::string t = text();
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0')
            fail("expected a number, got '" + t + "'");
        // strtod accepts "inf" and "nan" and turns an overflow such as 1e999 into infinity. NaN
        // would also slip through range tests like the one on tick_ms, since every comparison with
        // it is false.
        if (!std::isfinite(v))
            fail("expected a finite number, got '" + t + "'");
        return v;
    }
    // The words are case-sensitive, and 1 and 0 are not accepted: "True" is a fault.
    bool boolean() const
    {
        const std::string t = text();
        if (t == "true" || t == "yes" || t == "on")
            return true;
        if (t == "false" || t == "no" || t == "off")
            return false;
        fail("expected true or false, got '" + t + "'");
    }

    // Visits the pairs of a mapping; keys not in `known` are faults (a typo must not pass silently).
    void forEachKey(const std::set<std::string>& known,
                    const std::function<void(const std::string&, Node)>& fn) const
    {
        if (!isMap())
            fail("expected a mapping");
        // Pairs are visited in file order, so a reader must not rely on one key arriving before
        // another; checks that join two keys wait until the walk is over. A repeated key is
        // visited again: a single value is overwritten, while a list such as `groups` grows.
        for (auto* p = n_->data.mapping.pairs.start; p < n_->data.mapping.pairs.top; ++p)
        {
            // This Node gets no key of its own, so the message does not name the key twice. Its
            // line is the key's, which may differ from the value's.
            Node key(*doc_, doc_->node(p->key));
            const std::string k = key.text();
            if (!known.count(k))
                key.fail("unknown key '" + k + "'");
            fn(k, Node(*doc_, doc_->node(p->value), k));
        }
    }
    void forEachItem(const std::function<void(Node)>& fn) const
    {
        if (!isSeq())
            fail("expected a list");
        for (auto* i = n_->data.sequence.items.start; i < n_->data.sequence.items.top; ++i)
            fn(Node(*doc_, doc_->node(*i), key_));
    }
    // The list as a vector, for readers that need its length or positions before using the values.
    std::vector<Node> items() const
    {
        std::vector<Node> out;
        forEachItem([&](Node n) { out.push_back(n); });
        return out;
    }

private:
    Document* doc_;
    yaml_node_t* n_;
    std::string key_;
};

// The id ranges per kind are robots 0 to 7, base axes 8 to 15 and stations 16 to 39. They do not
// overlap, so an id alone tells the kind. Change this together with lastId and kMaxGroupId.
int firstId(GroupKind k)
{
    return k == GroupKind::Robot ? 0 : k == GroupKind::BaseAxis ? 8 : 16;
}
int lastId(GroupKind k)
{
    return k == GroupKind::Robot ? 7 : k == GroupKind::BaseAxis ? 15 : 39;
}
const char* kindName(GroupKind k)
{
    return k == GroupKind::Robot ? "robot" : k == GroupKind::BaseAxis ? "base" : "station";
}

// Only the form is checked, as four decimal parts. The converted address is dropped and the text
// is kept, since Nic stores strings.
std::string ipv4(Node v)
{
    const std::string t = v.text();
    in_addr address{};
    if (::inet_pton(AF_INET, t.c_str(), &address) != 1)
        v.fail("expected an IPv4 address such as 127.0.0.1, got '" + t + "'");
    return t;
}

// Six bytes in hex, colon-separated ("02:00:00:00:00:01").
std::string macAddress(Node v)
{
    const std::string t = v.text();
    size_t bytes = 0;
    size_t digits = 0;
    bool wellFormed = !t.empty();
    // A colon closes a byte and needs at least one digit before it; a digit must be hex and at
    // most the second of its byte. Once wellFormed is false it stays false. One-digit bytes pass,
    // so "2:0:0:0:0:1" is accepted, while "02::00" fails at the second colon.
    for (char c : t)
    {
        if (c == ':')
        {
            wellFormed = wellFormed && digits > 0;
            ++bytes;
            digits = 0;
        }
        else
            wellFormed = wellFormed && std::isxdigit(static_cast<unsigned char>(c)) && ++digits <= 2;
    }
    // The last byte has no colon after it, so six bytes leave `bytes` at 5 with 1 or 2 digits
    // pending. A trailing colon leaves no digits and is refused.
    if (!wellFormed || digits == 0 || bytes != 5)
        v.fail("expected six hex bytes such as 02:00:00:00:00:01, got '" + t + "'");
    return t;
}

Nic readNic(Node n)
{
    // Starts from a blank record, so a lan1 or lan2 block replaces the built-in one as a whole and
    // a key left out comes back as an empty string.
    Nic nic;
    n.forEachKey({"address", "netmask", "gateway", "mac"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "address")
                         nic.address = ipv4(v);
                     if (k == "netmask")
                         nic.netmask = ipv4(v);
                     if (k == "gateway")
                         nic.gateway = ipv4(v);
                     if (k == "mac")
                         nic.mac = macAddress(v);
                 });
    return nic;
}

void readController(Node n, Runtime& rt)
{
    // Keeps the node of interpolation_period_ms, so that the comparison after the walk can still
    // name its line. The comparison cannot run inside the walk because tick_ms may come later in
    // the file.
    std::optional<Node> period;
    n.forEachKey({"tick_ms", "interpolation_period_ms", "heap_bytes", "system_version", "lan1", "lan2",
                  "real_time"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "tick_ms")
                     {
                         rt.tickMs = v.number();
                         if (rt.tickMs < kMinTickMs || rt.tickMs > kMaxTickMs)
                             v.fail("must be 0.1 to 100 ms, got " + v.text());
                     }
                     if (k == "interpolation_period_ms")
                     {
                         rt.interpolationPeriodMs = v.int32In(1, kMaxInterpolationPeriodMs);
                         period = v;
                     }
                     if (k == "heap_bytes")
                         rt.heapBytes = static_cast<uint32_t>(v.integerIn(kMinHeapBytes, kMaxHeapBytes));
                     if (k == "system_version")
                         rt.systemVersion = v.text();
                     if (k == "lan1")
                         rt.lan1 = readNic(v);
                     if (k == "lan2")
                         rt.lan2 = readNic(v);
                     if (k == "real_time")
                         rt.realTime = v.boolean();
                 });
    // The robot runs once per interpolation period, on the clock's ticks.
    if (period && rt.interpolationPeriodMs < rt.tickMs)
        period->fail("shorter than one tick (tick_ms " + std::to_string(rt.tickMs) + ")");
}

// Unit and timeout are stored separately and no conversion is made, so their order in the file
// does not matter: "unit: seconds, timeout: 30" gives ecoTimeUnit 1 and ecoTimeout 30.
void readEco(Node n, Robot& r)
{
    n.forEachKey({"enabled", "unit", "timeout"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "enabled")
                         r.ecoEnabled = v.boolean();
                     if (k == "timeout")
                         r.ecoTimeout = static_cast<uint32_t>(v.integerIn(1, kMaxEcoTimeout));
                     if (k == "unit")
                     {
                         const std::string u = v.text();
                         if (u == "minutes")
                             r.ecoTimeUnit = 0;
                         else if (u == "seconds")
                             r.ecoTimeUnit = 1;
                         else
                             v.fail("must be minutes or seconds");
                     }
                 });
}

// Writes into the record it is given, so a key left out keeps the default from Robot.
void readRobotState(Node n, Robot& r)
{
    n.forEachKey({"pfl", "eco_mode", "speed_feedback", "conveyor_tracking", "feedback_lag_cycles",
                  "servo_rise_ms", "mode", "remote", "cycle", "master_job"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "pfl")
                         r.pflEnabled = v.boolean();
                     if (k == "eco_mode")
                         readEco(v, r);
                     if (k == "speed_feedback")
                         r.speedFeedback = v.boolean();
                     if (k == "conveyor_tracking")
                         r.conveyorTracking = v.boolean();
                     if (k == "feedback_lag_cycles")
                         r.feedbackLagCycles = v.int32In(1, kMaxFeedbackLagCycles);
                     if (k == "servo_rise_ms")
                         r.servoRiseMs = v.int32In(0, kMaxServoRiseMs);
                     if (k == "remote")
                         r.remoteMode = v.boolean();
                     if (k == "master_job")
                         r.masterJob = v.text();
                     if (k == "mode")
                     {
                         const std::string m = v.text();
                         // Both words are checked before the comparison below; without this a
                         // misspelt "play" would quietly select teach mode. The cycle key is
                         // handled the same way.
                         if (m != "play" && m != "teach")
                             v.fail("must be play or teach");
                         r.playMode = m == "play";
                     }
                     if (k == "cycle")
                     {
                         const std::string c = v.text();
                         if (c != "continuous" && c != "single")
                             v.fail("must be continuous or single");
                         r.continuousCycle = c == "continuous";
                     }
                 });
}

// Takes one key at a time and ignores those that are not pose keys. Tools and calibrations write
// their pose keys beside their own, so their readers pass every key through here. The result goes
// into `p`; the callers in this reader do not use the returned copy.
Pose readPoseKeys(const std::string& k, Node v, Pose& p)
{
    if (k == "x")
        p.x = v.int32();
    if (k == "y")
        p.y = v.int32();
    if (k == "z")
        p.z = v.int32();
    if (k == "rx")
        p.rx = v.int32();
    if (k == "ry")
        p.ry = v.int32();
    if (k == "rz")
        p.rz = v.int32();
    return p;
}

// A key left out stays 0. Values are whole numbers in the units of Pose: x: 1500 is 1.5 mm and rx:
// 900000 is 90 degrees.
Pose readPose(Node n)
{
    Pose p;
    n.forEachKey({"x", "y", "z", "rx", "ry", "rz"},
                 [&](const std::string& k, Node v) { readPoseKeys(k, v, p); });
    return p;
}

// A list of exactly two integers into `first` and `second`; `shape` tells the writer what is wanted.
void readIntPair(Node v, const char* shape, int32_t& first, int32_t& second)
{
    // The length is tested before either element is touched. A bad element is reported at its own
    // line, a wrong count at the line of the list.
    auto items = v.items();
    if (items.size() != 2)
        v.fail(shape);
    first = items[0].int32();
    second = items[1].int32();
}

// Reversed limits would leave no position the axis may take; the parameters hand them to the driver.
void readLimits(Node v, Axis& a)
{
    const char* shape = "expected [lower, upper] in pulses";
    readIntPair(v, shape, a.lowerLimit, a.upperLimit);
    // Equal limits pass and describe an axis that can hold a single position. For [5000, -5000]
    // the message names both numbers and the expected order.
    if (a.lowerLimit > a.upperLimit)
        v.fail("the lower limit " + std::to_string(a.lowerLimit) + " is above the upper limit " +
               std::to_string(a.upperLimit) + " (" + shape + ")");
}

Axis readAxis(Node n)
{
    Axis a;
    n.forEachKey({"present", "gear", "encoder", "max_speed", "limits", "offset"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "present")
                         a.present = v.boolean();
                     if (k == "encoder")
                         a.encoderResolution = v.int32();
                     if (k == "max_speed")
                         a.maxSpeed = v.int32();
                     if (k == "offset")
                         a.offset = v.int32();
                     if (k == "gear")
                         readIntPair(v, "expected [numerator, denominator]", a.gearNumerator,
                                     a.gearDenominator);
                     if (k == "limits")
                         readLimits(v, a);
                 });
    // Done after the walk, so it wins over max_speed wherever `present` stands in the file. The
    // axis stays in the list with speed 0, which keeps the slot numbers of the axes after it.
    if (!a.present)
        a.maxSpeed = 0;
    return a;
}

// Unlike axis and pose values, link values may have fractions: they are read as doubles, in
// degrees and millimetres.
DhLink readDh(Node n)
{
    DhLink l;
    n.forEachKey({"theta", "d", "a", "alpha"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "theta")
                         l.theta = v.number();
                     if (k == "d")
                         l.d = v.number();
                     if (k == "a")
                         l.a = v.number();
                     if (k == "alpha")
                         l.alpha = v.number();
                 });
    return l;
}

FeedbackCorrection readCorrection(Node n)
{
    FeedbackCorrection c;
    n.forEachKey({"source", "correction", "ratio"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "source")
                         c.sourceAxis = v.int32();
                     if (k == "correction")
                         c.correctionAxis = v.int32();
                     if (k == "ratio")
                         c.ratio = v.int32();
                 });
    return c;
}

GroupKind readKind(Node v)
{
    const std::string k = v.text();
    if (k == "robot")
        return GroupKind::Robot;
    if (k == "base")
        return GroupKind::BaseAxis;
    if (k == "station")
        return GroupKind::Station;
    v.fail("must be robot, base or station");
}

Group readGroup(Node n)
{
    Group g;
    // Remembered for the check after the walk: whether an id fits depends on `kind`, which may
    // follow it. It stays empty when the file gives no id, and g.id then keeps -1 for finalizeCell
    // to fill.
    std::optional<Node> id;
    n.forEachKey({"name", "kind", "id", "model", "governor", "tool", "axes", "dh", "corrections",
                  "base_offset", "extra_link_offset", "home"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "name")
                         g.name = v.text();
                     if (k == "kind")
                         g.kind = readKind(v);
                     if (k == "id")
                     {
                         // Negative ids are refused here, so a file asks for an automatic id by
                         // leaving the key out, not by writing -1.
                         g.id = v.int32In(0, kMaxGroupId);
                         id = v;
                     }
                     if (k == "model")
                         g.modelCode = v.int32();
                     if (k == "governor")
                         g.governor = v.int32In(0, 100);
                     if (k == "tool")
                         g.tool = v.int32In(0, kMaxToolNumber);
                     if (k == "axes")
                         v.forEachItem([&](Node a) { g.axes.push_back(readAxis(a)); });
                     if (k == "dh")
                         v.forEachItem([&](Node l) { g.dh.push_back(readDh(l)); });
                     if (k == "corrections")
                         v.forEachItem([&](Node c) { g.corrections.push_back(readCorrection(c)); });
                     if (k == "base_offset")
                         g.baseOffset = readPose(v);
                     if (k == "extra_link_offset")
                         g.extraLinkOffset = v.int32();
                     if (k == "home")
                     {
                         auto h = v.items();
                         // homePulses has eight slots, so a longer list would write past its end.
                         // A shorter one is fine: [100, 200] sets the first two slots and leaves
                         // the rest at 0.
                         if (h.size() > 8)
                             v.fail("at most 8 values");
                         for (size_t i = 0; i < h.size(); ++i)
                             g.homePulses[i] = h[i].int32();
                     }
                 });
    // Tested after the walk so that a group without any `axes` key is caught as well; the line
    // reported is where the group begins.
    if (g.axes.empty() || g.axes.size() > 8)
        n.fail("a group has 1 to 8 axes");
    // Example: id 3 with kind station is refused, since station ids are 16 to 39. finalizeCell
    // tests the same rule, but only here is the line in the file still known.
    if (id && (g.id < firstId(g.kind) || g.id > lastId(g.kind)))
        id->fail(std::to_string(g.id) + " does not fit its kind (" + kindName(g.kind) + " ids are " +
                 std::to_string(firstId(g.kind)) + " to " + std::to_string(lastId(g.kind)) + ")");
    return g;
}

Tool readTool(Node n)
{
    Tool t;
    n.forEachKey({"number", "name", "x", "y", "z", "rx", "ry", "rz"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "number")
                         t.number = v.int32In(0, kMaxToolNumber);
                     if (k == "name")
                         t.name = v.text();
                     // Called for `number` and `name` too, where it does nothing.
                     readPoseKeys(k, v, t.pose);
                 });
    return t;
}

Calibration readCalibration(Node n)
{
    Calibration c;
    n.forEachKey({"file", "reference", "robot", "x", "y", "z", "rx", "ry", "rz"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "file")
                         c.file = v.int32In(0, kMaxCalibrationFile);
                     if (k == "reference")
                         c.referenceGroupId = v.int32In(0, kMaxGroupId);
                     if (k == "robot")
                         c.robotGroupId = v.int32In(0, kMaxGroupId);
                     readPoseKeys(k, v, c.pose);
                 });
    return c;
}

// The four numbers are taken as they stand, with no check beyond the signed 32-bit range.
ParameterOverride readParameter(Node n)
{
    ParameterOverride p;
    n.forEachKey({"kind", "group", "number", "value"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "kind")
                         p.kind = v.int32();
                     if (k == "group")
                         p.groupNo = v.int32();
                     if (k == "number")
                         p.number = v.int32();
                     if (k == "value")
                         p.value = v.int32();
                 });
    return p;
}

TableOverride readTable(Node n)
{
    TableOverride t;
    n.forEachKey({"table", "number", "value"},
                 [&](const std::string& k, Node v)
                 {
                     if (k == "table")
                     {
                         // Checked against the fixed list at once, so a wrong table name is
                         // reported with its line instead of travelling on as plain text in the
                         // record.
                         t.table = v.text();
                         if (t.table != "s1d" && t.table != "s2c" && t.table != "fd" && t.table != "rs")
                             v.fail("must be s1d, s2c, fd or rs");
                     }
                     // Table entries count from 0, so the highest number is one below the table
                     // size.
                     if (k == "number")
                         t.number = v.int32In(0, static_cast<int32_t>(kTableSize) - 1);
                     if (k == "value")
                         t.value = static_cast<uint8_t>(v.integerIn(0, 255));
                 });
    return t;
}

} // namespace

CellConfig parseCellText(const std::string& text, const std::string& origin)
{
    // Has to live until the walk ends, as all Nodes point into it. The CellConfig holds copies of
    // the texts and numbers and does not depend on it afterwards.
    Document doc(text, origin);
    if (!doc.root())
        throw std::runtime_error(origin + ": empty cell file");
    CellConfig cell;
    Node root(doc, doc.root());
    // Sections may come in any order and most may be missing, leaving the defaults of the records.
    // A missing `groups` section is caught by finalizeCell, which wants at least one group.
    root.forEachKey(
        {"name", "controller", "robot_state", "groups", "tools", "calibration", "parameters", "tables"},
        [&](const std::string& k, Node v)
        {
            if (k == "name")
                cell.name = v.text();
            if (k == "controller")
                readController(v, cell.runtime);
            if (k == "robot_state")
                readRobotState(v, cell.robot);
            if (k == "groups")
                v.forEachItem([&](Node g) { cell.groups.push_back(readGroup(g)); });
            if (k == "tools")
                v.forEachItem([&](Node t) { cell.tools.push_back(readTool(t)); });
            if (k == "calibration")
                v.forEachItem([&](Node c) { cell.calibrations.push_back(readCalibration(c)); });
            if (k == "parameters")
                v.forEachItem([&](Node p) { cell.parameters.push_back(readParameter(p)); });
            if (k == "tables")
                v.forEachItem([&](Node t) { cell.tables.push_back(readTable(t)); });
        });
    // finalizeCell works on records that no longer know their lines, so its messages can only be
    // given the origin in front.
    try
    {
        finalizeCell(cell);
    }
    catch (const std::runtime_error& e)
    {
        throw std::runtime_error(origin + ": " + e.what());
    }
    return cell;
}

CellConfig readCellFile(const std::string& path)
{
    std::error_code error;
    // Opening a folder as a stream can succeed on Linux and fail only on reading, so it is refused
    // by name first. With the error_code form a missing path does not throw here; it falls through
    // to the open test below.
    if (std::filesystem::is_directory(path, error))
        throw std::runtime_error(path + ": a folder, not a cell file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open the cell file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error(path + ": cannot read the cell file");
    // An empty file arrives as an empty text and is reported by parseCellText as an empty cell
    // file.
    return parseCellText(text.str(), path);
}

// Works in three passes that must keep their order: check and collect the given ids, hand out the
// missing ones, then derive names from the ids. It changes the cell in place and keeps the group
// order. Running it again on a finished cell changes nothing.
void finalizeCell(CellConfig& cell)
{
    if (cell.groups.empty())
        throw std::runtime_error(cell.name + ": a cell has at least one group");
    if (cell.groups.size() > 8)
        throw std::runtime_error(cell.name + ": a cell has at most 8 groups");
    std::set<int> used;
    // All given ids are collected before any is handed out. With a first robot without an id and a
    // second one with id 0, the first gets 1; in a single pass it would take 0 and the second
    // would be refused as a duplicate.
    for (const auto& g : cell.groups)
        if (g.id >= 0)
        {
            // Also covers cells that are built in code and have not been through readGroup. An id
            // that fits its kind can clash only with a group of the same kind.
            if (g.id < firstId(g.kind) || g.id > lastId(g.kind))
                throw std::runtime_error("group " + g.name + ": id " + std::to_string(g.id) +
                                         " does not fit its kind");
            if (!used.insert(g.id).second)
                throw std::runtime_error("group " + g.name + ": id used twice");
        }
    for (auto& g : cell.groups)
    {
        // Any negative id counts as not assigned, not just -1.
        if (g.id >= 0)
            continue;
        int id = firstId(g.kind);
        while (used.count(id))
            ++id;
        // The search itself knows no upper end. Without this test a robot could receive id 8,
        // which belongs to the base axes.
        if (id > lastId(g.kind))
            throw std::runtime_error("group " + g.name + ": no free group id");
        g.id = id;
        // Recorded at once, so the next group of this kind gets a different id.
        used.insert(id);
    }
    for (auto& g : cell.groups)
    {
        if (g.name.empty())
        {
            const char prefix = g.kind == GroupKind::Robot ? 'R' : g.kind == GroupKind::BaseAxis ? 'B' : 'S';
            // Names count from 1 within the kind: robot id 0 becomes "R1", base id 8 "B1" and
            // station id 17 "S2". The number follows the id, not the position in the list, so this
            // needs the ids settled first.
            g.name = prefix + std::to_string(g.id - firstId(g.kind) + 1);
        }
        if (g.kind == GroupKind::Robot && g.dh.size() > 8)
            throw std::runtime_error("group " + g.name + ": at most 8 links");
    }
}

} // namespace sim::cell
