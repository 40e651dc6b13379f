// rclc convenience layer: support (context and steady clock), node, publishers, services, timers.
#include <ctime>

#include "rcl/error_handling.h"
#include "rclc/init.h"
#include "rclc/node.h"
#include "rclc/publisher.h"
#include "rclc/service.h"
#include "rclc/sleep.h"
#include "rclc/timer.h"
#include "rmw/qos_profiles.h"

extern "C"
{

    // Sets up the context first and the clock second. The allocator is kept by pointer, not
    // copied, and rclc_timer_init_default reads it later, so it must outlive the support.
    rcl_ret_t rclc_support_init_with_options(rclc_support_t* support, int argc, char const* const* argv,
                                             rcl_init_options_t* init_options, rcl_allocator_t* allocator)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(support, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(allocator, RCL_RET_INVALID_ARGUMENT);
        // rcl_init expects a zero-initialised context. Overwriting it here also means that a
        // support still in use must go through rclc_support_fini first, or its old context is
        // lost.
        support->context = rcl_get_zero_initialized_context();
        rcl_ret_t ret = rcl_init(argc, argv, init_options, &support->context);
        if (ret != RCL_RET_OK)
        {
            return ret;
        }
        support->allocator = allocator;
        ret = rcl_clock_init(RCL_STEADY_TIME, &support->clock, support->allocator);
        if (ret != RCL_RET_OK)
        {
            // Without a clock the support is of no use, so the context is taken down again:
            // shutdown first, since rcl wants a context shut down before it is finalised. The
            // caller gets the clock's error, not the result of this cleanup.
            rcl_shutdown(&support->context);
            rcl_context_fini(&support->context);
        }
        return ret;
    }

    // Builds temporary default options around rclc_support_init_with_options. The allocator is
    // checked here because it is dereferenced before that call; support is checked there.
    rcl_ret_t rclc_support_init(rclc_support_t* support, int argc, char const* const* argv,
                                rcl_allocator_t* allocator)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(allocator, RCL_RET_INVALID_ARGUMENT);
        rcl_init_options_t init_options = rcl_get_zero_initialized_init_options();
        rcl_ret_t ret = rcl_init_options_init(&init_options, *allocator);
        if (ret != RCL_RET_OK)
        {
            return ret;
        }
        ret = rclc_support_init_with_options(support, argc, argv, &init_options, allocator);
        // The options are finalised whether or not the init worked. An init error takes precedence
        // over one from this step.
        rcl_ret_t fini = rcl_init_options_fini(&init_options);
        return ret != RCL_RET_OK ? ret : fini;
    }

    // Carries on after a failure so that the remaining parts are still released; any failure is
    // reported as RCL_RET_ERROR at the end.
    rcl_ret_t rclc_support_fini(rclc_support_t* support)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(support, RCL_RET_INVALID_ARGUMENT);
        rcl_ret_t result = RCL_RET_OK;
        if (rcl_clock_fini(&support->clock) != RCL_RET_OK)
        {
            result = RCL_RET_ERROR;
        }
        // A context without impl has nothing to release. One that the application has already shut
        // down is no longer valid, so only the finalising is left to do.
        if (support->context.impl)
        {
            if (rcl_context_is_valid(&support->context) && rcl_shutdown(&support->context) != RCL_RET_OK)
            {
                result = RCL_RET_ERROR;
            }
            if (rcl_context_fini(&support->context) != RCL_RET_OK)
            {
                result = RCL_RET_ERROR;
            }
        }
        return result;
    }

    // The node is zeroed before rcl_node_init sees it, so uninitialised memory may be passed in. A
    // live node must be finalised first, since its impl pointer would be overwritten.
    rcl_ret_t rclc_node_init_with_options(rcl_node_t* node, const char* name, const char* namespace_,
                                          rclc_support_t* support, rcl_node_options_t* node_ops)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(node, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(name, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(namespace_, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(support, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(node_ops, RCL_RET_INVALID_ARGUMENT);
        *node = rcl_get_zero_initialized_node();
        return rcl_node_init(node, name, namespace_, &support->context, node_ops);
    }

    rcl_ret_t rclc_node_init_default(rcl_node_t* node, const char* name, const char* namespace_,
                                     rclc_support_t* support)
    {
        rcl_node_options_t options = rcl_node_get_default_options();
        rcl_ret_t ret = rclc_node_init_with_options(node, name, namespace_, support, &options);
        // The options belong to this function, so they are released on success and on failure
        // alike; only the result of the node's init is returned.
        rcl_node_options_fini(&options);
        return ret;
    }

    // Checks just the two pointers it dereferences itself; node, type support and topic name go on
    // to rcl_publisher_init as they are. As with nodes, the record is zeroed first, so a live
    // publisher must not be passed.
    rcl_ret_t rclc_publisher_init(rcl_publisher_t* publisher, const rcl_node_t* node,
                                  const rosidl_message_type_support_t* type_support, const char* topic_name,
                                  const rmw_qos_profile_t* qos_profile)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(publisher, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(qos_profile, RCL_RET_INVALID_ARGUMENT);
        *publisher = rcl_get_zero_initialized_publisher();
        rcl_publisher_options_t options = rcl_publisher_get_default_options();
        // Only the QoS is replaced; the other options, the allocator among them, keep their
        // defaults.
        options.qos = *qos_profile;
        return rcl_publisher_init(publisher, node, type_support, topic_name, &options);
    }

    rcl_ret_t rclc_publisher_init_default(rcl_publisher_t* publisher, const rcl_node_t* node,
                                          const rosidl_message_type_support_t* type_support,
                                          const char* topic_name)
    {
        return rclc_publisher_init(publisher, node, type_support, topic_name, &rmw_qos_profile_default);
    }

    // Uses the sensor data profile, which differs from the default one in its queue depth as well
    // as in its reliability.
    rcl_ret_t rclc_publisher_init_best_effort(rcl_publisher_t* publisher, const rcl_node_t* node,
                                              const rosidl_message_type_support_t* type_support,
                                              const char* topic_name)
    {
        return rclc_publisher_init(publisher, node, type_support, topic_name, &rmw_qos_profile_sensor_data);
    }

    // Follows the same steps as rclc_publisher_init: zero the record, take the default options,
    // replace the QoS. The options are local, and the profile is copied into them.
    rcl_ret_t rclc_service_init(rcl_service_t* service, const rcl_node_t* node,
                                const rosidl_service_type_support_t* type_support, const char* service_name,
                                const rmw_qos_profile_t* qos_profile)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(service, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(qos_profile, RCL_RET_INVALID_ARGUMENT);
        *service = rcl_get_zero_initialized_service();
        rcl_service_options_t options = rcl_service_get_default_options();
        options.qos = *qos_profile;
        return rcl_service_init(service, node, type_support, service_name, &options);
    }

    rcl_ret_t rclc_service_init_default(rcl_service_t* service, const rcl_node_t* node,
                                        const rosidl_service_type_support_t* type_support,
                                        const char* service_name)
    {
        return rclc_service_init(service, node, type_support, service_name,
                                 &rmw_qos_profile_services_default);
    }

    rcl_ret_t rclc_service_init_best_effort(rcl_service_t* service, const rcl_node_t* node,
                                            const rosidl_service_type_support_t* type_support,
                                            const char* service_name)
    {
        // Works on a copy, since the profile is a shared constant. Apart from reliability, the
        // settings stay those of rclc_service_init_default.
        rmw_qos_profile_t qos = rmw_qos_profile_services_default;
        qos.reliability = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
        return rclc_service_init(service, node, type_support, service_name, &qos);
    }

    // The support must be initialised, as its clock and allocator are used. The timer keeps the
    // address of support->clock, so the support has to stay in place until the timer is finalised.
    // The steady clock keeps changes of the system time from shifting expiries.
    rcl_ret_t rclc_timer_init_default(rcl_timer_t* timer, rclc_support_t* support, const uint64_t timeout_ns,
                                      const rcl_timer_callback_t callback)
    {
        RCL_CHECK_ARGUMENT_FOR_NULL(timer, RCL_RET_INVALID_ARGUMENT);
        RCL_CHECK_ARGUMENT_FOR_NULL(support, RCL_RET_INVALID_ARGUMENT);
        *timer = rcl_get_zero_initialized_timer();
        // A timeout above INT64_MAX turns negative in the cast and is refused by the period check
        // in rcl_timer_init; UINT64_MAX, for example, arrives as -1.
        return rcl_timer_init(timer, &support->clock, &support->context, static_cast<int64_t>(timeout_ns),
                              callback, *support->allocator);
    }

    void rclc_sleep_ms(unsigned int ms)
    {
        // Split because the nanosecond field must stay below one second: 1500 ms becomes 1 s and
        // 500000000 ns. The flags value 0 below makes the time relative, not a point on the clock.
        timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        timespec remaining{};
        clock_nanosleep(CLOCK_REALTIME, 0, &request, &remaining);
    }

} // extern "C"
