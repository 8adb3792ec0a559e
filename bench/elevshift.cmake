# elevshift phase timings on a generated pair (see bench/elevshift_bench.sh).
add_executable(elevshift_phases ${CMAKE_CURRENT_LIST_DIR}/elevshift_phases.cpp)
target_compile_options(elevshift_phases PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(elevshift_phases PRIVATE nkcoreg)
