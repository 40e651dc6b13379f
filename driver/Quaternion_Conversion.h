// Conversion between the controller's Z-Y-X Euler angles (0.0001 degree) and quaternions.
#ifndef VELARIX2_QUATERNION_CONVERSION_H
#define VELARIX2_QUATERNION_CONVERSION_H

#include "quelvo.h"
#include <geometry_msgs/msg/quaternion.h>

// rx, ry, rz in 0.0001 degree, R = Rz(rz) * Ry(ry) * Rx(rx).
extern void QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(INT32 rx, INT32 ry, INT32 rz,
                                                               geometry_msgs__msg__Quaternion* q);

// The quaternion is used as given (not normalised first).
extern void QuatConversion_GeomMsgsQuaternion_To_QvCoordOrient(const geometry_msgs__msg__Quaternion* q,
                                                               INT32* rx, INT32* ry, INT32* rz);

extern double QuatConversion_clamp(double value, double low, double high);

#endif
