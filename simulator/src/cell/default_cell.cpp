// The built-in cell, kept equal to cells/default.yaml (a test compares the two texts).
#include "cell_config.hpp"

namespace sim::cell
{

// The text goes through the same parser as a cell file, so every rule of the reader applies to it.
const char* defaultCellText()
{
    // A raw string, so quotes and line breaks stand as they are and only the CELL delimiter ends
    // it. The first line follows the opening bracket directly, as a line break there would become
    // part of the text. As a worked case, the first axis turns at 204800 / 4096 = 50 motor turns a
    // second, through a gear of 100 that is half a turn or 180 degrees a second, and its limit of
    // 193000 pulses is about 2.96 radians or 170 degrees.
    return R"CELL(# Default cell: one 6-axis robot (group R1) on a controller with the settings the driver needs.
name: default
controller:
  tick_ms: 1
  interpolation_period_ms: 4
  heap_bytes: 4194304
  system_version: QRT2.80.00-00
  lan1: {address: 127.0.0.1, netmask: 255.0.0.0, gateway: 0.0.0.0, mac: "02:00:00:00:00:01"}
  lan2: {address: 127.0.0.2, netmask: 255.0.0.0, gateway: 0.0.0.0, mac: "02:00:00:00:00:02"}
robot_state:
  pfl: false
  eco_mode: {enabled: true, unit: minutes, timeout: 10}
  speed_feedback: true
  feedback_lag_cycles: 2
  servo_rise_ms: 100
  mode: play
  remote: true
  cycle: continuous
  master_job: ""
groups:
  - name: R1
    kind: robot
    id: 0
    model: 20
    tool: 0
    # gear [numerator, denominator], encoder pulses per motor turn, max_speed pulses/s,
    # limits [lower, upper] pulses. 4096 * 100 / (2 pi) = 65190 pulses per radian.
    axes:
      - {gear: [1, 100], encoder: 4096, max_speed: 204800, limits: [-193000, 193000]}
      - {gear: [1, 100], encoder: 4096, max_speed: 204800, limits: [-150000, 150000]}
      - {gear: [1, 100], encoder: 4096, max_speed: 204800, limits: [-150000, 150000]}
      - {gear: [1, 80], encoder: 4096, max_speed: 204800, limits: [-180000, 180000]}
      - {gear: [1, 80], encoder: 4096, max_speed: 204800, limits: [-120000, 120000]}
      - {gear: [1, 60], encoder: 4096, max_speed: 204800, limits: [-240000, 240000]}
    # Denavit-Hartenberg links (degrees, millimetres); theta is added to the joint angle.
    dh:
      - {theta: 0, d: 450, a: 150, alpha: 90}
      - {theta: 90, d: 0, a: 600, alpha: 0}
      - {theta: 0, d: 0, a: 150, alpha: 90}
      - {theta: 0, d: 640, a: 0, alpha: -90}
      - {theta: 0, d: 0, a: 0, alpha: 90}
      - {theta: 0, d: 100, a: 0, alpha: 0}
    home: [0, 0, 0, 0, 0, 0]
tools:
  - {number: 0, name: flange}
  - {number: 1, name: gripper, z: 150000}
  - {number: 2, name: torch, x: 20000, z: 250000, ry: 300000}
)CELL";
}

// Parses anew on each call, so the caller gets a cell of its own. The origin stands where a path
// would in any message.
CellConfig defaultCell()
{
    return parseCellText(defaultCellText(), "built-in default cell");
}

} // namespace sim::cell
