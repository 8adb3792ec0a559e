# Synthetic reference/moving elevation pairs with a known misregistration.
add_executable(samplepair ${CMAKE_CURRENT_LIST_DIR}/samplepair.cpp)
target_compile_options(samplepair PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(samplepair PRIVATE GDAL::GDAL OpenMP::OpenMP_CXX)
