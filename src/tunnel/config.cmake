# Reading the WireGuard configuration text into a TunnelConfig.
add_library(tw_tunnel_config STATIC ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
target_link_libraries(tw_tunnel_config PRIVATE tw_options)
