if(NOT TARGET uros_cdr)
  # The uros layer adds the codec; when it is left out of this tree the benchmark still needs it.
  add_subdirectory(${velarix2_SOURCE_DIR}/uros/cdr ${CMAKE_BINARY_DIR}/uros/cdr)
endif()
target_link_libraries(bench_cdr PRIVATE uros_cdr ros_interfaces)
