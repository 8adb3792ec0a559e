# elevalign: phase timings in process (bench/elevalign_bench.sh runs it and
# the real program on a generated 8000 x 8000 pair).
add_executable(elevalign_phases ${CMAKE_CURRENT_LIST_DIR}/elevalign_phases.cpp)
target_compile_options(elevalign_phases PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(elevalign_phases PRIVATE elevalign_core)
