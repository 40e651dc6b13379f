// Controller coordinates (QV_COORD) to ROS transforms and poses.
#ifndef VELARIX2_ROS_QUELVO_CONVERSION_UTILS_H
#define VELARIX2_ROS_QUELVO_CONVERSION_UTILS_H

#include "quelvo.h"
#include <geometry_msgs/msg/pose.h>
#include <geometry_msgs/msg/transform.h>

// Micrometres become metres, Z-Y-X Euler angles a quaternion; the external axes are ignored.
extern void Ros_QvCoord_To_GeomMsgsTransform(const QV_COORD* coord, geometry_msgs__msg__Transform* transform);
extern void Ros_QvCoord_To_GeomMsgsPose(const QV_COORD* coord, geometry_msgs__msg__Pose* pose);

#endif
