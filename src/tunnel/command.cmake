# Running the system's tools (netsh, route, powershell) with a bounded wait.
add_library(tw_command STATIC ${CMAKE_CURRENT_LIST_DIR}/command.cpp)
target_link_libraries(tw_command PRIVATE tw_options tw_process tw_json PUBLIC tw_service_log tw_paths)
