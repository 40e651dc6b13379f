// What the executor needs of an action server.
#pragma once

#include "rclc/action_server.h"

namespace uros
{

// Binds `count` goal handles to consecutive goal request records of `request_size` bytes.
rcl_ret_t actionServerAddHandles(rclc_action_server_t* server, size_t count, void* requests,
                                 size_t request_size, rclc_action_server_handle_goal_callback_t goal_callback,
                                 rclc_action_server_handle_cancel_callback_t cancel_callback);
// True when a request the server can take is waiting.
bool actionServerReady(rclc_action_server_t* server);
// True when the server is initialised (it then waits on data like a service).
bool actionServerHasData(rclc_action_server_t* server);
// One take-and-execute round: frees finished handles, takes waiting requests, runs callbacks.
rcl_ret_t actionServerProcess(rclc_action_server_t* server, void* context);

} // namespace uros
