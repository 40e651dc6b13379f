/*
 * Has a separate default value, so unset differs from disabled.
 */
#ifndef RMW__LOCALHOST_H_
#define RMW__LOCALHOST_H_
typedef enum rmw_localhost_only_e
{
    RMW_LOCALHOST_ONLY_DEFAULT = 0,
    RMW_LOCALHOST_ONLY_ENABLED = 1,
    RMW_LOCALHOST_ONLY_DISABLED = 2
} rmw_localhost_only_t;
#endif
