# The whole driver in-process against the test agent; the increment task's two controller calls are
# wrapped at link time to time its cycle.
if(TARGET velarix2_driver AND TARGET velarix2_sim AND TARGET velarix2_test_agent)
  target_sources(bench_system PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/system_probe.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/background_load.cpp)
  target_link_libraries(bench_system PRIVATE velarix2_driver velarix2_sim velarix2_test_agent)
  target_link_options(bench_system PRIVATE -Wl,--wrap=qvClkAnnounce -Wl,--wrap=qvExRcsIncrementMove)
  target_compile_definitions(bench_system PRIVATE VELARIX2_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
else()
  set_target_properties(bench_system PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
