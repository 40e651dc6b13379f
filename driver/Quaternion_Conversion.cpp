#include "Quaternion_Conversion.h"

#include <math.h>

namespace
{
// Kept as the controller software stores them, not as full-precision pi/180 and 180/pi: published
// angles must match the controller's own conversions digit for digit.
const double DEG_TO_RAD = 0.01745329251994;
const double RAD_TO_DEG = 57.295779513082;
const double TENTH_MILLIDEG_PER_DEG = 10000.0;
const double GIMBAL_LOCK_LIMIT = 0.9999999;

INT32 Ros_Quat_RadToQvAngle(double radians)
{
    return (INT32)(radians * RAD_TO_DEG * TENTH_MILLIDEG_PER_DEG);
}
} // namespace

double QuatConversion_clamp(double value, double low, double high)
{
    double m = (value > high) ? high : value;
    return (m > low) ? m : low;
}

void QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(INT32 rx, INT32 ry, INT32 rz,
                                                        geometry_msgs__msg__Quaternion* q)
{
    double roll = rx * DEG_TO_RAD * 0.0001;
    double pitch = ry * DEG_TO_RAD * 0.0001;
    double yaw = rz * DEG_TO_RAD * 0.0001;

    double cr = cos(roll / 2.0), sr = sin(roll / 2.0);
    double cp = cos(pitch / 2.0), sp = sin(pitch / 2.0);
    double cy = cos(yaw / 2.0), sy = sin(yaw / 2.0);

    q->x = sr * cp * cy - cr * sp * sy;
    q->y = cr * sp * cy + sr * cp * sy;
    q->z = cr * cp * sy - sr * sp * cy;
    q->w = cr * cp * cy + sr * sp * sy;
}

void QuatConversion_GeomMsgsQuaternion_To_QvCoordOrient(const geometry_msgs__msg__Quaternion* q, INT32* rx,
                                                        INT32* ry, INT32* rz)
{
    double x = q->x, y = q->y, z = q->z, w = q->w;

    double r00 = 1.0 - 2.0 * (y * y + z * z);
    double r01 = 2.0 * (x * y - w * z);
    double r10 = 2.0 * (x * y + w * z);
    double r11 = 1.0 - 2.0 * (x * x + z * z);
    double r20 = 2.0 * (x * z - w * y);
    double r21 = 2.0 * (y * z + w * x);
    double r22 = 1.0 - 2.0 * (x * x + y * y);

    *ry = Ros_Quat_RadToQvAngle(asin(-QuatConversion_clamp(r20, -1.0, 1.0)));
    if (fabs(r20) < GIMBAL_LOCK_LIMIT)
    {
        *rx = Ros_Quat_RadToQvAngle(atan2(r21, r22));
        *rz = Ros_Quat_RadToQvAngle(atan2(r10, r00));
    }
    else
    {
        // Pitch at +-90 degrees: roll and yaw share one axis, so all of it goes into yaw.
        *rx = 0;
        *rz = Ros_Quat_RadToQvAngle(atan2(-r01, r11));
    }
}
