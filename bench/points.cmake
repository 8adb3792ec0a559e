# Simulated tracks of height points over a reference map
# (bench/points_bench.sh, bench/points_calibration.sh).
add_executable(track_points ${CMAKE_CURRENT_LIST_DIR}/track_points.cpp)
target_compile_options(track_points PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(track_points PRIVATE GDAL::GDAL m)
