/*
 * Fills a ROS transform or pose from one controller coordinate, scaling the position here and
 * handing the angles on in their raw 0.0001 degree unit, because the quaternion conversion does
 * its own scaling to radians.
 */
#include "RosQuelvoConversionUtils.h"

#include "Quaternion_Conversion.h"

namespace
{
// A controller value of 1250000 comes out as 1.25 metres.
const double METRES_PER_MICROMETRE = 0.000001;
}

void Ros_QvCoord_To_GeomMsgsTransform(const QV_COORD* coord, geometry_msgs__msg__Transform* transform)
{
    transform->translation.x = coord->x * METRES_PER_MICROMETRE;
    transform->translation.y = coord->y * METRES_PER_MICROMETRE;
    transform->translation.z = coord->z * METRES_PER_MICROMETRE;
    QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(coord->rx, coord->ry, coord->rz, &transform->rotation);
}

void Ros_QvCoord_To_GeomMsgsPose(const QV_COORD* coord, geometry_msgs__msg__Pose* pose)
{
    pose->position.x = coord->x * METRES_PER_MICROMETRE;
    pose->position.y = coord->y * METRES_PER_MICROMETRE;
    pose->position.z = coord->z * METRES_PER_MICROMETRE;
    QuatConversion_QvCoordOrient_To_GeomMsgsQuaternion(coord->rx, coord->ry, coord->rz, &pose->orientation);
}
