#ifndef RMW__DOMAIN_ID_H_
#define RMW__DOMAIN_ID_H_
#include <stddef.h>
#include <stdint.h>
/* Sentinel meaning no explicit choice, not a usable domain number. */
#define RMW_DEFAULT_DOMAIN_ID (SIZE_MAX)
#endif
