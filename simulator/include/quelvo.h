/*
 * The controller's application interface: everything an application module may call.
 * Applications include this header only (never the host's socket headers beside it).
 */
#ifndef QUELVO_H
#define QUELVO_H

#include "quelvo_types.h"
#include "quelvo_runtime.h"
#include "quelvo_robot.h"

#endif /* QUELVO_H */
