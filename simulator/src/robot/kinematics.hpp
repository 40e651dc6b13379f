// Frame algebra and forward kinematics in the controller's units: positions in micrometres,
// Z-Y-X Euler angles in 0.0001 degree.
#pragma once

#include <array>
#include <vector>

#include "../cell/cell_config.hpp"
#include "quelvo_robot.h"

namespace sim::robot
{

// Row-major 3x3 rotation and a translation in micrometres.
struct Transform
{
    std::array<std::array<double, 3>, 3> r{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    std::array<double, 3> p{0, 0, 0};

    Transform operator*(const Transform& b) const;
    Transform inverse() const;
};

Transform fromCoord(const QV_COORD& c);
QV_COORD toCoord(const Transform& t);
Transform fromFrame(const QV_FRAME& f);
QV_FRAME toFrame(const Transform& t);
// Origin, a point on the x axis and a point towards the y axis; false when they span no plane.
bool makeFrame(const QV_XYZ& org, const QV_XYZ& xx, const QV_XYZ& xy, Transform& out);

// One standard Denavit-Hartenberg link: Rz(theta + q) Tz(d) Tx(a) Rx(alpha); q in radians.
Transform dhLink(const cell::DhLink& link, double jointRadians);
// Flange pose in the robot base frame for joint values in kinematic order.
Transform forwardKinematics(const std::vector<cell::DhLink>& links, const std::vector<double>& jointRadians);

} // namespace sim::robot
