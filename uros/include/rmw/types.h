/*
 * Defines the plain structs and enums passed between rcl and an rmw implementation. Entity structs
 * pair an implementation_identifier with an opaque data pointer, so an implementation can check
 * that a handle is its own before casting data. The QoS profile gathers the policy enums and
 * durations into one value, and the request id links a service reply to its request.
 */
#ifndef RMW__TYPES_H_
#define RMW__TYPES_H_
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <rcutils/logging.h>
#include "rmw/init.h"
#include "rmw/init_options.h"
#include "rmw/ret_types.h"
#include "rmw/security_options.h"
#include "rmw/time.h"
#include "rmw/visibility_control.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the size of rmw_gid_t, so changing it breaks binary compatibility with code already built
   against it. */
#define RMW_GID_STORAGE_SIZE 24u

typedef struct rmw_node_s
{
    const char* implementation_identifier;
    void* data;
    const char* name;
    const char* namespace_;
    rmw_context_t* context;
} rmw_node_t;

typedef enum rmw_unique_network_flow_endpoints_requirement_e
{
    RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_NOT_REQUIRED = 0,
    RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_STRICTLY_REQUIRED,
    RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_OPTIONALLY_REQUIRED,
    RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_SYSTEM_DEFAULT
} rmw_unique_network_flow_endpoints_requirement_t;

typedef struct rmw_publisher_options_s
{
    /* Meaningful just to the implementation in use; null when there is nothing to pass. */
    void* rmw_specific_publisher_payload;
    rmw_unique_network_flow_endpoints_requirement_t require_unique_network_flow_endpoints;
} rmw_publisher_options_t;

typedef struct rmw_publisher_s
{
    const char* implementation_identifier;
    void* data;
    const char* topic_name;
    rmw_publisher_options_t options;
    /* Tells callers whether they may borrow message memory from the middleware instead of
       supplying their own. */
    bool can_loan_messages;
} rmw_publisher_t;

typedef struct rmw_service_s
{
    const char* implementation_identifier;
    void* data;
    const char* service_name;
} rmw_service_t;

typedef struct rmw_client_s
{
    const char* implementation_identifier;
    void* data;
    const char* service_name;
} rmw_client_t;

typedef struct rmw_publisher_allocation_s
{
    const char* implementation_identifier;
    void* data;
} rmw_publisher_allocation_t;

typedef struct rmw_subscription_allocation_s
{
    const char* implementation_identifier;
    void* data;
} rmw_subscription_allocation_t;

/* The guid names the requester and the number the request, so both are needed: two clients can
   each have a request number 1. */
typedef struct rmw_request_id_s
{
    int8_t writer_guid[16];
    int64_t sequence_number;
} rmw_request_id_t;

typedef struct rmw_service_info_s
{
    /* Set at the sending side, while received_timestamp belongs to the receiving side; their
       difference means little unless the clocks agree. */
    rmw_time_point_value_t source_timestamp;
    rmw_time_point_value_t received_timestamp;
    rmw_request_id_t request_id;
} rmw_service_info_t;

/* The system default leaves the choice to the middleware, while unknown reports a policy that
   could not be mapped. */
typedef enum rmw_qos_reliability_policy_e
{
    RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
    RMW_QOS_POLICY_RELIABILITY_RELIABLE,
    RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
    RMW_QOS_POLICY_RELIABILITY_UNKNOWN
} rmw_qos_reliability_policy_t;

typedef enum rmw_qos_history_policy_e
{
    RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
    /* Keeps up to depth samples, so depth matters with this policy and not with keep-all. */
    RMW_QOS_POLICY_HISTORY_KEEP_LAST,
    RMW_QOS_POLICY_HISTORY_KEEP_ALL,
    RMW_QOS_POLICY_HISTORY_UNKNOWN
} rmw_qos_history_policy_t;

typedef enum rmw_qos_durability_policy_e
{
    RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
    /* Late-joining subscriptions that also ask for transient local receive stored samples;
       volatile ones don't. */
    RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
    RMW_QOS_POLICY_DURABILITY_VOLATILE,
    RMW_QOS_POLICY_DURABILITY_UNKNOWN
} rmw_qos_durability_policy_t;

typedef enum rmw_qos_liveliness_policy_e
{
    RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT = 0,
    RMW_QOS_POLICY_LIVELINESS_AUTOMATIC = 1,
    /* The value 2 is skipped, so don't renumber these or use them as consecutive array indexes. */
    RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC = 3,
    RMW_QOS_POLICY_LIVELINESS_UNKNOWN = 4
} rmw_qos_liveliness_policy_t;

/* These three expand to zero durations, which mean unspecified rather than a limit of zero. */
#define RMW_QOS_DEADLINE_DEFAULT RMW_DURATION_UNSPECIFIED
#define RMW_QOS_LIFESPAN_DEFAULT RMW_DURATION_UNSPECIFIED
#define RMW_QOS_LIVELINESS_LEASE_DURATION_DEFAULT RMW_DURATION_UNSPECIFIED

/* Publisher and subscription profiles must be compatible, not identical: a reliable publisher can
   serve a best-effort subscription, but not the reverse. */
typedef struct rmw_qos_profile_s
{
    enum rmw_qos_history_policy_e history;
    size_t depth;
    enum rmw_qos_reliability_policy_e reliability;
    enum rmw_qos_durability_policy_e durability;
    struct rmw_time_s deadline;
    struct rmw_time_s lifespan;
    enum rmw_qos_liveliness_policy_e liveliness;
    struct rmw_time_s liveliness_lease_duration;
    /* When true, the topic name is used without the ROS prefix, which helps when talking to plain
       DDS applications. */
    bool avoid_ros_namespace_conventions;
} rmw_qos_profile_t;

typedef struct rmw_gid_s
{
    const char* implementation_identifier;
    /* Implementations with shorter ids should zero the rest, so that whole-array comparisons work. */
    uint8_t data[RMW_GID_STORAGE_SIZE];
} rmw_gid_t;

enum
{
    /* A depth of 0 therefore asks for the middleware's default, not for an empty queue. */
    RMW_QOS_POLICY_DEPTH_SYSTEM_DEFAULT = 0
};

#ifdef __cplusplus
}
#endif
#endif
