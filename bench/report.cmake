# Reporting library: the costs it adds to a run (Google Benchmark), and a
# sample figure of a synthetic run to look at.
add_library(report_synthetic STATIC ${CMAKE_CURRENT_LIST_DIR}/report_synthetic.cpp)
target_compile_options(report_synthetic PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(report_synthetic PUBLIC report)

add_executable(report_sample ${CMAKE_CURRENT_LIST_DIR}/report_sample.cpp)
target_compile_options(report_sample PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(report_sample PRIVATE report_synthetic)

add_executable(report_bench ${CMAKE_CURRENT_LIST_DIR}/report_bench.cpp)
target_compile_options(report_bench PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(report_bench PRIVATE report_synthetic benchmark::benchmark)
