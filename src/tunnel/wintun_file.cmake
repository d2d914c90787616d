# Writing the embedded packet-tunnel library to the temporary folder, ready to be loaded.
add_library(tw_wintun_file STATIC ${CMAKE_CURRENT_LIST_DIR}/wintun_file.cpp)
target_link_libraries(tw_wintun_file PRIVATE tw_options tw_wintun_embedded tw_process PUBLIC tw_paths)
