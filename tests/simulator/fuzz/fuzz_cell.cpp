// libFuzzer target for the cell file reader: the bytes are the whole file. A cell the reader takes
// goes on to the runtime settings and the parameter store it derives. A fault in the file is
// reported as std::runtime_error with its line; any other exception is a fault of the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/robot_control.hpp"

#include "parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try
    {
        sim::cell::CellConfig cell = sim::cell::parseCellText(text, "fuzz.yaml");
        sim::RuntimeSettings settings = sim::runtimeSettingsFor(cell, "/nonexistent");
        (void)settings;
        sim::cell::ParameterSet parameters = sim::cell::deriveParameters(cell);
        (void)parameters;
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
