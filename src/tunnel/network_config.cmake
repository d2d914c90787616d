# The adapter's address, routes and DNS through netsh, route and PowerShell, their removal, and
# the clean-up of what an earlier run left behind.
add_library(tw_network STATIC ${CMAKE_CURRENT_LIST_DIR}/network_config.cpp)
target_link_libraries(tw_network PRIVATE tw_options tw_wintun_binding tw_wintun_file
                      PUBLIC tw_command tw_tunnel_config tw_service_log)
