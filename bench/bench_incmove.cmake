# The increment task with eight groups on the simulated controller; its two controller calls are
# wrapped at link time to time the cycle.
if(TARGET velarix2_driver AND TARGET velarix2_sim)
  target_sources(bench_incmove PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/background_load.cpp)
  target_link_libraries(bench_incmove PRIVATE velarix2_driver velarix2_sim)
  target_link_options(bench_incmove PRIVATE -Wl,--wrap=qvClkAnnounce -Wl,--wrap=qvExRcsIncrementMove)
  target_compile_definitions(bench_incmove PRIVATE VELARIX2_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
else()
  set_target_properties(bench_incmove PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
