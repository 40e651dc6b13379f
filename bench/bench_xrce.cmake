# The XRCE-DDS client on its own against the test agent, on the simulated controller's heap.
if(TARGET xrce_test_client AND TARGET velarix2_test_agent AND TARGET velarix2_sim)
  target_link_libraries(bench_xrce PRIVATE xrce_test_client velarix2_sim velarix2_test_agent)
else()
  set_target_properties(bench_xrce PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
