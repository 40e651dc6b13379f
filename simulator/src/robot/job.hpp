// Robot jobs: the job file format and the instructions the simulated controller executes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::robot
{

struct Instruction
{
    enum class Op
    {
        Nop,
        Dout,
        Timer,
        WaitOutput,
        End,
        Unknown
    };
    Op op = Op::Nop;
    int signal = 0;     // OT#(n) of DOUT and WAIT
    bool on = false;    // DOUT value, or the value WAIT waits for
    double seconds = 0; // TIMER
    std::string text;   // the line as written
};

struct Job
{
    std::string name;
    std::string fileText; // exactly as loaded
    std::vector<Instruction> instructions;
};

// Parses a job file; on a fault returns false with the reason in `error`.
bool parseJobFile(const std::string& text, Job& job, std::string& error);

// Controller I/O number of general output OT#(n) (n from 1): outputs count in octal groups of 8
// from 10010, so OT#(889) is 11120.
uint32_t outputSignalAddress(int outputNo);

} // namespace sim::robot
