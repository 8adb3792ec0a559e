add_executable(hostgis_io ${CMAKE_CURRENT_SOURCE_DIR}/hostgis_io.cpp)
target_compile_options(hostgis_io PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(hostgis_io PRIVATE hostgis)

add_executable(vertical_lattice ${CMAKE_CURRENT_SOURCE_DIR}/vertical_lattice.cpp)
target_compile_options(vertical_lattice PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(vertical_lattice PRIVATE hostgis PROJ::proj)
