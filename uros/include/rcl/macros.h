/*
 * Compiler helpers for unused results and unused names.
 */
#ifndef RCL__MACROS_H_
#define RCL__MACROS_H_
#define RCL_WARN_UNUSED __attribute__((warn_unused_result))
#define RCL_UNUSED(x) (void)(x)
#endif
