#ifndef RMW__MACROS_H_
#define RMW__MACROS_H_
#include <rcutils/macros.h>
/* Asks the compiler to warn when a result is ignored. */
#define RMW_WARN_UNUSED RCUTILS_WARN_UNUSED
#endif
