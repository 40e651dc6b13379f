/*
 * Converts poses between the controller's integer coordinates, its frames and the internal
 * Transform, and chains link transforms into a flange pose. Other representations are brought into
 * Transform first, combined there in double precision, and rounded only when toCoord writes
 * integers. The functions keep no state, so they can be called in any order.
 */
#include "kinematics.hpp"

#include <cmath>

namespace sim::robot
{
namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr double kCoordAngleUnit = 10000.0; // 0.0001 degree

double toRadians(int32_t tenThousandthsDeg)
{
    return tenThousandthsDeg / kCoordAngleUnit * kPi / 180.0;
}
int32_t fromRadians(double rad)
{
    return static_cast<int32_t>(std::lround(rad * 180.0 / kPi * kCoordAngleUnit));
}

// Fills only the rotation; the translation stays zero until the caller sets it.
Transform rotation(double rx, double ry, double rz)
{
    const double cx = std::cos(rx), sx = std::sin(rx);
    const double cy = std::cos(ry), sy = std::sin(ry);
    const double cz = std::cos(rz), sz = std::sin(rz);
    Transform t;
    // R = Rz(rz) * Ry(ry) * Rx(rx)
    t.r = {{{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
            {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
            {-sy, cy * sx, cy * cx}}};
    return t;
}

std::array<double, 3> sub(const QV_XYZ& a, const QV_XYZ& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
double dot(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

} // namespace

Transform Transform::operator*(const Transform& b) const
{
    Transform out;
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            out.r[i][j] = r[i][0] * b.r[0][j] + r[i][1] * b.r[1][j] + r[i][2] * b.r[2][j];
        // The right-hand transform acts first: its translation is turned by this rotation and then
        // shifted by this translation. Swapping the operands gives a different pose.
        out.p[i] = r[i][0] * b.p[0] + r[i][1] * b.p[1] + r[i][2] * b.p[2] + p[i];
    }
    return out;
}

Transform Transform::inverse() const
{
    Transform out;
    // The transpose equals the inverse only while r is a pure rotation with unit, perpendicular
    // axes. The translation below uses the already transposed matrix, so this loop has to run
    // first.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out.r[i][j] = r[j][i];
    for (int i = 0; i < 3; ++i)
        out.p[i] = -(out.r[i][0] * p[0] + out.r[i][1] * p[1] + out.r[i][2] * p[2]);
    return out;
}

Transform fromCoord(const QV_COORD& c)
{
    Transform t = rotation(toRadians(c.rx), toRadians(c.ry), toRadians(c.rz));
    t.p = {static_cast<double>(c.x), static_cast<double>(c.y), static_cast<double>(c.z)};
    return t;
}

QV_COORD toCoord(const Transform& t)
{
    QV_COORD c{};
    c.x = static_cast<int32_t>(std::lround(t.p[0]));
    c.y = static_cast<int32_t>(std::lround(t.p[1]));
    c.z = static_cast<int32_t>(std::lround(t.p[2]));
    // This is the size of cos(ry) and cannot be negative, which keeps the pitch between -90 and 90
    // degrees.
    const double cy = std::hypot(t.r[0][0], t.r[1][0]);
    c.ry = fromRadians(std::atan2(-t.r[2][0], cy));
    if (cy > 1e-9)
    {
        c.rx = fromRadians(std::atan2(t.r[2][1], t.r[2][2]));
        c.rz = fromRadians(std::atan2(t.r[1][0], t.r[0][0]));
    }
    else
    {
        // Pitch of +-90 degrees: only rz - rx (or rz + rx) is defined; put it all into rz.
        c.rx = 0;
        // With rx = 10, ry = 90 and rz = 30 degrees, the two elements are sin(-20) and cos(20), so
        // rz comes out as 20 degrees, stored as 200000, with rx = 0. The rotation is the same.
        c.rz = fromRadians(std::atan2(-t.r[0][1], t.r[1][1]));
    }
    return c;
}

Transform fromFrame(const QV_FRAME& f)
{
    Transform t;
    // The n, o and a vectors are the columns of the matrix, not its rows.
    t.r = {{{f.nx, f.ox, f.ax}, {f.ny, f.oy, f.ay}, {f.nz, f.oz, f.az}}};
    t.p = {f.px, f.py, f.pz};
    return t;
}

QV_FRAME toFrame(const Transform& t)
{
    QV_FRAME f{};
    f.nx = t.r[0][0], f.ny = t.r[1][0], f.nz = t.r[2][0];
    f.ox = t.r[0][1], f.oy = t.r[1][1], f.oz = t.r[2][1];
    f.ax = t.r[0][2], f.ay = t.r[1][2], f.az = t.r[2][2];
    f.px = t.p[0], f.py = t.p[1], f.pz = t.p[2];
    return f;
}

bool makeFrame(const QV_XYZ& org, const QV_XYZ& xx, const QV_XYZ& xy, Transform& out)
{
    std::array<double, 3> x = sub(xx, org);
    const double xl = std::sqrt(dot(x, x));
    // Coinciding points give no direction, and dividing by their distance would fill the frame
    // with invalid numbers.
    if (xl < 1e-12)
        return false;
    for (auto& v : x)
        v /= xl;
    std::array<double, 3> y = sub(xy, org);
    // Removes the part of y that lies along x, so the third point need not be exactly on the y
    // axis. With x = (1, 0, 0) and an offset of (3, 4, 0), along is 3 and (0, 4, 0) remains, which
    // is normalised to (0, 1, 0).
    const double along = dot(y, x);
    for (int i = 0; i < 3; ++i)
        y[i] -= along * x[i];
    const double yl = std::sqrt(dot(y, y));
    if (yl < 1e-12)
        return false;
    for (auto& v : y)
        v /= yl;
    // The cross product of two perpendicular unit vectors is already of unit length and makes the
    // frame right-handed. The output is written only from here on, so a failure leaves it
    // untouched.
    const std::array<double, 3> z = cross(x, y);
    for (int i = 0; i < 3; ++i)
        out.r[i] = {x[i], y[i], z[i]};
    out.p = {org.x, org.y, org.z};
    return true;
}

Transform dhLink(const cell::DhLink& link, double jointRadians)
{
    // The link's own angles are in degrees while the joint value is in radians, so only the former
    // are converted.
    const double th = link.theta * kPi / 180.0 + jointRadians;
    const double al = link.alpha * kPi / 180.0;
    const double ct = std::cos(th), st = std::sin(th), ca = std::cos(al), sa = std::sin(al);
    Transform t;
    t.r = {{{ct, -st * ca, st * sa}, {st, ct * ca, -ct * sa}, {0, sa, ca}}};
    // Lengths are scaled by 1000 to reach micrometres: a = 150 becomes 150000.
    t.p = {link.a * 1000.0 * ct, link.a * 1000.0 * st, link.d * 1000.0};
    return t;
}

Transform forwardKinematics(const std::vector<cell::DhLink>& links, const std::vector<double>& jointRadians)
{
    Transform t;
    // Links run from the base outwards, each multiplied on the right. A missing joint value counts
    // as zero and surplus values are ignored.
    for (size_t i = 0; i < links.size(); ++i)
        t = t * dhLink(links[i], i < jointRadians.size() ? jointRadians[i] : 0.0);
    return t;
}

} // namespace sim::robot
